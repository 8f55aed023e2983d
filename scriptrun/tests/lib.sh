# Shared start of scriptrun's end-to-end scripts (sourced): the program, a
# scratch folder removed at exit (kept and named with KEEP=1; the caller's
# own clean-up goes in CLEANUP), and the failure counters and checks.
B=${B:-${QUARN_BINARY_DIR:?}}
SRC=${QUARN_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
SR=$B/scriptrun/scriptrun
WORK=$(mktemp -d)
chmod 0755 "$WORK"
CLEANUP=""
trap 'eval "$CLEANUP"; if [ -n "${KEEP:-}" ]; then echo "$WORK"; else rm -rf "$WORK"; fi' EXIT
fails=0
n=0

# part NAME: whether this run takes the cases of part NAME of its script:
# every part when PART is unset, else PART's alone (make test runs the parts
# of a long script side by side).
part() { [ -z "${PART:-}" ] || [ "$PART" = "$1" ]; }
fail() { echo "FAIL [$CASE]: $*"; fails=$((fails + 1)); }
check() { # check "what" command...
  local what=$1
  shift
  "$@" || fail "$what"
}
has() { grep -qF -- "$2" "$1" || fail "$1 lacks: $2"; }
hasnt() { ! grep -qF -- "$2" "$1" || fail "$1 holds: $2"; }
xp() { xmllint --xpath "$2" "$1" 2>/dev/null; }
# descendants PID: the processes below PID, one a line.
descendants() {
  local c
  for c in $(ps -o pid= --ppid "$1"); do
    echo "$c"
    descendants "$c"
  done
}
# ended PID...: none of them is left (a zombie about to be reaped counts as
# ended), waiting up to a second.
ended() {
  local p i
  for p in "$@"; do
    for i in $(seq 50); do
      [ -e "/proc/$p" ] && [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" != Z ] || continue 2
      sleep 0.02
    done
    return 1
  done
}
# stop_run SIG PID: sends SIG to the run PID and waits for it (killing it
# after 3 s); MS is the time it took, RC its status.
stop_run() {
  local start
  start=$(date +%s%N)
  kill -"$1" "$2"
  for _ in $(seq 150); do kill -0 "$2" 2>/dev/null || break; sleep 0.02; done
  MS=$((($(date +%s%N) - start) / 1000000))
  kill -9 "$2" 2>/dev/null
  wait "$2"
  RC=$?
}
