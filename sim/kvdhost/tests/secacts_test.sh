#!/bin/bash
# libsecacts through the management-daemon stand-in: table integrity, then
# every local handler against its family's rule.
set -euo pipefail
host=$B/tests/kvd-host
rows=$(dirname "$0")/expected_rows.txt
fail() { echo "FAIL: $*" >&2; exit 1; }
call() { "$host" --call "$@" | head -n1; }
# Runs NAME with words of ARGS ("_" stands for a blank inside a word).
call_words() {
  local name=$1 w
  local -a a=()
  for w in $2; do a+=("${w//_/ }"); done
  call "$name" "${a[@]}"
}

out=$("$host" --check-table) || fail "table check: $out"
[[ $out == 'used=255 rows-ok=255 entry-255-zero=yes count=256 local=97' ]] || fail "$out"

# Every handler of a family answers by the family's rule: "args => answer".
declare -A rule=(
  [1]='--zeno => 2|--path security => 1'
  [2]='=> 1'
  [3]='--path security_ipsec_x => 1|--path security => 2|--path system => 2'
  [4]='--input in-services-x => 1|--input other => 2'
  [5]='--path security --product-id 8 => 2|--path security --product-id 12 => 2|--path security --product-id 9 => 1|--path system --product-id 8 => 1'
  [6]='--product-id 0 => 0|=> 0'
  [7]='--lseries 1 => 1|--lseries 2 => 0|=> 0'
  [9]='=> 11'
  [10]='=> 12'
  [11]='=> 13'
  [12]='=> 0'
)
while read -r row name kind supplier; do
  [[ $row == \#* || $supplier == host ]] && continue
  fam=${supplier#local}
  if [[ $fam == 8 ]]; then
    # fpc handlers ask for a "pic" sibling and pic handlers for an "fpc" one.
    want=$([[ $name == *fpc_mandatory* ]] && echo pic || echo fpc)
    [[ $(call "$name" --siblings "x,$want") == 1 ]] || fail "$name with $want"
    [[ $(call "$name" --siblings "$name") == 0 ]] || fail "$name without a sibling"
    continue
  fi
  IFS='|' read -ra cases <<<"${rule[$fam]}"
  for c in "${cases[@]}"; do
    args=${c% => *} expect=${c##* => }
    [[ $c == '=> '* ]] && args='' expect=${c#=> }
    got=$(call_words "$name" "$args")
    [[ $got == "$expect" ]] || fail "$name $args: $got, want $expect"
  done
done <"$rows"

# Family 2's two patterns, family 6's product sets.
while read -r name args expect; do
  got=$(call_words "$name" "${args//;/ }")
  [[ $got == "$expect" ]] || fail "$name $args: $got, want $expect"
done <<'TABLE'
snmp_acceptable_73 --path;security_x 2
snmp_acceptable_97 --path;services_x 1
dsa_signatures_acceptable_67 --path;services_x 2
dsa_signatures_acceptable_75 --path;security_x 1
server_address_mandatory_79 --product-id;215 1
server_address_mandatory_79 --product-id;214 0
server_address_mandatory_79 --product-id;21 1
server_address_mandatory_79 --product-id;34 0
address_mandatory_78 --product-id;34 1
address_mandatory_78 --product-id;97 1
address_mandatory_78 --product-id;215 0
ah_acceptable_69 --path;system;--product-id;7 1
ah_acceptable_69 --path;security_x;--product-id;7 2
TABLE

# What the handlers hand to the host.
t=$("$host" --call security_associations_execute_62 --trace)
grep -qx 'host: mgmt_commandv_xml /usr/sbin/keyxd -Sike' <<<"$t" || fail "command: $t"
t=$("$host" --call statistics_execute_63 --trace)
grep -qx 'host: mgmt_commandv_xml /usr/sbin/keyxd -Sike_stats' <<<"$t" || fail "stats: $t"
t=$("$host" --call bind_interface_expand_70 --trace)
grep -qx 'host: kvd_expand_interface_name 2 0 0x2000' <<<"$t" || fail "mask seeding: $t"
t=$("$host" --call local_certificate_expand_76 --trace)
grep -qx 'host: kvd_x509_pki_expand_list 3 1' <<<"$t" || fail "certificates: $t"
t=$("$host" --call keyxd_instance_expand_50 --trace)
grep -qx 'host: kvd_keyxd_expand 1' <<<"$t" || fail "keyxd: $t"
if "$host" --call kvd_is_fips >/dev/null 2>&1; then fail "host function called as local"; fi

v=$("$host" --version)
[[ $(head -n1 <<<"$v") == '@(#)SECACTS'* ]] || fail "library_version: $v"
[[ $(tail -n1 <<<"$v") == "<version>$(head -n1 <<<"$v")</version>" ]] || fail "library_version_xml: $v"
echo ok
