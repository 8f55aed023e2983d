#!/bin/sh
# rts-format gencfg as a process: dynamic-firewall payloads (major 15), one
# case a line: the text after the message's first line, then the arguments.
set -u
F=$1
fail=0
term=0000000200000018000000010000000400000007000000020000000374310000
while IFS='|' read -r want args; do
  # shellcheck disable=SC2086
  got=$("$F" gencfg --major 15 --kid 3 $args 2>&1)
  exp="unknown    P    gencfg     nop     major type=\"Firewall\" minor type=$(echo "$args" | cut -d' ' -f2) seq 7 kid=3$want\\n
ret=0"
  if [ "$got" != "$exp" ]; then
    printf 'FAIL: gencfg %s\n  want: %s\n  got:  %s\n' "$args" "$exp" "$got"
    fail=1
  fi
done <<CASES
\\nDFW minor type 23 [FILTER STATE] filter index 7 flags 0x2a|--minor 23 --blob 00000001000000072a
\\nDFW minor type 23 [FILTER STATE] filter index 7 flags 0x2a|--minor 23 --blob 00000002000200080001000400000007000300012a000000
\\nDFW minor type 14|--minor 14 --blob 000000
|--minor 23 --blob 000000
|--minor 23 --blob 00000002000200070001000300000000
\\nDFW minor type 22 [FILTER TERM] filter index 7 term t1|--minor 22 --blob 00000002$term
\\nDFW minor type 24 [FIU] filter index 0 name (null) (af 0, style 0)|--minor 24 --blob 00000001
|--minor 25 --blob 0000000100000004
\\nDFW minor type 12 [SESSION INFO] num-client-ids 0 [ ]|--minor 12 --blob 00000002
CASES
exit $fail
