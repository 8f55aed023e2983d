#!/bin/bash
# End-to-end checks of scriptrun: the program on real files in a scratch tree.
set -u
. "$(dirname "$0")/lib.sh"
FIX=$SRC/scriptrun/tests/fixtures/root
INPUT=$SRC/tests/fixtures/commit-input.xml
NS_RUZ=http://xml.quarn.example/ruz/1.1/ruz
NS_SXF=http://xml.quarn.example/quarn/commit-scripts/1.0

# A fresh prefix tree; $T, $OUT and $ERR name its parts.
fresh() {
  CASE=$1
  n=$((n + 1))
  T=$WORK/t$n
  mkdir -p "$T"
  cp -r "$FIX/." "$T/"
  find "$T" -name .keep -delete
  OUT=$T/out.xml ERR=$T/err.txt LOG=$T/var/log/scriptrun.log
  CH=$T/var/run/changes.xml
}

# run [options...]: scriptrun with the prefix, the results in $OUT, status in $RC.
run() {
  "$SR" -p "$T" "$@" >"$OUT" 2>"$ERR"
  RC=$?
}

# script NAME BODY: a commit script whose template for "/" makes BODY.
script() {
  cat >"$T/var/db/scripts/commit/$1" <<XSL
<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:ruz="$NS_RUZ" xmlns:sxf="$NS_SXF">
  <xsl:template match="/">
    <commit-script-results>$2</commit-script-results>
  </xsl:template>
</xsl:stylesheet>
XSL
}

# input FILE-ENTRIES...: a commit input naming the given <file> bodies.
input() {
  local files=""
  for f in "$@"; do files="$files<file>$f</file>"; done
  cat >"$T/in.xml" <<XML
<?xml version="1.0"?>
<commit-script-input><configuration><system><host-name>edge1</host-name>
<scripts><commit>$files</commit></scripts></system></configuration></commit-script-input>
XML
}

# --- options and modes ---
fresh usage
"$SR" -m x >"$OUT" 2>"$ERR"; RC=$?
check "status 1" [ "$RC" = 1 ]
has "$ERR" "Usage:"
has "$ERR" "  scriptrun [options]"
check "no output" [ ! -s "$OUT" ]
for bad in "-K" "-f" "-a name"; do
  "$SR" -p "$T" $bad >/dev/null 2>"$ERR"; RC=$?
  check "$bad gives 1" [ "$RC" = 1 ]
  has "$ERR" "Usage:"
done
check "nothing opened" [ -z "$(ls "$T/var/log")" ]

fresh exports
nm -D "$SR" | grep -q " T zo_attr_h$" || fail "libzo not exported"
nm -D "$SR" | grep -q " T xerr_error" || fail "own functions not exported"

fresh version
run -v
check "status 0" [ "$RC" = 0 ]
check "log dir empty" [ -z "$(ls "$T/var/log")" ]
has "$OUT" "SCRIPTRUN"
hasnt "$OUT" "results"

fresh modes
while read -r arg mode log; do
  [ "$arg" = '""' ] && arg=""
  rm -f "$T"/var/log/*
  "$SR" -p "$T" -m "$arg" -f /nonexistent >"$OUT" 2>"$ERR"
  has "$T/var/log/$log" "$mode script processing begins"
done <<'TABLE'
e event escript.log
s scriptrun scriptrun.log
sn snmp snmp.log
v vex vex.log
vo vormify vormify.log
esc escriptdefinition escript.log
"" scriptrun scriptrun.log
op op op-script.log
a action action.log
TABLE

fresh mode-failure
run -m vo </dev/null
check "status 1" [ "$RC" = 1 ]
has "$T/var/log/vormify.log" "vormify script processing begins"
check "results root" [ "$(xp "$OUT" 'name(/*)')" = vormify-results ]
has "$OUT" "cannot parse file: /dev/stdin"
run -m sn
check "snmp status 1" [ "$RC" = 1 ]
hasnt "$OUT" "results>"

fresh trace-setup
"$SR" -p "$T/" -T my.log -f "$INPUT" >"$OUT" 2>"$ERR"
check "trailing slash prefix" [ -f "$T/var/log/my.log" ]
check "0600" [ "$(stat -c %a "$T/var/log/my.log")" = 600 ]
rm -f "$T"/var/log/*
run -W -f "$INPUT"
check "-W gives 0644" [ "$(stat -c %a "$LOG")" = 644 ]
rm -f "$T"/var/log/*
run -W -W -f "$INPUT"
check "-W twice gives 0600" [ "$(stat -c %a "$LOG")" = 600 ]
rm -f "$T"/var/log/*
run -f "$INPUT"
hasnt "$LOG" "scriptrun: work: script"
hasnt "$LOG" "arg: "
rm -f "$T"/var/log/*
run -N DEBUG -f "$INPUT"
has "$LOG" "scriptrun: work: script file/"
has "$LOG" "script processing begins"
hasnt "$LOG" "arg: "
rm -f "$T"/var/log/*
run -N all -E "user secret-user" -f "$INPUT"
has "$LOG" "arg: -N"
has "$LOG" "arg: (hidden)"
hasnt "$LOG" "secret-user"
has "$LOG" "begin dump"

# --- commit mode ---
fresh bundled
run -f "$INPUT"
check "status 0" [ "$RC" = 0 ]
check "results root" [ "$(xp "$OUT" 'name(/*)')" = commit-script-results ]
check "line 1" [ "$(sed -n 1p "$CH")" = '<?xml version="1.0"?>' ]
check "line 2" [ "$(sed -n 2p "$CH")" = "<!-- filename $T/var/run/changes.xml; tag change -->" ]
check "line 3" [ "$(sed -n 3p "$CH")" = '<configuration xmlns:quarn="http://xml.quarn.example/quarn/*/quarn">' ]
check "change" [ "$(xp "$CH" 'string(/configuration/interfaces/interface[name="ge-0/0/1"]/description)')" = unused ]
check "tail" [ "$(tail -n 2 "$CH" | tr '\n' '|')" = "</configuration>|<!-- EOF -->|" ]
check "changes mode" [ "$(stat -c %a "$CH")" = 660 ]
check "warning copied" [ "$(xp "$OUT" "string(//*[local-name()='warning']/*[local-name()='source-daemon'])")" = commit-script ]
check "config copy 0600" [ "$(stat -c %a "$T/var/run/config.xml")" = 600 ]
"$SR" -p "$T" <"$INPUT" >"$OUT" 2>"$ERR"
check "stdin input" [ "$(xp "$CH" 'count(//description)')" = 1 ]
rm -f "$LOG"
run -b -d 4096 -N rusage -f "$INPUT"
check "debugger run" [ "$(xp "$CH" 'count(//description)')" = 1 ]
has "$LOG" "Process's current softlimit"
has "$LOG" "self: resource statistics::"
rm -f "$LOG"
touch "$T/syslog" && chmod 0666 "$T/syslog"
QUARN_SYSLOG_FILE=$T/syslog run -z -H 1 -h 1 -G 1 -f "$INPUT"
has "$LOG" "scriptrun: pausing for 1 useconds"
has "$T/syslog" "29|dampen is set with time-interval: 1, cpu-factor: 1, line-interval: 1"

fresh no-change
script a.xsl '<other/>'
input "<name>a.xsl</name>"
chmod 0644 "$T/var/run" && touch "$T/var/run/config.xml" && chmod 0644 "$T/var/run/config.xml"
run -f "$T/in.xml"
check "status 0" [ "$RC" = 0 ]
check "0 bytes" [ "$(stat -c %s "$CH")" = 0 ]
has "$LOG" "ignoring commit script output element: other"
check "existing config copy made 0600" [ "$(stat -c %a "$T/var/run/config.xml")" = 600 ]

fresh text-only-change
script a.xsl '<change>just text</change>'
input "<name>a.xsl</name>"
run -f "$T/in.xml"
has "$CH" "just text"

fresh change-serialisation
# Children of a change keep their bytes whichever way they are written: plain
# ones as they are, namespaced ones with their declarations (a prefix bound to
# the same URI as another is rewritten to the first), an HTML result as XML.
cat >"$T/var/db/scripts/commit/a.xsl" <<XSL
<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:sxf="$NS_SXF" xmlns:o="urn:o" xmlns:o2="urn:o">
  <xsl:template match="/">
    <commit-script-results>
      <change><plain a="1"><b>t&amp;</b></plain><sxf:x/><o2:d><o:in/></o2:d>text</change>
    </commit-script-results>
  </xsl:template>
</xsl:stylesheet>
XSL
cat >"$T/var/db/scripts/commit/h.xsl" <<'XSL'
<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html"/>
  <xsl:template match="/">
    <commit-script-results><change><p>x<br/></p></change></commit-script-results>
  </xsl:template>
</xsl:stylesheet>
XSL
input "<name>a.xsl</name>" "<name>h.xsl</name>"
run -f "$T/in.xml"
cat >"$T/want" <<XML

<plain a="1">
  <b>t&amp;</b>
</plain><sxf:x xmlns:sxf="$NS_SXF"/><o2:d xmlns:o2="urn:o" xmlns:o="urn:o">
  <o2:in/>
</o2:d>text<p>x<br/></p>


</configuration>
<!-- EOF -->
XML
check "changes bytes" cmp -s "$T/want" <(sed -n '4,$p' "$CH")

fresh script-error
script a.xsl '<ruz:error><message>bad</message></ruz:error><change><x/></change>'
script b.xsl '<change><y/></change>'
input "<name>a.xsl</name>" "<name>b.xsl</name>"
run -f "$T/in.xml"
check "status 0" [ "$RC" = 0 ]
check "message" [ "$(xp "$OUT" "string(/*/*[local-name()='error']/message)")" = bad ]
check "source" [ "$(xp "$OUT" "string(/*/*[local-name()='error']/source-daemon)")" = commit-script ]
has "$LOG" "1 errors from script 'a.xsl'"
hasnt "$LOG" "running commit script 'b.xsl'"
check "no change saved" [ "$(stat -c %s "$CH")" = 0 ]

fresh transients
script a.xsl '<transient-change><t1/></transient-change><transient-change><t2/></transient-change>'
input "<name>a.xsl</name>"
run -f "$T/in.xml"
check "status 0" [ "$RC" = 0 ]
check "one error" [ "$(xp "$OUT" "count(//*[local-name()='error'])")" = 1 ]
has "$OUT" "invalid transient change generated by commit script: a.xsl"
has "$OUT" "2 transient changes were generated without [system scripts commit allow-transients]"
run -A -f "$T/in.xml"
check "allowed" [ "$(xp "$OUT" "count(//*[local-name()='error' or local-name()='warning'])")" = 0 ]
check "transients file" [ "$(xp "$T/var/run/transients.xml" 'count(/configuration/*)')" = 2 ]
has "$T/var/run/transients.xml" "tag transient-change -->"
has "$LOG" "transients 2 (allowed)"
script a.xsl '<transient-change><t1/></transient-change>'
run -f "$T/in.xml"
has "$OUT" "1 transient change was generated without"

fresh planted-links
# A link planted at a file the run creates is replaced, never written through.
script a.xsl '<change><c/></change><transient-change><t/></transient-change>'
input "<name>a.xsl</name>"
while read -r file kind; do
  victim=$T/victim-$file-$kind
  echo victim >"$victim" && chmod 0644 "$victim"
  rm -f "$T/var/run/$file"
  ln $([ "$kind" = sym ] && echo -s) "$victim" "$T/var/run/$file"
  run -A -f "$T/in.xml"
  check "$file $kind: status 0" [ "$RC" = 0 ]
  check "$file $kind: untouched" [ "$(cat "$victim")" = victim ]
  check "$file $kind: mode kept" [ "$(stat -c %a "$victim")" = 644 ]
  check "$file $kind: new file" [ -f "$T/var/run/$file" ] && [ ! -L "$T/var/run/$file" ] &&
    [ "$(stat -c %h "$T/var/run/$file")" = 1 ]
done <<'TABLE'
config.xml hard
config.xml sym
changes.xml hard
changes.xml sym
transients.xml hard
transients.xml sym
TABLE
has "$CH" "<c/>"
has "$T/var/run/transients.xml" "<t/>"
check "config copy 0600" [ "$(stat -c %a "$T/var/run/config.xml")" = 600 ]
check "changes mode" [ "$(stat -c %a "$CH")" = 660 ]
check "no temporaries" [ "$(ls "$T/var/run" | grep -c '\.xml\.')" = 0 ]

fresh digests
script a.xsl '<change><d/></change>'
md5=$(md5sum <"$T/var/db/scripts/commit/a.xsl" | cut -d' ' -f1)
sha1=$(sha1sum <"$T/var/db/scripts/commit/a.xsl" | cut -d' ' -f1)
input "<name>a.xsl</name><checksum><md5>00</md5></checksum>"
run -f "$T/in.xml"
has "$OUT" "MD5 value does not match for file: a.xsl"
check "list failure gives 1" [ "$RC" = 1 ]
input "<name>a.xsl</name><checksum><md5>00</md5><sha1>00</sha1></checksum>"
run -f "$T/in.xml"
check "md5 first" [ "$(xp "$OUT" "count(//*[local-name()='error'])")" = 1 ]
hasnt "$OUT" "SHA1 value"
input "<name>a.xsl</name><checksum><md5>$md5</md5><sha1>00</sha1></checksum>"
run -f "$T/in.xml"
has "$OUT" "SHA1 value does not match for file: a.xsl"
input "<name>a.xsl</name><checksum><md5>$md5</md5><sha1>$sha1</sha1><sha-256>0</sha-256></checksum>"
run -f "$T/in.xml"
has "$OUT" "SHA-256 value does not match for file: a.xsl"
input "<name>a.xsl</name><checksum><md5>$md5</md5><sha1>$sha1</sha1></checksum>"
run -f "$T/in.xml"
check "matching digests run" [ "$RC" = 0 ] && has "$CH" "<d/>"
has "$LOG" "md5 = $md5 sha1 = $sha1 sha-256 = "

fresh strict-optional
script a.xsl '<change><strict-ran/></change>'
script b.xsl '<change><b-ran/></change>'
input "<name>a.xsl</name><strict/>" "<name>missing.xsl</name><optional/>" "<name>b.xsl</name>"
run -f "$T/in.xml"
check "status 0" [ "$RC" = 0 ]
hasnt "$CH" "strict-ran"
has "$CH" "b-ran"
run -s -s -f "$T/in.xml"
hasnt "$CH" "strict-ran"
run -s -f "$T/in.xml"
has "$CH" "strict-ran"
input "<name>b.xsl</name>" "<name>missing.xsl</name>"
rm -f "$LOG"
run -f "$T/in.xml"
check "missing script gives 1" [ "$RC" = 1 ]
has "$OUT" "could not open commit script: $T/var/db/scripts/commit/missing.xsl: No such file or directory"
hasnt "$LOG" "running commit script"

# List names stay in the commit directory: a refused entry is reported and
# skipped, the others run.
fresh list-names
script a.xsl '<change><a-ran/></change>'
mkdir -p "$T/var/db/scripts/commit/sub"
script sub/s.xsl '<change><sub-ran/></change>'
cat >"$T/evil.xsl" <<XSL
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/"><commit-script-results><change><evil-ran/></change></commit-script-results></xsl:template>
</xsl:stylesheet>
XSL
input "<name>../../../../evil.xsl</name>" "<name>a.xsl</name>"
run -f "$T/in.xml"
check "status 0" [ "$RC" = 0 ]
has "$CH" "<a-ran/>"
hasnt "$CH" "evil-ran"
has "$OUT" "invalid filename: $T/var/db/scripts/commit/../../../../evil.xsl"
has "$LOG" "invalid filename: $T/var/db/scripts/commit/../../../../evil.xsl"
long=$(printf 'x%.0s' $(seq 300))
input "<name>$T/evil.xsl</name>" "<name>sub/s.xsl</name>" "<name>..</name>" "<name>$long</name>" \
  "<name>a.xsl</name>"
run -f "$T/in.xml"
check "status 0" [ "$RC" = 0 ]
has "$CH" "<a-ran/>"
hasnt "$CH" "sub-ran"
for bad in "$T/evil.xsl" sub/s.xsl .. "$long"; do
  has "$OUT" "invalid filename: $T/var/db/scripts/commit/$bad"
done
mkdir -p "$T/var/db/scripts/translation"
cp "$T/var/db/scripts/commit/a.xsl" "$T/var/db/scripts/translation/"
printf '../../../../evil.xsl\na.xsl\n' >"$T/var/run/change_based_tr_scripts"
input
run -Y -f "$T/in.xml"
check "translation status 0" [ "$RC" = 0 ]
has "$CH" "<a-ran/>"
hasnt "$CH" "evil-ran"
has "$OUT" "invalid filename: $T/var/db/scripts/translation/../../../../evil.xsl"

fresh symlink
script real.xsl '<change><linked/></change>'
rm -f "$T/var/db/scripts/commit/a.xsl"
ln -s real.xsl "$T/var/db/scripts/commit/a.xsl"
input "<name>a.xsl</name>"
run -f "$T/in.xml"
has "$OUT" "could not open commit script: $T/var/db/scripts/commit/a.xsl: Authentication error"
echo "$(sha256sum <"$T/var/db/scripts/commit/real.xsl" | cut -d' ' -f1) $T/var/db/scripts/commit/real.xsl" >"$T/manifest"
QUARN_SIGNED_MANIFEST=$T/manifest run -f "$T/in.xml"
check "signed link runs" [ "$RC" = 0 ] && has "$CH" "<linked/>"

fresh syslog-and-summaries
script a.xsl '<syslog><message>hello log</message></syslog><change><one/></change><progress-indicator/>'
script b.xsl '<change><two/></change>'
input "<name>a.xsl</name>" "<name>b.xsl</name>"
# Scripts' results are sorted with the script's rights: the capture file is open to them.
touch "$T/syslog" && chmod 0666 "$T/syslog"
QUARN_SYSLOG_FILE=$T/syslog run -f "$T/in.xml"
check "no syslog without -l" [ ! -s "$T/syslog" ]
has "$LOG" "summary of script a.xsl: changes 1, transients 0, syslog 1"
has "$LOG" "summary of script b.xsl: changes 2, transients 0, syslog 1"
hasnt "$LOG" "ignoring commit script output element: progress-indicator"
QUARN_SYSLOG_FILE=$T/syslog run -l -f "$T/in.xml"
check "syslog line" [ "$(cat "$T/syslog")" = "28|hello log" ]
run -P -f "$T/in.xml"
check "progress indicators" [ "$(xp "$OUT" 'count(/*/progress-indicator)')" -gt 3 ]

fresh python
input "<name>a.py</name>"
touch "$T/var/db/scripts/commit/a.py"
# No run-time (the test seam names none).
QUARN_PYTHON_LIBRARY=$T/none.so run -f "$T/in.xml"
check "status 1" [ "$RC" = 1 ]
has "$OUT" "$T/none.so: library not found"
has "$OUT" "Unable to run Python script: a.py"

fresh vorm-and-exit-code
cat >"$T/var/db/scripts/commit/a.vorm" <<VORM
vorm 1.0;
xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:sxf="$NS_SXF" {
  xsl:template match="/" {
    commit-script-results {
      change { vorm-ran; }
      xsl:value-of select="sxf:set-exit-code(3)";
    }
  }
}
VORM
input "<name>a.vorm</name>"
run -f "$T/in.xml"
check "exit code from the script" [ "$RC" = 3 ]
has "$CH" "<vorm-ran/>"

# Control characters and bytes that are not UTF-8 in the attributes and
# texts of a commit script's ruz:warning and ruz:error, copied to the
# results, and of its changes: dropped or written as U+FFFD, every other
# character kept. A script without the error makes its changes.
kept="ab$(printf '\xef\xbf\xbd')c]]>ef"
for err in "" 'ruz:error e="a\x01b\xffc]]>e\x0bf" { ruz:message { "a\x01b\xffc]]>e\x0bf"; } }'; do
  fresh "copied-control-characters${err:+ with error}"
  cat >"$T/var/db/scripts/commit/a.vorm" <<VORM
vorm 1.0;
xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:ruz="$NS_RUZ" {
  xsl:template match="/" {
    commit-script-results {
      ruz:warning w="a\x01b\xffc]]>e\x0bf" { ruz:message { "a\x01b\xffc]]>e\x0bf"; } }
      $err
      change { x a="a\x01b\xffc]]>e\x0bf" { "a\x01b\xffc]]>e\x0bf"; } }
    }
  }
}
VORM
  input "<name>a.vorm</name>"
  run -f "$T/in.xml"
  check "results parse" xmllint --noout "$OUT"
  kinds=warning
  [ -n "$err" ] && kinds="warning error"
  for k in $kinds; do
    for what in "@${k:0:1}" '*[local-name()="message"]'; do
      got=$(xp "$OUT" "string(/commit-script-results/*[local-name()=\"$k\"]/$what)")
      check "$k $what kept: $got" [ "$got" = "$kept" ]
    done
  done
  if [ -z "$err" ]; then
    check "status 0" [ "$RC" = 0 ]
    check "change attribute kept" [ "$(xp "$CH" 'string(/configuration/x/@a)')" = "$kept" ]
    check "change text kept" [ "$(xp "$CH" 'string(/configuration/x)')" = "$kept" ]
  fi
  hasnt "$OUT" "char out of range"
  hasnt "$OUT" "invalid character"
done

fresh bad-input
cat >"$T/op.xml" <<'XML'
<op-script-input/>
XML
run -f "$T/op.xml"
check "status 1" [ "$RC" = 1 ]
has "$OUT" "configuration has bad root: op-script-input"
run -f "$T/none.xml"
check "missing input 1" [ "$RC" = 1 ]
has "$OUT" "error reading configuration: $T/none.xml"
echo "SECRET-$n" >"$T/secret"
cat >"$T/xxe.xml" <<XML
<!DOCTYPE commit-script-input [<!ENTITY s SYSTEM "file://$T/secret">]>
<commit-script-input><configuration><system><host-name>&s;</host-name>
<scripts><commit><file><name>a.xsl</name></file></commit></scripts></system></configuration></commit-script-input>
XML
script a.xsl '<change><h><xsl:value-of select="//host-name"/></h></change>'
run -f "$T/xxe.xml"
hasnt "$CH" "SECRET"
hasnt "$OUT" "SECRET"

fresh input-trace
cat >"$T/in.xml" <<'XML'
<commit-script-input><configuration><system><host-name>edge9</host-name>
<root-authentication><encrypted-password>$9$secretvalue</encrypted-password></root-authentication>
</system></configuration></commit-script-input>
XML
run -N input -f "$T/in.xml"
has "$LOG" "commit script input"
has "$LOG" "<host-name>edge9</host-name>"
hasnt "$LOG" "secretvalue"

fresh bad-script
printf 'not a stylesheet <' >"$T/var/db/scripts/commit/a.xsl"
input "<name>a.xsl</name>"
run -f "$T/in.xml"
check "script fault keeps 0" [ "$RC" = 0 ]
has "$OUT" "error reading stylesheet: a.xsl"
check "parser error reported" [ "$(xp "$OUT" "count(//*[local-name()='error'])")" -ge 2 ]

# Result files that do not parse fail the commit and are not left behind;
# a script error before it does not turn the status into 0.
fresh unparsable-changes
TR=$T/var/run/transients.xml
while read -r el opts; do
  script a.xsl "<$el><xsl:text disable-output-escaping=\"yes\">&lt;broken</xsl:text></$el>"
  script b.xsl '<ruz:error><message>no</message></ruz:error>'
  for list in a.xsl "a.xsl b.xsl"; do
    set -- $list
    files=()
    for f in "$@"; do files+=("<name>$f</name>"); done
    input "${files[@]}"
    run $opts -f "$T/in.xml"
    check "$el $list: status 1" [ "$RC" = 1 ]
    has "$OUT" "cannot parse file: "
    for f in "$CH" "$TR"; do
      check "$el $list: $f absent, empty or well-formed" eval "[ ! -s '$f' ] || xmllint --noout '$f'"
    done
  done
done <<TABLE
change
transient-change -A
TABLE

# A stylesheet with compilation errors does not run.
fresh compile-error
script a.xsl '<change><a-ran/></change><xsl:bogus/>'
script b.xsl '<change><b-ran/></change>'
input "<name>a.xsl</name>" "<name>b.xsl</name>"
run -f "$T/in.xml"
check "script fault keeps 0" [ "$RC" = 0 ]
has "$OUT" "error reading stylesheet: a.xsl"
has "$OUT" "bogus"
hasnt "$CH" "a-ran"
hasnt "$CH" "b-ran"
hasnt "$LOG" "no errors from a.xsl"
# Op mode, a table of template bodies: refused, or run with the output.
echo '<op-script-input/>' >"$T/op-in.xml"
cat >"$T/imp.xsl" <<'XSL'
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template name="i"><xsl:bogus/></xsl:template>
</xsl:stylesheet>
XSL
while IFS='|' read -r want top body; do
  cat >"$T/op.xsl" <<XSL
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">$top
  <xsl:template match="/"><r>$body<done/></r></xsl:template>
</xsl:stylesheet>
XSL
  "$SR" -m op -f "$T/op.xsl" <"$T/op-in.xml" >"$OUT" 2>"$ERR"
  rc=$?
  if [ "$want" = refused ]; then
    check "$body: status 1" [ "$rc" = 1 ]
    has "$OUT" "error reading stylesheet: $T/op.xsl"
    hasnt "$OUT" "<done/>"
  else
    check "$body: status 0" [ "$rc" = 0 ]
    has "$OUT" "$want"
    hasnt "$OUT" "error reading stylesheet"
  fi
done <<TABLE
refused||<a/><xsl:bogus/>
refused||<xsl:if test="1"><xsl:for-each select="/"><xsl:bogus/></xsl:for-each></xsl:if>
refused|<xsl:import href="$T/imp.xsl"/>|<a/>
refused|<xsl:template name="n"><xsl:bogus/></xsl:template>|<a/>
<fb/>||<xsl:bogus><xsl:fallback><fb/></xsl:fallback></xsl:bogus>
<o/>||<xsl:choose><xsl:when test="0"><w/></xsl:when><xsl:otherwise><o/></xsl:otherwise></xsl:choose><xsl:message>m</xsl:message>
<s>1</s>|<xsl:template name="t"><xsl:param name="p"/><s><xsl:value-of select="\$p"/></s></xsl:template>|<xsl:call-template name="t"><xsl:with-param name="p" select="1"/></xsl:call-template>
TABLE

fresh translation
mkdir -p "$T/var/db/scripts/translation"
script a.xsl '<change><tr-a/></change>'
mv "$T/var/db/scripts/commit/a.xsl" "$T/var/db/scripts/translation/"
script b.xsl '<change><tr-b/></change>'
mv "$T/var/db/scripts/commit/b.xsl" "$T/var/db/scripts/translation/"
printf 'b.xsl\nb.xsl' >"$T/var/run/change_based_tr_scripts"
input
run -Y -f "$T/in.xml"
check "status 0" [ "$RC" = 0 ]
has "$CH" "<tr-b/>"
hasnt "$CH" "<tr-a/>"
check "listed once" [ "$(grep -c "running commit script 'b.xsl'" "$LOG")" = 1 ]
rm -f "$T/var/run/change_based_tr_scripts"
run -Y -f "$T/in.xml"
check "whole directory" [ "$(xp "$CH" 'count(/configuration/*)')" = 2 ]
has "$LOG" "Running all the translation scripts"
rm -rf "$T/var/db/scripts/translation"
run -Y -f "$T/in.xml"
check "no directory gives 1" [ "$RC" = 1 ]
has "$OUT" "could not open translation script directory: $T/var/db/scripts/translation"

# Every signal a caller sends (SIGTERM, SIGINT, the terminal's SIGHUP and
# SIGQUIT, SIGUSR1, a SIGALRM, a fault's signal it sends) while an XSLT or Vorm commit script waits for
# a peer that never answers (and ignores SIGTERM): within a second the run ends with
# status 1 and its results closed, the change files of the scripts before it
# and the configuration copy are gone, and so is every process it started.
fresh stop-commit
cat >"$T/silent-ssh" <<SH
#!/bin/bash
trap '' TERM
echo \$\$ >"$T/ssh.pid"
printf '<?xml version="1.0"?>\\n<quarnscript version="1.0">\\n'
exec sleep 20
SH
chmod 0755 "$T/silent-ssh"
script b.xsl '<change><before/></change><transient-change><t/></transient-change>'
script w.xsl '<xsl:variable name="c" select="sxf:open('"'r1'"')"/><change><xsl:copy-of select="sxf:execute($c, '"'get-x'"')"/></change>'
cat >"$T/var/db/scripts/commit/w.vorm" <<VORM
vorm 1.0;
xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:sxf="$NS_SXF" {
  xsl:template match="/" {
    commit-script-results {
      xsl:variable name="c" select="sxf:open('r1')";
      change { xsl:copy-of select="sxf:execute(\$c, 'get-x')"; }
    }
  }
}
VORM
while read -r script sig; do
  CASE="stop-commit-$script-$sig"
  rm -f "$T/ssh.pid" "$T"/var/run/*.xml
  input "<name>b.xsl</name>" "<name>$script</name>"
  QUARN_SSH_PATH=$T/silent-ssh "$SR" -p "$T" -A -f "$T/in.xml" >"$OUT" 2>"$ERR" &
  RUN=$!
  for _ in $(seq 50); do [ -s "$T/ssh.pid" ] && break; sleep 0.1; done
  sleep 0.2
  KIDS=$(descendants "$RUN")
  check "the peer runs" [ -n "$KIDS" ]
  stop_run "$sig" "$RUN"
  check "ends within a second ($MS ms)" [ "$MS" -lt 1000 ]
  check "status 1" [ "$RC" = 1 ]
  check "results parse" xmllint --noout "$OUT"
  has "$OUT" "commit script '$script' stopped"
  for f in changes.xml transients.xml config.xml; do
    check "no $f" [ ! -e "$T/var/run/$f" ]
  done
  check "no process left" ended $KIDS
  kill -9 $KIDS 2>/dev/null
done <<'TABLE'
w.xsl TERM
w.xsl INT
w.xsl HUP
w.xsl QUIT
w.xsl USR1
w.xsl ALRM
w.xsl SEGV
w.vorm TERM
w.vorm INT
w.vorm HUP
w.vorm QUIT
w.vorm USR1
w.vorm ABRT
TABLE

# A caller that stops reading the results (here after 20 bytes) while a
# script waits for its peer: the run is not killed by SIGPIPE; it fails
# (status 1) and leaves none of its files.
fresh reader-gone
cat >"$T/slow-ssh" <<SH
#!/bin/bash
printf '<?xml version="1.0"?>\\n<quarnscript version="1.0">\\n'
sleep 1
printf '<rpc-reply><x/></rpc-reply>\\n]]>]]>\\n'
exec sleep 5
SH
chmod 0755 "$T/slow-ssh"
script b.xsl '<change><before/></change><transient-change><t/></transient-change>'
script w.xsl '<xsl:variable name="c" select="sxf:open('"'r1'"')"/><change><xsl:copy-of select="sxf:execute($c, '"'get-x'"')"/></change>'
input "<name>b.xsl</name>" "<name>w.xsl</name>"
(
  QUARN_SSH_PATH=$T/slow-ssh "$SR" -p "$T" -A -P -f "$T/in.xml" 2>"$ERR"
  echo $? >"$T/rc"
) | head -c 20 >"$OUT"
check "status 1, not a signal ($(cat "$T/rc"))" [ "$(cat "$T/rc")" = 1 ]
for f in changes.xml transients.xml config.xml; do
  check "no $f" [ ! -e "$T/var/run/$f" ]
done

[ "$fails" = 0 ] && echo "scriptrun e2e: all passed" || echo "scriptrun e2e: $fails failed"
[ "$fails" = 0 ]
