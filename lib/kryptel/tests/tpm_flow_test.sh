#!/bin/bash
# The TPM-bound key under a test root, with the TPM stand-in at the
# library's fixed path.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export QUARN_TEST_ROOT=$root QUARN_SYSLOG_FILE=$root/syslog
mkdir -p "$root/usr/lib" "$root/var/db" "$root/config"
ln -s "$TRUSTMOD_SO" "$root/usr/lib/libtrustmod.so"
tool=$B/tools/kryptel-tool
mpf=$root/config/unrd-master-password.txt

# Nothing to roll back yet.
$tool rollback-mek || fail "rollback without an old key"
[[ ! -e $root/var/db/mek.bin ]] || fail "rollback created a key file"

$tool create-bindkey
out=$($tool bind-mek 'the-key-1')
[[ $out == nounlink=1 ]] || fail "no-unlink calls: $out"
[[ $(stat -c %a "$root/var/db/mek.bin") == 600 ]] || fail "mek.bin mode"
[[ ! -e $root/var/db/mek-old.bin ]] || fail "first bind made an old copy"
! grep -q 'the-key-1' "$root/var/db/mek.bin" || fail "key stored in clear"
[[ $($tool unbind-mek) == the-key-1 ]] || fail "unbind"

printf 'master=pw\n' >"$mpf"
chmod 600 "$mpf"
form=$($tool encode secret)
$tool encode-master
head -c3 "$mpf" | grep -qF '$8$' || fail "master file not wrapped: $(cat "$mpf")"
[[ $(stat -c %a "$mpf") == 600 ]] || fail "master file mode"
! grep -q 'master=pw' "$mpf" || fail "master password left in clear"
# Still the same master password behind the wrapped file.
[[ $($tool decode "$form") == secret ]] || fail "decode through the wrapped file"
[[ $($tool decode --password pw "$($tool encode again)") == again ]] || fail "encode through the wrapped file"
[[ $($tool decode-master) == master=pw ]] || fail "decode-master"

# A second bind keeps the previous key as the old one; rewrapping with it.
$tool bind-mek 'the-key-2' >/dev/null
[[ $(stat -c %a "$root/var/db/mek-old.bin") == 600 ]] || fail "mek-old.bin mode"
[[ $($tool unbind-mek --old) == the-key-1 ]] || fail "old key"

# A bind that fails (no bind key, a FIFO in its place) keeps every key file
# byte for byte, and the key before the last bind stays the old one.
db=$root/var/db
snapshot() { for f in mek.bin mek-old.bin mbk.bin; do sha256sum <"$db/$f"; done; sha256sum <"$mpf"; }
before=$(snapshot)
mv "$db/mbk.bin" "$root/mbk.saved"
for spoil in missing fifo; do
  [[ $spoil == fifo ]] && mkfifo "$db/mbk.bin"
  if timeout 10 $tool bind-mek 'the-key-3' >/dev/null 2>&1; then fail "bind without a bind key ($spoil)"; fi
  rm -f "$db/mbk.bin"
  cp "$root/mbk.saved" "$db/mbk.bin"
  [[ $(snapshot) == "$before" ]] || fail "a failed bind ($spoil) changed a key file"
  [[ $($tool unbind-mek --old) == the-key-1 ]] || fail "old key after a failed bind ($spoil)"
  [[ $($tool unbind-mek) == the-key-2 ]] || fail "current key after a failed bind ($spoil)"
  rm -f "$db/mbk.bin"
done
mv "$root/mbk.saved" "$db/mbk.bin"
# A second bind before the rewrap would remove the-key-1, the only key the
# master password decodes under: refused, nothing changed.
if $tool bind-mek 'the-key-3' >/dev/null 2>&1; then fail "bind over a pending rewrap"; fi
grep -q 'wrapped only with .*mek-old.bin, which this would remove' "$QUARN_SYSLOG_FILE" ||
  fail "no reason given for the refused bind"
[[ $(snapshot) == "$before" ]] || fail "a refused bind changed a file"
$tool encode-master --old
[[ $($tool decode "$form") == secret ]] || fail "decode after the rewrap"
# Now the master password is wrapped with the-key-2 alone: a rollback would
# remove it, so it is refused; after another bind it goes back to the-key-2.
before=$(snapshot)
if $tool rollback-mek 2>/dev/null; then fail "rollback removed the master password's key"; fi
[[ $(snapshot) == "$before" ]] || fail "a refused rollback changed a file"
$tool bind-mek 'the-key-3' >/dev/null
$tool rollback-mek
[[ ! -e $root/var/db/mek-old.bin ]] || fail "old key file left after rollback"
[[ $($tool unbind-mek) == the-key-2 ]] || fail "rollback restored the wrong key"
[[ $($tool decode "$form") == secret ]] || fail "decode after the rollback"

# A link at the key path is never followed.
rm -f "$root/var/db/mek.bin"
ln -s "$root/elsewhere" "$root/var/db/mek.bin"
if $tool bind-mek k3 >/dev/null 2>&1; then fail "bind through a link"; fi
[[ ! -e $root/elsewhere ]] || fail "link followed"

! grep -q 'the-key\|master=pw\|secret' "$QUARN_SYSLOG_FILE" || fail "a secret reached the log"
echo ok
