#!/bin/bash
# The "aes256-gcm" form against the independent Python decoder, both ways.
set -euo pipefail
tool=$B/tools/kryptel-tool
oracle="python3 $QUARN_SOURCE_DIR/tests/tools/gcm_oracle.py"
fail() { echo "FAIL: $*" >&2; exit 1; }

form=$($tool encode --password pw secret)
[[ $form =~ ^aes256-gcm\$hmac-sha2-256\$100\$[A-Za-z0-9+/]{11}\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{8}$ ]] \
  || fail "form shape: $form"
[[ $($tool decode --password pw "$form") == secret ]] || fail "round trip"
if $tool decode --password pw2 "$form" >/dev/null 2>&1; then fail "wrong password decoded"; fi
[[ $($oracle pw "$form") == secret ]] || fail "oracle decode"
if $oracle pw2 "$form" >/dev/null 2>&1; then fail "oracle accepted a wrong password"; fi

# The iteration field is read as strtoul base 0 reads it.
hex=${form/\$100\$/\$0x64\$}
oct=${form/\$100\$/\$0144\$}
for f in "$hex" "$oct"; do
  [[ $($tool decode --password pw "$f") == secret ]] || fail "count form: $f"
  [[ $($oracle pw "$f") == secret ]] || fail "oracle count form: $f"
done

# Every PRF and a longer secret, and the oracle's own forms decoded by us.
for prf in hmac-sha1 hmac-sha2-256 hmac-sha2-512; do
  f=$($tool encode --password 'm p' --prf $prf --iterations 1000 'a longer secret, with $ and =')
  [[ $f == aes256-gcm\$$prf\$1000\$* ]] || fail "prf field: $f"
  [[ $($oracle 'm p' "$f") == 'a longer secret, with $ and =' ]] || fail "oracle $prf"
done
# A PRF is named whole: empty, a prefix or a longer text names none, both to
# the encoder and in a form.
f=$($tool encode --password pw --prf hmac-sha2-512 secret)
for prf in '' h hmac hmac-sha2 hmac-sha2-5122; do
  if $tool encode --password pw --prf "$prf" secret >/dev/null 2>&1; then fail "--prf '$prf' taken"; fi
  g=${f/hmac-sha2-512/$prf}
  if $tool decode --password pw "$g" >/dev/null 2>&1; then fail "form with prf '$prf' decoded"; fi
  if $oracle pw "$g" >/dev/null 2>&1; then fail "oracle took prf '$prf'"; fi
done
# Secrets of every length modulo 3, and a long one: base64 groups and tails.
for s in a ab abc abcd "$(printf '%0700d' 7)"; do
  f=$($tool encode --password pw "$s")
  [[ $($oracle pw "$f") == "$s" ]] || fail "oracle, secret of ${#s} bytes"
  [[ $($tool decode --password pw "$f") == "$s" ]] || fail "round trip, secret of ${#s} bytes"
done
f=$($oracle --encode pw 'from the oracle')
[[ $($tool decode --password pw "$f") == 'from the oracle' ]] || fail "oracle form"
echo ok
