#!/bin/bash
# vrfshim.so in the SSH client stand-ins: registrations, hooks, the
# routing-instance functions against rtsock-sim's routing tables, and the
# socket options they record.
set -euo pipefail
unset RTSOCK_SIM_SOCKET
so=$B/plugins/ssh/vrfshim.so
c=$B/tests/sshc-host
fail() { echo "FAIL: $*" >&2; exit 1; }
T=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$T"' EXIT

bash "$(dirname "$0")/symbols.sh" "$so" \
  'libquarn_plugin_[a-z_]+_register|rresvport_sock|getaddrinfo_rt|getnameinfo_rt|fips_level|sw_version' \
  'cvplugins_register|libquarn_plugin_getnameinfo_rt_p_register|_?vrf_[a-z_]+|rtslib_rtbm_[a-z_]+|sw_version' \
  cvplugins_register libquarn_plugin_getnameinfo_rt_p_register sw_version \
  vrf_getindexbylrname vrf_getindexbylrname_af vrf_getindexbyvrfname vrf_setsocketbylrname \
  vrf_setsocketbyvrfname _vrf_setsocket \
  rtslib_rtbm_add_lr rtslib_rtbm_add_prflag rtslib_rtbm_add rtslib_rtbm_update \
  rtslib_rtbm_update_svcs_chan rtslib_rtbm_get_by_index rtslib_rtbm_get_by_name
syms=$(nm -D "$so")
grep -qx '[0-9a-f]* W libquarn_plugin_getnameinfo_rt_p_register' <<<"$syms" ||
  fail "getnameinfo registration is not weak"

regs="ifl_setsendifbyifname_p ifl_getlrindexbyifname_p vrf_setsocketbyvrfname_p
vrf_getindexbylrname_p vrf_setsocketbylrname_p vrf_getindexbyvrfname_p ssh_get_rt_irs_table_name
ssh_sw_version_what_line rresvport_sock_p getaddrinfo_rt_p fips_level_p getnameinfo_rt_p"
want=$(for r in $regs; do echo "libquarn_plugin_${r}_register"; done)
[[ $($c --plugin "$so" --list) == "$want" ]] || fail "client list: $($c --plugin "$so" --list)"
[[ $($B/tests/sshc-host-nogni --plugin "$so" --list) == "$(head -n11 <<<"$want")" ]] ||
  fail "client without getnameinfo registration"
out=$($B/tests/sshc-host-nogni --plugin "$so" --call getnameinfo_rt 2>&1) && fail "hook 12 installed: $out"

# Hooks without the kernel: hook, words, last line, stub line ("-": none),
# whether a NULL argument record gives 2.
while IFS='|' read -r hook words line stub nullargs; do
  # shellcheck disable=SC2086
  out=$($c --plugin "$so" --call "$hook" $words)
  [[ $(tail -n1 <<<"$out") == "$line" ]] || fail "$hook: $out"
  if [[ $stub != - ]]; then [[ $(head -n1 <<<"$out") == "$stub" ]] || fail "$hook stub: $out"; fi
  out=$($c --plugin "$so" --null-result --call "$hook" $words)
  [[ $out == "rc=2 result=unset" ]] || fail "$hook --null-result: $out"
  out=$($c --plugin "$so" --null-args --call "$hook" $words)
  if [[ $nullargs == 2 ]]; then
    [[ $out == "rc=2 result=unset" ]] || fail "$hook --null-args: $out"
  else
    [[ $(tail -n1 <<<"$out") == "$line" ]] || fail "$hook --null-args: $out"
  fi
done <<'TABLE'
rt_irs_table_name||rc=0 result=__zkkhrlf_jtopkwt4__|-|0
sw_version_what_line||rc=0 result=sshc-host what-line|-|0
fips_level||rc=0 result=1|fips_level|0
rresvport_sock|1 2 3|rc=0 result=0|rresvport_sock 1 2 3|2
getaddrinfo_rt|h s 7 8 9|rc=0 result=0|getaddrinfo_rt h s 7 8 9|2
getnameinfo_rt|1 2 3 4 5 6 7 8|rc=0 result=0|getnameinfo_rt 1 2 3 4 5 6 7 8|2
vrf_getindexbylrname|NULL|rc=0 result=0|-|2
vrf_getindexbyvrfname|blue NULL 1|rc=0 result=-1 errno=EPROTONOSUPPORT|-|2
vrf_setsocketbyvrfname|@unix blue NULL|rc=0 result=-1 errno=EPROTONOSUPPORT|-|2
vrf_setsocketbyvrfname|99 blue NULL|rc=0 result=-1 errno=EBADF|-|2
vrf_setsocketbylrname|@inet NULL|rc=0 result=0 sockopt=65535/131072:0|-|2
ifl_getlrindexbyifname|dev7.0|rc=0 result=-1 errno=EAFNOSUPPORT|-|2
ifl_setsendifbyifname|@inet dev7.0|rc=0 result=-1 errno=EAFNOSUPPORT|-|2
TABLE
[[ $($c what-line) == "sshc-host what-line" ]] || fail "what-line"

# The kernel's routing tables.
S=$T/k
a127=$(printf 'a%.0s' {1..127})
a123=${a127:4}
$B/sim/kernel/rtsock-sim --socket "$S" --rtb blue:2:12:0 --rtb lr1/blue:2:13:0 \
  --rtb lr1/default:2:0:5 --rtb blue:28:14:0 --rtb "$a127:2:15:0" --rtb "lr1/$a123:2:16:0" \
  --ifl 70:dev7:0:lr=3 --dump-requests "$T/req" &
for _ in $(seq 100); do [[ -S $S ]] && break; sleep 0.05; done
export RTSOCK_SIM_SOCKET=$S

# hook, words, last line, bytes sent (0: nothing reaches the kernel).
rows() {
  while IFS='|' read -r hook words line sent; do
    rm -f "$T/req"
    # shellcheck disable=SC2086
    out=$($c --plugin "$so" --call "$hook" $words)
    [[ $(tail -n1 <<<"$out") == "$line" ]] || fail "$hook ${words:0:60}: $out"
    got=$(stat -c %s "$T/req" 2>/dev/null || echo 0)
    [[ $got == "$sent" ]] || fail "$hook ${words:0:60}: sent $got bytes"
  done
}
rows <<'TABLE'
vrf_getindexbyvrfname|blue NULL 2|rc=0 result=12|200
vrf_getindexbyvrfname|blue lr1 2|rc=0 result=13|204
vrf_getindexbylrname|lr1|rc=0 result=5|204
vrf_getindexbylrname|NULL|rc=0 result=0|0
vrf_getindexbyvrfname|nope NULL 2|rc=0 result=-1 errno=EAGAIN|200
vrf_getindexbyvrfname|blue NULL 1|rc=0 result=-1 errno=EPROTONOSUPPORT|0
vrf_getindexbyvrfname|NULL NULL 2|rc=0 result=-1 errno=EINVAL|0
vrf_getindexbyvrfname|NULL NULL 1|rc=0 result=-1 errno=EPROTONOSUPPORT|0
vrf_getindexbyvrfname|blue NULL 10|rc=0 result=14|200
vrf_getindexbyvrfname|blue NULL 7|rc=0 result=-1 errno=EAGAIN|200
vrf_setsocketbyvrfname|@inet blue NULL|rc=0 result=0 sockopt=0/109:12|200
vrf_setsocketbyvrfname|@inet6 blue NULL|rc=0 result=0 sockopt=41/67:14|200
vrf_setsocketbyvrfname|@inet blue lr1|rc=0 result=0 sockopt=0/109:13|204
vrf_setsocketbyvrfname|@unix blue NULL|rc=0 result=-1 errno=EPROTONOSUPPORT|0
vrf_setsocketbyvrfname|@inet nope NULL|rc=0 result=-1 errno=EAGAIN|200
vrf_setsocketbylrname|@inet lr1|rc=0 result=0 sockopt=65535/131072:5|204
vrf_setsocketbylrname|@inet nope|rc=0 result=-1 errno=EAGAIN|208
ifl_getlrindexbyifname|dev7.0|rc=0 result=3|376
ifl_setsendifbyifname|@inet dev7.0|rc=0 result=0|192
ifl_setsendifbyifname|@inet dev9.0|rc=0 result=-1 errno=EAGAIN|192
vrf_setsocketbyvrfname|99 blue NULL|rc=0 result=-1 errno=EBADF|0
ifl_setsendifbyifname|99 dev7.0|rc=0 result=-1 errno=EBADF|192
TABLE
# A routing-instance name is looked up whole: one longer than a request
# holds (127 characters), alone or under a logical router, is refused and
# never finds the table of its first 127 characters.
rows <<TABLE
vrf_getindexbyvrfname|$a127 NULL 2|rc=0 result=15|320
vrf_getindexbyvrfname|${a127}EXTRA NULL 2|rc=0 result=-1 errno=ENAMETOOLONG|0
vrf_getindexbyvrfname|$a123 lr1 2|rc=0 result=16|320
vrf_getindexbyvrfname|${a123}a lr1 2|rc=0 result=-1 errno=ENAMETOOLONG|0
vrf_setsocketbyvrfname|@inet $a127 NULL|rc=0 result=0 sockopt=0/109:15|320
vrf_setsocketbyvrfname|@inet ${a127}EXTRA NULL|rc=0 result=-1 errno=ENAMETOOLONG|0
vrf_setsocketbyvrfname|@inet ${a123}EXTRA lr1|rc=0 result=-1 errno=ENAMETOOLONG|0
vrf_getindexbylrname|${a127}|rc=0 result=-1 errno=ENAMETOOLONG|0
TABLE

# The request bytes of the lookups.
req() {
  rm -f "$T/req"
  $c --plugin "$so" --call "$@" >/dev/null
  od -An -v -tx1 "$T/req" | tr -d ' \n'
}
hex=$(req vrf_getindexbyvrfname blue NULL 2)
body=${hex:24}
at() { echo "${body:$(($1 * 2)):$(($2 * 2))}"; }
[[ ${hex:0:24} == 22500000bc00000001000000 ]] || fail "envelope: ${hex:0:24}"
[[ $(at 0 4) == 00000000 && $(at 4 3) == 620104 && $(at 7 1) == 00 ]] || fail "header: $body"
[[ $(at 8 4) == 00000000 && $(at 12 4) == 02000000 && $(at 16 4) == 00000000 ]] ||
  fail "length, seq, sender: $body"
[[ $(at 20 2) == c800 && $(at 24 4) == 00000000 ]] || fail "fixed length, info: $body"
[[ $(at 36 2) == ffff && $(at 38 1) == 02 ]] || fail "tid, af: $body"
[[ $(at 144 4) == 05000000 && $(at 148 8) == 626c756500000000 ]] || fail "name: $body"
# Everything else is zero.
z=$(python3 -c '
import sys; b = bytes.fromhex(sys.argv[1])
keep = set(range(4, 7)) | set(range(12, 16)) | {20, 36, 37, 38, 144} | set(range(148, 152))
print([i for i, x in enumerate(b) if x and i not in keep])' "$body")
[[ $z == "[]" ]] || fail "stray bytes at $z: $body"
hex=$(req vrf_getindexbyvrfname blue lr1 2)
[[ ${hex:0:24} == 22500000c000000001000000 ]] || fail "lr1/blue envelope: ${hex:0:24}"
[[ ${hex:$((24 + 288)):8} == 09000000 && ${hex:$((24 + 296)):18} == 6c72312f626c756500 ]] ||
  fail "lr1/blue name: $hex"
hex=$(req vrf_getindexbylrname lr1)
[[ ${hex:$((24 + 288)):8} == 0c000000 && ${hex:$((24 + 296)):24} == 6c72312f64656661756c7400 ]] ||
  fail "lr1/default name: $hex"
[[ ${hex:$((24 + 76)):2} == 02 ]] || fail "lr1/default af: $hex"
echo ok
