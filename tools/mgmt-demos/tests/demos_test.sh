#!/bin/sh
# End-to-end checks of the buffered reader, writer and management-socket demos.
set -u
B=${B:?build tree}
T=$B/tools
fail=0
check() { # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else
    echo "FAIL $1"; printf '  want: %s\n  got:  %s\n' "$2" "$3"; fail=1; fi
}

check "lines" "a
b" "$(printf 'a\r\nb' | "$T/fbuf-demo" lines)"
check "xml tokens" 'open x foo a="1"
data text
close x foo
]]>]]>
eof' "$(printf '<x:foo a="1">text</x:foo>\n]]>]]>\n' | "$T/fbuf-demo" xml)"
check "reader time-out" "" "$( (sleep 3; echo late) | timeout 10 "$T/fbuf-demo" --timeout 1 lines)"
check "lf mode" "0000000   a   b   c  \n" "$("$T/fwbuf-demo" --flags 128 abc | od -c | head -1)"
check "crlf mode" "0000000   x  \r  \n" "$("$T/fwbuf-demo" --flags 256 "$(printf 'x\n')" | od -c | head -1)"

d=$(mktemp -d)
"$T/mgmt-demo" --prefix "$d" serve demo &
srv=$!
trap 'kill $srv ${dsrv:-} 2>/dev/null; rm -rf "$d"' EXIT
out=$(timeout 20 "$T/mgmt-demo" --prefix "$d" send demo 'show version' 'SHOW VERSION' 'show bogus' help helpful)
rc=$?
check "send status" 0 "$rc"
echo "$out" | head -1 | grep -q '^220 ' && echo "ok   greeting" || { echo "FAIL greeting"; fail=1; }
check "version replies" 2 "$(echo "$out" | grep -c '^200 .*release.*\[1\.2\]$')"
check "unrecognized" 2 "$(echo "$out" | grep -c '^500 Unrecognized command$')"
check "help" "200-show                 Show information
200 quit                 Close the connection" "$(echo "$out" | grep '^200[- ]\(show\|quit\) ')"
check "helpful is a word" "500 Unrecognized command" "$(echo "$out" | tail -1)"
[ -S "$d/var/run/demo_mgmt" ] && echo "ok   socket file" || { echo "FAIL socket file"; fail=1; }
check "socket mode" "660" "$(stat -c %a "$d/var/run/demo_mgmt")"
out=$(timeout 20 "$T/mgmt-demo" --prefix "$d" send demo quit 'show version')
check "quit closes" "221 Goodbye" "$(echo "$out" | tail -1)"

# The client: one deadline per reply (a byte every 0.8 s ends at 1 s), and a
# reply the server's close cuts is an error, not a line.
P="python3 $(dirname "$0")/peers.py"
mkdir -p "$d/c/var/run"
$P trickle "$d/c/var/run/trickle_mgmt" &
pp=$!
t0=$(date +%s)
out=$("$T/mgmt-demo" --prefix "$d/c" --reply-seconds 1 send trickle 2>&1)
rc=$?
t1=$(date +%s)
check "trickled reply fails" "1 mgmt-demo: no reply (no whole reply within 1 s)" "$rc $out"
[ $((t1 - t0)) -le 2 ] && echo "ok   one deadline per reply" || { echo "FAIL deadline: $((t1 - t0)) s"; fail=1; }
wait $pp
$P cut "$d/c/var/run/cut_mgmt" &
pp=$!
out=$("$T/mgmt-demo" --prefix "$d/c" send cut 2>&1)
check "cut line fails" "1 mgmt-demo: no reply (reply cut by the server's close)" "$? $out"
wait $pp

# A peer that sends 100 MB of commands and never reads: the server stops
# reading it at its output bound (1 MiB here, closed after 1 s over it),
# stays small, and serves another client meanwhile.
mkdir -p "$d/s"
"$T/mgmt-demo" --prefix "$d/s" --output-bound 1048576:1 serve deaf 2>"$d/s/log" &
dsrv=$!
$P deaf "$d/s/var/run/deaf_mgmt" $dsrv >"$d/s/deaf.out" &
dpeer=$!
for _ in $(seq 100); do grep -q '^peak' "$d/s/deaf.out" 2>/dev/null && break; sleep 0.1; done
out=$(timeout 20 "$T/mgmt-demo" --prefix "$d/s" send deaf 'show version')
check "other client served" "0 2" "$? $(echo "$out" | grep -c '^2[02]0 ')"
wait $dpeer
sent=$(sed -n 's/^sent //p' "$d/s/deaf.out")
peak=$(sed -n 's/^peak //p' "$d/s/deaf.out")
[ "${sent:-0}" -lt 100000000 ] && echo "ok   deaf peer not read ($sent bytes taken)" || { echo "FAIL deaf peer read whole: $sent"; fail=1; }
[ "${peak:-999999}" -lt 32768 ] && echo "ok   server peak ${peak} KiB" || { echo "FAIL server peak ${peak} KiB"; fail=1; }
check "deaf peer closed" "closed 1" "$(grep '^closed' "$d/s/deaf.out")"
grep -q 'bytes of queued output (bound 1048576) for 1 s: closed' "$d/s/log" && echo "ok   close logged" || { echo "FAIL close not logged"; cat "$d/s/log"; fail=1; }
kill $dsrv 2>/dev/null

env=$("$T/mgmt-demo" build-cmd --keyval --json 'show version')
echo "$env" | grep -q '^<kvd-command><command>show version</command><command-session-identifier>kvd-[0-9]*-[0-9]*</command-session-identifier><command-type>keyval</command-type><command-data-format>json</command-data-format></kvd-command>$' \
  && echo "ok   build-cmd" || { echo "FAIL build-cmd: $env"; fail=1; }
sid=$(echo "$env" | sed 's/.*<command-session-identifier>\(.*\)<\/command-session-identifier>.*/\1/')
check "parse-cmd" "show version
$sid
1
json" "$(echo "$env" | "$T/mgmt-demo" parse-cmd)"
check "satoasciif" "192.0.2.1:22" "$("$T/mgmt-demo" satoasciif 192.0.2.1 22)"
exit $fail
