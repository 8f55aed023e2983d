#!/bin/bash
# End-to-end checks of direct configuration access: a database made with
# cfgdb-build, read by the commit scripts of a real scriptrun run.
set -u
. "$(dirname "$0")/lib.sh"
BUILD=$B/tools/cfgdb-build
FIX=$SRC/scriptrun/tests/fixtures/root
NS_CFG=http://xml.quarn.example/quarn/*/quarn
# The text of an XPath over the change in changes.xml (comments dropped).
xc() { grep -v '^<!--' "$CH" | xmllint --xpath "string($1)" - 2>/dev/null; }

T=$WORK/t
D=$WORK/d
mkdir -p "$T" "$D"
cp -r "$FIX/." "$T/"
find "$T" -name .keep -delete
CH=$T/var/run/changes.xml OUT=$T/out.xml LOG=$T/var/log/scriptrun.log

cat >"$WORK/cfg.xml" <<'XML'
<configuration xmlns:cfgdb="urn:quarn:cfgdb">
  <system><host-name>r1</host-name></system>
  <interfaces>
    <interface cfgdb:changed="1" cfgdb:group="g1"><name>ge-0/0/0</name><mode cfgdb:keyword="1">trunk</mode></interface>
    <interface><name>ge-0/0/1</name></interface>
  </interfaces>
  <protocols><p cfgdb:hidden="1"><ospf><area>0</area></ospf></p></protocols>
  <snmp cfgdb:undocumented="1"><community>c1</community></snmp>
  <routing-options cfgdb:deleted="1"><static>x</static></routing-options>
</configuration>
XML
cat >"$T/in.xml" <<'XML'
<?xml version="1.0"?>
<commit-script-input><configuration><system><host-name>edge1</host-name>
<scripts><commit><file><name>a.xsl</name></file></commit></scripts></system>
<routing-options/></configuration></commit-script-input>
XML
cat >"$T/var/db/scripts/commit/a.xsl" <<XSL
<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:quarn="$NS_CFG">
  <xsl:template match="/">
    <xsl:variable name="c" select="commit-script-input/configuration"/>
    <xsl:variable name="i0" select="\$c/interfaces/interface[name='ge-0/0/0']"/>
    <xsl:variable name="i1" select="\$c/interfaces/interface[name='ge-0/0/1']"/>
    <commit-script-results><change>
      <xsl:copy-of select="\$c/system/host-name"/>
      <seen>
        <found><xsl:value-of select="count(\$i0)"/></found>
        <changed><xsl:value-of select="\$i0/@quarn:changed"/></changed>
        <group><xsl:value-of select="\$i0/@quarn:group"/></group>
        <ns><xsl:value-of select="namespace-uri(\$i0/@*[local-name()='group'])"/></ns>
        <i1-attrs><xsl:value-of select="count(\$i1/@*)"/></i1-attrs>
        <cfg-attrs><xsl:value-of select="count(\$c/@*)"/></cfg-attrs>
        <trunk><xsl:value-of select="count(\$i0/trunk[not(node())])"/></trunk>
        <mode><xsl:value-of select="count(\$i0/mode)"/></mode>
        <ospf><xsl:value-of select="count(\$c/protocols/ospf/area)"/></ospf>
        <hidden><xsl:value-of select="count(\$c/protocols/p)"/></hidden>
        <undoc><xsl:value-of select="\$c/undocumented/snmp/community"/></undoc>
        <deleted><xsl:value-of select="count(\$c//routing-options)"/></deleted>
      </seen>
    </change></commit-script-results>
  </xsl:template>
</xsl:stylesheet>
XSL

CASE=build
"$BUILD" "$WORK/cfg.xml" "$D/corvane.db" 2>"$WORK/build.err"
check "cfgdb-build status 0" [ $? = 0 ]
check "database made" [ -s "$D/corvane.db" ]

CASE=run
"$SR" -p "$T" -D "$D/corvane.db" -f "$T/in.xml" >"$OUT" 2>"$T/err.txt"
RC=$?
check "status 0" [ "$RC" = 0 ]
has "$CH" "<host-name>r1</host-name>"
hasnt "$CH" "edge1"
for pair in "found=1" "changed=changed" "group=g1" "ns=$NS_CFG" "i1-attrs=0" "cfg-attrs=0" \
            "trunk=1" "mode=0" "ospf=1" "hidden=0" "undoc=c1" "deleted=0"; do
  k=${pair%%=*} v=${pair#*=}
  got=$(xc "//seen/$k")
  check "$k is '$v' (got '$got')" [ "$got" = "$v" ]
done
CASE=copy-gone
check "only the database is left: $(ls "$D")" [ "$(ls "$D")" = corvane.db ]

CASE=planted-link
echo keep >"$WORK/victim"
# The copy name of the next run is not known beforehand: plant links for a
# range of process ids after this shell's.
for i in $(seq 1 40); do ln -s "$WORK/victim" "$D/corvane.db-$(($$ + i))" 2>/dev/null; done
"$SR" -p "$T" -D "$D/corvane.db" -f "$T/in.xml" >"$OUT" 2>&1
check "status 0 with links planted" [ $? = 0 ]
check "victim untouched" [ "$(cat "$WORK/victim")" = keep ]
has "$CH" "<host-name>r1</host-name>"
find "$D" -type l -delete

CASE=missing
rm -f "$CH"
"$SR" -p "$T" -D "$D/missing.db" -f "$T/in.xml" >"$OUT" 2>&1
RC=$?
check "status 1" [ "$RC" = 1 ]
has "$OUT" "file copy of database failed"
has "$OUT" "Error in opening database"
a=$(grep -n "file copy of database failed" "$OUT" | head -1 | cut -d: -f1)
b=$(grep -n "Error in opening database" "$OUT" | head -1 | cut -d: -f1)
check "order of the reports" [ "${a:-0}" -lt "${b:-0}" ]
check "changes.xml 0 bytes" [ -f "$CH" ] && check "changes.xml 0 bytes" [ ! -s "$CH" ]
tail -n 4 "$LOG" | grep -q "running commit script" && fail "a script ran"
check "nothing left beside the database" [ "$(ls "$D")" = corvane.db ]

CASE=not-a-database
echo garbage >"$D/bad.db"
"$SR" -p "$T" -D "$D/bad.db" -f "$T/in.xml" >"$OUT" 2>&1
check "status 1" [ $? = 1 ]
has "$OUT" "error in opening database"
has "$OUT" "Error in opening database"
check "copy removed" [ "$(ls "$D" | sort | tr '\n' ' ')" = "bad.db corvane.db " ]

# Database files that claim more than they hold: refused at open, a clean
# exit, a closed results document and no cut changes.xml.
size=$(stat -c %s "$D/corvane.db")
for cut in claims-1g 6000 $((size / 2)); do
  CASE=short-$cut
  if [ "$cut" = claims-1g ]; then
    cp "$D/corvane.db" "$D/short.db"
    printf '\x00\x00\x00\x40' | dd of="$D/short.db" bs=1 seek=4 conv=notrunc status=none
  else
    head -c "$cut" "$D/corvane.db" >"$D/short.db"
  fi
  rm -f "$CH"
  "$SR" -p "$T" -D "$D/short.db" -f "$T/in.xml" >"$OUT" 2>"$T/err.txt"
  RC=$?
  check "status 1" [ "$RC" = 1 ]
  check "results well-formed" xmllint --noout "$OUT"
  has "$OUT" "error in opening database"
  check "changes.xml empty or whole" [ ! -s "$CH" ] || xmllint --noout "$CH"
  rm -f "$D/short.db"
  check "nothing left beside the database" [ "$(ls "$D" | sort | tr '\n' ' ')" = "bad.db corvane.db " ]
done

CASE=python
touch "$T/var/db/scripts/commit/b.py"
sed -i 's|<file><name>a.xsl</name></file>|&<file><name>b.py</name></file>|' "$T/in.xml"
# No run-time (the test seam names none).
QUARN_PYTHON_LIBRARY=$T/none.so "$SR" -p "$T" -D "$D/corvane.db" -f "$T/in.xml" >"$OUT" 2>&1
check "status 1" [ $? = 1 ]
has "$OUT" "Unable to run Python script: b.py"

if [ "$fails" -ne 0 ]; then
  echo "$fails failure(s)"
  exit 1
fi
echo "direct access checks passed"
