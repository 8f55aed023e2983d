#!/bin/bash
# The host's password routines loading libkryptel.so, and without it.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export QUARN_SYSLOG_FILE=$tmp/syslog
host=$B/tests/pw-host
oracle="python3 $QUARN_SOURCE_DIR/tests/tools/gcm_oracle.py"

out=$($host --encode pw secret)
[[ $out == '$8$aes256-gcm$'* ]] || fail "with the library: $out"
[[ $($host --decode pw "$out") == secret ]] || fail "decode through the host"
[[ $($oracle pw "${out#\$8\$}") == secret ]] || fail "oracle"
if $host --decode other "$out" >/dev/null 2>&1; then fail "wrong master decoded"; fi

# Master password from the file the host names.
printf 'master=from-file\n' >"$tmp/master.txt"
out=$($host --password-file "$tmp/master.txt" --encode - secret2)
[[ $out == '$8$aes256-gcm$'* ]] || fail "file master: $out"
[[ $($oracle from-file "${out#\$8\$}") == secret2 ]] || fail "file master oracle"
[[ $($host --password-file "$tmp/master.txt" --decode - "$out") == secret2 ]] || fail "file decode"

# No master password to read: the library fails and the host falls back.
: >"$tmp/empty.txt"
out=$($host --password-file "$tmp/empty.txt" --encode - secret3)
[[ $out == '$9$'* ]] || fail "empty master file: $out"

# A copy of the host whose run path finds no library: the reversible form.
mkdir -p "$tmp/tests"
cp "$host" "$tmp/tests/pw-host"
out=$("$tmp/tests/pw-host" --encode pw secret)
[[ $out == '$9$'* ]] || fail "without the library: $out"
[[ $("$tmp/tests/pw-host" --decode pw "$out") == secret ]] || fail "reversible round trip"
grep -q 'initialize_unrd_crypto dlopen failed' "$QUARN_SYSLOG_FILE" || fail "no dlopen failure logged"
! grep -q 'secret\|from-file' "$QUARN_SYSLOG_FILE" || fail "a secret reached the log"
echo ok
