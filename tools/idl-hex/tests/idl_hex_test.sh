#!/bin/sh
# idl-hex from the shell: the command forms and their output.
H="$1"
fail=0
check() {  # expected, then the command
  want="$1"; shift
  got=$("$@" 2>&1)
  if [ "$got" != "$want" ]; then
    echo "FAIL: $*"; echo "  want: $want"; echo "  got:  $got"; fail=1
  fi
}
check "18 00 00 00 03 00 00 00 0a 01 02 00" \
  "$H" encode --type prefix --dialect idr plen=24 addr=0a0102
check "01 00 00 00 02 00 00 00 18 00 00 00 02 00 00 00 03 00 00 00 0a 01 02 00" \
  "$H" encode --type prefix --dialect tlv plen=24 addr=0a0102
check "tlv=900 idr=156" "$H" size --type ifmedia
# IDR padding travels whole or not at all: the value, then its pad only when it fits.
check "$(printf "34 12 ..\nsize=4")" \
  "$H" encode --type rnhtlv_pfe_id --dialect idr --buflen 3 value=0x1234
check "$(printf "05 00 00 00 01 02 03 04 05 .. ..\nsize=12")" \
  "$H" encode --type opaque_data --dialect idr --buflen 11 data=0102030405
check "$(printf ".. .. .. .. .. .. .. .. .. ..\nsize=16")" \
  "$H" encode --type opaque_data --dialect tlv --buflen 10 data=0102030405
check "$(printf "01 00 00 00 0c 00 00 00 .. .. .. .. .. .. .. .. .. .. ..\nsize=20")" \
  "$H" encode --type rnhtlv_L2_iflidx --dialect tlv --buflen 19 value.value=7
check "tlv=8216 idr=1028" "$H" size --type atm_options
check "tlv=40 idr=32" "$H" size --type esw_tpid_data
check "value=0a:0b:0c:0d:00:00 consumed=12" \
  "$H" decode --type ether_addr --dialect tlv 01000000040000000a0b0c0d
check "result=-1" "$H" decode --type ether_addr --dialect idr 0a0b0c0d0e0f
check "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ff 00 00" \
  "$H" encode --type msg_tag_int --dialect idr offset=-1
# a truncated encoding keeps only whole TLVs and reports the full size
check "$(printf "01 00 00 00 02 00 00 00 18 00 00 00 .. .. .. .. .. .. .. ..\nsize=24")" \
  "$H" encode --type prefix --dialect tlv --buflen 20 plen=24 addr=0a0102
check "$(printf "00 01 00 02 12 34 ..\nsize=8")" \
  "$H" encode --type p_u16 --dialect tlv16 --buflen 7 v=0x1234
# a mask selects fields; nested paths and sequence elements
check "02 00 00 00 03 00 00 00 0a 01 02 00" \
  "$H" encode --type prefix --dialect tlv --mask addr plen=24 addr=0a0102
check "flags=0 selfid=0 parentid=0 mtu=0 labels[0].label_cos_action=0 labels[0].label_cos_value=0 labels[0].label=1048575 labels[0].label_ttl_action=7 labels[0].label_proto=0 labels[0].lb_attr=0 opcode=0 offset=-1 consumed=152" \
  sh -c "\"$H\" decode --type msg_tag_int --dialect tlv \$(\"$H\" encode --type msg_tag_int --dialect tlv labels[0].label=0xfffff labels[0].label_ttl_action=7 offset=-1)"
# round trip through IDR with a nested record
check "tag1_value=5 cos_info.ifm_flags=9 consumed=156" \
  sh -c "\"$H\" decode --type ifmedia --dialect idr \$(\"$H\" encode --type ifmedia --dialect idr tag1_value=5 cos_info.ifm_flags=9)"
# the message frame: envelope, common header, info elements, the info type table
z28=$(printf '00 %.0s' $(seq 28)); z28=${z28% }
check "22 50 00 00 1c 00 00 00 00 00 00 00 $z28" \
  "$H" encode --type rts_msg --dialect idr kind=0 body=zero
tlvmsg=$("$H" encode --type rts_msg --dialect tlv kind=0 body=zero)
check "140" sh -c "echo $tlvmsg | wc -w | tr -d ' '"
case "$tlvmsg" in
  "11 50 00 00 80 00 00 00 00 00 00 00 01 00 00 00 78 00 00 00 01 00 00 00 04 00 00 00 00 00 00 00 02 00 00 00 01 00 00 00 "*) ;;
  *) echo "FAIL: tlv rts_msg: $tlvmsg"; fail=1 ;;
esac
check "consumed=140 kind=0 hdr.rtsh_magic=0 hdr.rtsh_version=0 hdr.rtsh_type=0 hdr.rtsh_op=0 hdr.rtsh_flags=0 hdr.rtsh_msglen=0 hdr.rtsh_seq=7 hdr.rtsh_id=0 hdr.rtsh_hdrlen=0 hdr.rtsh_spare=0" \
  sh -c "\"$H\" decode --type rts_msg \$(\"$H\" encode --type rts_msg --dialect tlv kind=0 body.hdr.rtsh_seq=7)"
check "00 00 00 00 04 00 00 00 5e 00 00 00 44 33 22 11" \
  "$H" encode --type rts_msg_info --dialect idr info_type=0x5e scalar=0x11223344
check "00 00 00 00 0c 00 00 00 5e 00 00 00 01 00 00 00 04 00 00 00 44 33 22 11" \
  "$H" encode --type rts_msg_info --dialect tlv info_type=0x5e scalar=0x11223344
check "consumed=20 kind=3 body=NULL" "$H" decode --type rts_msg 2250000008000000030000000000000000000000
check "result=-3" "$H" decode --type rts_msg --dialect idr 115000000000000000000000
check "result=-3" "$H" decode --type rts_msg --dialect tlv 225000000000000000000000
check "337 types: 307 inline, 19 pointer, 11 scalar" sh -c "\"$H\" infotable --summary | head -1"
check "0x0000000a 0x00000014 0x00000015 0x00000091 0x000000d2 0x000000d7 0x000000e6 0x000000e7 0x00000116 0x0000012a 0x00000163 0x0000016b 0x0000018d 0x0000019d 0x0000019e 0x0000019f 0x000001b6 0x000001b7 0x000001b9" \
  sh -c "\"$H\" infotable --summary | awk '/^pointer/ {printf \"%s%s\", s, \$2; s=\" \"}'"
check "0x00000103 if_pfe_optics_options inline" sh -c "\"$H\" infotable | grep '^0x00000103'"
check "0x0000000a if_pfe_sonet_options pointer" sh -c "\"$H\" infotable | grep '^0x0000000a'"
check "0x00000151 vnode_ppfeid inline" sh -c "\"$H\" infotable | grep '^0x00000151'"
check "tlv=792 idr=200" "$H" size --type if_pfe_optics_options
# a presence marker: declaration order, an item of length 0, any value taken
check "02 00 00 00 04 00 00 00 00 00 00 00 03 00 00 00 02 00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00" \
  "$H" encode --type if_pfe_ps_uifl --dialect tlv
check "04 00 00 00 00 00 00 00" \
  "$H" convert --type if_pfe_ps_uifl --from tlv --to tlv 04000000050000000102030405000000
check "present=present consumed=16" \
  "$H" decode --type if_pfe_ps_uifl --dialect tlv 04000000050000000102030405000000
check "tlv=120 idr=28" "$H" size --type rts_hdr
# the payload dialects: TLV16 and TLV32N test types, the scheduler blobs
while IFS='|' read -r want args; do
  # shellcheck disable=SC2086
  check "$want" "$H" $args
done <<'EOF'
00 01 00 02 12 34 00 00|encode --type p_u16 --dialect tlv16 v=0x1234
00 01 00 02 12 34 00 00|encode --type p_u16 --dialect tlv v=0x1234
00 01 00 04 00 00 00 01 00 03 00 02 61 62 00 00 00 05 00 04 00 00 00 09 00 06 00 00|encode --type p_var --dialect tlv16 id=1 s=6162 v=9
00 05 00 04 00 00 00 09|encode --type p_var --dialect tlv16 --mask v v=9
00 05 00 14 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00 00|encode --type p_nest --dialect tlv16 --mask shp shp.shaping_rate=7
00 00 00 02 00 00 00 18 00 00 00 01 00 00 00 04 00 00 00 07 00 00 00 02 00 00 00 03 74 31 00 00|encode --type n_term --dialect tlv32n --mask key.filter_index,key.term key.filter_index=7 key.term=743100
00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00 00|encode --type cos_shaper_info_idr --dialect blob shaping_rate=5
v=4660 consumed=6|decode --type p_u16 --dialect tlv16 000100021234
v=2 consumed=16|decode --type p_u16 --dialect tlv16 --no-mask 00010002000100000001000200020000
id=1 s=6162 v=9 b= consumed=28|decode --type p_var --dialect tlv16 00010004000000010003000261620000000500040000000900060000
result=-1|decode --type p_scal --dialect tlv16 0003000201020000
key.filter_index=7 key.term=743100 consumed=32|decode --type n_term --dialect tlv32n 0000000200000018000000010000000400000007000000020000000374310000
shaping_rate=5 consumed=20|decode --type cos_shaper_info_idr --dialect blob 0000000000000005000000000000000000000000
result=-1|decode --type cos_shaper_info_idr --dialect blob 00000000000000050000000000000000000000
tlv16=52|size --type p_scal
blob=96|size --type cos_sched_policy_node_params_idr
tlv16=140|size --type p_nest --dialect tlv16
tlv32=20|size --type prefix --dialect tlv32
EOF
# the dynamic-firewall payloads: the term in TLV32N at every room the
# examples name, a 5-byte FIU name filled out to every field, the notify host
t='--type _dfw_filter_term --dialect tlv32n --mask key.filter_index,key.term key.filter_index=7 key.term=743100'
full="00 00 00 02 00 00 00 18 00 00 00 01 00 00 00 04 00 00 00 07 00 00 00 02 00 00 00 03 74 31 00 00"
while IFS='|' read -r want args; do
  # shellcheck disable=SC2086
  check "$(printf "$want")" "$H" $args
done <<EOF
$full|encode $t
${full% 00}\nsize=32|encode --buflen 31 $t
00 00 00 02 00 00 00 18\nsize=32|encode --buflen 8 $t
.. .. .. ..\nsize=32|encode --buflen 4 $t
tlv16=156|size --type _dfw_msg_pm
00 01 00 01 00 00 00 00 00 02 00 08 00 01 00 04 00 00 00 00 00 03 00 01 00 00 00 00 00 04 00 05 61 62 63 64 65 00 00 00 00 05 00 01 00 00 00 00|convert --no-mask --type _dfw_fiu --from tlv16 --to tlv16 000400056162636465000000
00 03 00 02 00 05 00 00|encode --type _dfw_filter_notify_host --dialect tlv16 --mask host_id host_id=5
EOF
# address-family maps; a number beyond its table is logged and returned
check "39 0 21 141 51" "$H" af decode 37 42 21 89 300
T=$(mktemp -d)
check "37 0 0 41 88 141" env QUARN_SYSLOG_FILE="$T/log" "$H" af encode 39 21 40 47 139 141
check "2|rts_encode_af: Invalid address family 141" cat "$T/log"
rm -rf "$T"
# the route message: tag order, sizes, the mapped second family
check "1 2 3 4 5 6 7 9 10 11 12 13 14 15 16 17 41 18 19 20 21 22 23 24 25 26 28 29 30 32 33 34 35 36 37 38 40 42 43" \
  "$H" tags --type rt_msg --dialect tlv
check "tlv=700 idr=196" "$H" size --type rt_msg
check "22 00 00 00 02 00 00 00 02 00 00 00" "$H" encode --type rt_msg --dialect tlv --mask af2 af2=0x0102
check "02 01" sh -c "\"$H\" encode --type rt_msg --dialect idr nh_info.rnh_type=14 af2=0x0102 | cut -d' ' -f153-154"
check "rnh_type=14 consumed=20" "$H" decode --type rnh_info --dialect idr 00000000080000000e0000000000000000000000
check "00 00 00 00 00 00 00 00 63 00 00 00" "$H" encode --type rnh_info --dialect tlv rnh_type=99
check "result=-1" "$H" decode --type rnh_info --dialect tlv 00000000f4ffffff0e000000
# a link-level address in its kernel form, coded field by field and rebuilt
sdl=1412000007000000060305006765300a0b0c0d0e
check "00 00 00 00 1c 00 00 00 01 00 00 00 12 00 00 00 07 00 00 00 06 03 05 00 08 00 00 00 67 65 30 0a 0b 0c 0d 0e 00 00 00 00" \
  "$H" encode --type sockaddr_idl --dialect idr sa=$sdl
check "sa=$sdl" sh -c "\"$H\" decode --type sockaddr_idl --dialect idr \$(\"$H\" encode --type sockaddr_idl --dialect idr sa=$sdl) | grep -o 'sa=[0-9a-f]*'"
z42=$(printf '00%.0s' $(seq 42))
check "sa=3e12000007000000870312006765300a0b0c0d0e$z42" sh -c "\"$H\" decode --type sockaddr_idl --dialect idr \$(\"$H\" encode --type sockaddr_idl --dialect idr sa=1412000007000000870305006765300a0b0c0d0e) | grep -o 'sa=[0-9a-f]*'"
# a route in its envelope
route=$("$H" encode --type rts_msg --dialect tlv kind=2 body.af=39 body.nh_info.rnh_type=14)
case "$route" in *"04 00 00 00 01 00 00 00 25 00 00 00"*) ;; *) echo "FAIL: af 39 not sent as 37"; fail=1 ;; esac
check "kind=2 af=39" sh -c "\"$H\" decode --type rts_msg $route | tr ' ' '\\n' | grep -E '^(kind|af)=' | tr '\\n' ' ' | sed 's/ \$//'"
# convert: decode in one dialect (TLV filling a mask), encode in another
check "17 00 00 00 04 00 00 00 0a 00 0b 00" \
  "$H" convert --type sample_msg --from tlv --to tlv 17000000050000000a000b000c000000
check "02 00 00 00 01 00 09 00 $(printf '00 %.0s' $(seq 19))00" \
  "$H" convert --type vlan_tag_map_idl --from tlv --to idr 01000000140000000100000004000000010009000500000000000000
check "result=-1" "$H" convert --type sample_template_params --from idr --to tlv $(printf '00%.0s' $(seq 79))
# without a mask every field goes out again
check "tlv=236" sh -c "\"$H\" convert --type mesh_group_msg --from tlv --to tlv --no-mask 050000000100000025000000 | wc -w | sed 's/^/tlv=/'"
check "$("$H" 2>&1)" "$H" convert --type sample_msg --from tlv 17000000
# the allocator's counts after the release; decoding without an allocator
check "$(printf 'ingr_vlans=10,11 consumed=12\nallocs=1 frees=1')" \
  "$H" decode --type sample_msg --dialect tlv --allocs 17000000040000000a000b00
check "result=-2" "$H" decode --type sample_msg --dialect tlv --no-alloc 17000000040000000a000b00
check "$(printf 'ingr_vlans= consumed=12\nallocs=0 frees=0')" \
  "$H" decode --type sample_msg --dialect tlv --no-alloc --allocs 17000000010000000a000000
# an IDR count whose elements cannot fit is refused before anything is allocated
z() { printf '00%.0s' $(seq "$1"); }
for c in "ddos_msg $(z 88)ffffff0f$(z 28)" "vlan_tag_map_idl $(z 20)ffffff0f$(z 4)" \
         "sample_msg $(z 156)ffffff0f$(z 80)" "ddos_global_states $(z 12)ffffff3f" \
         "mc_ae_icl_list ffffff0f$(z 4)" "lag_bundle_port_options ffffff0f$(z 4)" \
         "if_lag_bundle_status ffffff0f$(z 4)" \
         "rt_cos_fqstats_msg $(z 36)ffff0f00$(z 1092)" "fmgrp_msg $(z 48)ffffff7f$(z 12)"; do
  set -- $c
  check "$(printf 'result=-1\nallocs=0 frees=0')" "$H" decode --type "$1" --dialect idr --allocs "$2"
done
# queue statistics, cos information, fabric and packet injection
check "tlv=2348 idr=1092" "$H" size --type cos_fqstats
check "tlv=480 idr=224" "$H" size --type cos_fqstats_detail
check "tlv=2472 idr=1492" "$H" size --type rt_cos_interface_info
check "tlv=36 idr=16" "$H" size --type rts_pktinject_tx_params
# a fifth detail in a run is consumed and not sent again
check "$(printf '1a 00 00 00 00 00 00 00 %.0s' 1 2 3 | sed 's/ $//') 1a 00 00 00 00 00 00 00" \
  "$H" convert --type cos_fqstats --from tlv --to tlv $(printf '1a00000000000000%.0s' 1 2 3 4 5)
check "$(printf 'result=-1\nallocs=0 frees=0')" \
  "$H" decode --type rt_cos_voqstats_msg --dialect idr --allocs "$(z 56)40420f00$(z 8)"
check "result=-1" "$H" decode --type rt_cos_schedulerdata --dialect idr "$(z 177)"
check "05 00 00 00 05 00 00 00 61 62 63 64 00 00 00 00" \
  "$H" encode --type fc_fabric_msg --dialect tlv --mask name name=6162636400
check "$(printf '00 %.0s' $(seq 36))05 00 00 00 61 62 63 64 00 00 00 00$(printf ' 00%.0s' $(seq 28))" \
  "$H" convert --type fc_fabric_msg --from tlv --to idr 050000000500000061626364 00000000
inject="03000000 2a000000 $(printf 'ab%.0s' $(seq 42)) 0000 04000000 0c000000 $(printf 'cd%.0s' $(seq 12))"
check "96 0c" sh -c "\"$H\" convert --type pktinject_msg --from tlv --to idr $inject | tr ' ' '\\n' | awk 'NR==81 {x=\$0} END {print NR, x}'"
check "tag2_value=0 tag4_value=0 consumed=16" "$H" decode --type rts_pktinject_tx_params --dialect idr "$(z 16)"
# the TLV16 payloads: count tags never travel, all 512 slots always do
check "tlv16=2100" "$H" size --type medge_tdf_domain_info
check "tlv16=24" "$H" size --type mcf_idx_filter_key
check "tlv16=16" "$H" size --type mcf_src_mod_filter_key
check "00 02 00 04 00 00 00 01" "$H" convert --type mcf_src_mod_filter_data --from tlv16 --to tlv16 00020006000000010203 0000
check "consumed=8" "$H" decode --type mcf_src_mod_filter_data --dialect tlv16 0001000400000005
check "00 01 00 04 00 00 00 07 00 03 00 03 61 62 00 00 00 05 00 00" \
  "$H" encode --type pdesc_definition_msg --dialect tlv16 pdesc_id=7 name=616200
check "00 04 00 08 00 00 00 01 00 00 00 02" \
  "$H" convert --type medge_tariff_prof --from tlv16 --to tlv16 0004000a 00000001 00000002 0000 0000
# the DHCP payloads: one tag per field, no count tags
check "00 01 00 06 0a 0b 0c 0d 0e 0f 00 00" "$H" encode --type cvdhcp_mac --dialect tlv16 mac=0a0b0c0d0e0f
check "tlv16=44" "$H" size --type cvdhcp_in6_prefix
check "tlv16=52" "$H" size --type cvdhcp_msg_bd_cfg
check "tlv16=68" "$H" size --type cvdhcp_msg_rag_policy
# generic configuration, its first payloads, the system bodies
z() { printf '00%.0s' $(seq "$1"); }
while IFS='|' read -r want args; do
  # shellcheck disable=SC2086
  check "$(printf "$want")" "$H" $args
done <<EOF
00 01 00 02 12 34 00 00|encode --type protod_evpn_etree_leaf_gencfg --dialect tlv16 --mask version version=0x1234
00 01 00 02 12 34\nsize=8|encode --type protod_evpn_etree_leaf_gencfg --dialect tlv16 --mask version --buflen 6 version=0x1234
.. .. .. .. ..\nsize=8|encode --type protod_evpn_etree_leaf_gencfg --dialect tlv16 --mask version --buflen 5 version=0x1234
tlv16=24|size --type protod_evpn_etree_leaf_gencfg
result=-1|decode --type protod_evpn_etree_leaf_gencfg --dialect tlv16 0003000200010000
tlv16=112|size --type satellite_global_info
00 03 00 06 0a 0b 0c 0d 0e 0f 00 00|encode --type satellite_global_info --dialect tlv16 --mask system_mac system_mac=0a0b0c0d0e0f
01 02 03 04 05 06 07 08 .. ..\nsize=20|encode --type cos_shaper_info_idr --dialect blob --buflen 10 shaping_rate=0x0102030405060708
result=-1|decode --type cos_shaper_info_idr --dialect blob $(z 19)
consumed=20|decode --type cos_shaper_info_idr --dialect blob $(z 20)
tlv=284 idr=84|size --type gencfg_msg
03 00 00 00 02 00 00 00 08 00 00 00 04 00 00 00 02 00 00 00 03 00 00 00|encode --type gencfg_msg --dialect tlv --mask major_type,minor_type major_type=8 minor_type=3
02 00 00 00 08 00 00 00 00 00 00 00 00 00 00 00|convert --type gencfg_msg --from tlv --to tlv 020000000300000001020300
result=-1|decode --type gencfg_msg --dialect tlv 110000000400000001000000
consumed=12|decode --type gencfg_msg --dialect tlv 0d0000000400000001000000
0c 00 00 00 0d 00 00 00 06 00 00 00 05 00 00 00 61 62 63 64 65 0c 00 00 00 0b 00 00 00 06 00 00 00 03 00 00 00 61 62 63 10 00 00 00 02 00 00 00 00 00 00 00|convert --type gencfg_msg --from tlv --to tlv 0c0000000d000000060000000500000061626364650c0000000b00000006000000030000006162631000000002000000000000
tlv=644 idr=268|size --type sysstats_msg
tlv=248 idr=52|size --type mgr_msg
0b 00 00 00 08 00 00 00 01 00 00 00 02 00 00 00|convert --type rts_sysconf_msg --from tlv --to tlv 0b0000000a000000010000000200000003040000
result=-1|decode --type mgr_msg --dialect idr $(z 49)
result=-1|decode --type ksync_msg --dialect tlv 070000000400000001000000
EOF
# the generic configuration message in its envelope, both dialects
for d in tlv idr; do
  m=$("$H" encode --type rts_msg --dialect $d kind=72 body.major_type=83 body.minor_type=1 body.blob=000100020001 | tr -d ' ')
  got=$("$H" decode --type rts_msg "$m" | tr ' ' '\n' | grep -E '^(major_type|minor_type|blob)=' | tr '\n' ' ')
  [ "$got" = "major_type=83 minor_type=1 blob=000100020001 " ] || { echo "FAIL: kind 72 in $d: $got"; fail=1; }
done
# payloads of the interface-set, MAC+IP, MACsec, ep, ANCP, analytics and
# telemetry families: zeroed sizes, a whole encoding, a short item
while IFS='|' read -r want args; do
  # shellcheck disable=SC2086
  check "$want" "$H" $args
done <<EOF
tlv16=1128|size --type iflset_blob
tlv16=96|size --type gencfg_mac_ip
tlv16=148|size --type gencfg_interface_macsec
tlv16=76|size --type gencfg_secy_params
tlv16=148|size --type ep_device
tlv16=8|size --type ep_interface
tlv16=188|size --type telemd_msg_server_cfg
tlv16=104|size --type telemd_msg_profile_cfg
tlv16=20|size --type telemd_msg_reserved_info
tlv16=508|size --type ancp_subscriber_info
tlv16=148|size --type ancp_config_intf
tlv16=64|size --type analytics_msg_ifd_cfg
00 01 00 04 00 00 00 05|encode --type ancp_msg_global_cfg --dialect tlv16 instance=5
result=-1|decode --type analytics_msg_ifd_cfg --dialect tlv16 0008000105000000
EOF
# PIC, commit relay and redundancy members
while IFS='|' read -r want args; do
  # shellcheck disable=SC2086
  check "$want" "$H" $args
done <<EOF
1 2 3 11 4 5 6 9 7 8 10 12 13 14|tags --type pictlv_msp_options --dialect tlv
result=-1|decode --type pictlv_msp_options --dialect idr $(z 19)
consumed=12|decode --type pic_msg --dialect tlv 0e0000000400000001000000
tlv=212 idr=104|size --type rd_group_redun_info
tlv=24 idr=12|size --type rts_commit_relay_conn_tlv
result=-1|decode --type relay_member_info --dialect tlv 040000000100000005000000
tlv=4536 idr=3480|size --type rts_commit_msg
00 00 00 00 00 00 00 00 00 00 00 00|encode --type notify_msg_type_index --dialect idr type=0
result=-1|decode --type notify_msg_type_index --dialect idr 00000000f8ffffff02000000
type=4294967295 consumed=0|decode --type notify_msg_type_index --dialect idr 000000001000000002000000
00 00 00 00 00 00 00 00 07 00 00 00|convert --type ud_options_info --from idr --to tlv 000000000000000007000000
01 00 00 00 00 00 00 00 00 00 00 00 ff ff ff ff|convert --type ud_options --from tlv --to idr 0100000000000000
00 00 00 00 04 00 00 00 00 00 00 00 0a 00 00 01|convert --type pfe_dwn_map_ip_addr --from tlv --to idr 000000000c0000000000000001000000040000000a000001
00 00 00 00 00 00 00 00 07 00 00 00|encode --type pfe_dwn_map_ip_addr --dialect idr type=7
result=-1|decode --type pfe_dwn_map_ip_addr --dialect idr 0000000008000000000000000a00000100000000
tlv=4224 idr=3388|size --type pfe_peer_rcv_info
tlv=3056 idr=2456|size --type pfe_peer_rcv_info_v1
tlv=7388 idr=5876|size --type pfe_peer_rcv_info_v2
EOF
# 52 empty tag-3 items: the first 50 fill the array, the last two are consumed
e=$(printf '0300000000000000%.0s' $(seq 52))
check "$(printf '03 00 00 00 00 00 00 00 %.0s' $(seq 50) | sed 's/ $//')" \
  "$H" convert --type pfe_peer_rcv_info --from tlv --to tlv "$e"
v=$("$H" convert --type notify_nh_vid_data --from idr --to tlv 02000000010000000a000000020000000b000000)
[ "$(echo $v | wc -w)" = 80 ] || { echo "FAIL: vid list of $(echo $v | wc -w) bytes"; fail=1; }
case "$v" in
  "01 00 00 00 20 00 00 00 01 00 00 00 0c 00 00 00 01 00 00 00 04 00 00 00 01 00 00 00 02 00 00 00 04 00 00 00 0a 00 00 00 "*) ;;
  *) echo "FAIL: vid list: $v"; fail=1 ;;
esac
# a multicast group's unknown family reaches syslog
T=$(mktemp -d)
check "af=200 consumed=12" env QUARN_SYSLOG_FILE="$T/log" "$H" decode --type mgr_msg --dialect tlv 0300000001000000c8000000
check "2|rts_decode_af: Invalid address family 200" cat "$T/log"
rm -rf "$T"
# a peer's bad families reach syslog at most ten times a second
T=$(mktemp -d)
env QUARN_SYSLOG_FILE="$T/log" "$H" af decode $(seq 1000 | sed 's/.*/200/') >/dev/null
n=$(wc -l <"$T/log")
[ "$n" -ge 1 ] && [ "$n" -le 20 ] || { echo "FAIL: $n lines logged for 1000 bad families"; fail=1; }
rm -rf "$T"
# errors are reported, with status 2 for bad use
"$H" encode --type nosuch --dialect idr >/dev/null 2>&1; [ $? -eq 2 ] || { echo "FAIL: unknown type"; fail=1; }
check "idl-hex: bad value for plen" "$H" encode --type prefix --dialect idr plen=70000
check "idl-hex: no field nope in prefix" "$H" encode --type prefix --dialect idr nope=1
check "$("$H" 2>&1)" "$H" af encode
check "$("$H" 2>&1)" "$H" tags --type rt_msg --dialect idr
exit $fail
