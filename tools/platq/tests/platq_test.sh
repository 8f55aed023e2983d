#!/bin/bash
# End-to-end checks of platq against sysctl, attribute and product files.
set -u
P=${B:?}/tools/platq
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
pass=0 fail=0
unset QUARN_SYSCTL_FILE QUARN_HWATTR_FILE QUARN_SYSLOG_FILE QUARN_TEST_ROOT QUARN_SYSCTL_LOG
export QUARN_TEST_ROOT=$d/root   # no disk slice, no platform files
mkdir -p "$QUARN_TEST_ROOT"

check() { # name expected command...
  local name=$1 want=$2
  shift 2
  local got
  got=$("$@" 2>&1)
  if [ "$got" == "$want" ]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $name: want '$want' got '$got'"
  fi
}
sys() { printf '%s\n' "$@" > "$d/s"; export QUARN_SYSCTL_FILE=$d/s; }

# TNP addresses.
sys 'net.tnp.tnp_chassis_id = int:62'
check cid62 0 "$P" tnp_get_cid
sys 'net.tnp.tnp_chassis_id = int:2'
check set_cid 0x02030005 "$P" tnp_addr_set_cid 0x00030005
sys 'net.tnp.tnp_chassis_id = int:2' 'hw.re.sd_psd_id = int:4'
check set_cid_psd 0x3e000405 "$P" tnp_addr_set_cid 0x00000005
check user_cid 0x0300003f "$P" tnp_addr_set_user_cid 0xffffffff 3

# No capability record.
: > "$d/s"
check nocaps "8 4 64 62 1" "$P" nmchassis_get_router_max_fpc_slots nmchassis_get_max_lcc \
  nmchassis_get_max_dest nmchassis_get_vc_member_id nmchassis_get_chassis_presence_mask
check nocaps_local "-1 7" "$P" nmchassis_global_fpc_slot_to_local_fpc_slot 9 7

# A record of 48 slots in 4 chassis.
C=(--caps slots=48,chassis=4,cluster=0x1a,local=3)
check caps_cid 3 "$P" "${C[@]}" nmchassis_global_fpc_slot_to_chassis_id 30
check caps_slot 2 "$P" "${C[@]}" nmchassis_global_fpc_slot_to_chassis_slot 30
check caps_local "6 -1" "$P" "${C[@]}" nmchassis_global_fpc_slot_to_local_fpc_slot 30 48
check caps_tnp 0x02a00011 "$P" "${C[@]}" nmchassis_make_chassis_tnp_addr 2 17
check caps_is_local "1 0" "$P" "${C[@]}" nmchassis_is_local_fpc_slot 30 11
check caps_bad_field "platq: --caps: unknown field 'bogus'" "$P" --caps bogus=1 tnp_get_cid

# Chassis core on LCC 2 of 4.
sys 'net.tnp.tnp_chassis_id = int:3' 'hw.product.router_max_lcc_slots = int:4' \
  'hw.product.router_max_fpc_slots = int:32'
check lcc_number 2 "$P" mchassis_get_lcc_number
check scc_to_lcc "1 5" "$P" mchassis_scc_fpc_slot_to_lcc_fpc_slot 13
check lcc_to_scc 13 "$P" mchassis_lcc_fpc_slot_to_scc_fpc_slot 1 5

# Mastership.
sys 'hw.re.mastership = int:2'
check fpc "1 0 0" "$P" mcontrol_is_fpc mcontrol_re_is_master mcontrol_re_is_backup
sys 'hw.re.mastership = int:0' 'hw.re.failover = int:1' 'hw.re.tallyd_error = int:0x10001'
check gres 0 env QUARN_SYSLOG_FILE="$d/l" "$P" mcontrol_re_is_gres_ready
if grep -q 'slave peer has errors init_err replication_err soft_mask_err$' "$d/l"; then
  pass=$((pass + 1))
else
  fail=$((fail + 1)); echo "FAIL gres log: $(cat "$d/l")"
fi
check hwaddr "00 1f 0a bc de f0" "$P" parse_hwaddr 00:1f:0A.bc:DE:f0
check hwaddr_bad "error error" "$P" parse_hwaddr 00:1f:0a:bc:de 00:1f:0a:bc:de:f0:11
sys 'hw.re.mastership_lost = int:1'
export QUARN_SYSCTL_LOG=$d/w
check timedout "1 0" "$P" mcontrol_re_is_mastership_timedout mcontrol_re_is_mastership_timedout
check timedout_log "hw.re.mastership_lost = int:0" cat "$d/w"
unset QUARN_SYSCTL_LOG

# Product table and attribute file.
sys 'hw.512binstalledmem = int:2097152'
check memory 1024 "$P" get_re_installed_memory
: > "$d/s"
mkdir -p "$d/p/etc"
printf 'model=5\nseries=2\n' > "$d/p/etc/product.conf"
check series "5 2" "$P" --prefix "$d/p" product_id_series
printf 'model = 5\n' > "$d/p/etc/product.conf"
check blanks "1 1" "$P" --prefix "$d/p" product_id_series
mkdir -p "$QUARN_TEST_ROOT/dev" && : > "$QUARN_TEST_ROOT/dev/ad2s1b"
check disk_slice "5 1 1" "$P" --prefix "$d/p" product_id_series product_infop_is_table_row
printf 'a=1\nb=3\njunk\n' > "$d/f"
check write_attr 0 "$P" nmchassis_write_platform_attr "$d/f" a 2
check write_attr_file "$(printf 'a=2\nb=3')" cat "$d/f"
check unknown "platq: unknown function 'nope'" "$P" nope

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
