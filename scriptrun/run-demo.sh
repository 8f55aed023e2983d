#!/bin/bash
# Runs the bundled commit script over the bundled candidate configuration and
# prints the results document and the changes file.
# Usage: scriptrun/run-demo.sh <build-dir>
set -euo pipefail
build=${1:?usage: $0 <build-dir>}
src=$(cd "$(dirname "$0")/.." && pwd)
sr=$build/scriptrun/scriptrun
[ -x "$sr" ] || { echo "$0: $sr not built" >&2; exit 1; }
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
chmod 0755 "$tree"
cp -r "$src/scriptrun/tests/fixtures/root/." "$tree/"
find "$tree" -name .keep -delete
set +e
"$sr" -p "$tree" -f "$src/tests/fixtures/commit-input.xml" >"$tree/results.xml"
rc=$?
set -e
echo "== results document (exit status $rc)"
cat "$tree/results.xml"
echo "== $tree/var/run/changes.xml"
cat "$tree/var/run/changes.xml"
exit "$rc"
