#!/bin/bash
# End-to-end checks of libzo through zo-demo.
set -u
D="$B/tools/zo-demo"
ENC="$B/tests/encoders"
fails=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset LIBZO_OPTIONS

# check NAME EXPECTED-STATUS EXPECTED-STDOUT EXPECTED-STDERR -- ARGS...
check() {
  local name=$1 status=$2 out=$3 err=$4
  shift 5
  "$D" "$@" >"$tmp/out" 2>"$tmp/err"
  local rc=$?
  if [[ $rc != "$status" || "$(cat "$tmp/out")" != "$out" || "$(cat "$tmp/err")" != "$err" ]]; then
    echo "FAIL: $name"
    echo "  status $rc (want $status)"
    echo "  stdout: $(cat "$tmp/out" | od -c | head -5)"
    echo "  stderr: $(cat "$tmp/err")"
    fails=$((fails + 1))
  fi
}

# byte-exact comparison, trailing newlines included
check_bytes() {
  local name=$1 want=$2
  shift 2
  "$D" "$@" >"$tmp/out" 2>/dev/null
  printf '%s' "$want" >"$tmp/want"
  if ! cmp -s "$tmp/out" "$tmp/want"; then
    echo "FAIL: $name"; od -c "$tmp/out" | head -5; fails=$((fails + 1))
  fi
}

check "missing libzo option" 1 "" "zo-demo: missing libzo option" -- --libzo
check "check option" 121 "" "" -- --libzo-check
check "unknown libzo option" 1 "" "zo-demo: unknown libzo option: '--libzoo'" -- --libzoo run
check "multiple styles" 0 "<top><item></item><item></item></top>" \
  "zo-demo: ignoring multiple styles: 'json'" -- --libzo=xml,json run
check "letters" 0 $'<top>\n  <item>\n  </item>\n  <item>\n  </item>\n</top>' "" -- --libzo :XP run
check_bytes "json empty document" $'{ }\n' --libzo=json run 'finish'
check_bytes "json no-top" "" --libzo=json,no-top run 'finish'
check_bytes "json list of instances" $'{"top": {"item": [{}, {}]}\n}\n' \
  --libzo=json run 'oc top; oi item; oi item; cc top; finish'
check_bytes "json container" $'{"a": {}\n}\n' --libzo=json run 'oc a; finish'

check "test encoder" 0 $'create\nopen_container top\nclose_container top\nfinish\nflush' "" -- \
  --libzo=encoder=test --encoder-path "$ENC" run 'oc top; cc top; finish'
check "encoder with a path" 1 "" "zo-demo: encoder not found: a/b" -- --libzo=warn,encoder=a/b run
check "encoder warning needs warn" 1 "" "" -- --libzo=encoder=a/b run
check "missing encoder" 1 "" "zo-demo: encoder not found: nope" -- \
  --libzo=warn,encoder=nope --encoder-path "$ENC" run

check "marker stops a close" 0 "" \
  "zo-demo: close (zo_close_container) fails at marker 'm'; not found 'top'" -- \
  --libzo=warn run 'oc top; om m; oc inner; cc top'
check "close instance at init" 0 "" \
  "zo-demo: zo_close_instance ignored when called from initial state ('x')" -- \
  --libzo=warn run 'ci x'
check "silent without warn" 0 "" "" -- run 'ci x; oc top; om m; cc top'
check "bad script runs nothing" 1 "" "zo-demo: unknown command 'bogus'" -- \
  --libzo=xml run 'oc a; bogus; cc a'

# LIBZO_OPTIONS, and the command line after it
LIBZO_OPTIONS=json check "environment" 0 '{ }' "" -- run finish
LIBZO_OPTIONS=json check "command line after environment" 0 "" "" -- --libzo=text run finish

# The default search path "encoder/" is relative to the working folder.
mkdir -p "$tmp/wd/encoder" && ln -s "$ENC/test.enc" "$tmp/wd/encoder/test.enc"
(cd "$tmp/wd" && check "default search path" 0 $'create\nfinish\nflush' "" -- \
  --libzo=encoder=test run finish)

# A set-id run ignores LIBZO_OPTIONS and relative search paths (root only; the sanitizers
# cannot run set-id).
if [[ $(id -u) == 0 ]] && id nobody >/dev/null 2>&1 && ! ldd "$D" | grep -q libasan; then
  cp "$D" "$tmp/wd/zo-demo" && chown nobody "$tmp/wd/zo-demo" && chmod 4755 "$tmp/wd/zo-demo"
  chmod 755 "$tmp" "$tmp/wd"
  out=$(cd "$tmp/wd" && LIBZO_OPTIONS=json ./zo-demo run 'oc a; finish' 2>&1)
  if [[ -n "$out" ]]; then echo "FAIL: set-id run took LIBZO_OPTIONS: $out"; fails=$((fails + 1)); fi
  out=$(cd "$tmp/wd" && ./zo-demo --libzo=warn,encoder=test run finish 2>&1)
  if [[ "$out" != "zo-demo: encoder not found: test" ]]; then
    echo "FAIL: set-id run loaded a relative encoder: $out"; fails=$((fails + 1))
  fi
fi

# emit and emit-doc
check_bytes "json emit-doc" $'{"top": {"a":"b"}\n}\n' --libzo=json emit-doc top '{:a/%s}' s:b
check_bytes "json members" $'{"name":"abc","count":3,"n":"4","flag":true}\n' \
  --libzo=json emit '{:name/%s}{:count/%u}{q:n/%u}{:flag/}' s:abc u:3 u:4
check_bytes "xml value" "<size>5</size>" --libzo=xml emit '{:size/%d}' i:5
check_bytes "xml escaping" "<a>a&lt;b</a>" --libzo=xml emit '{:a/%s}' s:'a<b'
check_bytes "label colon space" $'Free: 5\n' emit '{Lwc:Free}{:free/%u}\n' u:5
check_bytes "humanize" $'2K\n' emit '{h:size/%llu}\n' ll:1536
check_bytes "humanize decimal" $'1.5K\n' emit '{h,hn-decimal:size/%llu}\n' ll:1536
check_bytes "anchor" $'       abc\n' emit '{[:10}{:a/%s}{]:}\n' s:abc
check_bytes "string widths" $'   ab|ab   |000ab\n' emit '{:a/%5s}|{:b/%-5s}|{:c/%05s}\n' s:ab s:ab s:ab
"$D" --libzo=html,xpath emit-doc 'top/items[]/item' '{k:name/%s}{:field/%s}' s:x s:y >"$tmp/out"
for want in 'data-xpath="/top/item/name"' "data-xpath=\"/top/item[name='x']/field\""; do
  grep -qF "$want" "$tmp/out" || { echo "FAIL: html xpath: no $want"; fails=$((fails + 1)); }
done
check_bytes "colours" $'\033[31mx\033[1;34my\033[0;34mz' \
  --force-color emit '{C:fg-red}x{C:bold,fg-blue}y{C:no-bold}z'
check_bytes "no colours without a terminal" "xyz" emit '{C:fg-red}x{C:bold,fg-blue}y{C:no-bold}z'
check_bytes "mixed arguments" "1 2 x 3 1.50 7" emit '{:a/%d} {:b/%lld} {:c/%s} {:d/%d} {:e/%.2Lf} {:f/%d}' \
  i:1 ll:2 s:x i:3 Ld:1.5 i:7
LANG=C.UTF-8 check_bytes "wide string in text" "w$(printf '\xc3\xa9')|" emit '{:a/%ls}|' ws:w$(printf '\xc3\xa9')

# diagnostics
check "bad descriptor" 1 "" "zo-demo: field descriptor uses multiple types: '{VL:x}'" -- \
  --libzo=warn emit '{VL:x}'
check "bad descriptor without warn" 1 "" "" -- emit '{VL:x}'
check "warnx" 0 "" "zo-demo: bad 5" -- warnx 'bad %d' i:5
check "warn with a code" 0 "" "zo-demo: bad: No such file or directory" -- warn 2 'bad'
check "errx" 3 "" "zo-demo: x" -- errx 3 x
check "warn-xml" 0 $'<error><message>zo-demo: bad 5</message></error>' "" -- \
  --libzo=warn-xml warnx 'bad %d' i:5
check "emit-errx" 4 "zo-demo: a%b gone" "" -- emit-errx 4 '{:file/%s} gone' s:a%b
check "emit-errx json" 4 '{"__error": {"program":"zo-demo","message":"a gone","file":"a"}}' "" -- \
  --libzo=json emit-errx 4 '{:file/%s} gone' s:a
check "message xml" 0 $'<message>done\n</message>' "" -- --libzo=xml message done
check "error text" 0 "" "oops 1" -- error 'oops %d' i:1
check "bad argument" 1 "" "zo-demo: unknown argument type 'q'" -- emit '{:a/%d}' q:1

# Output that parses, whatever the input: control characters and bytes that are not UTF-8.
nasty=$'a\x01b\x1f"q\\\n<&>]\xff\xc3(\xed\xa0\x80z'
for fmt in '{:v/%s}' '{:v/%-8s}' '{k:v/%s}{U:u}{:w/%.3s}' '{L:/%s}{W:/%s}'; do
  "$D" --libzo=json emit-doc 'top/l[]/i' "$fmt" "s:$nasty" "s:$nasty" >"$tmp/j" 2>/dev/null
  python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$tmp/j" ||
    { echo "FAIL: json does not parse ($fmt)"; od -c "$tmp/j" | head; fails=$((fails + 1)); }
  "$D" --libzo=xml,units,keys emit-doc 'top/l[]/i' "$fmt" "s:$nasty" "s:$nasty" >"$tmp/x" 2>/dev/null
  xmllint --noout "$tmp/x" 2>"$tmp/xe" ||
    { echo "FAIL: xml does not parse ($fmt)"; cat "$tmp/xe"; fails=$((fails + 1)); }
  { echo "<html>"; "$D" --libzo=html,xpath,units,info emit-doc 'top/l[]/i' "$fmt\n" "s:$nasty" "s:$nasty" 2>/dev/null; echo "</html>"; } >"$tmp/h"
  xmllint --noout "$tmp/h" 2>"$tmp/he" ||
    { echo "FAIL: html does not parse as XML ($fmt)"; cat "$tmp/he"; fails=$((fails + 1)); }
done

# One JSON handle, three documents in a row: each parses on its own, the first is exactly
# {"a": {} and } on the next line.
split_json='
import json, sys
text = open(sys.argv[1]).read()
dec, pos, docs = json.JSONDecoder(), 0, []
while pos < len(text):
    doc, end = dec.raw_decode(text, pos)
    docs.append(text[pos:end])
    pos = end
    while pos < len(text) and text[pos].isspace():
        pos += 1
assert len(docs) == 3, docs
assert not sys.argv[2] or docs[0] == "{\"a\": {}\n}", repr(docs[0])
'
for opts in json json,pretty; do
  for script in 'oc a; cc a; finish; oc a; cc a; finish; oc a; cc a; finish' \
    'ocd a; cc; finish; ocd a; cc; finish; ocd a; cc; finish' \
    'version 2.1; oc top; cc top; finish; version 2.1; oc top; cc top; finish; oc a; finish' \
    'oc a; cc a; finish; version 2.1; ol l; cl l; finish; oi i; ci i; finish'; do
    first=""
    [[ $opts == json && $script == 'oc a; cc a;'* ]] && first=1
    "$D" --libzo=$opts run "$script" >"$tmp/docs" 2>/dev/null
    python3 -c "$split_json" "$tmp/docs" "$first" 2>"$tmp/pe" ||
      { echo "FAIL: three json documents ($opts: $script)"; tail -1 "$tmp/pe"; fails=$((fails + 1)); }
  done
done

# Literal text and contents take no argument: every value shows its own in every style.
lit='at 100%s %d %n %%{L:50%s}{D:%d}{N:%n}{P:%s}{U:%s}{W:w%s}{E:e%d}{T:%s%s}{La:}{:disk/%s}{:n/%d}'
for st in text xml json html sdparams; do
  "$D" --libzo=$st emit "$lit" s:'%s%n' s:sda i:7 >"$tmp/lit" 2>"$tmp/lite" ||
    { echo "FAIL: literal text ($st) status"; fails=$((fails + 1)); }
  case $st in
  text) want='sda7' ;; xml) want='<disk>sda</disk><n>7</n>' ;; json) want='"disk":"sda","n":7' ;;
  html) want='data-tag="disk">sda</div><div class="data" data-tag="n">7</div>' ;;
  sdparams) want='disk="sda" n="7"' ;;
  esac
  grep -qF "$want" "$tmp/lit" || { echo "FAIL: literal text ($st)"; cat "$tmp/lit"; fails=$((fails + 1)); }
done

# XML names from the format, from an argument and as attributes: the documents parse.
for name in 'a<b' 'a>b' 'a&b' 'a"b' 'a b' '1a' 'a:b' "$(printf '\xc3\xa9t\xc3\xa9')" \
  "$(printf '\xf0\x9f\x98\x80')" "$(printf 'a\xffb')" '-' '.x'; do
  "$D" --libzo=xml,warn emit-doc top "{:$name/%s}{a:/%s}" s:v s:"$name" s:w >"$tmp/n.xml" 2>/dev/null
  xmllint --noout "$tmp/n.xml" 2>"$tmp/ne" && [[ ! -s "$tmp/ne" ]] ||
    { echo "FAIL: xml name '$name'"; cat "$tmp/n.xml" "$tmp/ne"; fails=$((fails + 1)); }
  [[ $name == *' '* ]] && continue # script words end at spaces
  "$D" --libzo=xml run "oc $name; attr $name v; oi $name; finish" >"$tmp/a.xml" 2>/dev/null
  xmllint --noout "$tmp/a.xml" 2>"$tmp/ae" && [[ ! -s "$tmp/ae" ]] ||
    { echo "FAIL: xml attribute '$name'"; cat "$tmp/a.xml" "$tmp/ae"; fails=$((fails + 1)); }
done

# JSON with every warning option, warnings raised inside values: the output parses.
mkdir "$tmp/w"
k=0
for opts in json json,warn json,warn-xml json,warn,warn-xml json,pretty,warn,warn-xml; do
  for fmt in '{:a/%.5s}{:b/%s}' '{:a/x%}{:b/%s}' '{:a/%2000000000s}{:b/%s}' '{La:}{:a/%5s}{:b/%s}'; do
    "$D" --libzo=$opts emit-doc top "$fmt" s:"$(printf 'x\xff\xc3(')" s:"$(printf '\xff')" s:z \
      >"$tmp/w/$((k += 1)) $opts ${fmt//\//|}" 2>/dev/null
  done
done
python3 -c 'import json, sys
for f in sys.argv[1:]:
    try: json.load(open(f, "rb"))
    except ValueError: print("FAIL: json with", f.rsplit("/", 1)[1]); sys.exit(1)' "$tmp/w/"* ||
  fails=$((fails + 1))

# Depths that would wrap are refused; the document stays sound.
for script in 'depth 2147483647; oc b; cc b' 'oc a; depth 2147483647; oc b; finish' \
  'oc a; depth 2147483646; depth -2147483648; oc b; finish' 'oc a; oc b; depth 65535; oc c; finish'; do
  "$D" --libzo=xml run "oc top; $script; finish" >"$tmp/d.xml" 2>"$tmp/de" ||
    { echo "FAIL: depth ($script) status"; cat "$tmp/de"; fails=$((fails + 1)); }
  xmllint --noout "$tmp/d.xml" || { echo "FAIL: depth ($script)"; fails=$((fails + 1)); }
done

# A width of 2,000,000,000 is refused at once, within little memory.
if ldd "$D" | grep -q libasan; then lim=unlimited; else lim=200000; fi
out=$(ulimit -v $lim; timeout 5 "$D" --libzo=warn emit '{:x/%2000000000s}|{:y/%s}' s:a s:b 2>"$tmp/ww")
[[ $out == "|b" && $(cat "$tmp/ww") == "zo-demo: field width or precision over 65536 refused: '%2000000000s'" ]] ||
  { echo "FAIL: wide width: $out $(cat "$tmp/ww")"; fails=$((fails + 1)); }

if ((fails)); then echo "$fails failed"; exit 1; fi
echo "all passed"
