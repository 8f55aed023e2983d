#!/bin/sh
# rts-format gencfg --major 8 as a process: class-of-service payloads after
# the message's first line, one case a line.
set -u
F=$1
fail=0
nl='
'
HDR='unknown    P    gencfg     nop     major type="COS BLOB" '
cos() { # expected-text-after-kid minor blob [more args]: the line, then ret=0
  want="$HDR$1\\n${nl}ret=0"
  minor=$2
  blob=$3
  shift 3
  got=$("$F" gencfg --major 8 --minor "$minor" --blob "$blob" "$@" 2>&1)
  if [ "$got" != "$want" ]; then
    printf 'FAIL: minor %s %s %s\n  want: %s\n  got:  %s\n' "$minor" "$blob" "$*" "$want" "$got"
    fail=1
  fi
}
Q7='\n  id=7 sh-rt=0% sr-bu=0 tx-rt=0% buf-size=0\n    bytes=0 trf-chnk=[0-0] bytes-pri=0\n    qnum=0 fwd-cl-id=0 sh-type=0 exact=0\n    excess [type 0 rt 0 pri 0] adj=0 min=0\n    config_bitmap=0x0'
SMAP3=00010004000000010002000200030000000400080005000400000007000400080005000400000007000400080005000400000007
PM_ROW='\n\t  10                       DSCP (proto-ip)'
PM_RULE='\n\t---------------------------------------------------'
PM_ENTRY=000600180001000102000000000200010a0000000003000101000000

cos 'minor type=10 seq 7 kid=3 minor type=<test message>' 10 0001000200010000
cos 'minor type=46 seq 7 kid=3 minor type=<Invalid message type>' 46 0001000200010000
cos 'minor type=2 seq 7 kid=3ifl 9 Tunnel group idx 5 local tunnel id 3 local session id 4 minor type=<l2tp nack>' \
  2 03000400090000000500
cos 'minor type=2 seq 7 kid=3ifl 0 Tunnel group idx 0 local tunnel id 3 local session id 0 minor type=<l2tp nack>' \
  2 0300
cos 'minor type=7 seq 7 kid=3 minor-type=<fixed classification>: action=delete ifl=9 queue=2 ' \
  7 000100040000000900020002000200000003000200010000
cos 'minor type=28 seq 7 kid=3minor type=<Host outbound FC>: host_out_id 5 fc 0 queue 0 rewrite_802dot1p FALSE default_802dot1p FALSE default_802dot1p_val 0x0' \
  28 0001000400000005
# a classifier table whose decode fails after num_entries 2 (a u16 of 1 byte last)
cos 'minor type=5 seq 7 kid=3\n\tForw-class\tCode-bit-point\tPLP\n\t0\t\t0\t\t0\n\t0\t\t0\t\t0 minor type=<classifier table update>' \
  5 000100020001000000040002000200000005000101000000
# a scheduler map of three queue schedulers, with 100 bytes left after its first piece
cos 'minor type=0 seq 7 kid=3 minor type=<Scheduler map definition>: sched-map-id=1, num-queues = 3\nqueue schedulers:\n  <truncated...no buffer space>' \
  0 $SMAP3 --buflen 251
cos "minor type=0 seq 7 kid=3 minor type=<Scheduler map definition>: sched-map-id=1, num-queues = 3\\nqueue schedulers:$Q7$Q7$Q7" \
  0 $SMAP3
# a policy map of five stated entries and three held
cos "minor type=37 seq 7 kid=3 Minor Type <Policy-map table>: ID[1], Name[pm1] No. of Entries[5]\\n\\tCode-point\\t\\t   Type (Option)$PM_RULE$PM_ROW$PM_ROW$PM_ROW$PM_RULE" \
  37 000100020001000000020004706d31000004000200050000$PM_ENTRY$PM_ENTRY$PM_ENTRY
exit $fail
