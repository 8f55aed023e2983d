#!/bin/bash
# End-to-end checks of libzo through zo-demo.
set -u
D="$B/tools/zo-demo"
ENC="$B/tests/encoders"
fails=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset LIBZO_OPTIONS

# check NAME EXPECTED-STATUS EXPECTED-STDOUT EXPECTED-STDERR -- ARGS...
check() {
  local name=$1 status=$2 out=$3 err=$4
  shift 5
  "$D" "$@" >"$tmp/out" 2>"$tmp/err"
  local rc=$?
  if [[ $rc != "$status" || "$(cat "$tmp/out")" != "$out" || "$(cat "$tmp/err")" != "$err" ]]; then
    echo "FAIL: $name"
    echo "  status $rc (want $status)"
    echo "  stdout: $(cat "$tmp/out" | od -c | head -5)"
    echo "  stderr: $(cat "$tmp/err")"
    fails=$((fails + 1))
  fi
}

# byte-exact comparison, trailing newlines included
check_bytes() {
  local name=$1 want=$2
  shift 2
  "$D" "$@" >"$tmp/out" 2>/dev/null
  printf '%s' "$want" >"$tmp/want"
  if ! cmp -s "$tmp/out" "$tmp/want"; then
    echo "FAIL: $name"; od -c "$tmp/out" | head -5; fails=$((fails + 1))
  fi
}

check "missing libzo option" 1 "" "zo-demo: missing libzo option" -- --libzo
check "check option" 121 "" "" -- --libzo-check
check "unknown libzo option" 1 "" "zo-demo: unknown libzo option: '--libzoo'" -- --libzoo run
check "multiple styles" 0 "<top><item></item><item></item></top>" \
  "zo-demo: ignoring multiple styles: 'json'" -- --libzo=xml,json run
check "letters" 0 $'<top>\n  <item>\n  </item>\n  <item>\n  </item>\n</top>' "" -- --libzo :XP run
check_bytes "json empty document" $'{ }\n' --libzo=json run 'finish'
check_bytes "json no-top" "" --libzo=json,no-top run 'finish'
check_bytes "json list of instances" $'{"top": {"item": [{}, {}]}\n}\n' \
  --libzo=json run 'oc top; oi item; oi item; cc top; finish'
check_bytes "json container" $'{"a": {}\n}\n' --libzo=json run 'oc a; finish'

check "test encoder" 0 $'create\nopen_container top\nclose_container top\nfinish\nflush' "" -- \
  --libzo=encoder=test --encoder-path "$ENC" run 'oc top; cc top; finish'
check "encoder with a path" 1 "" "zo-demo: encoder not found: a/b" -- --libzo=warn,encoder=a/b run
check "encoder warning needs warn" 1 "" "" -- --libzo=encoder=a/b run
check "missing encoder" 1 "" "zo-demo: encoder not found: nope" -- \
  --libzo=warn,encoder=nope --encoder-path "$ENC" run

check "marker stops a close" 0 "" \
  "zo-demo: close (zo_close_container) fails at marker 'm'; not found 'top'" -- \
  --libzo=warn run 'oc top; om m; oc inner; cc top'
check "close instance at init" 0 "" \
  "zo-demo: zo_close_instance ignored when called from initial state ('x')" -- \
  --libzo=warn run 'ci x'
check "silent without warn" 0 "" "" -- run 'ci x; oc top; om m; cc top'
check "bad script runs nothing" 1 "" "zo-demo: unknown command 'bogus'" -- \
  --libzo=xml run 'oc a; bogus; cc a'

# LIBZO_OPTIONS, and the command line after it
LIBZO_OPTIONS=json check "environment" 0 '{ }' "" -- run finish
LIBZO_OPTIONS=json check "command line after environment" 0 "" "" -- --libzo=text run finish

# The default search path "encoder/" is relative to the working folder.
mkdir -p "$tmp/wd/encoder" && ln -s "$ENC/test.enc" "$tmp/wd/encoder/test.enc"
(cd "$tmp/wd" && check "default search path" 0 $'create\nfinish\nflush' "" -- \
  --libzo=encoder=test run finish)

# A set-id run ignores LIBZO_OPTIONS and relative search paths (root only; the sanitizers
# cannot run set-id).
if [[ $(id -u) == 0 ]] && id nobody >/dev/null 2>&1 && ! ldd "$D" | grep -q libasan; then
  cp "$D" "$tmp/wd/zo-demo" && chown nobody "$tmp/wd/zo-demo" && chmod 4755 "$tmp/wd/zo-demo"
  chmod 755 "$tmp" "$tmp/wd"
  out=$(cd "$tmp/wd" && LIBZO_OPTIONS=json ./zo-demo run 'oc a; finish' 2>&1)
  if [[ -n "$out" ]]; then echo "FAIL: set-id run took LIBZO_OPTIONS: $out"; fails=$((fails + 1)); fi
  out=$(cd "$tmp/wd" && ./zo-demo --libzo=warn,encoder=test run finish 2>&1)
  if [[ "$out" != "zo-demo: encoder not found: test" ]]; then
    echo "FAIL: set-id run loaded a relative encoder: $out"; fails=$((fails + 1))
  fi
fi

if ((fails)); then echo "$fails failed"; exit 1; fi
echo "all passed"
