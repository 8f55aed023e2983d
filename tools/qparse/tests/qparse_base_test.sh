#!/bin/bash
# Address forms, XML escaping and password encoding through qparse.
set -u
. "$(dirname "$0")/lib.sh"

expect "rc 0 family 2 addr 10.1.0.0 pfxseen 1 pfxlen 16" "$Q" ip --flags 0x1 10.1/16
expect "rc -2 missing information in ip address: '10.1'" "$Q" ip --flags 0x5 10.1/16
expect "rc -2 host portion is not zero (10.0.0.0/24)" "$Q" ip --flags 0x81 10.0.0.1/24
expect "rc -2 invalid value '300' in ip address: '300.1.1.1'" "$Q" ip 300.1.1.1
out=$("$Q" ip 300.1.1.x); [ "${out%% invalid*}" = "rc -1" ] || { echo "FAIL: 300.1.1.x: $out"; fails=$((fails+1)); }
expect "rc 0 family 2 addr 0.0.0.0 pfxseen 0 pfxlen 32 maskseen 1 text any-multicast" \
  "$Q" ip --flags 0x200 any-multicast
expect "rc 0 family 28 addr fe80:: pfxseen 1 pfxlen 64" "$Q" ip --flags 0x81 fe80::/64
expect "00:12:34:56:78:9a" "$Q" mac 0012.3456.789a
expect "00:00:00:00:00:00:00:00:00:01" "$Q" esi ::1
expect "type 0 65000 100" "$Q" rd 65000:100
expect "rc 1 Invalid RD format: '100'" "$Q" rd 100
expect "10.0.0.1 9" "$Q" delim --style d 10.0.0.1
expect "49.0001.1921.6800.1001.00" "$Q" iso --flags 1 49.0001.1921.6800.1001.00
expect "1921.6800.1001" "$Q" sysid 1921.6800.1001
expect "a&lt;b&amp;c" "$Q" xml-escape 'a<b&c'
expect "AA&nbsp;" "$Q" xml-unescape '&#65;&#x41;&nbsp;'
expect $'rc 0\na=x&y\nb=two' "$Q" xml-attrs "a='x&amp;y' b=\"two\""

d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
enc=$(QUARN_SYSLOG_FILE="$d/l" "$Q" unrd encode secret)
case "$enc" in '$9$'*) ;; *) echo "FAIL: encode without library: $enc"; fails=$((fails+1)) ;; esac
grep -q 'initialize_unrd_crypto dlopen failed:' "$d/l" || { echo "FAIL: no dlopen log"; fails=$((fails+1)); }
grep -q 'storing the reversible form' "$d/l" || { echo "FAIL: fallback not logged"; fails=$((fails+1)); }
if grep -q secret "$d/l"; then echo "FAIL: the secret reached the log"; fails=$((fails+1)); fi
expect "secret" "$Q" unrd decode "$enc"
enc8=$(LD_LIBRARY_PATH="$B/tests/fakes" "$Q" unrd encode secret)
case "$enc8" in '$8$'*) ;; *) echo "FAIL: encode with library: $enc8"; fails=$((fails+1)) ;; esac
expect "secret" env LD_LIBRARY_PATH="$B/tests/fakes" "$Q" unrd decode "$enc8"
expect "NULL" "$Q" unrd decode '$8$x'
expect "NULL" "$Q" unrd decode "$enc8"
# Binary data round trip.
b=$("$Q" unrd bencode 00ff10203040)
expect "00ff10203040" "$Q" unrd bdecode "$b"
finish
