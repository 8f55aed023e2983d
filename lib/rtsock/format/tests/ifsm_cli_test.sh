#!/bin/bash
# rtsock-cli ifsm-get against rtsock-sim, both as processes: the request
# bytes, the printed reply and the failures.
set -u
B=${QUARN_BINARY_DIR:?}
SIM=$B/sim/kernel/rtsock-sim
CLI=$B/lib/rtsock/tools/rtsock-cli
T=$(mktemp -d)
PID=
fails=0
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; rm -rf "$T"' EXIT
check() { if [ "$2" == "$3" ]; then :; else echo "FAIL: $1"; echo "  expected: $2"; echo "  actual:   $3"; fails=$((fails + 1)); fi; }
start_sim() {
  rm -f "$T/k"
  "$SIM" --socket "$T/k" "$@" 2>"$T/sim.err" &
  PID=$!
  for _ in $(seq 250); do [ -S "$T/k" ] && return 0; sleep 0.02; done
  echo "FAIL: rtsock-sim did not start: $(cat "$T/sim.err")"; exit 1
}
stop_sim() { kill -TERM $PID; wait $PID; PID=; }
cli() { RTSOCK_SIM_SOCKET=$T/k "$CLI" "$@"; echo "rc=$?"; }
bytes() { od -An -tx1 -v "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }
zeros() { local s=; for _ in $(seq "$1"); do s="$s 00"; done; echo "${s# }"; }

start_sim --dump-requests "$T/d"
out=$(cli ifsm-get 5 --op 4)
check "reply text" "IFD seq 5 pid 0 rt_sid 0"$'\n'"rc=0" "$out"
req=$(bytes "$T/d")
check "request length" 68 "$(stat -c %s "$T/d")"
check "request head" "00 00 00 00 63 2f 04 00 44 00 00 00" "${req:0:35}"
check "request tail" "00 00 00 00 44 00 00 00 05 00 00 00 00 00 00 00 $(zeros 36)" "${req:48}"
check "bad sequence argument" "rc=2" "$(cli ifsm-get x5 2>/dev/null)"
stop_sim

start_sim --write-errno EPERM
check "write refused" "ifsm-get: errno=EPERM(1)"$'\n'"rc=1" "$(cli ifsm-get 5 2>/dev/null)"
stop_sim
start_sim --short-write 30
check "short write" "ifsm-get: errno=EIO(5)"$'\n'"rc=1" "$(cli ifsm-get 5 2>/dev/null | grep -v '^rtslib')"
stop_sim
[ $fails -eq 0 ]
