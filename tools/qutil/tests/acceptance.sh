#!/bin/bash
# End-to-end checks of the base utilities through qutil.
set -u
Q=${1:-${B:-build}/tools/qutil}
d=$(mktemp -d)
trap 'rm -rf "$d"; [ -n "${holder:-}" ] && kill "$holder" 2>/dev/null' EXIT
fails=0
check() { # name, expected, actual
  if [ "$2" == "$3" ]; then echo "ok   $1"; else
    echo "FAIL $1"; echo "  want: $(printf %q "$2")"; echo "  got:  $(printf %q "$3")"; fails=$((fails + 1)); fi
}

check "path prefix" $'/x/var/run/db/corvane.db\n/x/\n/var/run/scripts/event/' \
  "$("$Q" path --prefix /x get db prefix event_script_dir)"
check "path second prefix" "/b/config/corvane.conf" "$("$Q" path --prefix /a --prefix /b get conf)"
check "path lr" $'/config/lr/lr1/corvane.conf\n/var/db/lr/lr1/commits' \
  "$("$Q" path lr lr1 lr_corvane_conf lr_log_commit)"
check "path db files" $'/x/var/run/db/cdg.db\n/config/corvane.conf' \
  "$("$Q" path --db-files /x get cdg_db conf)"
"$Q" path get no_such_entry 2>/dev/null && fails=$((fails + 1))

check "strescape od" "\\t a \\ \" b \\n" "$("$Q" strescape $'\ta"b' | od -An -c | tr -s ' ' | sed 's/^ //;s/ $//')"
check "join fits" "0 ab,c" "$("$Q" str-list-join 7 , ab c)"
check "join cut" "6" "$("$Q" str-list-join 6 , ab c)"
check "strrnstr" "4" "$("$Q" strrnstr abcabc bc 6)"
check "strrnstr short" "NULL" "$("$Q" strrnstr abcabc bc 2)"
check "strcreplace" "a_b_c" "$("$Q" strcreplace a-b.c)"

check "bits bar" "in | out" "$("$Q" bits-encode --bar 1=in,2=out,3=both 3)"
check "bits alias" "both" "$("$Q" bits-encode 3=both,1=in,2=out 3)"
check "bits decode" "3" "$("$Q" bits-decode 1=in,2=out,3=both IN,out)"
check "bits decode unknown" "qutil: unknown flag name 'foo'" \
  "$("$Q" bits-decode 1=in,2=out in,foo 2>&1)"

"$Q" trace --max 1000 --files 3 --lines 200 "$d/t.log"
for _ in $(seq 100); do [ -e "$d/t.log.0" ] || break; sleep 0.05; done
check "trace files" "t.log t.log.0.gz t.log.1.gz" "$(cd "$d" && echo *)"
check "trace marker" "Rotating trace files" "$(zcat "$d/t.log.1.gz" | tail -1)"
"$Q" trace "$d" 2>/dev/null && fails=$((fails + 1))

check "log %m" "open: No such file or directory" "$("$Q" log 3 'open: %m' --errno ENOENT 2>&1 >/dev/null)"
check "log debug" "" "$("$Q" log 7 x 2>&1)"
"$Q" log 3 '%s' 2>/dev/null && fails=$((fails + 1))

"$Q" pid-lock "$d/p.pid" --hold 5 &
holder=$!
for _ in $(seq 100); do [ -s "$d/p.pid" ] && break; sleep 0.05; done
check "pid lock held" "unable to lock $d/p.pid: Resource temporarily unavailable
is another copy of this program running?" "$("$Q" pid-lock "$d/p.pid" 2>&1)"
check "pid file" "$holder" "$(cat "$d/p.pid")"
kill "$holder"; wait "$holder" 2>/dev/null; holder=

truncate -s 1M "$d/z"
"$Q" copy "$d/z" "$d/z2"
check "sparse copy" "1048576 0" "$(stat -c '%s %b' "$d/z2")"
echo keep > "$d/k"
"$Q" copy "$d/missing" "$d/k" 2>/dev/null && fails=$((fails + 1))
check "copy keeps destination" "keep" "$(cat "$d/k")"

[ "$fails" -eq 0 ] && echo "all checks passed" || echo "$fails check(s) failed"
exit $((fails > 0))
