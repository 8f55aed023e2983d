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
# a mask selects fields; nested paths and sequence elements
check "02 00 00 00 03 00 00 00 0a 01 02 00" \
  "$H" encode --type prefix --dialect tlv --mask addr plen=24 addr=0a0102
check "flags=0 selfid=0 parentid=0 mtu=0 labels[0].label_cos_action=0 labels[0].label_cos_value=0 labels[0].label=1048575 labels[0].label_ttl_action=7 labels[0].label_proto=0 labels[0].lb_attr=0 opcode=0 offset=-1 consumed=152" \
  sh -c "\"$H\" decode --type msg_tag_int --dialect tlv \$(\"$H\" encode --type msg_tag_int --dialect tlv labels[0].label=0xfffff labels[0].label_ttl_action=7 offset=-1)"
# round trip through IDR with a nested record
check "tag1_value=5 cos_info.ifm_flags=9 consumed=156" \
  sh -c "\"$H\" decode --type ifmedia --dialect idr \$(\"$H\" encode --type ifmedia --dialect idr tag1_value=5 cos_info.ifm_flags=9)"
# errors are reported, with status 2 for bad use
"$H" encode --type nosuch --dialect idr >/dev/null 2>&1; [ $? -eq 2 ] || { echo "FAIL: unknown type"; fail=1; }
check "idl-hex: bad value for plen" "$H" encode --type prefix --dialect idr plen=70000
check "idl-hex: no field nope in prefix" "$H" encode --type prefix --dialect idr nope=1
exit $fail
