#!/bin/bash
# vrfshimd.so in the SSH server stand-in: registrations, hook NULL checks,
# forwarded calls, and the events as evlogd-sim receives them.
set -euo pipefail
host=$B/tests/sshd-host
so=$B/plugins/ssh/vrfshimd.so
sink=$QUARN_SOURCE_DIR/sim/evlogd/evlogd-sim
fail() { echo "FAIL: $*" >&2; exit 1; }
T=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$T"' EXIT
export QUARN_TEST_ROOT=$T QUARN_SYSLOG_FILE=$T/syslog

# Only the registration functions, the utility functions and the run-times
# come from outside; only the plug-in's own names go out.
bash "$(dirname "$0")/symbols.sh" "$so" \
  'libquarn_plugin_[a-z_]+_register|login_lock_attempts_update|login_lock_is_secure_tty|login_lock_add|delete_env_file|delete_perm_file|fips_level|snmp_sys_oid_read' \
  'cvplugins_register|errmsg_sshd_hooks_tags(_[0-6])?|_?event_[a-z_]+|sd_syslog_create|libevent_[a-z_]+' \
  cvplugins_register errmsg_sshd_hooks_tags errmsg_sshd_hooks_tags_{0..6} \
  event_open event_close event_setmask event_send_vsyslog _event_send_vsyslog event_send_syslog \
  event_msgq_init_queue event_msgq_insert_evt event_msgq_requeue_head event_msgq_remove_evt \
  event_msgq_free_qentry event_msgq_free_event event_is_msgq_empty event_is_syslog_queue_used \
  event_get_num_msgs event_get_max_msgs event_set_evlogd_buff_full event_msgq_process_event \
  event_process_msg_queue libevent_set_snprintf_func libevent_set_vsnprintf_func \
  libevent_set_vfprintf_func libevent_snprintf_func libevent_vsnprintf_func \
  libevent_vfprintf_func event_create_avlist event_construct_syslog sd_syslog_create \
  libevent_set_cvtask_override

want="libquarn_plugin_ssh_msg_replay_limit_register
libquarn_plugin_ssh_msg_replay_detect_register
libquarn_plugin_sshd_login_failed_limit_register
libquarn_plugin_sshd_login_failed_register
libquarn_plugin_sshd_login_attempts_threshold_register
libquarn_plugin_login_lock_attempts_update_p_register
libquarn_plugin_login_lock_is_secure_tty_p_register
libquarn_plugin_login_lock_add_p_register
libquarn_plugin_delete_env_file_p_register
libquarn_plugin_delete_perm_file_p_register
libquarn_plugin_fips_level_p_register"
[[ $($host --plugin "$so" --list) == "$want" ]] || fail "registrations: $($host --plugin "$so" --list)"

# hook, words, expected line with both pointers, stub line ("-" for none),
# and which NULL pointer gives 2: args, result, both, none.
while IFS='|' read -r hook words line stub nulls; do
  # shellcheck disable=SC2086
  out=$($host --plugin "$so" --call "$hook" $words)
  [[ $(tail -n1 <<<"$out") == "$line" ]] || fail "$hook: $out"
  if [[ $stub != - ]]; then grep -qx "$stub" <<<"$out" || fail "$hook stub: $out"; fi
  for n in args result; do
    out=$($host --plugin "$so" --null-$n --call "$hook" $words)
    if [[ $nulls == both || $nulls == "$n" ]]; then
      [[ $out == "rc=2 result=unset" ]] || fail "$hook --null-$n: $out"
    else
      [[ $(tail -n1 <<<"$out") == rc=0* ]] || fail "$hook --null-$n: $out"
    fi
  done
done <<'TABLE'
ssh_msg_replay_limit|10.0.0.1 22 5|rc=0 result=unset|-|args
ssh_msg_replay_detect|10.0.0.1 22|rc=0 result=unset|-|args
sshd_login_failed_limit|3 admin 10.0.0.2|rc=0 result=unset|-|args
sshd_login_failed|admin 192.0.2.1|rc=0 result=unset|-|args
sshd_login_attempts_threshold|4 admin|rc=0 result=unset|-|args
login_lock_attempts_update|9|rc=0 result=3|login_lock_attempts_update 9|both
login_lock_is_secure_tty||rc=0 result=1|login_lock_is_secure_tty|result
login_lock_add|5 6|rc=0 result=unset|login_lock_add 5 6|args
delete_env_file||rc=0 result=unset|delete_env_file|none
delete_perm_file||rc=0 result=unset|delete_perm_file|none
fips_level||rc=0 result=1|fips_level|result
TABLE

# Events as the daemon sees them.
ev() {
  local n=$1; shift
  rm -f "$T/events"
  python3 "$sink" --socket "$T/var/run/evlogd_events" --count "$n" --timeout "${EV_TIMEOUT:-20}" >"$T/events" &
  local pid=$!
  for _ in $(seq 100); do [[ -S $T/var/run/evlogd_events ]] && break; sleep 0.05; done
  "$@" >/dev/null
  wait $pid || true
}
field() { python3 -c 'import json,sys; d=json.loads(sys.stdin.readline()); print(json.dumps(d[sys.argv[1]]))' "$1"; }

ev 1 $host --plugin "$so" --call sshd_login_failed admin 192.0.2.1
e=$(head -n1 "$T/events")
for kv in version=4 type=2 pri=37 options=392 tlv_bytes=164 len=204; do
  [[ $(field "${kv%%=*}" <<<"$e") == "${kv#*=}" ]] || fail "login failed ${kv%%=*}: $e"
done
[[ $(field pid <<<"$e") != 0 ]] || fail "pid: $e"
[[ $(field tlvs <<<"$e") == '[[0, "SSHD_LOGIN_FAILED"], [1, "sshd"], [2, "SSHD_LOGIN_FAILED: Login failed for user '"'admin'"' from host '"'192.0.2.1'"'"], [3, "username 5 admin source-address 9 192.0.2.1 "]]' ]] ||
  fail "login failed tlvs: $e"

ev 1 $host --plugin "$so" --call ssh_msg_replay_limit 10.0.0.1 22 5
e=$(head -n1 "$T/events")
[[ $(field options <<<"$e") == 136 ]] || fail "replay options: $e"
[[ $(field tlvs <<<"$e") == '[[0, "SSH_MSG_REPLAY_LIMIT"], [1, "sshd"], [2, "SSH_MSG_REPLAY_LIMIT: Specified number of replay attacks (5) detected on SSH connection initiated from 10.0.0.1:22"], [3, "limit 1 5 source-address 8 10.0.0.1 source-port 2 22 "]]' ]] ||
  fail "replay tlvs: $e"

# The other three events: tag, text and list.
while IFS='|' read -r hook words tag text list; do
  # shellcheck disable=SC2086
  ev 1 $host --plugin "$so" --call "$hook" $words
  e=$(head -n1 "$T/events")
  [[ $(field tlvs <<<"$e") == "[[0, \"$tag\"], [1, \"sshd\"], [2, \"$tag: $text\"], [3, \"$list\"]]" ]] ||
    fail "$hook: $e"
done <<'TABLE'
ssh_msg_replay_detect|10.0.0.1 22|SSH_MSG_REPLAY_DETECT|Potential replay attack detected on SSH connection initiated from 10.0.0.1:22|source-address 8 10.0.0.1 source-port 2 22 
sshd_login_failed_limit|3 admin 10.0.0.2|SSHD_LOGIN_FAILED_LIMIT|Specified number of login failures (3) for user 'admin' reached from '10.0.0.2'|limit 1 3 username 5 admin remote-address 8 10.0.0.2 
sshd_login_attempts_threshold|4 admin|SSHD_LOGIN_ATTEMPTS_THRESHOLD|Threshold for unsuccessful authentication attempts (4) reached by user 'admin'|limit 1 4 username 5 admin 
TABLE

# A long address is cut to 50 (its "%.50s") in the text and in the list alike.
long=$(printf 'a%.0s' $(seq 60))
ev 1 $host --plugin "$so" --call ssh_msg_replay_detect "$long" 22
e=$(head -n1 "$T/events")
[[ $(field tlvs <<<"$e") == *"initiated from ${long:0:50}:22\"]"* ]] || fail "cut text: $e"
[[ $(field tlvs <<<"$e") == *"source-address 50 ${long:0:50} source-port"* ]] || fail "cut list: $e"

# A 1,100-character user name is cut and marked: the address stays in the
# text and the list; a newline in a name is escaped, so no line is forged.
user=$(printf 'u%.0s' $(seq 1100))
ev 1 $host --plugin "$so" --call sshd_login_failed "$user" 192.0.2.1
e=$(head -n1 "$T/events")
[[ $(field tlvs <<<"$e") == *"...' from host '192.0.2.1'\"]"* ]] || fail "long name text: $e"
[[ $(field tlvs <<<"$e") == *"... source-address 9 192.0.2.1 \"]"* ]] || fail "long name list: $e"
ev 1 $host --plugin "$so" --call sshd_login_failed $'x\nSSHD_LOGIN_SUCCESS: forged' 192.0.2.1
e=$(head -n1 "$T/events")
[[ $(field tlvs <<<"$e") == *"user 'x\\\\012SSHD_LOGIN_SUCCESS: forged' from"* ]] || fail "newline text: $e"
[[ $(field tlvs <<<"$e") != *'\n'* ]] || fail "newline passed: $e"

# A NULL argument record logs nothing.
EV_TIMEOUT=1 ev 1 $host --plugin "$so" --null-args --call sshd_login_failed admin 192.0.2.1
[[ ! -s $T/events ]] || fail "NULL record logged: $(cat "$T/events")"

# No daemon: seven attempts, then syslog at the event's priority.
rm -f "$T/syslog"
$host --plugin "$so" --call sshd_login_failed admin 192.0.2.1 >/dev/null
grep -qx '7|Could not send message to evlogd' "$T/syslog" || fail "fallback: $(cat "$T/syslog")"
grep -qx "37|SSHD_LOGIN_FAILED: Login failed for user 'admin' from host '192.0.2.1'" "$T/syslog" ||
  fail "fallback text: $(cat "$T/syslog")"
$host --plugin "$so" --call sshd_login_failed $'x\n37|SSHD_LOGIN_SUCCESS: forged' 192.0.2.1 >/dev/null
$host --plugin "$so" --call sshd_login_failed "$user" 192.0.2.1 >/dev/null
! grep -q '^37|SSHD_LOGIN_SUCCESS' "$T/syslog" || fail "forged line: $(cat "$T/syslog")"
grep -q "^37|SSHD_LOGIN_FAILED: Login failed for user 'uuu.*\.\.\.' from host '192.0.2.1'$" "$T/syslog" ||
  fail "long name fallback: $(cat "$T/syslog")"
echo ok
