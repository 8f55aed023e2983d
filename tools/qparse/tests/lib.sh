# Helpers for the qparse checks: expect OUTPUT-OF-COMMAND EXPECTED.
Q="$B/tools/qparse"
fails=0
expect() {
  local want="$1"; shift
  local got
  got=$("$@" 2>&1)
  if [ "$got" != "$want" ]; then
    printf 'FAIL: %s\n  want: %s\n  got:  %s\n' "$*" "$want" "$got"
    fails=$((fails + 1))
  fi
}
finish() {
  [ "$fails" -eq 0 ] && echo "all checks passed" && exit 0
  echo "$fails checks failed"; exit 1
}
