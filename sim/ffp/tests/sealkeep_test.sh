#!/bin/bash
# libsealkeep through the file plug-in host: version, and op x product.
set -euo pipefail
host=$B/tests/ffp-host
fail() { echo "FAIL: $*" >&2; exit 1; }
file=/config/unrd-master-password.txt

[[ $($host --version) == 28.1 ]] || fail "version"

# product (none = no table given), op, expected action or "-", expected rc
while read -r product op action rc; do
  args=(--op "$op" --arg 0x2a --result 7)
  [[ $product == none ]] || args+=(--product-id "$product")
  out=$($host "${args[@]}")
  last=$(tail -n1 <<<"$out")
  [[ $last == rc=$rc\ * ]] || fail "product $product op $op: $last"
  calls=$(grep -c '^call ' <<<"$out" || true)
  if [[ $action == - ]]; then
    [[ $calls == 0 ]] || fail "product $product op $op called: $out"
  else
    [[ $calls == 1 ]] || fail "product $product op $op: $calls calls"
    grep -qx "call $action $file arg=0x2a" <<<"$out" || fail "product $product op $op: $out"
  fi
done <<'TABLE'
49 1 activate 7
49 2 - 0
49 3 cleanup 7
10 2 - 0
10 1 activate 7
1 2 synchronize 7
215 2 synchronize 7
none 2 synchronize 7
1 4 - 0
1 0 - 0
49 4 - 0
TABLE

# The acceptance forms.
[[ $($host --product-id 49 --op 2) == 'rc=0 synchronize=0 activate=0 cleanup=0' ]] || fail "49/2"
out=$($host --product-id 1 --op 2)
grep -qx "call synchronize $file arg=0" <<<"$out" || fail "1/2: $out"
echo ok
