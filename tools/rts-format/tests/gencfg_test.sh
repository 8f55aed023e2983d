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
ok 'major type="Unknown" minor type=1 seq 7 kid=3' --major 100 --minor 1
ok 'major type="Unknown" minor type=1 seq 7 kid=3' --major 78 --minor 1
ok 'major type="USP Blob" minor type=200 seq 7 kid=9 kernel id=9' --major 2 --minor 200 --kid 9 --blob 00000000
ok 'major type="USP Blob" minor type=130 seq 7 kid=3 Type (null) ' --major 2 --minor 130 --blob 00000000
ok 'major type="USP Blob" minor type=112 seq 7 kid=3 Type IPSEC_PERF_ACCELERATION on' \
  --major 2 --minor 112 --blob 00000001
ok 'major type="IPsec SA blob" minor type=0 seq 7 kid=3 Type sa_cfg tunnel id 0 spi 0' \
  --major 6 --minor 0 --blob 00000000 --extra 01000000
ok 'major type="IPsec SA blob" minor type=0 seq 7 kid=3 Type sa_cfg tunnel id 10 spi 20' \
  --major 6 --minor 0 --blob 00000000 --extra 1000000020000000
check "unknown    P    gencfg     delete  major type=\"ISSU\" minor type=0 seq 7 kid=3 ISSU Daemon state \\n${nl}ret=0" \
  --major 16 --minor 0 --op 3 --blob 000000000000000000000000
ok 'major type="MEDGE Blob" minor type=4 seq 7 kid=3GENCFG_MEDGE: wrong minor type: 4' \
  --major 56 --minor 4 --blob 00000000
ok 'major type="Multicast filter blob" minor type=2 seq 7 kid=3 srcmod filter chipid=3 srcmod=4, iflidx=' \
  --major 40 --minor 2 --extra 00010004000000030002000400000004 --blob 00020000
ok 'major type="VBF blob" minor type=2 seq 7 kid=3 container  bbe_index 5 gen_num 6 seq_num 9 flags 0x30' \
  --major 73 --minor 2 --blob 00 --extra 0500000006000000 --seq-num 9 --flags 0x30
check "${HDR}major type=\"USP Blob\" minor type=200 seq 7 k${nl}ret=-1${nl}report level=2 text=rtslib: WARNING output brief buffer too small for format!\\n" \
  --major 2 --minor 200 --kid 9 --blob 00000000 --buflen 80
# DHCP (59) and MACsec (57) payloads
D='major type="DHCP blob" minor type'
ok "$D=3 seq 7 kid=3\\n minor-type: global_v4_relay \\n" --major 59 --minor 3 --kid 3 --blob 00000000
ok "$D=0 seq 7 kid=3 minor-type: 0 unable to IDL DECODE \\n" --major 59 --minor 0 --kid 3 --blob 0001000105000000
ok "$D=4 seq 7 kid=3\\n minor-type: 4 unable to IDL DECODE \\n" --major 59 --minor 4 --kid 3 --blob 0001000105000000
ok "$D=8 seq 7 kid=3" --major 59 --minor 8 --kid 3 --blob 0001000105000000
ok "$D=15 seq 7 kid=3" --major 59 --minor 15 --kid 3 --blob 0001000105000000
ok "$D=0 seq 7 kid=3 minor-type: 0 bd_index: 5\\n config_flags: 0 config_flags2:0 circuit-id {} remote-id {}  vendor-id { lr1 }\\ndhcpv6-options { } " \
  --major 59 --minor 0 --kid 3 --blob 0001000200050000000500046c723100
M='major type="MACSEC blob" minor type'
filter=00010004000088e500020002000300000003000103000000
ok "$M=5 seq 7 kid=3\\n minor-type: MACSEC_FILTER_MSG\\n ifd_index: 3\\n filter direction: both\\n filter type: ether_type\\n value: 0x88e5\\n priority: 0\\n action: unknown\\n" \
  --major 57 --minor 5 --blob ${filter}0004000103000000
ok "$M=5 seq 7 kid=3\\n minor-type: MACSEC_FILTER_MSG\\n ifd_index: 3\\n filter direction: both\\n filter type: unknown\\n value: \\n priority: 0\\n action: unknown\\n" \
  --major 57 --minor 5 --blob ${filter}0004000109000000
# the key of a secure association is never shown
sa=$("$F" gencfg --major 57 --minor 1 --blob "00070020$(printf '5a%.0s' $(seq 32))")
case $sa in
  *' sak: <encrypted>\n\n'*) ;;
  *) echo "FAIL: MACsec minor 1 without its key line: $sa"; fail=1 ;;
esac
case $sa in *5a* | *5A* | *Z*) echo "FAIL: MACsec key shown: $sa"; fail=1 ;; esac
ok "$M=2 seq 7 kid=3 minor-type: MACSEC_SC_MSG unable to IDL DECODE \\n" --major 57 --minor 2 --blob 0102
# bad input: a clear error, exit 2
for args in "--minor 1" "--major 65536 --minor 1" "--major 1 --minor 1 --blob 0" \
  "--major 1 --minor 1 --op 256" "--major 1 --minor 1 --what 1" "--major 1 --minor 1 --kid"; do
  # shellcheck disable=SC2086
  if "$F" gencfg $args >/dev/null 2>&1; then echo "FAIL: gencfg $args accepted"; fail=1; fi
done
exit $fail
