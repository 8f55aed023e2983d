#!/bin/bash
# End-to-end checks of scriptrun's single-script modes on a scratch tree.
set -u
. "$(dirname "$0")/lib.sh"
TEMPS=""
CLEANUP='rm -f $TEMPS'

T=$WORK/t
mkdir -p "$T"/var/db/scripts/{op,event} "$T"/var/run/scripts/{snmp,action} "$T"/var/log
chmod -R a+rX "$T"
export QUARN_TEST_ROOT=$WORK/root
mkdir -p "$QUARN_TEST_ROOT/var/run"
OUT=$WORK/out.xml ERR=$WORK/err.txt
run() { "$SR" "$@" >"$OUT" 2>"$ERR"; RC=$?; }
# xsl FILE BODY: a stylesheet whose template for "/" makes BODY.
xsl() {
  cat >"$1" <<XSL
<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
${3:-}
  <xsl:template match="/"><r>$2</r></xsl:template>
</xsl:stylesheet>
XSL
}
OP=$T/var/db/scripts/op EV=$T/var/db/scripts/event SN=$T/var/run/scripts/snmp
echo '<op-script-input><n>7</n></op-script-input>' >"$WORK/in.xml"

CASE=op-chain
xsl "$OP/hello.xsl" '<output>hello</output><op>next.xsl</op>'
xsl "$OP/next.xsl" '<output>b<xsl:value-of select="/op-script-input/n"/></output>'
run -m op -p "$T" -f hello.xsl <"$WORK/in.xml"
check "status 0" [ "$RC" = 0 ]
check "root" [ "$(xp "$OUT" 'name(/*)')" = op-script-results ]
check "outputs in order, input read once for both" \
  [ "$(xp "$OUT" '/op-script-results/output/text()' | tr '\n' ,)" = "hello,b7," ]
hasnt "$OUT" "<op>"
# Lines traced while running as "nobody" still reach the root-owned log.
has "$T/var/log/op-script.log" "results of op script"
has "$T/var/log/op-script.log" "op script processing ends"

# Chains end: a script that comes again (by another name too) and a chain
# longer than the bound are refused, with the results closed.
CASE=op-chain-bounds
xsl "$OP/self.xsl" '<output>s</output><op>self.xsl</op>'
xsl "$OP/ping.xsl" '<output>p</output><op>pong.xsl</op>'
xsl "$OP/pong.xsl" '<output>q</output><op>'"$OP"'/ping.xsl</op>'
xsl "$EV/self.xsl" '<output>e</output><op>self.xsl</op>'
echo '<event-script-input/>' >"$WORK/ev-in.xml"
for c in "op self.xsl s, self.xsl" "op ping.xsl p,q, $OP/ping.xsl" "event self.xsl e, self.xsl"; do
  read -r mode first outs again <<<"$c"
  in=$WORK/in.xml
  [ "$mode" = event ] && in=$WORK/ev-in.xml
  start=$(date +%s%N)
  timeout 10 "$SR" -m "$mode" -p "$T" -f "$first" <"$in" >"$OUT" 2>"$ERR"
  RC=$?
  check "$mode $first: within a second" [ $((($(date +%s%N) - start) / 1000000)) -lt 1000 ]
  check "$mode $first: status 1" [ "$RC" = 1 ]
  check "$mode $first: results parse" xmllint --noout "$OUT"
  check "$mode $first: each once" [ "$(xp "$OUT" '/*/output/text()' | tr '\n' ,)" = "$outs" ]
  has "$OUT" "$mode script chain loops: '$again' has already run"
done
for i in $(seq 1 40); do xsl "$OP/c$i.xsl" "<output>$i</output><op>c$((i + 1)).xsl</op>"; done
run -m op -p "$T" -f c1.xsl <"$WORK/in.xml"
check "long chain: status 1" [ "$RC" = 1 ]
check "long chain: 32 ran" [ "$(xp "$OUT" 'count(/*/output)')" = 32 ]
has "$OUT" "op script chain too long: 'c33.xsl' would be script 33 of at most 32"

CASE=op-paths
xsl "$WORK/abs.xsl" '<output>abs</output>'
run -m op -U -f "$WORK/abs.xsl" <"$WORK/in.xml"
check "absolute op path runs" [ "$(xp "$OUT" 'string(//output)')" = abs ]
check "pipe first" [ "$(xp "$OUT" 'name(/*/*[1])')" = pipe ]
check "no-custom-handlers" [ "$(xp "$OUT" 'count(/*/pipe/no-custom-handlers)')" = 1 ]
for bad in "../op/hello.xsl" "a/../../hello.xsl" "nothere.xsl"; do
  run -m op -p "$T" -f "$bad" <"$WORK/in.xml"
  check "$bad: status 1" [ "$RC" = 1 ]
  has "$OUT" "invalid filename: $OP/$bad"
done
run -m event -p "$T" -f "$WORK/abs.xsl" <"$WORK/in.xml"
has "$OUT" "invalid filename: $EV/$WORK/abs.xsl"
cp "$OP/next.xsl" "$EV/ev.xsl"
run -m event -p "$T" -f ev.xsl <"$WORK/in.xml"
has "$OUT" "event details has bad root: op-script-input"
run -m op -p "$T" -5 00 -f next.xsl <"$WORK/in.xml"
has "$OUT" "MD5 value does not match for file: next.xsl"
hasnt "$OUT" "<output>"
run -m op -p "$T" -f x.py <"$WORK/in.xml"
check "python missing: status 1" [ "$RC" = 1 ]
# An unsigned script behind a link is refused with a reason one can read.
ln -s hello.xsl "$OP/linked.xsl"
ln -s ev.xsl "$EV/linked.xsl"
for mode in op event; do
  dir=$OP
  [ "$mode" = event ] && dir=$EV
  run -m "$mode" -p "$T" -f linked.xsl <"$WORK/in.xml"
  check "$mode unsigned link: status 1" [ "$RC" = 1 ]
  has "$OUT" "could not open $mode script: $dir/linked.xsl: Authentication error"
  hasnt "$OUT" "Unknown error"
done

CASE=action
echo '<action-script-input/>' >"$WORK/act-in.xml"
xsl "$WORK/act.xsl" '<output>a</output><action>reboot</action>'
run -m action -U -f "$WORK/act.xsl" <"$WORK/act-in.xml"
check "status 0" [ "$RC" = 0 ]
check "pipe first" [ "$(xp "$OUT" 'name(/*/*[1])')" = pipe ]
check "output kept" [ "$(xp "$OUT" 'string(//output)')" = a ]
hasnt "$OUT" "action>reboot"

CASE=complete
xsl "$OP/args.xsl" '' '<xsl:variable name="arguments">
  <argument><name>count</name><description>How many</description></argument>
  <argument><name>interface</name><description>Which one</description></argument>
</xsl:variable>'
while read -r partial want; do
  run -m complete -p "$T" -f args.xsl "$partial"
  got=$(xp "$OUT" '//expand-item/name/text()' | tr '\n' ,)
  check "[$partial] gives '${want:-}' (got '$got')" [ "$got" = "${want:-}" ]
done <<'TABLE'
co count,
in interface,
x
TABLE
run -m complete -p "$T" -f args.xsl co
check "help" [ "$(xp "$OUT" 'string(//expand-item/help)')" = "How many" ]
check "empty expandable" [ "$(xp "$OUT" 'count(//expand-item/expandable[not(node())])')" = 1 ]
run -m complete -p "$T" -f args.xsl -a count 1 co
check "given with -a: none" [ "$(xp "$OUT" 'count(//expand-item)')" = 0 ]
run -m complete -p "$T" -f args.xsl
check "no partial: both" [ "$(xp "$OUT" 'count(//expand-item)')" = 2 ]

CASE=escriptdefinition
for e in e1 e3; do
  xsl "$EV/$e.xsl" '' "<xsl:variable name=\"event-definition\"><event-options><policy><name>$e</name></policy></event-options></xsl:variable>"
done
xsl "$EV/e5.xsl" '' '<xsl:variable name="event-definition"><other/></xsl:variable>'
echo 'x' >"$EV/e2.py"
run -m escriptdefinition -p "$T" -o "$WORK/ev.xml" -f 'e1.xsl  e2.py e5.xsl e3.xsl'
check "status 0" [ "$RC" = 0 ]
check "starts" [ "$(head -c 15 "$WORK/ev.xml")" = "<configuration>" ]
check "ends" [ "$(tail -c 16 "$WORK/ev.xml")" = "</configuration>" ]
check "e1 and e3" [ "$(xp "$WORK/ev.xml" '//policy/name/text()' | tr '\n' ,)" = "e1,e3," ]
run -m escriptdefinition -p "$T" -o "$WORK/ev.xml" -f 'e1.xsl e4.xsl'
check "missing: status 1" [ "$RC" = 1 ]
has "$OUT" "invalid filename: $EV/e4.xsl"
run -m escriptdefinition -O -p "$T" -o "$WORK/ev.xml" -f 'e1.xsl e4.xsl'
check "-O skips it" [ "$RC" = 0 ] && check "e1" [ "$(xp "$WORK/ev.xml" 'string(//name)')" = e1 ]
ln -s "$WORK/victim" "$WORK/link.xml"
run -m escriptdefinition -p "$T" -o "$WORK/link.xml" -f e1.xsl
check "link refused" [ "$RC" = 1 ] && check "nothing written through" [ ! -e "$WORK/victim" ]
has "$OUT" "Cannot open handle for output file"

CASE=vex_show
run -m vex_show -p "$T" -f all
check "status 0" [ "$RC" = 0 ]
has "$OUT" "No active extension-services"
sleep 30 & live=$!
echo "999999999:-y" >"$QUARN_TEST_ROOT/var/run/vex_app.pid"
echo "$live:-x 1" >>"$QUARN_TEST_ROOT/var/run/vex_app.pid"
: >"$QUARN_TEST_ROOT/var/run/vex_gone.pid"
run -m vex_show -p "$T" -f all
kill "$live"
check "status 0" [ "$RC" = 0 ]
check "one report" [ "$(xp "$OUT" 'count(/*/vex-script-results)')" = 1 ]
check "name" [ "$(xp "$OUT" 'string(//vex-script-results/name)')" = app ]
check "pid (dead first line skipped)" [ "$(xp "$OUT" 'string(//vex-script-results/process-id)')" = "$live" ]
check "arguments" [ "$(xp "$OUT" 'string(//vex-script-results/arguments)')" = "-x 1" ]
xp "$OUT" 'string(//stack-segment-size)' | grep -qE '^[0-9]+B$' || fail "stack size"
hasnt "$OUT" "No active"

CASE=vorm
xsl "$WORK/s.xsl" '<out a="1">t &amp; "q"</out>'
run -m vormify -M -f "$WORK/s.xsl"
check "status 0" [ "$RC" = 0 ]
check "one output-filename" [ "$(grep -c '<output-filename>' "$OUT")" = 1 ]
tmp=$(sed -n 's|.*<output-filename>\(.*\)</output-filename>.*|\1|p' "$OUT")
TEMPS="$TEMPS $tmp"
echo "$tmp" | grep -qE '^/tmp/VORM-Conversion-Temp\.[A-Za-z0-9]{5}$' || fail "temp name: $tmp"
check "0600" [ "$(stat -c %a "$tmp")" = 600 ]
run -m unvormify -M -f "$tmp"
back=$(sed -n 's|.*<output-filename>\(.*\)</output-filename>.*|\1|p' "$OUT")
TEMPS="$TEMPS $back"
check "round trip" [ "$(xmllint --c14n "$back")" = "$(xmllint --c14n "$WORK/s.xsl")" ]
cat >"$WORK/ent.xml" <<'XML'
<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/hostname">]><r>&e;</r>
XML
run -m vormify -o "$WORK/ent.vorm" -f "$WORK/ent.xml"
! grep -qF "$(cat /etc/hostname)" "$WORK/ent.vorm" || fail "external entity expanded"

CASE=snmp
xsl "$SN/s.xsl" '<snmp-oid><xsl:value-of select="/snmp-script-input/snmp-oid"/></snmp-oid>
<snmp-type>string</snmp-type><junk/><snmp-value><xsl:value-of select="name(/snmp-script-input/*[1])"/>:<xsl:value-of select="/snmp-script-input/snmp-action"/></snmp-value>'
xsl "$SN/notype.xsl" '<snmp-oid>1</snmp-oid><snmp-value>v</snmp-value>'
run -m snmp -p "$T" -n 1.3.6.1.4.1.1 -f s.xsl
check "status 0" [ "$RC" = 0 ]
check "answer" [ "$(cat "$OUT")" = "$(printf '1.3.6.1.4.1.1\nstring\nsnmp-action:get-next')" ]
run -m snmp -p "$T" -g 1.3 -f s.xsl
check "get" [ "$(tail -1 "$OUT")" = "snmp-action:get" ]
run -m snmp -p "$T" -n 1.3 -f notype.xsl
check "no type: nothing" [ ! -s "$OUT" ]

CASE=python-missing
CASE=control-characters
# Every control character XML 1.0 does not allow, in a script name and in a
# parameter value that reach the messages: the results still parse.
CTL=$(for i in $(seq 1 31); do printf "\\x$(printf %02x "$i")"; done)
run -m op -p "$T" -f "x${CTL}y.xsl" <"$WORK/in.xml"
check "name: results parse" xmllint --noout "$OUT"
has "$OUT" "invalid filename: $OP/x"
run -m op -p "$T" -f next.xsl -a v "x${CTL}y" <"$WORK/in.xml"
check "parameter: results parse" xmllint --noout "$OUT"
has "$OUT" "Evaluating user parameter v failed"

CASE=copied-control-characters
# Control characters and bytes that are not UTF-8 in the attributes and
# texts of the result elements an op script's results copy: those are
# dropped or written as U+FFFD, every other character stays, the results
# parse. An XSLT script makes them with str:decode-uri, a Vorm one has them
# in its own text.
xsl "$OP/ctl.xsl" '<foo xmlns:str="http://exslt.org/strings" a="{str:decode-uri('"'a%01b%0Bc'"')}"><xsl:value-of select="str:decode-uri('"'x%01y%0Bz'"')"/></foo>'
cat >"$OP/ctl.vorm" <<'VORM'
vorm 1.0;
xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" {
  xsl:template match="/" {
    r { foo a="a\x01b\xffc]]>e\x0bf" { "a\x01b\xffc]]>e\x0bf"; } }
  }
}
VORM
while read -r script attr text; do
  run -m op -p "$T" -f "$script" <"$WORK/in.xml"
  check "$script: status 0" [ "$RC" = 0 ]
  check "$script: results parse" xmllint --noout "$OUT"
  check "$script: attribute kept" [ "$(xp "$OUT" 'string(/op-script-results/foo/@a)')" = "$attr" ]
  check "$script: text kept" [ "$(xp "$OUT" 'string(/op-script-results/foo)')" = "$text" ]
  hasnt "$OUT" "char out of range"
done <<TABLE
ctl.xsl abc xyz
ctl.vorm ab$(printf '\xef\xbf\xbd')c]]>ef ab$(printf '\xef\xbf\xbd')c]]>ef
TABLE

CASE=no-network
# Scripts have no network: a listener on a loopback port receives nothing
# from xsl:include, xsl:import, document() (of the document itself, of its
# DTD, of a parameter entity) or exsl:document of http:// addresses, and
# document() expands no external entity of the file it reads.
python3 - "$WORK/listener" <<'PY' &
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
open(sys.argv[1] + ".port", "w").write(str(s.getsockname()[1]))
log = open(sys.argv[1] + ".log", "a")
while True:
    c, _ = s.accept()
    log.write("connection\n")
    log.flush()
    c.close()
PY
LISTENER=$!
CLEANUP="kill $LISTENER 2>/dev/null; $CLEANUP"
for _ in $(seq 50); do [ -s "$WORK/listener.port" ] && break; sleep 0.1; done
URL=http://127.0.0.1:$(cat "$WORK/listener.port")
echo '<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/hostname">]><r>[&e;]</r>' >"$OP/ext.xml"
echo "<!DOCTYPE r SYSTEM \"$URL/r.dtd\"><r a=\"1\"/>" >"$OP/dtd.xml"
echo "<!DOCTYPE r [<!ENTITY % p SYSTEM \"$URL/p.dtd\"> %p;]><r a=\"2\"/>" >"$OP/pe.xml"
host=$(cat /etc/hostname)
while IFS='|' read -r name top body want; do
  xsl "$OP/net.xsl" "$body" "$top"
  run -m op -p "$T" -f net.xsl <"$WORK/in.xml"
  check "$name: results parse" xmllint --noout "$OUT"
  check "$name: says why" grep -qE -- "$want" "$OUT"
  hasnt "$OUT" "[$host"
done <<TABLE
include|<xsl:include href="$URL/inc.xsl"/>|<output>x</output>|read rights for $URL/inc.xsl denied
import|<xsl:import href="$URL/imp.xsl"/>|<output>x</output>|read rights for $URL/imp.xsl denied
document|<xsl:variable name="d" select="document('$URL/x.xml')"/>|<output><xsl:value-of select="count(\$d)"/></output>|read rights for $URL/x.xml denied
external entity||<output><xsl:copy-of select="document('$OP/ext.xml')"/>[<xsl:value-of select="document('$OP/ext.xml')"/>]</output>|<output><r>\[\]</r>\[\[\]\]</output>
dtd||<output><xsl:value-of select="document('$OP/dtd.xml')/r/@a"/></output>|<output>1</output>
parameter entity||<output><xsl:value-of select="document('$OP/pe.xml')/r/@a"/></output>|<output>2</output>
TABLE
cat >"$OP/net.xsl" <<XSL
<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:exsl="http://exslt.org/common" extension-element-prefixes="exsl">
  <xsl:template match="/"><r><exsl:document href="$URL/w.xml"><w/></exsl:document></r></xsl:template>
</xsl:stylesheet>
XSL
run -m op -p "$T" -f net.xsl <"$WORK/in.xml"
check "write: results parse" xmllint --noout "$OUT"
has "$OUT" "write rights for $URL/w.xml denied"
sleep 0.2
check "the listener got nothing" [ ! -s "$WORK/listener.log" ]

# Without a Python run-time (or, for extension services, without Python
# allowed) every mode that hands a script to it says so and fails.
mkdir -p "$T/var/run/scripts/vex"
for d in "$OP" "$SN" "$T/var/run/scripts/vex"; do echo 'x = 1' >"$d/p.py"; done
while read -r mode want; do
  QUARN_PYTHON_LIBRARY=/nonexistent/libpython.so run -m "$mode" -p "$T" -f p.py </dev/null
  check "$mode: status 1" [ "$RC" = 1 ]
  has "$OUT" "$want"
done <<'TABLE'
op Unable to run Python script: 'p.py'
snmp Unable to run Python script: p.py
vex Unable to run Python script 'p.py'
complete 'PySys_GetObject' symbol not found in '/nonexistent/libpython.so'
TABLE

# SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 while an op script waits for a peer that never
# answers, or computes at length: the run stops within a second, its results
# closed, status 1, and the peer's process (which ignores SIGTERM) is ended.
NS_SXF=http://xml.quarn.example/quarn/commit-scripts/1.0
cat >"$WORK/silent-ssh" <<SH
#!/bin/bash
trap '' TERM
echo \$\$ >"$WORK/ssh.pid"
printf '<?xml version="1.0"?>\\n<quarnscript version="1.0">\\n'
exec sleep 20
SH
chmod 0755 "$WORK/silent-ssh"
cat >"$OP/wait.xsl" <<XSL
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:sxf="$NS_SXF">
  <xsl:template match="/"><r><output>before</output><xsl:variable name="c" select="sxf:open('r1')"/>
    <output><xsl:copy-of select="sxf:execute(\$c, 'get-x')"/></output></r></xsl:template>
</xsl:stylesheet>
XSL
cat >"$OP/wait.vorm" <<VORM
vorm 1.0;
xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:sxf="$NS_SXF" {
  xsl:template match="/" {
    r {
      xsl:variable name="c" select="sxf:open('r1')";
      output { xsl:copy-of select="sxf:execute(\$c, 'get-x')"; }
    }
  }
}
VORM
xsl "$OP/count.xsl" '<output><xsl:value-of select="count(//x[count(//x) &gt; position()])"/></output>'
python3 -c "print('<op-script-input>' + '<x/>' * 30000 + '</op-script-input>')" >"$WORK/big-in.xml"
while read -r script sig; do
  CASE="stop-$script-$sig"
  rm -f "$WORK/ssh.pid"
  in=$WORK/in.xml
  [ "$script" = count.xsl ] && in=$WORK/big-in.xml
  QUARN_SSH_PATH=$WORK/silent-ssh "$SR" -m op -p "$T" -f "$script" <"$in" >"$OUT" 2>"$ERR" &
  RUN=$!
  if [ "$script" = count.xsl ]; then
    sleep 0.5
  else
    for _ in $(seq 50); do [ -s "$WORK/ssh.pid" ] && break; sleep 0.1; done
    sleep 0.2
  fi
  stop_run "$sig" "$RUN"
  check "ends within a second ($MS ms)" [ "$MS" -lt 1000 ]
  check "status 1" [ "$RC" = 1 ]
  check "results parse" xmllint --noout "$OUT"
  has "$OUT" "op script '$script' stopped"
  if [ -s "$WORK/ssh.pid" ]; then
    check "peer ended" ended "$(cat "$WORK/ssh.pid")"
    kill -9 "$(cat "$WORK/ssh.pid")" 2>/dev/null
  fi
done <<'TABLE'
wait.xsl TERM
wait.xsl INT
wait.xsl HUP
wait.vorm TERM
wait.vorm INT
wait.vorm QUIT
count.xsl TERM
count.xsl USR1
TABLE

[ "$fails" = 0 ] && echo "modes: all passed"
exit $((fails > 0))
