#!/bin/bash
# Interface names and aliases through qparse (product 5 unless told otherwise).
set -u
. "$(dirname "$0")/lib.sh"

expect "rc 0 type ge fpc 1 pic 2 port 3 unit 100" "$Q" if ge-1/2/3.100
expect "rc -2 interface does not support channels: ge-1/2/3:1" "$Q" if ge-1/2/3:1
out=$("$Q" if ae4091 ae4092)
[ "$(echo "$out" | cut -d' ' -f1-2 | tr '\n' ' ')" = "rc 0 rc -2 " ] || { echo "FAIL: ae: $out"; fails=$((fails+1)); }
out=$("$Q" if --flags 0x80000 'ge-[1-3]/0/0')
case "$out" in *"fpc -4"*) ;; *) echo "FAIL: range: $out"; fails=$((fails+1)) ;; esac
expect "1 0 0 0 0" "$Q" alias my-uplink ge-0/0/0 10.1.1.1 fe80::1 abcd
expect "rc -1 interface name is not specified" "$Q" if ""
expect "rc -1 interface type vlan is not supported in this plateform" "$Q" if --product 52 vlan.5
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
printf 'ge-0/0/0 my-uplink x\n' > "$d/map"
expect "1 ge-0/0/0" "$Q" alias --resolve my-uplink --map "$d/map"
finish
