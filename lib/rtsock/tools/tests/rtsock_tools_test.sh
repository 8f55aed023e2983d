#!/bin/bash
# End-to-end checks of rtsock-sim and rtsock-cli as separate processes.
# Usage: rtsock_tools_test.sh conn|io
set -u
B=${B:-${QUARN_BINARY_DIR:?}}
SIM=$B/sim/kernel/rtsock-sim
CLI=$B/lib/rtsock/tools/rtsock-cli
T=$(mktemp -d)
PID=
fails=0
passes=0
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; rm -rf "$T"' EXIT

ok() { passes=$((passes + 1)); }
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }
check() { # name expected actual
  if [ "$2" == "$3" ]; then ok; else bad "$1"; echo "  expected: $2"; echo "  actual:   $3"; fi
}

start_sim() {
  # A socket already at the path (a stale one) is ready only once replaced.
  local old
  old=$(stat -c %i "$T/k" 2>/dev/null)
  "$SIM" --socket "$T/k" "$@" 2>"$T/sim.err" &
  PID=$!
  for _ in $(seq 250); do
    [ -S "$T/k" ] && [ "$(stat -c %i "$T/k" 2>/dev/null)" != "$old" ] && return 0
    kill -0 $PID 2>/dev/null || break
    sleep 0.02
  done
  bad "rtsock-sim did not start: $(cat "$T/sim.err")"
  return 1
}

stop_sim() {
  kill -TERM $PID
  wait $PID
  local rc=$?
  PID=
  check "rtsock-sim exits 0 on SIGTERM" 0 $rc
  [ -e "$T/k" ] && bad "socket left behind after shutdown"
  return 0
}

cli() { RTSOCK_SIM_SOCKET=$T/k "$CLI" "$@"; echo "rc=$?"; }
bytes() { od -An -tx1 -v "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }
zeros() { local s=; for _ in $(seq "$1"); do s="$s 00"; done; echo "${s# }"; }

UPG=',a reboot or software upgrade may be required'

conn_checks() {
  start_sim --vector-byte 1=97
  check "interface version" \
    "rtslib: FATAL ERROR interface version mismatch: kernel=97 library=98$UPG"$'\n'"open: connection failed: errno=ECONNREFUSED(111)"$'\n'"rc=1" \
    "$(cli open --sender 3)"
  check "socket mode" "600" "$(stat -c %a "$T/k")"
  stop_sim

  start_sim --vector-byte 7=108
  check "type 6 version" \
    "rtslib: WARNING version mismatch for msg iflogical (6): expected 107 got 108$UPG"$'\n'"open: connected"$'\n'"rc=0" \
    "$(cli open --sender 3)"
  stop_sim

  start_sim --vector-byte 0=110
  check "110 types" "rtslib: WARNING kernel has new unknown messages: expected 109 got 110$UPG" \
    "$(cli open | head -1)"
  stop_sim
  start_sim --vector-byte 0=100
  check "100 types" "rtslib: ERROR kernel does not support all messages: expected 109 got 100$UPG"$'\n'"open: connected"$'\n'"rc=0" \
    "$(cli open)"

  # Many clients, one after the other, and one that speaks nonsense: the
  # stand-in keeps serving and holds no socket of a client that has gone.
  local base
  base=$(ls /proc/$PID/fd | wc -l)
  for _ in $(seq 20); do cli seq >/dev/null; done
  local junk
  junk=$(python3 - "$T/k" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(sys.argv[1])
s.send(b"not a control frame")
s.settimeout(2)
try:
    print(len(s.recv(100)))
except Exception as e:
    print(type(e).__name__)
PY
)
  check "nonsense client dropped" 0 "$junk"
  check "next number on a new connection" "2"$'\n'"rc=0" "$(cli seq | tail -2)"
  local now
  for _ in $(seq 100); do # the stand-in sees the last hang-up a moment later
    now=$(ls /proc/$PID/fd | wc -l)
    [ "$now" == "$base" ] && break
    sleep 0.02
  done
  check "descriptors after clients left" "$base" "$now"

  # A second stand-in on a live socket is refused; the first keeps it.
  "$SIM" --socket "$T/k" 2>/dev/null
  check "live socket refused" 3 $?
  [ -S "$T/k" ] || bad "live socket removed by the refused start"
  stop_sim

  # A stale socket is replaced; anything else at the path is left alone.
  python3 -c "import socket,sys; s=socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); s.bind(sys.argv[1])" "$T/k"
  start_sim && check "stale socket replaced" "open: connected"$'\n'"rc=0" "$(cli open)"
  stop_sim
  echo data >"$T/k"
  "$SIM" --socket "$T/k" 2>"$T/sim.err"
  check "non-socket refused" 3 $?
  check "non-socket kept" data "$(cat "$T/k")"
  rm -f "$T/k"

  # No stand-in at all.
  check "no stand-in" "1" "$(cli open | tail -1 | sed 's/rc=//')"
}

io_checks() {
  start_sim --dump-requests "$T/req"
  check "by-name reply" "iflsm-by-name: reply type 16 op 4 seq 2 length 72"$'\n'"rc=0" \
    "$(cli iflsm-by-name abcdefghij --unit 3 --sel 5 --op 4)"
  check "by-name request bytes" \
    "00 00 00 00 64 10 04 00 54 00 00 00 02 00 00 00 00 00 00 00 48 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00 00 05 00 00 0b $(zeros 30) 61 62 63 64 65 66 67 68 69 6a 00 00" \
    "$(bytes "$T/req")"

  : >"$T/req"
  check "async lo0" "iflsm-async: errno=EOPNOTSUPP(95)"$'\n'"rc=1" "$(cli iflsm-async lo0 --op 4)"
  check "async lo0 sends nothing" 0 "$(stat -c %s "$T/req")"
  check "async ge" "iflsm-async: sent seq 2"$'\n'"rc=0" \
    "$(cli iflsm-async ge-0/0/0 --op 4 --index 9 --context 0x01020304)"
  check "async request bytes" \
    "00 00 00 00 64 10 04 00 48 00 00 00 02 00 00 00 00 00 00 00 48 00 00 00 00 00 00 00 00 00 00 00 09 00 00 00 $(zeros 22) 01 00 00 00 00 00 04 03 02 01 00 00 00 00" \
    "$(bytes "$T/req")"
  : >"$T/req"
  check "async on a statistics connection" "iflsm-async: sent seq 0"$'\n'"rc=0" \
    "$(cli iflsm-async xe-1/0/0 --stats)"
  check "async seq 0" "00 00 00 00" "$(bytes "$T/req" | cut -d' ' -f13-16)"

  : >"$T/req"
  check "clear" "iflsm-clear: sent"$'\n'"rc=0" "$(cli iflsm-clear 12 --sel 2)"
  check "clear bytes" \
    "00 00 00 00 64 10 06 00 48 00 00 00 02 00 00 00 00 00 00 00 48 00 00 00 00 00 00 00 00 00 00 00 0c 00 00 00 00 00 02 $(zeros 33)" \
    "$(bytes "$T/req")"
  stop_sim

  start_sim --reply-seq-delta -1
  check "seq mismatch" \
    "rtslib: FATAL ERROR request/reply seq mismatch: (2 != 1)"$'\n'"iflsm-by-index: sequence mismatch (-2)"$'\n'"rc=1" \
    "$(cli iflsm-by-index 5)"
  stop_sim

  start_sim --no-reply
  check "no reply" "iflsm-by-index: errno=EAGAIN(11)"$'\n'"rc=1" "$(cli iflsm-by-index 5)"
  stop_sim

  start_sim --short-write 40
  check "short write" \
    "rtslib: FATAL ERROR wrote 72 bytes to routing socket, got 40"$'\n'"iflsm-by-index: errno=EIO(5)"$'\n'"rc=1" \
    "$(cli iflsm-by-index 5)"
  stop_sim

  start_sim --reply-size 16385
  check "oversized reply is read whole" "iflsm-by-index: reply type 16 op 4 seq 2 length 16385"$'\n'"rc=0" \
    "$(cli iflsm-by-index 5)"
  stop_sim
}

envio_checks() {
  check "short magic" "rtslib: ERROR Failed to peek magic"$'\n'"errno=EOPNOTSUPP(95)"$'\n'"rc=1" \
    "$(cli decode-hex 000000)"
  check "short message" "rtslib: ERROR Failed to peek message"$'\n'"errno=EOPNOTSUPP(95)"$'\n'"rc=1" \
    "$(cli decode-hex 010000000000)"
  check "raw message" "errno=EOPNOTSUPP(95)"$'\n'"rc=1" "$(cli decode-hex 000000000000)"
  check "garbled IDR body" \
    "rtslib: DEBUG IDL IDR Decode Error -1(Garbled Message)"$'\n'"errno=EINVAL(22)"$'\n'"rc=1" \
    "$(cli decode-hex 2250000008000000000000000000000000000000)"
  check "kind without body" "errno=EOPNOTSUPP(95)"$'\n'"rc=1" "$(cli decode-hex 225000000000000003000000)"
  check "kind-0 message" "rc=0"$'\n'"rc=0" \
    "$(cli decode-hex 225000001c000000000000000000000000000400000000000700000000000000000000000000000000000000)"
  check "bad hex" "rc=2" "$(cli decode-hex 22z0 2>/dev/null)"
}

bulk_checks() {
  start_sim
  check "sync mode 2" "rtslib: ERROR rtslib_set_sync_mode: Unsupported setting for sync mode 2"$'\n'"rc=1" \
    "$(cli sync-mode 2)"
  check "sync mode twice" "rtslib: ERROR rtslib_set_sync_mode: RTS_SYNC_BULK_ENABLE has already been set!"$'\n'"rc=1" \
    "$(cli sync-mode 1 1)"
  check "sync mode once" "rc=0" "$(cli sync-mode 1)"
  check "bulk, every reply" "0: write_err=0 reply=ok"$'\n'"1: write_err=0 reply=ok"$'\n'"rc=0" \
    "$(cli bulk --count 2 --reply all)"
  check "bulk, no replies" "0: write_err=0 reply=none"$'\n'"1: write_err=0 reply=none"$'\n'"rc=0" \
    "$(cli bulk --count 2 --reply none)"
  check "bulk, one message per batch" \
    "0: write_err=0 reply=ok"$'\n'"1: write_err=0 reply=ok"$'\n'"2: write_err=0 reply=ok"$'\n'"rc=0" \
    "$(cli bulk --count 3 --reply all --size 60)"
  check "bulk buffer too small" \
    "rtslib: FATAL ERROR rtslib_msg_writev_idl: Cookie buffer(16) not big enough for even one message(40)"$'\n'"0: write_err=0 reply=none"$'\n'"bulk: errno=EINVAL(22)"$'\n'"rc=1" \
    "$(cli bulk --count 1 --size 16)"
  stop_sim

  start_sim --bulk-refuse 1:EINVAL --dump-requests "$T/req"
  check "refused second message" \
    "0: write_err=0 reply=ok"$'\n'"1: write_err=EINVAL reply=none"$'\n'"2: write_err=0 reply=none"$'\n'"rc=0" \
    "$(cli bulk --count 3 --reply all)"
  # One kind-0 IDR message of 40 bytes: the kernel took only the first.
  check "one message taken" "40" "$(stat -c %s "$T/req")"
  check "the first message" "22 50 00 00 1c 00 00 00 00 00 00 00" "$(bytes "$T/req" | cut -c1-35)"
  stop_sim

  start_sim --pack-replies 2
  check "packed replies" "0: write_err=0 reply=ok"$'\n'"1: write_err=0 reply=ok"$'\n'"rc=0" \
    "$(cli bulk --count 2 --reply all)"
  check "packed, odd entries" \
    "0: write_err=0 reply=none"$'\n'"1: write_err=0 reply=ok"$'\n'"2: write_err=0 reply=none"$'\n'"rc=0" \
    "$(cli bulk --count 3 --reply odd)"
  stop_sim

  start_sim --reply-dialect tlv --pack-replies 3
  check "TLV replies" "0: write_err=0 reply=ok"$'\n'"1: write_err=0 reply=ok"$'\n'"2: write_err=0 reply=ok"$'\n'"rc=0" \
    "$(cli bulk --count 3 --reply all)"
  stop_sim

  start_sim --dump-enveloped 3
  check "enveloped dump" "kind=3 count=3"$'\n'"rc=0" "$(cli dump --what 2)"
  stop_sim
  start_sim --dump-raw 3
  check "raw dump" "kind=1 count=3"$'\n'"rc=0" "$(cli dump --what 1)"
  stop_sim
  start_sim
  check "empty dump" "dump: errno=EINVAL(22)"$'\n'"rc=1" "$(cli dump --what 2)"
  stop_sim
}

# Bytes I..J (from 0) of a file.
span() { od -An -tx1 -v -j "$2" -N "$3" "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }

ifl_checks() {
  local req="22 50 00 00 ac 00 00 00 06 00 00 00 00 00 00 00 6b 06 04 00 c4 00 00 00 02 00 00 00 00 00 00 00 c4 00 00 00 00 00 00 00"
  start_sim --ifl 70:dev7:0 --ifl 71:dev7:2:lr=5:uidx=70 --ifl 72:dev8:1:uidx=71 \
    --ifl 80:lp:0:uidx=81 --ifl 81:lp:1:uidx=80 --dump-requests "$T/req"
  check "ifname" "dev7.0"$'\n'"rc=0" "$(cli ifname 70)"
  check "request of ifname" "184" "$(stat -c %s "$T/req")"
  check "request head" "$req" "$(span "$T/req" 0 40)"
  check "request index" "46 00 00 00" "$(span "$T/req" 56 4)"
  check "request rest zero" "$(zeros 16) $(zeros 124)" "$(span "$T/req" 40 16) $(span "$T/req" 60 124)"
  check "ifname cut" "dev7."$'\n'"rc=0" "$(cli ifname 70 --bufsize 6)"
  check "unknown index: no reply" "-1 errno=EAGAIN(11)"$'\n'"rc=1" "$(cli ifname 99)"
  : >"$T/req"
  check "ifindex" "71"$'\n'"rc=0" "$(cli ifindex dev7.2)"
  check "ifindex request" "192 02 00 00 00 05 00 00 00 64 65 76 37 00" \
    "$(stat -c %s "$T/req") $(span "$T/req" 48 4) $(span "$T/req" 100 9)"
  : >"$T/req"
  cli ifindex dev9 >/dev/null
  check "ifindex without unit" "00 00 00 00 05 00 00 00 64 65 76 39 00" "$(span "$T/req" 48 4) $(span "$T/req" 100 9)"
  : >"$T/req"
  check "empty name" "-1 errno=EINVAL(22)"$'\n'"rc=1" "$(cli ifindex '')"
  check "empty name sends nothing" "0" "$(stat -c %s "$T/req")"
  check "lr" "5"$'\n'"rc=0" "$(cli lr 71)"
  check "underlying, two levels" "dev7"$'\n'"rc=0" "$(cli underlying 72)"
  check "underlying loop" "-1 errno=ELOOP(40)"$'\n'"rc=1" "$(cli underlying 80)"
  : >"$T/req"
  check "subset 16" "result=EINVAL(22)"$'\n'"rc=1" "$(cli subset-iif-get 70 16)"
  check "subset 16 sends nothing" "0" "$(stat -c %s "$T/req")"
  check "setsendif unix" "-1 errno=EPROTONOSUPPORT(93)"$'\n'"rc=1" "$(cli setsendif --index 70 --socket unix)"
  check "setsendif inet" "0 level=0 option=107 index=70"$'\n'"rc=0" "$(cli setsendif --index 70 --socket inet)"
  check "setsendif inet6" "0 level=41 option=64 index=70"$'\n'"rc=0" "$(cli setsendif --index 70 --socket inet6)"
  check "nametoindex" "71"$'\n'"rc=0" "$(cli nametoindex dev7.2)"
  check "nametoindex unknown" "-1 errno=ENXIO(6)"$'\n'"rc=1" "$(cli nametoindex nosuch)"
  check "indextoname" "dev7.2"$'\n'"rc=0" "$(cli indextoname 71)"
  stop_sim

  local d
  for d in "--reply-dialect tlv" "--unsolicited 8" "--unsolicited 6 --reply-dialect tlv"; do
    # shellcheck disable=SC2086
    start_sim --ifl 70:dev7:0 $d
    check "ifname with $d" "dev7.0"$'\n'"rc=0" "$(cli ifname 70)"
    stop_sim
  done
}

ifd_checks() {
  start_sim --ifd 3:ge-1:flags=3 --dump-requests "$T/req"
  check "async statistics" "result=0"$'\n'"rc=0" "$(cli ifdsm-async ge-0/0/0 --op 4 --kind 0x40)"
  check "async statistics request" \
    "72 00 00 00 00 63 0f 04 00 48 00 00 00 00 00 00 00 00 00 00 00 48 00 00 00 41 00" \
    "$(stat -c %s "$T/req") $(span "$T/req" 0 24) $(span "$T/req" 58 2)"
  : >"$T/req"
  check "async statistics, other prefix" "result=EOPNOTSUPP(95)"$'\n'"rc=1" \
    "$(cli ifdsm-async so-1 --op 4 --kind 0x40)"
  check "async kind 0x20" "result=EOPNOTSUPP(95)"$'\n'"rc=1" "$(cli ifdsm-async ge-1 --op 4 --kind 0x20)"
  check "async op 6" "result=EOPNOTSUPP(95)"$'\n'"rc=1" "$(cli ifdsm-async ge-1 --op 6 --kind 0x80)"
  check "refused requests send nothing" "0" "$(stat -c %s "$T/req")"

  check "add" "result=0"$'\n'"rc=0" "$(cli ifdm-add ge-1 --index 3 --tlvs f4010600aabb00000500080001020304)"
  check "add request" \
    "00 00 00 00 6a 05 01 00 00 00 00 00 00 00 00 00 00 00 00 00 9c 00 00 00 01 00 00 00 00 00 00 00 14 00 00 00 ff 00 00 07 0e 00 00 00 f4 01 06 00 aa bb 05 00 08 00 01 02 03 04 00 00" \
    "$(span "$T/req" 12 60)"
  : >"$T/req"
  # A list-form TLV: the element (member length, type 1) carries count 2 and both words.
  check "add, list form" "result=0"$'\n'"rc=0" "$(cli ifdm-add ge-0 --index 5 --tlvs 01000c000a0000000b000000)"
  check "add request, list form" \
    "0c 00 00 00 01 00 00 00 02 00 00 00 0a 00 00 00 0b 00 00 00" "$(span "$T/req" 44 20)"
  : >"$T/req"
  check "add, TLV of length 2" "result=EINVAL(22)"$'\n'"rc=1" "$(cli ifdm-add ge-1 --index 3 --tlvs 05000200)"
  check "add, TLV past the buffer" "result=EINVAL(22)"$'\n'"rc=1" "$(cli ifdm-add ge-1 --index 3 --tlvs 0500100001020304)"
  check "refused adds send nothing" "0" "$(stat -c %s "$T/req")"

  # The change is built from the current message: a get, then the change.
  check "clear flag" "result=0"$'\n'"rc=0" "$(cli ifdm-change-flags 3 --flags 1 --clear)"
  check "cleared flags" "02 00 00 00" "$(span "$T/req" 196 4)"
  : >"$T/req"
  cli ifdm-change-flags 3 --flags 4 >/dev/null
  check "set flags" "07 00 00 00" "$(span "$T/req" 196 4)"
  check "change of an unknown device" "result=EAGAIN(11)"$'\n'"rc=1" "$(cli ifdm-change-flags 4 --flags 4)"
  stop_sim
}

unnum_checks() {
  start_sim
  check "report in borrower order" \
    "register 9:3 -> 0"$'\n'"register 4:3 -> 0"$'\n'"callback data=4 op=1 family=2"$'\n'"callback data=9 op=1 family=2"$'\n'"rc=0" \
    "$(cli unnum --register 9:3 --register 4:3 --event inet:3)"
  check "duplicate registration" \
    "register 7:3 -> 0"$'\n'"register 7:3 -> EEXIST(17)"$'\n'"callback data=7 op=1 family=28"$'\n'"rc=1" \
    "$(cli unnum --register 7:3 --register 7:3 --event inet6:3)"
  check "all removed: nothing saved" \
    "register 7:3 -> 0"$'\n'"remove 7:3 -> 0"$'\n'"event not saved"$'\n'"rc=1" \
    "$(cli unnum --register 7:3 --remove 7:3 --event inet:3)"
  check "removal of nothing" "remove 7:3 -> ENOENT(2)"$'\n'"event not saved"$'\n'"rc=1" \
    "$(cli unnum --remove 7:3 --event inet:3)"
  stop_sim
}

case "${1:-}" in
conn) conn_checks ;;
ifd) ifd_checks ;;
unnum) unnum_checks ;;
ifl) ifl_checks ;;
io) io_checks ;;
envio) envio_checks ;;
bulk) bulk_checks ;;
*) echo "usage: $0 conn|io|envio|bulk|ifl|ifd|unnum"; exit 2 ;;
esac
echo "$passes passed, $fails failed"
[ $fails -eq 0 ]
