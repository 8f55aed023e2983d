#!/bin/bash
# symbols.sh SO IMPORTS EXPORTS [REQUIRED...]: fails unless every undefined symbol of SO is
# the C or C++ run-time's (or a sanitizer's) or matches the extended regex IMPORTS, every
# symbol it defines matches EXPORTS, and each REQUIRED name is among those it defines.
set -euo pipefail
so=$1 imports=$2 exports=$3
shift 3
lib=/lib/x86_64-linux-gnu
runtime=$(mktemp)
trap 'rm -f "$runtime"' EXIT
for l in libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1; do
  nm -D --defined-only "$lib/$l" | awk '{print $3}' | sed 's/@.*//'
done | sort -u >"$runtime"
bad=$(nm -D --undefined-only "$so" | awk '$1 == "U" {print $2}' | sed 's/@.*//' | sort -u |
  comm -23 - "$runtime" | grep -Evx "$imports" | grep -Ev '^__(asan|ubsan|lsan|sanitizer)_' || true)
[[ -z $bad ]] || { echo "FAIL: $so imports $bad" >&2; exit 1; }
defined=$(nm -D --defined-only "$so" | awk '{print $3}' | sed 's/@.*//')
bad=$(grep -Evx "$exports" <<<"$defined" || true)
[[ -z $bad ]] || { echo "FAIL: $so exports $bad" >&2; exit 1; }
missing=$(printf '%s\n' "$@" | grep -vxF -f <(printf '%s\n' "$defined") | grep . || true)
[[ -z $missing ]] || { echo "FAIL: $so lacks" $missing >&2; exit 1; }
