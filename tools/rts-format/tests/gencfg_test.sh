#!/bin/sh
# rts-format gencfg as a process: generic-configuration messages, one case a line.
set -u
F=$1
fail=0
nl='
'
HDR='unknown    P    gencfg     nop     '
check() { # expected-output command...
  want=$1
  shift
  got=$("$F" gencfg "$@" 2>&1)
  if [ "$got" != "$want" ]; then
    printf 'FAIL: gencfg %s\n  want: %s\n  got:  %s\n' "$*" "$want" "$got"
    fail=1
  fi
}
ok() { # expected-text command...: the rendered line, then ret=0
  want=$1
  shift
  check "$HDR$want\\n${nl}ret=0" "$@"
}
ok 'major type="SDK" minor type=1 seq 7 kid=3' --major 32768 --minor 1 --seq 7 --kid 3
ok 'major type="Unknown" minor type=1 seq 0 kid=0' --major 100 --minor 1
ok 'major type="Unknown" minor type=1 seq 0 kid=0' --major 78 --minor 1
ok 'major type="USP Blob" minor type=200 seq 0 kid=9 kernel id=9' --major 2 --minor 200 --kid 9 --blob 00000000
ok 'major type="USP Blob" minor type=130 seq 0 kid=0 Type (null) ' --major 2 --minor 130 --blob 00000000
ok 'major type="USP Blob" minor type=112 seq 0 kid=0 Type IPSEC_PERF_ACCELERATION on' \
  --major 2 --minor 112 --blob 00000001
check "${HDR}major type=\"USP Blob\" minor type=200 seq 0 k${nl}ret=-1${nl}report level=2 text=rtslib: WARNING output brief buffer too small for format!\\n" \
  --major 2 --minor 200 --kid 9 --blob 00000000 --buflen 80
# bad input: a clear error, exit 2
for args in "--minor 1" "--major 1" "--major 65536 --minor 1" "--major 1 --minor 1 --blob 0" \
  "--major 1 --minor 1 --op 256" "--major 1 --minor 1 --what 1" "--major 1 --minor 1 --kid"; do
  # shellcheck disable=SC2086
  if "$F" gencfg $args >/dev/null 2>&1; then echo "FAIL: gencfg $args accepted"; fail=1; fi
done
exit $fail
