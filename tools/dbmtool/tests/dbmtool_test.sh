#!/bin/bash
# dbmtool against real files: address plan, creation, header checks, the
# allocator's classes and growth, and the nested file lock.
set -u
T=$1
if [ "${QUARN_DB_NORESERVE:-}" = 1 ]; then
  # Sanitized run: the windows lie in the sanitizer's shadow gap, so nothing
  # can be mapped at the configuration base.
  echo "skipped: no database windows in this run"
  exit 77
fi
d=$(mktemp -d /tmp/dbmtoolXXXXXX)
trap 'rm -rf "$d"' EXIT
fail=0
expect() { # name expected actual
  if [ "$2" != "$3" ]; then
    echo "FAIL $1: expected [$2] got [$3]"
    fail=1
  fi
}
has() { # name needle file
  grep -qF -- "$2" "$3" || { echo "FAIL $1: [$2] not in $(cat "$3")"; fail=1; }
}

# Address plan
unset QUARN_TEST_ROOT QUARN_SYSCTL_FILE
expect plan "schema 0xb99fe000 end 0xbbbfe000 base 0x90000000 config-size 0x299fe000" "$("$T" plan)"
echo 'kern.iscompat32 = int:1' >"$d/sysctl"
out=$(QUARN_SYSCTL_FILE=$d/sysctl "$T" plan --extended)
expect plan-compat-ext "schema 0xf99fe000 end 0xfbbfe000 base 0xa8000000 config-size 0x519fe000" "$out"
expect plan-compat "base 0xd0000000" "$(QUARN_SYSCTL_FILE=$d/sysctl "$T" plan | grep -o 'base 0x[0-9a-f]*')"
mkdir -p "$d/root/var/etc"
echo 100000000 >"$d/root/var/etc/max-db-size"
expect plan-max "base 0xb3a9f000" "$(QUARN_TEST_ROOT=$d/root "$T" plan | grep -o 'base 0x[0-9a-f]*')"
expect plan-ignore "base 0x90000000" \
  "$(QUARN_TEST_ROOT=$d/root "$T" plan --ignore-size | grep -o 'base 0x[0-9a-f]*')"
rm "$d/root/var/etc/max-db-size"
echo 'OTHER 1 2
SCRIPTRUN 50000000 50000000' >"$d/root/var/etc/subs-mgmt"
expect plan-subs "base 0xb3a9f000" "$(QUARN_TEST_ROOT=$d/root "$T" plan | grep -o 'base 0x[0-9a-f]*')"
rm "$d/root/var/etc/subs-mgmt"

# Creation sizes and mode
expect create-0 "dm_size 8192 dm_top 8192" "$("$T" create "$d/a.db" --header 1444 --size 0)"
expect create-10000 "dm_size 12288 dm_top 8192" "$("$T" create "$d/b.db" --size 10000)"
expect create-4000 "dm_size 12288 dm_top 8192" "$("$T" create "$d/c.db" --size 4000)"
expect mode 640 "$(stat -c %a "$d/a.db")"
expect check-ok "ok dm_size 8192 dm_top 8192" "$("$T" check "$d/a.db" 2>"$d/err")"

# Header checks
{ printf '\x1f'; head -c 16383 /dev/zero; } >"$d/bad.db"
expect check-endian failed "$("$T" check "$d/bad.db" 2>"$d/err")"
has endian-log "UI_DBASE_MISMATCH_ENDIAN: Database header endian-ness mismatch for file '$d/bad.db': expecting 0x1e, got 0x1f" "$d/err"
"$T" create "$d/m.db" --size 16384 >/dev/null
head -c 4096 /dev/zero >>"$d/m.db"
expect check-size failed "$("$T" check "$d/m.db" 2>"$d/err")"
has size-log "UI_DBASE_MISMATCH_SIZE: Database header size mismatch for file '$d/m.db': expecting 0x5000, got 0x4000" "$d/err"
expect bad-kept 16384 "$(stat -c %s "$d/bad.db")"

# Files that claim more than they hold: refused at open, never a signal.
put32() { # file offset value
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($3 & 255)) $(($3 >> 8 & 255)) \
    $(($3 >> 16 & 255)) $(($3 >> 24 & 255)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
"$T" create "$d/h.db" --size 524288 >/dev/null
cp "$d/h.db" "$d/big.db"
put32 "$d/big.db" 4 $((1 << 30))
for cut in big 6000 300000; do
  f=$d/big.db
  [ "$cut" = big ] || { f=$d/cut$cut.db; head -c "$cut" "$d/h.db" >"$f"; }
  for cmd in check "alloc 100" stats; do
    set -- $cmd
    out=$("$T" "$1" "$f" "${@:2}" 2>"$d/err"); rc=$?
    cmd=$1
    expect "claims-more-$cut-$cmd" 1 "$rc"
    has "claims-more-$cut-$cmd-log" "UI_DBASE_MISMATCH_SIZE: Database header size mismatch" "$d/err"
    [ "$cut" = big ] && has big-log "expecting 0x80000, got 0x40000000" "$d/err"
  done
done
# Free-list heads past the end: the allocation fails, the stats stop there.
cp "$d/h.db" "$d/fl.db"
put32 "$d/fl.db" 1308 $((0x7fff0000))
put32 "$d/fl.db" $((5404 + 16)) $((0x7fff0020))
put32 "$d/fl.db" $((5404 + 8)) 4128 # a 16-byte chunk inside the control block
expect corrupt-lists "ENOMEM ENOMEM ENOMEM" "$("$T" alloc "$d/fl.db" 4000 60 12)"
expect corrupt-stats "size 524288" "$("$T" stats "$d/fl.db" | grep -o 'size [0-9]*')"

# Allocator classes, offsets, the largest run
expect classes "16 16 32 52 64 1024 4096 8192" "$("$T" alloc "$d/n.db" 0 12 13 48 60 1020 1021 4093)"
expect offsets "8228 8244" "$("$T" alloc --offsets "$d/f.db" 12 12)"
expect offsets-again "8260" "$("$T" alloc --offsets "$d/f.db" 12)"
expect largest "4194304 ENOMEM" "$("$T" alloc "$d/g.db" 4194300 4194301)"

# Growth and the limit
"$T" alloc "$d/s.db" 12 >/dev/null
expect grown 524288 "$(stat -c %s "$d/s.db")"
expect stats "size 524288 used 520240 available 697823184 maximum 698343424" "$("$T" stats "$d/s.db")"
echo 1048576 >"$d/root/var/etc/max-db-size"
expect limit ENOMEM "$(QUARN_TEST_ROOT=$d/root "$T" alloc "$d/l.db" 600000 2>"$d/err")"
has limit-log "UI_DBASE_EXTEND_FAILED: Unable to extend configuration database file '$d/l.db' to size 0x100000: size exceeds limit" "$d/err"
expect limit-kept 8192 "$(stat -c %s "$d/l.db")"
rm "$d/root/var/etc/max-db-size"

# Nested lock held by another process
"$T" lock "$d/a.db" --depth 3 --hold 3 >"$d/lock.out" &
pid=$!
for _ in $(seq 50); do
  [ -s "$d/lock.out" ] && break
  sleep 0.1
done
expect lock-depth "depth 3" "$(cat "$d/lock.out")"
flock -n "$d/a.db" true
expect locked 1 $?
wait $pid
flock -n "$d/a.db" true
expect unlocked 0 $?

exit $fail
