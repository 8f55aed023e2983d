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

# Host names: forming, with the in-out length and the logged refusal.
: > "$d/s"
check hostname "scc-re0 master sfc1-re0" "$P" _crv_hostname 16 1 1 0 0 2 35 0 0
check hostname_len "rc -1 ERANGE len 8" "$P" _crv_hostname 16 1 1 --len 7
check hostname_slot "rc -1 EINVAL len 256" sh -c '"$1" _crv_hostname 0 2 0 2>/dev/null' - "$P"
check hostname_slot_log \
  "ROROVO_INVALID_RE_SLOT_ID: _crv_hostname: invalid Routing Engine slot ID 2" \
  sh -c '"$1" _crv_hostname 0 2 0 2>&1 >/dev/null' - "$P"

# Parsing on LCC 0 of four.
sys 'net.tnp.tnp_chassis_id = int:1' 'hw.product.router_max_lcc_slots = int:4'
check tokenize "is_single 0 is_multi 1 is_scc 0 is_sfc 0 sfc_number 4294967295 is_lcc 1 \
lcc_slot 2 is_bsys 0 is_gnf 0 gnf_id 0 chassis_id 3 is_master 0 is_backup 0 is_re0 1 is_re1 0 \
re_slot 0 is_fpc 0 fpc_slot -1 is_vc 0 member_id -1" "$P" crv_hostname_tokenize LCC2-RE0
check tokenize_bad "rc -1 EFTYPE rc -1 EFTYPE rc -1 EFTYPE rc -1 EOPNOTSUPP" \
  "$P" crv_hostname_tokenize re2 re1x scc0-re0 master
check tokenize_single "is_single 1" sh -c '"$1" crv_hostname_tokenize master --allow-single |
  cut -d" " -f1,2' - "$P"
check tokenize_sc "chassis_id 33 is_master 1 is_vc 1" sh -c '"$1" crv_hostname_tokenize sc-master |
  grep -o "chassis_id [0-9]*\|is_vc [0-9]\|is_master [0-9]" | tr "\n" " " | sed "s/ $//"' - "$P"
check fpc_slot "7 -1 -1 -1" "$P" crv_hostname_fpc_to_slotid fpc7 fpc fpc7a FPC7
check tnp_name "1 lcc2-master 0 1 lcc2-re0" "$P" mchassis_ui_file_get_tnp_name lcc2 gnf11 lcc2-re0

# Name lists and TNP restriction on PSD 3 and on the root domain.
psd=('hw.re.sd_mode = int:1' 'hw.re.sd_psd_id = int:3' 'hw.re.gnf_config_mask = int:0x8'
  'net.tnp.re_presence_bitmap = int:0x1' 'net.tnp.re_master_bitmap = int:0')
sys "${psd[@]}"
check rsd_list "1 bsys-re0 0 1 bsys-re0" "$P" mchassis_get_rsd_re 0 1 2
check psd_restricted "1 0 1 0" "$P" mchassis_is_tnp_restricted 0x00000004 0x3E000304 0x3E000404 \
  0x02000007
sys "${psd[@]/gnf_config_mask = int:0x8/gnf_config_mask = int:0}"
check rsd_list_unconfigured "0 0 0" "$P" mchassis_get_rsd_re 0 1 2
sys "${psd[@]/sd_mode = int:1/sd_mode = int:2}" \
  'net.tnp.psd_re_presence_bitmap = hex:0800000008000000' \
  'net.tnp.psd_re_master_bitmap = hex:0000000008000000'
check psd_list "1 gnf3-re1 2 gnf3-re0 gnf3-re1" "$P" mchassis_get_psd_re 1 3
check rsd_restricted "0 1" "$P" mchassis_is_tnp_restricted 0x3E000B04 0x3E000A04

# Setters: a refused value never reaches the kernel.
sys 'hw.re.issu_state = int:0' 'net.cvsr.cvsm_reg_proto_ka = hex:00'
export QUARN_SYSCTL_LOG=$d/w
: > "$d/w"
check issu_refused 22 "$P" crv_sysctl_set_issu_state 240
check issu_refused_log "" cat "$d/w"
check issu_written 0 "$P" crv_sysctl_set_issu_state 239
check issu_written_log "hw.re.issu_state = int:239" cat "$d/w"
rm -f "$d/w"
z() { printf '%0*d' $(($1 * 2)) 0; }
check ka_fmt 0 "$P" crv_sysctl_cvsr_ka_fmt abc 3 7 0102
check ka_fmt_log "net.cvsr.cvsm_reg_proto_ka = hex:0102$(z 98)020000000700616263$(z 19)" cat "$d/w"
rm -f "$d/w"
check ka_fmt_none "0 22" "$P" crv_sysctl_cvsr_ka_fmt abc 3 7 - abc 20 7 -
check ka_fmt_none_log "net.cvsr.cvsm_reg_proto_ka = hex:$(z 100)ffffffff0700616263$(z 19)" cat "$d/w"
unset QUARN_SYSCTL_LOG

# System times from a clock page, then a foreign page and the fallback.
python3 - "$d" <<'PY'
import struct, sys
p = bytearray(4096)
struct.pack_into('<HB', p, 0, 0x1234, 1)
p[40:44] = b'TSC\0'
struct.pack_into('<I', p, 12, 0xffffffff)
struct.pack_into('<QIiQ', p, 76, (1 << 64) // 10**6, 1000, 100, 1 << 63)
struct.pack_into('<iiI', p, 56, 1700000000, 250000, 0)
struct.pack_into('<I', p, 124, 1)
open(sys.argv[1] + '/page', 'wb').write(p)
struct.pack_into('<H', p, 0, 0x4321)
open(sys.argv[1] + '/foreign', 'wb').write(p)
PY
: > "$d/s"
check systimes "rc 0 up 100.749999 boot 1700000000.250000" \
  "$P" --kushmem "$d/page" --counter 251000 lw_getsystimes
sys 'kern.boottime = hex:00f1536590d00300'
check systimes_fallback "rc -1 EOPNOTSUPP rc -1 EOPNOTSUPP boot 1700000000.250000" \
  sh -c '"$1" --kushmem "$2" lw_getsystimes lw_getsystimes getsystimes |
  sed "s/rc 0 up [0-9]*\.[0-9]\{6\} //"' - "$P" "$d/foreign"
# an empty page file is an empty page (the page's signature is missing); a device that never
# ends is refused at a page and a byte
: > "$d/empty"
check kushmem_empty "rc -1 EOPNOTSUPP" "$P" --kushmem "$d/empty" lw_getsystimes
check kushmem_endless "platq: --kushmem: '/dev/zero' is larger than a page" timeout 5 "$P" --kushmem /dev/zero lw_getsystimes

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
