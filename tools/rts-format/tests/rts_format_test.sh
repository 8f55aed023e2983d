#!/bin/sh
# rts-format as a process: rendered lines, results and reports, a table of cases.
set -u
F=$1
fail=0
VLAN="--type vlan_msg --dialect idr --zero 128 --set 5=54 --set 6=01 --set 7=01 --set 16=c8 --set 36=02 --set 38=03 --set 52=04 --set 60=01"
RAW="raw --zero 24 --set 8=18000000 --set 16=c8"
REPORT='report level=2 text=rtslib: WARNING output brief buffer too small for format!\n'
check() { # expected-output command...
  want=$1
  shift
  got=$("$F" "$@" 2>&1)
  if [ "$got" != "$want" ]; then
    printf 'FAIL: %s\n  want: %s\n  got:  %s\n' "$*" "$want" "$got"
    fail=1
  fi
}
nl='
'
check "unknown    L    vlan       add     Vlan Inst=1 Index=2, Tag=3, HW Token=4\\n${nl}ret=0" msg $VLAN
check "unknown    L    vla${nl}ret=-1${nl}$REPORT" msg --buflen 20 $VLAN
check "unknown    L    vlan       add     Vlan Inst=1 Index=2, Tag=3, HW Token=4${nl}ret=-1${nl}$REPORT" \
  msg --buflen 74 $VLAN
check "unknown    L    vlan       add     Vlan Inst=1 Index=2, Tag=3, HW Token=4\\n${nl}ret=0" msg --buflen 75 $VLAN
check "unknown    ANYI nop        nop     \\n${nl}ret=0" $RAW --set 7=91
check "unknown    CLH  nop        nop     \\n${nl}ret=0" $RAW --set 7=44
check "unknown    P    nop        nop     \\n${nl}ret=0" $RAW --set 7=00
check "unknown    P    macsec     nop     \\n${nl}ret=0" $RAW --set 5=67
check "${nl}ret=0" raw --zero 432 --set 5=1a --set 8=b0010000 --set 20=20 --set 23=02 --set 24=01
# statistics of routes: the title line, then the counters of operations 1-9
check "\\nTotal ops ::        add    change    delete       get   getnext     clear deleteall   add_get   chg_get\\n   rttable:      3/7       0/0       0/0       0/0       0/0       0/0       0/0       0/0       0/0   \\n${nl}ret=0" \
  raw --zero 432 --set 5=1a --set 8=b0010000 --set 20=20 --set 23=01 --set 24=01 --set 80=07 --set 88=03
# raw bodies read nothing past the total length: fields beyond it print 0
check "unknown    P    cos police nop     ifl=0, bandwidth=0, burst=0\\n${nl}ret=0" \
  raw --zero 44 --set 5=26 --set 8=18000000 --set 32=09 --set 36=08 --set 40=07
check "unknown    P    cos police nop     ifl=9, bandwidth=8, burst=7\\n${nl}ret=0" \
  raw --zero 44 --set 5=26 --set 8=2c000000 --set 32=09 --set 36=08 --set 40=07
check "unknown    P    ifdalarm   nop     name=ge-0 idx=1 alarms=0x2 mask=0x3 type=4\\n${nl}ret=0" \
  raw --zero 44 --set 5=14 --set 8=2c000000 --set 20=28 --set 24=0100 --set 26=0400 --set 28=02 --set 32=03 \
  --set 36=0400 --set 40=67652d30
# interface mismatch: a decoded res_msg_zeno (family 2, second word 5, prefix 10.1/16)
check "unknown    P    ifmismatch nop     inet ifidx=5 plen=0x10 prefix=0x0a01/16\\n${nl}ret=0" \
  msg --type res_msg_zeno --dialect idr --zero 60 --set 5=13 --set 8=3c000000 --set 29=02 --set 32=04 \
  --set 36=05 --set 40=06 --set 44=1000 --set 48=02 --set 52=0a01
check "unknown    P    sa info    nop     sadb name=null direc=outbound spi=6 proto=17 idx=0 iflidx=0\\n${nl}ret=0" \
  raw --zero 76 --set 5=29 --set 8=4c000000 --set 56=0200 --set 60=06 --set 72=11
check "unknown    P    route      nop     unspec  tid=0 plen=0 type= flags=0x0 nh=unknown nhflags=0x0 nhidx=0 rt_nhiflist = 0 altfwdnhidx=0 filtidx=0 lr_id = 0 featureid=0   rt_mcast_nhiflist=0\\n${nl}ret=0" \
  msg --type rt_msg --dialect idr --zero 196 --set 5=02 --set 40=28 --set 42=0500 --set 80=0900 --set 96=04
# next hop: multicast-route entries 5, 0, 7 (the u32 after the slots counts them)
check "unknown    P    nexthop    nop     inet nh=mcrtc flags=0x21 uflags=0x40 idx=7 ifidx=9 filteridx=3 tid=4 lr_id=1  mcrtc=5 mcrtc=7\\n${nl}ret=0" \
  msg --type rnh_msg --dialect idr --zero 692 --set 5=0a --set 36=07 --set 40=09 --set 44=04 --set 48=02 --set 49=17 \
  --set 50=2100 --set 52=01 --set 80=04 --set 92=40 --set 96=0300 --set 128=05 --set 136=07 --set 640=03
# composite next hop with one info element, function 7; the second family byte stands in for the first
check "unknown    P    NH-comp    nop     nh=comp idx=12 refcnt=2, af=inet6, tid=5 hw_token=99 fn=??? \\n${nl}ret=0" \
  msg --type rnhc_msg --dialect idr --zero 100 --set 5=53 --set 24=01 --set 32=04 --set 36=02000004 --set 40=07 \
  --set 60=02 --set 64=0c --set 72=05 --set 76=1c --set 80=63
check "unknown    P    fc fabric  nop     Fabric  Inst=1 Index=2, Tag=3, Flag=4\\n${nl}ret=0" \
  msg --type fc_fabric_msg --dialect idr --zero 68 --set 5=5e --set 28=0100 --set 30=0200 --set 32=0300 --set 44=04
# PIC, kernel-sync (the whole 64-bit cookie), marker and commit records
check "unknown    P    pic        nop     pic idx 0x12 id 0x34 flags 0x5 seq 7 \\n${nl}ret=0" \
  msg --type pic_msg --dialect idr --zero 76 --set 5=44 --set 12=07 --set 16=c8 --set 28=1200 --set 30=3400 --set 38=0500
check "unknown    P    ksync      nop     seqno 0x21 cp cookie 0x1122334455667788 flags 0x3 seq 9 \\n${nl}ret=0" \
  msg --type ksync_msg --dialect idr --zero 108 --set 5=45 --set 12=09 --set 16=c8 --set 28=0300 --set 32=21 --set 36=8877665544332211
check "unknown    P    marker     nop     cookie=0x123456789abcdef seq-no=0x5 alias_seq-no=0x6 flags=0x2 RRM\\n\\n${nl}ret=0" \
  msg --type rts_marker_msg --dialect idr --zero 56 --set 5=66 --set 16=c8 --set 28=efcdab8967452301 --set 36=05 --set 40=06 --set 44=02
check "unknown    P    marker     nop     cookie=0x0 seq-no=0x0 alias_seq-no=0x0 flags=0x1 SAM\\n\\n${nl}ret=0" \
  msg --type rts_marker_msg --dialect idr --zero 56 --set 5=66 --set 16=c8 --set 44=01
check "unknown    P    commit     nop     peer_type=1 peer_index=2 peer_slot=3 cp_seq_num=0x10 commit_flags=0x81\\n${nl}ret=0" \
  msg --type rts_commit_msg --dialect idr --zero 3480 --set 5=31 --set 16=c8 --set 36=01 --set 40=02 --set 44=03 --set 3452=10 --set 3456=81
check "4808(S=1)" call rtslib_format_prefix 39 40 0 0000012c81
# interface bodies: a device with a two-entry binding list (element 245), and
# its long form; a family whose filter blob carries a tag-2 item to skip
IFDEV="--type ifdev_msg --dialect idr --zero 180 --set 4=63 --set 5=05 --set 6=01 --set 16=c8 --set 24=01 \
  --set 32=1c --set 36=f5 --set 40=02 --set 44=01 --set 48=05 --set 52=01 --set 56=82 --set 60=07 --set 64=02 \
  --set 76=82 --set 78=0180 --set 80=10 --set 104=07 --set 120=f501 --set 124=03 --set 128=05 --set 132=67652d3000"
check "unknown    P    ifdev      add     ge-0 mtu=0 dflags=0x8001 flags=0x10 sflags=0x0 idx=130, gen=7, i2c-id=0, ifm-hw-qs=0, ifm-use-max-qs=0, ifm-flags=0, linkflags 0, priv_flags 0  snmpid=501, hier-levels=0, l2-count=0 dfw_info[Input filter:5 - prec 1, Output policer:7 - prec 2]\\n${nl}ret=0" \
  msg $IFDEV
got=$("$F" msg --full $IFDEV 2>&1)
case "$got" in
*"\\nname: ge-0\\naddr: \\nhaddr: \\naltaddr: \\nifdm_media_present:\\t\\t0x0\\nrtsh_info_len:\\t\\t0x1\\n${nl}ret=0") ;;
*) printf 'FAIL: msg --full ifdev\n  got:  %s\n' "$got"; fail=1 ;;
esac
BLOB=000100080000000100000002000200010000000000030004000000ff00050003010203000007000000090000000b0000
check "unknown    P    iffamily   add     inet mtu=1500 flags=0x0 iflidx=0 subunit=0, gen=0 tbl=0 iffi_in 10 iffi_out 11 iffi_iq 12 implicit-in [1 2  ] implicit-prec-in [1 2 3 ] implicit-out [255 ]\\n${nl}ret=0" \
  msg --type iff_msg --dialect idr --zero 320 --set 5=07 --set 6=01 --set 16=c8 --set 60=dc05 --set 84=02 \
  --set 100=0a --set 104=0b --set 200=0c --set 204=30 --set 208=$BLOB --set 260=01
check "10, 00:1b:2c:3d:4e:ff" call rtslib_format_prefix 73 64 0 000a001b2c3d4eff
check "10.1.0.0" call rtslib_format_prefix 2 16 0 0a010000
check "10.1/16" call rtslib_format_prefix 2 16 1 0a010000
check "0x0a01/16" call rtslib_format_prefix 2 16 2 0a010000
check "a.b.c" call rtslib_format_prefix 63 24 0 0a0b0c
check "macsec" call rtslib_format_rtm_type 103
check "unknown" call rtslib_format_rtm_type 104
check "unknown" call rtslib_format_rtm_type 255
check "unknown" call rtslib_format_af 22
check "atm" call rtslib_format_af 30
check "ppp" call rtslib_format_af 125
check "unknown" call rtslib_format_af 140
check "le" call rtslib_format_nexthop_type 31
check "unknown" call rtslib_format_nexthop_type 35
check "ifcl" call rtslib_format_route_type 14
check "" call rtslib_format_route_type 4
check "unknown" call rtslib_format_route_type 15
check "Unknown" call rtslib_format_lb_attr 3
check "unknown" call rtslib_format_msg_sender_id 135
check "Max" call rtslib_format_ifstate_event 10
check "illegal" call rtslib_format_cfg_action 3
check "delete" call rtslib_format_cfg_action 0x10001
check "Invalid message type" call rtslib_format_cos_type 46
check "Error: indr for Unknown TLV type =13" call get_indr_nh_evpn_tlv_str 13
check "indr for BUM traffic" call get_indr_nh_evpn_tlv_str 11
check "(gm:1000)" call rtslib_format_cos_pps_rates 1:1000
check "sender   flag    type       op" call rtslib_brief_output_header
# bad input: a clear error, exit 2
if "$F" raw --zero 4 --set 8=01 >/dev/null 2>&1; then echo "FAIL: --set outside accepted"; fail=1; fi
if "$F" raw --zero 24 --set 8=ff000000 >/dev/null 2>&1; then echo "FAIL: total past the bytes accepted"; fail=1; fi
if "$F" msg --type no_such --dialect idr 00 >/dev/null 2>&1; then echo "FAIL: unknown type accepted"; fail=1; fi
# a record is rendered only as the message type it serves, raw bytes only as raw types
if "$F" msg --type vlan_msg --dialect idr --zero 128 --set 5=02 >/dev/null 2>&1; then
  echo "FAIL: a vlan record rendered as a route"; fail=1; fi
if "$F" msg --type vlan_msg --dialect idr --zero 128 --set 5=10 >/dev/null 2>&1; then
  echo "FAIL: a vlan record rendered as a raw body"; fail=1; fi
if "$F" raw --zero 24 --set 5=54 --set 8=18 >/dev/null 2>&1; then echo "FAIL: raw bytes rendered as a record"; fail=1; fi
# numbers and offsets of the command line: a sign, a value past 64 bits or past the field, an
# offset or length that would wrap: refused with status 2 (never a write outside the bytes)
M="$(printf '%s' "$RAW" | sed 's/^raw //')"
for args in "raw --zero 64 --set 18446744073709551615=0101" "raw --zero 64 --set -1=01" \
  "raw --zero 64 --set 64=01" "raw --zero 64 --set 63=0101" "raw --zero 64 --set 18446744073709551616=01" \
  "raw --zero -1" "raw --zero 18446744073709551615" "raw --zero 1048577" "raw --buflen -1 $M" \
  "raw --buflen 18446744073709551615 $M" "raw --mode -1 $M" "raw --mode 4294967296 $M" \
  "raw --mode ' 1' $M" "gencfg --major -1" "gencfg --major 65536" \
  "gencfg --major 1 --seq -4294967295" "gencfg --major 1 --buflen 18446744073709551615" \
  "call rtslib_format_op -1" "call rtslib_format_op 4294967296" \
  "call rtslib_format_prefix 2 -1 0 0a01" "call rtslib_format_prefix 2 4294967312 0 0a01" \
  "call rtslib_format_prefix 258 16 0 0a01" "call rtslib_format_cos_pps_rates -1:5" \
  "call rtslib_format_cos_parent_list -1"; do
  eval "set -- $args"
  "$F" "$@" >/dev/null 2>&1
  rc=$?
  if [ $rc != 2 ]; then echo "FAIL: $args gave status $rc"; fail=1; fi
done
# the last byte and an empty value at the end lie inside
check "unknown    P    nop        nop     \\n${nl}ret=0" $RAW --set 23=00 --set 24=
exit $fail
