#!/bin/bash
# webmand against Debian's nginx on the same document root with the same
# number of workers. wrk runs against each in turn (A, B, A, B, ...) for
# every row: a 100-byte and a 64 KiB file, keep-alive and "Connection:
# close", 50 and 1,000 connections, HTTP and HTTPS (TLS 1.3, one key and
# certificate made here). A last row runs a CGI echo program through
# webmand at 10 connections against the fork-and-exec floor: the same
# program started by forkexec_floor, 10 at a time (a CGI request holds no
# worker, so the connections are webmand's limit).
#
# webmand caps connections per client address, so wrk is preloaded with
# libsrcbind.so, which binds every connection to one of 127.0.0.2 and up.
#
# Settings (environment): WORKERS (4), DURATION seconds per run (2),
# ROUNDS (5), WRK_THREADS (4), ROWS (a regular expression choosing rows by
# name, e.g. "keepalive-c50"; "cgi" for the CGI row alone), FULL=1 (webmand
# on the end-to-end suite's full configuration, tests/e2e/conf/webmand.conf:
# every program stage on the request path, the arrival interface named by
# rtsock-sim; no gatekeeper listens, so its queries fail at once).
set -uo pipefail
B=$(cd "${1:-${B:-build-bench}}" && pwd)
WEBMAND=$B/webmand/webmand
PRELOAD=$B/bench/libsrcbind.so
FLOOR=$B/bench/forkexec_floor
WORKERS=${WORKERS:-4}
DURATION=${DURATION:-2}
ROUNDS=${ROUNDS:-5} # the median of five: a row moves by a tenth between single runs here
WRK_THREADS=${WRK_THREADS:-4}
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

for need in "$WEBMAND" "$PRELOAD" "$FLOOR" "$NGINX" "$(command -v wrk)" "$(command -v openssl)"; do
  if [ -z "$need" ] || [ ! -x "$need" ] && [ ! -f "$need" ]; then
    echo "webmand-vs-nginx: missing $need (build with QUARN_BENCH, install wrk and nginx-light)"
    exit 1
  fi
done
ulimit -n 65536 2>/dev/null || ulimit -n 8192

tmp=$(mktemp -d /tmp/webmand-vs-nginx.XXXXXX)
wpid=
npid=
cleanup() {
  [ -n "$wpid" ] && kill "$wpid" 2>/dev/null
  [ -n "$npid" ] && kill "$npid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Ports: four free loopback ports chosen by the system.
read -r WP WS NP NS < <(python3 -c '
import socket
ss = [socket.socket() for _ in range(4)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])')

mkdir -p "$tmp/doc" "$tmp/up" "$tmp/cgi-bin" "$tmp/nginx"
chmod 755 "$tmp" # nginx's workers run as an unprivileged user
head -c 100 /dev/zero | tr '\0' 'a' >"$tmp/doc/small.txt"
head -c 65536 /dev/urandom >"$tmp/doc/big.bin"
chmod 644 "$tmp/doc/"*
cat >"$tmp/cgi-bin/echo.sh" <<'EOF'
#!/bin/sh
printf 'Content-Type: text/plain\n\n'
printf 'QUERY_STRING=%s\nREQUEST_METHOD=%s\n' "$QUERY_STRING" "$REQUEST_METHOD"
EOF
chmod 755 "$tmp/cgi-bin/echo.sh"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

cat >"$tmp/webmand.conf" <<EOF
Listen 127.0.0.1:$WP
Chroot /
ServerRoot $tmp
DocumentRoot $tmp/doc
UploadDir $tmp/up
LimitUploadSize 1048576
ErrorLog $tmp/webmand.log:1
LoadModule fileHandler mod_file
AddHandler fileHandler
ThreadLimit $WORKERS
MaxKeepAliveRequests 1000
ScriptAlias /cgi-bin/ $tmp/cgi-bin/
Listen 127.0.0.1:$WS
<VirtualHost 127.0.0.1:$WS>
  SSLEngine on
  SSLCertificateFile $tmp/cert.pem
  SSLCertificateKeyFile $tmp/key.pem
</VirtualHost>
EOF

cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $WORKERS;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
worker_rlimit_nofile 65536;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  ssl_protocols TLSv1.3;
  ssl_certificate $tmp/cert.pem;
  ssl_certificate_key $tmp/key.pem;
  server {
    listen 127.0.0.1:$NP;
    listen 127.0.0.1:$NS ssl;
    root $tmp/doc;
  }
}
EOF

if [ "${FULL:-0}" = 1 ]; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  RTSOCK_SIM=$B/sim/kernel/rtsock-sim
  mkdir -p "$tmp/root"
  export QUARN_TEST_ROOT=$tmp/root RTSOCK_SIM_SOCKET=$tmp/rtsock
  "$RTSOCK_SIM" --socket "$RTSOCK_SIM_SOCKET" --ifl 70:dev7:0 --arrival 127.0.0.1=70 \
    >"$tmp/rtsock.out" 2>&1 &
  spid=$!
  for _ in $(seq 100); do [ -S "$RTSOCK_SIM_SOCKET" ] && break; sleep 0.05; done
  sed -e "s|^Listen 80\$|Listen 127.0.0.1:$WP|" -e '/^Listen 8080$/d' \
    -e "s|^Listen 443\$|Listen 127.0.0.1:$WS|" -e "s|^<VirtualHost 443>|<VirtualHost 127.0.0.1:$WS>|" \
    -e "s|^ServerRoot .\$|ServerRoot $tmp|" -e "s|^DocumentRoot .*|DocumentRoot $tmp/doc|" \
    -e "s|^UploadDir .*|UploadDir $tmp/up|" -e "s|^ErrorLog .*|ErrorLog $tmp/webmand.log:1|" \
    -e "s|/config/webmand/server.crt|$tmp/cert.pem|" -e "s|/config/webmand/server.key|$tmp/key.pem|" \
    -e "s|^DirectoryIndex .*|DirectoryIndex index.html\nThreadLimit $WORKERS\nMaxKeepAliveRequests 1000\nScriptAlias /cgi-bin/ $tmp/cgi-bin/|" \
    "$here/tests/e2e/conf/webmand.conf" >"$tmp/webmand.conf"
  trap 'kill $spid 2>/dev/null; cleanup' EXIT
fi
"$WEBMAND" --config "$tmp/webmand.conf" >"$tmp/webmand.out" 2>&1 &
wpid=$!
"$NGINX" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" >"$tmp/nginx.out" 2>&1 &
npid=$!
for url in "http://127.0.0.1:$WP/small.txt" "https://127.0.0.1:$WS/small.txt" \
  "http://127.0.0.1:$NP/small.txt" "https://127.0.0.1:$NS/small.txt"; do
  for _ in $(seq 50); do
    curl -skf -o /dev/null "$url" && continue 2
    sleep 0.1
  done
  echo "webmand-vs-nginx: $url not served"
  cat "$tmp/webmand.out" "$tmp/nginx.out"
  exit 1
done
if [ "$(curl -s "http://127.0.0.1:$WP/cgi-bin/echo.sh?x=1" | head -1)" != "QUERY_STRING=x=1" ]; then
  echo "webmand-vs-nginx: the CGI echo is not served"
  exit 1
fi

# The server's processes: webmand, or nginx's master and its workers.
pids_of() {
  echo "$1"
  ps -o pid= --ppid "$1" 2>/dev/null
}
# CPU ticks (user and system) of the server's processes.
cpu_ticks() {
  local t=0 p
  for p in $(pids_of "$1"); do
    [ -r "/proc/$p/stat" ] || continue
    t=$((t + $(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$t"
}
rss_kb() {
  local t=0 p
  for p in $(pids_of "$1"); do
    t=$((t + $(awk '/^VmRSS/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$t"
}
ms() { # wrk's time text (us, ms, s) in milliseconds
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); print v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); print v + 0 }
    else if (v ~ /s$/) { sub(/s$/, "", v); print v * 1000 }
    else print 0 }'
}
TCK=$(getconf CLK_TCK)

# One wrk run: prints "rps p50ms p99ms errors cpu_us_per_request rss_mb".
measure() {
  local pid=$1 url=$2 conns=$3 hdr=$4 out t0 t1 reqs
  t0=$(cpu_ticks "$pid")
  if [ -n "$hdr" ]; then
    out=$(LD_PRELOAD=$PRELOAD SRCBIND_COUNT=200 wrk -t"$WRK_THREADS" -c"$conns" -d"${DURATION}s" \
      --latency -H "$hdr" "$url" 2>&1)
  else
    out=$(LD_PRELOAD=$PRELOAD SRCBIND_COUNT=200 wrk -t"$WRK_THREADS" -c"$conns" -d"${DURATION}s" \
      --latency "$url" 2>&1)
  fi
  t1=$(cpu_ticks "$pid")
  reqs=$(awk '/requests in/ { print $1 }' <<<"$out")
  local rps p50 p99 errs
  rps=$(awk '/^Requests\/sec/ { printf "%.0f", $2 }' <<<"$out")
  p50=$(ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")
  p99=$(ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
  errs=$(awk '/Socket errors/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 }
              /Non-2xx/ { n += $NF } END { print n + 0 }' <<<"$out")
  echo "${rps:-0} ${p50:-0} ${p99:-0} $errs" \
    "$(awk -v d=$((t1 - t0)) -v k="$TCK" -v r="${reqs:-0}" 'BEGIN { printf "%.1f", r ? d / k / r * 1e6 : 0 }')" \
    "$(awk -v k="$(rss_kb "$pid")" 'BEGIN { printf "%.1f", k / 1024 }')"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Median of each column, errors summed.
summarise() {
  local f=$1 col
  for col in 1 2 3; do awk -v c=$col '{ print $c }' "$f" | median; done | paste -sd' '
}

printf '%-34s %-8s %9s %8s %8s %6s %9s %7s\n' row server req/s p50ms p99ms errors cpu-us/req rss-MB
result=0
row() {
  local name=$1 path=$2 conns=$3 hdr=$4 tls=$5 wurl nurl i
  if [ "$tls" = https ]; then
    wurl="https://127.0.0.1:$WS$path" nurl="https://127.0.0.1:$NS$path"
  else
    wurl="http://127.0.0.1:$WP$path" nurl="http://127.0.0.1:$NP$path"
  fi
  : >"$tmp/a" && : >"$tmp/b"
  for i in $(seq "$ROUNDS"); do
    measure "$wpid" "$wurl" "$conns" "$hdr" >>"$tmp/a"
    measure "$npid" "$nurl" "$conns" "$hdr" >>"$tmp/b"
  done
  local s f
  for s in a b; do
    f=$tmp/$s
    local rps p50 p99 errs cpu rss
    read -r rps p50 p99 <<<"$(summarise "$f")"
    errs=$(awk '{ n += $4 } END { print n + 0 }' "$f")
    cpu=$(awk '{ print $5 }' "$f" | median)
    rss=$(awk '{ print $6 }' "$f" | sort -g | tail -1)
    printf '%-34s %-8s %9s %8s %8s %6s %9s %7s\n' "$name" \
      "$([ $s = a ] && echo webmand || echo nginx)" "$rps" "$p50" "$p99" "$errs" "$cpu" "$rss"
    eval "${s}_rps=$rps ${s}_errs=$errs"
  done
  awk -v n="$name" -v a="$a_rps" -v b="$b_rps" 'BEGIN {
    printf "ratio: %s ours=%.1fus nginx=%.1fus ratio=%.2f\n", n, a ? 1e6 / a : 0, b ? 1e6 / b : 0,
      a ? b / a : 0 }'
  if awk -v a="$a_rps" -v b="$b_rps" 'BEGIN { exit !(a < 0.8 * b) }'; then
    echo "goal: $name below 0.8 times nginx's requests per second"
  fi
  if [ "$conns" -ge 1000 ] && [ "$a_errs" -ne 0 ]; then
    echo "goal: $name has errors at $conns connections"
  fi
}

for tls in http https; do
  for file in small.txt big.bin; do
    for conns in 50 1000; do
      for mode in keepalive close; do
        hdr=
        [ $mode = close ] && hdr="Connection: close"
        size=100B
        [ $file = big.bin ] && size=64KiB
        name=$size-$mode-c$conns-$tls
        [[ $name =~ ${ROWS:-.} ]] || continue
        row "$name" "/$file" "$conns" "$hdr" "$tls"
      done
    done
  done
done

# CGI: webmand at 10 connections against 10 fork-and-exec loops.
if [[ cgi-echo-c10 =~ ${ROWS:-.} ]]; then
: >"$tmp/a"
: >"$tmp/b"
for i in $(seq "$ROUNDS"); do
  measure "$wpid" "http://127.0.0.1:$WP/cgi-bin/echo.sh?x=1" 10 "" >>"$tmp/a"
  (cd "$tmp" && "$FLOOR" 10 500 "$tmp/cgi-bin/echo.sh") >>"$tmp/b"
done
read -r c_rps c_p50 c_p99 <<<"$(summarise "$tmp/a")"
c_errs=$(awk '{ n += $4 } END { print n + 0 }' "$tmp/a")
f_rps=$(median <"$tmp/b")
printf '%-34s %-8s %9s %8s %8s %6s %9s %7s\n' cgi-echo-c10 webmand "$c_rps" "$c_p50" "$c_p99" \
  "$c_errs" "$(awk '{ print $5 }' "$tmp/a" | median)" "$(awk '{ print $6 }' "$tmp/a" | sort -g | tail -1)"
printf '%-34s %-8s %9s\n' cgi-echo-c10 floor "$f_rps"
awk -v a="$c_rps" -v b="$f_rps" 'BEGIN {
  printf "ratio: cgi-echo-c10 ours=%.1fus fork-exec-floor=%.1fus ratio=%.2f\n", a ? 1e6 / a : 0,
    b ? 1e6 / b : 0, a ? b / a : 0 }'
if awk -v a="$c_rps" -v b="$f_rps" 'BEGIN { exit !(a * 2 < b) }'; then
  echo "goal: cgi-echo-c10 slower than 2 times the fork-and-exec floor"
fi
fi
echo "machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)," \
  "workers=$WORKERS duration=${DURATION}s rounds=$ROUNDS"
exit $result
