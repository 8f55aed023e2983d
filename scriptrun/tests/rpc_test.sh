#!/bin/bash
# End-to-end checks of scripts' RPCs: scriptrun with kvd-sim and ssh-sim as
# its children, each in a scratch tree.
set -u
. "$(dirname "$0")/lib.sh"
KVD=$B/tests/kvd-sim
SSH=$B/tests/ssh-sim
NS_SXF=http://xml.quarn.example/quarn/commit-scripts/1.0

# A fresh tree: $T (prefix, also QUARN_TEST_ROOT), replies, log, input.
fresh() {
  CASE=$1
  n=$((n + 1))
  T=$WORK/t$n
  mkdir -p "$T/var/db/scripts/commit" "$T/var/log" "$T/var/run" "$T/replies"
  OUT=$T/out.xml ERR=$T/err.txt LOG=$T/var/log/scriptrun.log CH=$T/var/run/changes.xml
  export KVD_SIM_LOG=$T/sim.log KVD_SIM_REPLIES=$T/replies QUARN_TEST_ROOT=$T
  unset KVD_SIM_SPLIT KVD_SIM_NOTRAILER QUARN_RPC_TIMEOUT QUARN_SSH_PATH SSH_SIM_PLAIN_RPC \
    SSH_SIM_HOSTILE QUARN_RPC_REPLY_MAX QUARN_RPC_REPLY_NODES KVD_SIM_DEAF
  : >"$KVD_SIM_LOG"
  cat >"$T/in.xml" <<XML
<?xml version="1.0"?>
<commit-script-input><configuration><system><host-name>edge1</host-name>
<scripts><commit><file><name>a.xsl</name></file></commit></scripts></system></configuration></commit-script-input>
XML
}

# script BODY: the commit script a.xsl whose template for "/" makes BODY.
script() {
  cat >"$T/var/db/scripts/commit/a.xsl" <<XSL
<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:sxf="$NS_SXF" xmlns:exsl="http://exslt.org/common">
  <xsl:template match="/">
    <commit-script-results>$1</commit-script-results>
  </xsl:template>
</xsl:stylesheet>
XSL
}

reply() { echo "$2" >"$T/replies/$1.xml"; }

# run [options...]: scriptrun under kvd-sim (its parent), status in $RC.
run() {
  (cd "$T" && timeout 30 "$KVD" --spawn "$SR" -p "$T" "$@" -f "$T/in.xml" >"$OUT" 2>"$ERR")
  RC=$?
}
argv_lines() { grep -c '^argv:' "$KVD_SIM_LOG"; }

if part main; then
# --- sxf:parse-ip ---
fresh parse-ip
script '<xsl:for-each select="sxf:parse-ip('"'10.1.2.3/24'"')"><change><a><xsl:value-of select="."/></a></change></xsl:for-each>
<change><n><xsl:value-of select="count(sxf:parse-ip('"'10.1.2.3'"'))"/></n></change>
<change><v6><xsl:value-of select="sxf:parse-ip('"'2001:db8::1/32'"')[4]"/></v6></change>
<change><m><xsl:value-of select="sxf:parse-ip('"'10.1.2.3/255.255.0.0'"')[3]"/></m></change>'
run
check "status 0" [ "$RC" = 0 ]
check "five nodes in order" grep -q '<a>10.1.2.3</a><a>inet</a><a>24</a><a>10.1.2.0</a><a>255.255.255.0</a>' "$CH"
has "$CH" "<n>2</n>"
has "$CH" "<v6>2001:db8::</v6>"
has "$CH" "<m>16</m>"

# --- one-shot RPC: sxf:invoke ---
fresh invoke
reply get-software-information '<rpc-reply><host-name>r1</host-name></rpc-reply>'
script '<change><xsl:copy-of select="sxf:invoke('"'get-software-information'"')"/></change>'
run -E 'user alice'
has "$CH" "<host-name>r1</host-name>"
check "one child" [ "$(argv_lines)" = 1 ]
check "daemon argv" grep -q "^argv: .* -A -E user alice -p $T" "$KVD_SIM_LOG"
has "$KVD_SIM_LOG" '<ruz:rpc xmlns=""><get-software-information/></ruz:rpc>'

fresh invoke-element
reply get-interface-information '<rpc-reply xmlns:x="urn:x"><x:ifd>ge-0</x:ifd>
</rpc-reply>'
script '<xsl:variable name="r"><get-interface-information><brief/></get-interface-information></xsl:variable>
<change><xsl:copy-of select="sxf:invoke(exsl:node-set(\$r))"/></change>'
sed -i 's/\\\$r/$r/' "$T/var/db/scripts/commit/a.xsl"
run -E 'user alice'
has "$KVD_SIM_LOG" '<ruz:rpc xmlns="">'
has "$KVD_SIM_LOG" '<brief/>'
# Only "ruz" namespaces survive in the copied reply.
check "unqualified copy" grep -q '<ifd>ge-0</ifd>' "$CH"

# --- commit-mode guard and RPC names ---
# A refused RPC gives no value: the script stops there, nothing is sent.
msg="'apply' or 'apply-no-transients' for 'get-configuration' RPC is not permitted during commit script operation"
for call in "sxf:invoke(exsl:node-set(\$r))|$msg" "sxf:execute(\$c, exsl:node-set(\$r))|$msg" \
    "sxf:invoke('a/&gt;&lt;b')|invalid RPC name: a/&gt;&lt;b" \
    "sxf:execute(\$c, 'a b')|invalid RPC name: a b"; do
  fresh "guard ${call%%|*}"
  script '<xsl:variable name="r"><get-configuration commit-scripts="apply"/></xsl:variable>
<xsl:variable name="c" select="sxf:open()"/>
<change><xsl:copy-of select="'"${call%%|*}"'"/></change>'
  run -E 'user alice'
  has "$OUT" "${call#*|}"
  check "only the session child" [ "$(argv_lines)" = 1 ]
  hasnt "$KVD_SIM_LOG" "get-configuration"
  hasnt "$KVD_SIM_LOG" "<b"
  hasnt "$KVD_SIM_LOG" "<a"
done
# Another value, and a name, pass.
fresh guard-pass
script '<xsl:variable name="r"><get-configuration commit-scripts="view"/></xsl:variable>
<change><xsl:copy-of select="sxf:invoke(exsl:node-set($r))"/><xsl:copy-of select="sxf:invoke('"'get-configuration'"')"/></change>'
run -E 'user alice'
check "two children" [ "$(argv_lines)" = 2 ]
has "$KVD_SIM_LOG" '<get-configuration commit-scripts="view"/>'

# --- local sessions ---
fresh local-session
reply get-software-information '<rpc-reply><host-name>r1</host-name></rpc-reply>'
script '<xsl:variable name="c" select="sxf:open()"/>
<xsl:variable name="c2" select="sxf:open()"/>
<change><p><xsl:value-of select="sxf:get-protocol($c2)"/></p><s><xsl:value-of select="$c/server"/></s>
<xsl:copy-of select="sxf:execute($c2, '"'get-software-information'"')"/>
<h><xsl:value-of select="count(sxf:get-hello($c))"/></h></change>'
for split in "" 3; do
  : >"$KVD_SIM_LOG"
  [ -n "$split" ] && export KVD_SIM_SPLIT=$split
  run -E 'user alice' -N rpc
  check "one child ($split)" [ "$(argv_lines)" = 1 ]
  check "daemon session ($split)" grep -q "^argv: .* -AT -E user alice -p $T" "$KVD_SIM_LOG"
  check "reply read ($split)" grep -q '<p>quarnscript</p><s/><host-name>r1</host-name><h>0</h>' "$CH"
done
has "$LOG" "cli: (hidden)"
hasnt "$LOG" "cli: user alice"

fresh cli-session
mkdir -p "$T/usr/sbin"
cp "$KVD" "$T/usr/sbin/cli"
echo $$ >"$T/var/run/kvd.pid"
exec 9<"$T/var/run/kvd.pid"
flock 9
script '<xsl:variable name="c" select="sxf:open()"/><change><xsl:copy-of select="sxf:execute($c, '"'get-software-information'"')"/></change>'
run
has "$KVD_SIM_LOG" "argv: $T/usr/sbin/cli -p $T/ xml-mode need-trailer"
exec 9<&-

# A parent program that others could rewrite is not run as the daemon.
fresh untrusted-parent
mkdir -p "$T/usr/sbin"
cp "$KVD" "$T/usr/sbin/kvd"
cp "$KVD" "$T/kvd-open"
chmod 0777 "$T/kvd-open"
script '<xsl:variable name="c" select="sxf:open()"/><change><xsl:copy-of select="sxf:execute($c, '"'x'"')"/></change>'
(cd "$T" && timeout 30 "$T/kvd-open" --spawn "$SR" -p "$T" -E 'user alice' -f "$T/in.xml" >"$OUT" 2>"$ERR")
check "fixed daemon path" grep -q "^argv: $T/usr/sbin/kvd -AT -E user alice" "$KVD_SIM_LOG"

# --- NETCONF over ssh-sim ---
fresh netconf
export QUARN_SSH_PATH=$SSH
script '<xsl:variable name="o"><method>netconf</method></xsl:variable>
<xsl:variable name="c" select="sxf:open('"'r2'"', exsl:node-set($o))"/>
<change><p><xsl:value-of select="sxf:get-protocol($c)"/></p>
<xsl:copy-of select="sxf:execute($c, '"'get-chassis-inventory'"')"/>
<xsl:copy-of select="sxf:execute($c, '"'get-chassis-inventory'"')"/>
<h><xsl:value-of select="count(sxf:get-hello($c)/*)"/></h></change>'
for plain in "" 1; do
  : >"$KVD_SIM_LOG"
  if [ -n "$plain" ]; then export SSH_SIM_PLAIN_RPC=1; fi
  run
  check "argv ends ($plain)" grep -q "^argv: $SSH -aqTx -p830 -s -- r2 netconf\$" "$KVD_SIM_LOG"
  check "ids 1 then 2 ($plain)" [ "$(grep -o 'message-id="[0-9]*"' "$KVD_SIM_LOG" | tr '\n' ' ')" = 'message-id="1" message-id="2" ' ]
  has "$CH" "<p>netconf</p>"
  has "$CH" "<h>2</h>"
done
has "$KVD_SIM_LOG" '<rpc  message-id="1">'

fresh remote-options
export QUARN_SSH_PATH=$SSH
reply get-route-information '<rpc-reply><route>r</route></rpc-reply>'
script '<xsl:variable name="c" select="sxf:open('"'r3'"', '"'bob'"', '"'s3cret'"', '"'vrf1'"')"/>
<change><xsl:copy-of select="sxf:execute($c, '"'get-route-information'"')"/></change>
<xsl:variable name="o"><method>quarn-netconf</method><port>22</port></xsl:variable>
<xsl:variable name="d" select="sxf:open('"'r4'"', exsl:node-set($o))"/>
<change><p><xsl:value-of select="sxf:get-protocol($d)"/></p></change>'
run -E 'user root logname carol' -N rpc
check "xml-mode argv" grep -Eq "^argv: $SSH -aqTx -JU vrf1 -l bob -oPasswordFd=[0-9]+ -- r3 xml-mode need-trailer\$" "$KVD_SIM_LOG"
has "$KVD_SIM_LOG" "passphrase: s3cret"
has "$KVD_SIM_LOG" "argv: $SSH -aqTx -l carol -- r4 xml-mode netconf need-trailer"
has "$CH" "<route>r</route>"
has "$CH" "<p>quarn-netconf</p>"
hasnt "$LOG" "s3cret"

# No word of a script becomes an ssh option. The stock ssh (the real one,
# when installed) would run a ProxyCommand given as the host.
fresh option-words
if [ -x /usr/bin/ssh ]; then
  mkdir -p "$T/usr/bin"
  ln -s /usr/bin/ssh "$T/usr/bin/ssh"
fi
bad="-oProxyCommand=touch $T/pwned"
script '<xsl:variable name="o1"><method>netconf</method><port>'"$bad"'</port></xsl:variable>
<xsl:variable name="o2"><method>netconf</method><port>-22</port></xsl:variable>
<xsl:variable name="o3"><method>netconf</method><port>70000</port></xsl:variable>
<xsl:variable name="o4"><method>quarn-netconf</method><username>'"$bad"'</username></xsl:variable>
<change><n><xsl:value-of select="count(sxf:open('"'$bad'"'))"/>
<xsl:value-of select="count(sxf:open('"'r7', '$bad', ''"'))"/>
<xsl:value-of select="count(sxf:open('"'r7', '', '', '$bad'"'))"/>
<xsl:value-of select="count(sxf:open('"'r7'"', exsl:node-set($o1)))"/>
<xsl:value-of select="count(sxf:open('"'r7'"', exsl:node-set($o2)))"/>
<xsl:value-of select="count(sxf:open('"'r7'"', exsl:node-set($o3)))"/>
<xsl:value-of select="count(sxf:open('"'r7'"', exsl:node-set($o4)))"/></n></change>'
run
check "no session" grep -q "<n>0000000</n>" "$CH"
check "no file made" [ ! -e "$T/pwned" ]
check "no child" [ ! -s "$KVD_SIM_LOG" ]
check "results parse" xmllint --noout "$OUT"
has "$OUT" "invalid server for a session: -oProxyCommand"
has "$OUT" "invalid user name for a session: -oProxyCommand"
has "$OUT" "invalid routing instance for a session: -oProxyCommand"
has "$OUT" "invalid port for a session: -oProxyCommand"
has "$OUT" "invalid port for a session: -22"
has "$OUT" "invalid port for a session: 70000"
# The same word from the auth info's login name.
fresh option-login
export QUARN_SSH_PATH=$SSH
script '<change><n><xsl:value-of select="count(sxf:open('"'r8'"'))"/></n></change>'
run -E 'user root logname -oProxyCommand=x'
has "$OUT" "invalid user name for a session: -oProxyCommand=x"
check "no child" [ ! -s "$KVD_SIM_LOG" ]

# Askpass: ssh-sim asks, the user answers on the interactive channel (-i).
fresh askpass
export QUARN_SSH_PATH=$SSH SSH_SIM_ASKPASS="Password for r5:"
script '<xsl:variable name="c" select="sxf:open('"'r5'"')"/><change><xsl:copy-of select="sxf:execute($c, '"'x'"')"/></change>'
python3 - "$KVD" "$SR" "$T" >"$T/prompts.txt" <<'PY'
import socket, struct, subprocess, sys
kvd, sr, t = sys.argv[1:4]
ours, theirs = socket.socketpair()
p = subprocess.Popen([kvd, "--spawn", sr, "-p", t, "-N", "rpc", "-i", str(theirs.fileno()),
                      "-f", t + "/in.xml"], pass_fds=[theirs.fileno()], cwd=t,
                     stdout=open(t + "/out.xml", "w"), stderr=subprocess.DEVNULL)
theirs.close()
ours.settimeout(20)
head = ours.recv(12, socket.MSG_PEEK)
total, flags = struct.unpack("=II", head[:8])
req = ours.recv(total, socket.MSG_WAITALL)
tlv_len = struct.unpack("=H", req[12:14])[0]
print("flags %d prompt %s" % (flags, req[14:14 + tlv_len - 5].decode()))
value = b"hunter2\0"
tlv = struct.pack("=HH", 1, 4 + len(value)) + value
tlv += b"\0" * (-len(tlv) % 4)
ours.sendall(struct.pack("=IIH", 12 + len(tlv), 0, len(tlv)) + tlv + b"\0\0")
sys.exit(p.wait(timeout=30))
PY
check "run ends" [ $? = 0 ]
has "$T/prompts.txt" "flags 2 prompt Password for r5:"
has "$KVD_SIM_LOG" "askpass: hunter2"
check "askpass option" grep -Eq "^argv: $SSH -aqTx -oAskPassFd=[0-9]+ -- r5 xml-mode need-trailer\$" "$KVD_SIM_LOG"
hasnt "$LOG" "hunter2"
unset SSH_SIM_ASKPASS

# Closing a session ends its child, with SIGKILL when SIGTERM is ignored.
fresh close-stubborn
cat >"$T/stubborn-ssh" <<'SH'
#!/bin/bash
trap '' TERM
printf '<?xml version="1.0"?>\n<quarnscript version="1.0">\n'
exec sleep 20
SH
chmod 0755 "$T/stubborn-ssh"
export QUARN_SSH_PATH=$T/stubborn-ssh
script '<xsl:variable name="c" select="sxf:open('"'r6'"')"/><change><n><xsl:value-of select="count(sxf:close($c))"/></n></change>
<change><m><xsl:value-of select="count(sxf:close($c))"/></m></change>'
start=$(date +%s)
run -N rpc
check "quick close" [ $(($(date +%s) - start)) -lt 5 ]
check "child ended" grep -Eq "CHLD process [0-9]+ terminated with failure" "$LOG"
has "$CH" "<n>0</n>"
has "$OUT" 'Session for server &quot;r6&quot; does not exist'

# The stock ssh is never given options it does not have.
fresh stock-ssh
script '<xsl:variable name="c" select="sxf:open('"'r3'"', '"'bob'"', '"'pw'"')"/><change><n><xsl:value-of select="count($c)"/></n></change>'
run
has "$OUT" "cannot open a session with a passphrase"
check "no child" [ ! -s "$KVD_SIM_LOG" ]
has "$CH" "<n>0</n>"

# --- output and time limits ---
fresh output
long=$(printf 'y%.0s' $(seq 2500))
script "<xsl:value-of select=\"sxf:output('$long')\"/>"
run
check "one output of 2500" [ "$(grep -o '<output>y*</output>' "$OUT" | wc -c)" = $((2500 + 17 + 1)) ]
check "a single element" [ "$(grep -c '<output>' "$OUT")" = 1 ]

fresh no-trailer
export KVD_SIM_NOTRAILER=1 QUARN_RPC_TIMEOUT=2
script '<xsl:variable name="c" select="sxf:open()"/><change><xsl:copy-of select="sxf:execute($c, '"'get-software-information'"')"/></change>'
start=$(date +%s)
run -E 'user alice'
check "within 10 s" [ $(($(date +%s) - start)) -lt 10 ]
has "$OUT" "could not get reply"

# --- reply bounds ---
# 100 MB of elements, over the 64 MiB bound, from a session peer and from
# the one-shot child: the RPC fails with the bound named, the session is
# closed (its child ended), and the run's own peak stays far below what the
# reply would build.
export KVD_SIM_BULK=100000000
for rpc in "sxf:execute(sxf:open('r9'), 'get-x')" "sxf:invoke('get-z')"; do
  fresh "reply-bound $rpc"
  export QUARN_SSH_PATH=$SSH
  script '<change><n><xsl:value-of select="count('"$rpc"')"/></n></change>'
  start=$(date +%s)
  run -E 'user root' -N rusage -N rpc
  check "within 30 s" [ $(($(date +%s) - start)) -lt 30 ]
  check "results parse" xmllint --noout "$OUT"
  has "$OUT" "rpc reply is larger than 67108864 bytes"
  rss=$(sed -n 's/.*self:  memory: maxrss \([0-9]*\).*/\1/p' "$LOG")
  check "peak RSS ${rss:-?} KB under 200 MB" [ "${rss:-999999}" -lt 204800 ]
done
fresh reply-bound-session
export QUARN_SSH_PATH=$SSH
script '<change><n><xsl:value-of select="count(sxf:execute(sxf:open('"'r9'"'), '"'get-x'"'))"/></n></change>'
run -N rpc
has "$OUT" 'session for server &quot;r9&quot; closed'
check "child ended" grep -Eq "CHLD process [0-9]+ terminated" "$LOG"
unset KVD_SIM_BULK

# Replies of small elements cost in proportion to their size: 1 MB and
# 10 MB through a session, the larger within 20 times the smaller's time
# and in one tree (peak under 420 MB); past the node bound the RPC fails
# with the bound named and the session closes.
declare -A took
for size in 1000000 10000000; do
  fresh "reply-cost $size"
  export KVD_SIM_BULK=$size QUARN_SSH_PATH=$SSH
  script '<change><n><xsl:value-of select="count(sxf:execute(sxf:open('"'r9'"'), '"'get-x'"'))"/></n></change>'
  start=$(date +%s%N)
  run -E 'user root' -N rusage
  took[$size]=$((($(date +%s%N) - start) / 1000000))
  has "$CH" "<n>$((size / 4))</n>"
  rss=$(sed -n 's/.*self:  memory: maxrss \([0-9]*\).*/\1/p' "$LOG")
  # The sanitizers' allocator adds to every block: the peak counts in the
  # plain build.
  if [ "$size" = 10000000 ] && ! ldd "$SR" | grep -q libasan; then
    check "peak RSS ${rss:-?} KB under 420 MB" [ "${rss:-999999}" -lt 430080 ]
  fi
done
check "10 MB in ${took[10000000]} ms, 1 MB in ${took[1000000]} ms" \
  [ "${took[10000000]}" -le $((20 * ${took[1000000]})) ]
fresh reply-nodes
export KVD_SIM_BULK=8000 QUARN_SSH_PATH=$SSH QUARN_RPC_REPLY_NODES=1000
script '<change><n><xsl:value-of select="count(sxf:execute(sxf:open('"'r9'"'), '"'get-x'"'))"/></n></change>'
run -N rpc
check "results parse" xmllint --noout "$OUT"
has "$OUT" "rpc reply has more than 1000 nodes"
has "$OUT" 'session for server &quot;r9&quot; closed'
unset KVD_SIM_BULK QUARN_RPC_REPLY_NODES

# --- what each child is given ---
# The ssh client, the local session's child and the one-shot child get the
# fixed PATH (the one-shot child also its libraries' directory when that is
# trusted) and nothing else of the caller's environment (test builds pass
# the seams and the stand-ins' own settings on), and only descriptors 0-2.
SEAMS=$(grep -o 'QUARN_SEAM_VAR([A-Z0-9_]*' "$SRC/compat/base/include/quarn/seams.def" |
  cut -d'(' -f2 | paste -sd'|')
given() {
  sed -n 's/^env: \([^=]*\)=.*/\1/p' "$KVD_SIM_LOG" | grep -Ev "^($SEAMS|KVD_SIM_.*|SSH_SIM_.*)\$" |
    sort | paste -sd' '
}
while read -r what rpc expect; do
  fresh "child-env-$what"
  [ "$what" = invoke-lib ] && mkdir -p "$T/usr/lib"
  script "<change><n><xsl:value-of select=\"count($rpc)\"/></n></change>"
  (cd "$T" && env QUARN_SSH_PATH="$SSH" HOSTALIASES="$T/hosts" OPENSSL_CONF="$T/evil.cnf" \
    SSH_AUTH_SOCK="$T/agent" IFS=x LOCPATH="$T" LC_ALL=C LD_LIBRARY_PATH=/nonexistent \
    LD_BIND_NOW=1 timeout 30 "$KVD" --spawn "$SR" -p "$T" -E 'user root' -f "$T/in.xml" \
    >"$OUT" 2>"$ERR")
  check "one child" [ "$(argv_lines)" = 1 ]
  check "environment: $(given)" [ "$(given)" = "${expect//,/ }" ]
  has "$KVD_SIM_LOG" "env: PATH=/sbin:/bin:/usr/sbin:/usr/bin:/opt/sbin:/opt/bin:/usr/local/bin:"
  [ "$what" = invoke-lib ] && has "$KVD_SIM_LOG" "env: LD_LIBRARY_PATH=$T/usr/lib"
  check "descriptors: $(grep '^fds:' "$KVD_SIM_LOG")" grep -qx 'fds: 0 1 2' "$KVD_SIM_LOG"
done <<'TABLE'
ssh sxf:execute(sxf:open('r9'),'get-x') PATH
local sxf:execute(sxf:open(),'get-x') PATH
invoke sxf:invoke('get-x') PATH
invoke-lib sxf:invoke('get-x') LD_LIBRARY_PATH,PATH
TABLE

fi

if part hostile; then
# --- hostile devices ---
# One deadline per hello and per reply, not a time per read: a device that
# trickles its greeting or a reply a byte a second, or sends noise after its
# greeting, fails within the timeout (3 s) and a second, as does one that
# floods noise (at the hello's byte bound or its deadline, whichever comes
# first; a pause in the flood ends the hello, and the reply then has a
# deadline of its own, so two timeouts and a second). A greeting line over the reader's bound (600 MB without a line
# feed) and a greeting larger than the reply bound fail at once; a greeting
# that fills the parser's chunk exactly (64 KiB less 7, or twice that) gets
# its reply. The cases run side by side; each writes its failure count.
hostile() { # HOW ENV WANT (an extended expression) [LIMIT ms]
  local how=$1 env=$2 want=$3 limit=${4:-4000}
  fresh "hostile $how"
  export QUARN_SSH_PATH=$SSH SSH_SIM_HOSTILE=$how QUARN_RPC_TIMEOUT=3
  [ -n "$env" ] && export "${env?}"
  reply get-x '<rpc-reply><v>got</v></rpc-reply>'
  script '<change><n><xsl:value-of select="sxf:execute(sxf:open('"'r1'"'), '"'get-x'"')"/></n></change>'
  (
    fails=0
    start=$(date +%s%N)
    run -N rusage
    ms=$((($(date +%s%N) - start) / 1000000))
    check "within $limit ms (took $ms ms)" [ "$ms" -lt "$limit" ]
    check "results parse" xmllint --noout "$OUT"
    check "results or changes hold: $want" grep -qE -- "$want" "$OUT" "$CH"
    rss=$(sed -n 's/.*self:  memory: maxrss \([0-9]*\).*/\1/p' "$LOG")
    check "peak RSS ${rss:-?} KB under 200 MB" [ "${rss:-999999}" -lt 204800 ]
    echo "$fails" >"$T/fails"
  ) &
}
HOSTILE=""
while IFS=';' read -r how env want limit; do
  hostile "$how" "$env" "$want" "$limit"
  HOSTILE="$HOSTILE $T"
done <<'TABLE'
trickle-hello;;rpc session hello not complete within 3 s
trickle-reply;;rpc read: no whole reply within 3 s
noise;;rpc read: no whole reply within 3 s
flood;;rpc session hello is larger than 67108864 bytes|rpc session hello not complete|no whole reply;7000
huge-hello;;rpc session hello has a line longer than 1048576 bytes
header=200000;QUARN_RPC_REPLY_MAX=100000;rpc session hello is larger than 100000 bytes
header=65529;;<n>got</n>
header=131058;;<n>got</n>
header=65530;;<n>got</n>
TABLE
wait
for t in $HOSTILE; do fails=$((fails + $(cat "$t/fails" 2>/dev/null || echo 1))); done

# A long passphrase cannot fill the pipe it is written into before ssh
# reads it: over PIPE_BUF less its NUL it is refused, and the run ends.
while read -r len want; do
  fresh "passphrase $len"
  export QUARN_SSH_PATH=$SSH
  script '<change xmlns:str="http://exslt.org/strings"><n><xsl:value-of select="count(sxf:open('"'r1', 'bob'"', str:padding('"$len"', '"'p'"')))"/></n></change>'
  start=$(date +%s%N)
  run
  ms=$((($(date +%s%N) - start) / 1000000))
  check "within a second (took $ms ms)" [ "$ms" -lt 1000 ]
  check "results parse" xmllint --noout "$OUT"
  has "$CH" "<n>$want</n>"
  if [ "$want" = 0 ]; then
    has "$OUT" "passphrase for a session is longer than 4095 bytes"
    check "no child" [ ! -s "$KVD_SIM_LOG" ]
  else
    check "ssh read all of it" grep -q "^passphrase: p\{$len\}\$" "$KVD_SIM_LOG"
  fi
done <<'TABLE'
70000 0
4096 0
4095 1
TABLE

# --- requests a child does not read ---
# A request larger than the socket holds (4 MB, a 1 MB name), to a session device or a one-shot
# child that reads nothing: the send is part of the exchange, so the RPC
# fails at the RPC timeout (3 s) with the send named (giving no value, as a
# failed RPC does), the session is closed and its child ended. The cases
# run side by side.
# (str:padding gives at most 100,000 characters: 40 of them.)
BIG='<xsl:variable name="r"><get-x><xsl:for-each select="str:tokenize(str:padding(40, '"'a'"'), '"''"')"><d><xsl:value-of select="str:padding(100000, '"'x'"')"/></d></xsl:for-each></get-x></xsl:variable>'
P='str:padding(100000, '"'y'"')'
BIGNAME="concat($P, $P, $P, $P, $P, $P, $P, $P, $P, $P)"
deaf() { # NAME ENV CALL WANT...
  local name=$1 env=$2 call=$3
  shift 3
  fresh "deaf $name"
  export QUARN_SSH_PATH=$SSH QUARN_RPC_TIMEOUT=3 "${env?}"
  script '<change xmlns:str="http://exslt.org/strings">'"$BIG"'<n><xsl:value-of select="count('"$call"')"/></n></change>'
  (
    fails=0
    start=$(date +%s%N)
    run -E 'user root' -N rpc
    ms=$((($(date +%s%N) - start) / 1000000))
    check "within 4 s (took $ms ms)" [ "$ms" -lt 4000 ]
    check "results parse" xmllint --noout "$OUT"
    hasnt "$OUT" "write error"
    for want in "rpc send: request not taken whole within 3 s" "could not send request" "$@"; do
      has "$OUT" "$want"
    done
    check "child ended" grep -Eq "CHLD process .*terminated" "$LOG"
    echo "$fails" >"$T/fails"
  ) &
}
DEAF=""
deaf session SSH_SIM_HOSTILE=deaf "sxf:execute(sxf:open('r1'), exsl:node-set(\$r))" \
  'session for server &quot;r1&quot; closed'
DEAF="$DEAF $T"
deaf session-name SSH_SIM_HOSTILE=deaf "sxf:execute(sxf:open('r1'), $BIGNAME)" \
  'session for server &quot;r1&quot; closed'
DEAF="$DEAF $T"
deaf one-shot KVD_SIM_DEAF=1 "sxf:invoke(exsl:node-set(\$r))"
DEAF="$DEAF $T"
wait
for t in $DEAF; do fails=$((fails + $(cat "$t/fails" 2>/dev/null || echo 1))); done
# SIGTERM while the send waits: the run stops within a second, its results
# closed, status 1, the device's process ended.
for sig in TERM INT; do
  fresh "deaf stop $sig"
  export QUARN_SSH_PATH=$SSH QUARN_RPC_TIMEOUT=60 SSH_SIM_HOSTILE=deaf
  script '<change xmlns:str="http://exslt.org/strings">'"$BIG"'<n><xsl:value-of select="count(sxf:execute(sxf:open('"'r1'"'), exsl:node-set($r)))"/></n></change>'
  (cd "$T" && exec "$SR" -p "$T" -E 'user root' -f "$T/in.xml" >"$OUT" 2>"$ERR") &
  RUN=$!
  for _ in $(seq 100); do grep -q '^argv:' "$KVD_SIM_LOG" && break; sleep 0.05; done
  sleep 0.5
  kids=$(descendants "$RUN")
  stop_run "$sig" "$RUN"
  check "ends within a second ($MS ms)" [ "$MS" -lt 1000 ]
  check "status 1" [ "$RC" = 1 ]
  check "results parse" xmllint --noout "$OUT"
  has "$OUT" "commit script 'a.xsl' stopped"
  check "device's process ended" ended $kids
done

fi
check "cases ran" [ "$n" -gt 0 ]

echo "$n cases, $fails failures"
[ "$fails" = 0 ]
