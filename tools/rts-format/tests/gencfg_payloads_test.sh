#!/bin/sh
# rts-format gencfg as a process: the interface-set, MAC+IP, ep, ANCP,
# analytics and telemetry payloads, one case a line.
set -u
F=$1
fail=0
nl='
'
ends() { # expected-end-of-line command...: the rendered line ends so, then ret=0
  want="$1\\n${nl}ret=0"
  shift
  got=$("$F" gencfg "$@" 2>&1)
  if [ "${got%"$want"}" = "$got" ]; then
    printf 'FAIL: gencfg %s\n  want end: %s\n  got:      %s\n' "$*" "$want" "$got"
    fail=1
  fi
}
ends 'kid=3IP: 10.0.0.1, MAC: 0:11:22:33:44:55 BD 5 IFL index 9' \
  --major 90 --minor 1 --blob 000200100a00000100000000000000000000000000030006001122334455000000040002000500000005000400000009
ends 'kid=3 instance: 5' --major 26 --minor 0 --blob 0001000400000005
ends 'kid=3 instance: 5' --major 26 --blob 0001000400000005 # minor 0 unless given
ends 'kid=3 type=counter_cfg: id=-1, flags=0x10' \
  --major 70 --minor 0 --blob 00010008ffffffffffffffff0002000400000010
# a tag-8 item of one byte: nothing after the first line
ends 'minor type=2 seq 7 kid=3' --major 67 --minor 2 --blob 0008000105000000
ends 'kid=3 iflset name: ifs1, index: 7, interface name: , devindex 0, dynamic: yes' \
  --major 10 --minor 3 --blob 000100040000000700030004696673310006000101000000
ends 'kid=3\nSATD minor type:      1\nslot:                 4\nnumber of interfaces: 1' \
  --major 76 --minor 1 --blob 000100020004000000020008000100040000000a
ends 'kid=3\nSATD minor type = [UNKNOWN]' --major 76 --minor 7 --blob 00010002
exit $fail
