#!/bin/bash
# scriptrun's commit run over a generated 5 MB candidate configuration
# (14,200 interfaces) with the bundled commit script, against xsltproc
# running the same stylesheet on the same input: wall time (hyperfine) and
# peak RSS (/usr/bin/time, the median of several runs).
# Usage: bench/scriptrun-vs-xsltproc.sh <benchmark-build-dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
B=$(cd "${1:-${B:?usage: $0 <build-dir>}}" && pwd)
sr=$B/scriptrun/scriptrun
runs=${BENCH_RUNS:-20}
for p in "$sr" "$(command -v xsltproc)" "$(command -v hyperfine)" /usr/bin/time; do
  [ -x "$p" ] || { echo "$0: missing ${p:-xsltproc or hyperfine}" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
tree=$work/tree
cp -r "$src/scriptrun/tests/fixtures/root/." "$tree/"
find "$tree" -name .keep -delete
script=$tree/var/db/scripts/commit/a.xsl
input=$work/commit-input.xml
python3 "$here/gen-commit-input.py" -n "${BENCH_INTERFACES:-14200}" -o "$input"
echo "input: $(stat -c %s "$input") bytes, $(grep -c '<interface>' "$input") interfaces"

ours=("$sr" -p "$tree" -f "$input")
anchor=(xsltproc --stringparam script a.xsl "$script" "$input")

# Both must do the work: a run that fails fast would measure nothing.
"${ours[@]}" >"$work/ours.xml" || { echo "$0: scriptrun failed" >&2; exit 1; }
"${anchor[@]}" >"$work/anchor.xml"
[ -s "$tree/var/run/changes.xml" ] || { echo "$0: scriptrun wrote no changes" >&2; exit 1; }
want=$(grep -o '<change>' "$work/anchor.xml" | wc -l)
got=$(grep -o 'had no description' "$work/ours.xml" | wc -l)
[ "$want" -gt 0 ] && [ "$got" = "$want" ] || {
  echo "$0: scriptrun reported $got warnings, xsltproc made $want changes" >&2
  exit 1
}

q() { printf '%q ' "$@"; }
hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/h.json" \
  -n scriptrun "$(q "${ours[@]}")" -n xsltproc "$(q "${anchor[@]}")" \
  --output=null

# Op mode: an operational script over the same configuration as the
# operational input, against xsltproc with that stylesheet and document.
opdir=$tree/var/db/scripts/op
mkdir -p "$opdir"
cat >"$opdir/s.xsl" <<'XSL'
<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/">
    <op-script-results>
      <xsl:for-each select="op-script-input/configuration/interfaces/interface[not(description)]">
        <output><xsl:value-of select="name"/> has no description</output>
      </xsl:for-each>
    </op-script-results>
  </xsl:template>
</xsl:stylesheet>
XSL
big=$work/big.xml
sed 's/commit-script-input>/op-script-input>/' "$input" >"$big"
"$sr" -m op -p "$tree" -f s.xsl <"$big" >"$work/op-ours.xml"
xsltproc "$opdir/s.xsl" "$big" >"$work/op-anchor.xml"
got=$(grep -c 'has no description' "$work/op-ours.xml" || true)
want=$(grep -o 'has no description' "$work/op-anchor.xml" | wc -l)
[ "$want" -gt 0 ] && [ "$got" = "$want" ] || {
  echo "$0: op mode wrote $got outputs, xsltproc $want" >&2
  exit 1
}
hyperfine --warmup 2 --runs 10 --export-json "$work/op.json" \
  -n scriptrun-op "$(q "$sr" -m op -p "$tree" -f s.xsl) < $(q "$big")" \
  -n xsltproc-op "$(q xsltproc "$opdir/s.xsl" "$big")" --output=null

# Peak RSS in KB: the median of 7 runs.
rss() {
  for _ in 1 2 3 4 5 6 7; do
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1
  done | sort -n | sed -n 4p
}
rss_ours=$(rss "${ours[@]}")
rss_anchor=$(rss "${anchor[@]}")

python3 - "$work/h.json" "$rss_ours" "$rss_anchor" "$work/op.json" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
op = {r["command"]: r for r in json.load(open(sys.argv[4]))["results"]}
oo, oa = op["scriptrun-op"], op["xsltproc-op"]
print("scriptrun op: mean %.1f ms, xsltproc: mean %.1f ms" % (oo["mean"] * 1e3, oa["mean"] * 1e3))
print("ratio: scriptrun-op-time ours=%.1fms xsltproc=%.1fms ratio=%.2f"
      % (oo["mean"] * 1e3, oa["mean"] * 1e3, oo["mean"] / oa["mean"]))
o, a = res["scriptrun"], res["xsltproc"]
print("scriptrun: mean %.1f ms (sd %.1f), median %.1f ms" % (o["mean"] * 1e3, o["stddev"] * 1e3, o["median"] * 1e3))
print("xsltproc:  mean %.1f ms (sd %.1f), median %.1f ms" % (a["mean"] * 1e3, a["stddev"] * 1e3, a["median"] * 1e3))
print("ratio: scriptrun-commit-time ours=%.1fms xsltproc=%.1fms ratio=%.2f"
      % (o["median"] * 1e3, a["median"] * 1e3, o["median"] / a["median"]))
ro, ra = int(sys.argv[2]), int(sys.argv[3])
print("ratio: scriptrun-commit-peak-rss ours=%dKB xsltproc=%dKB ratio=%.2f" % (ro, ra, ro / ra))
PY
