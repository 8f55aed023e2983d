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

fail() { echo "FAIL [$CASE]: $*"; fails=$((fails + 1)); }
check() { # check "what" command...
  local what=$1
  shift
  "$@" || fail "$what"
}
has() { grep -qF -- "$2" "$1" || fail "$1 lacks: $2"; }
hasnt() { ! grep -qF -- "$2" "$1" || fail "$1 holds: $2"; }
xp() { xmllint --xpath "$2" "$1" 2>/dev/null; }
