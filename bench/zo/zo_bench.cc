// libzo emit against snprintf: records of five fields (one instance per record) written to
// a file, per style. Before timing, both sides write the same records once and the files
// must be byte-identical.
#include <quarn/zo.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr long zo_records = 1000000;
// None of the names holds a quote, an ampersand or an angle bracket, so the anchor's plain %s
// needs no escaping in any style.
const char *const zo_names[] = {"ge-0/0/0", "ge-0/0/1", "xe-1/2/3", "lo0", "em0.0", "irb"};

// The field types match the conversions in zo_format exactly, as both writers pass them through
// variable arguments, where nothing converts them.
struct record {
  const char *name;
  int index;
  unsigned mtu;
  unsigned long in;
  unsigned long long out;
};

// Values depend on i alone, so both writers see the same records. For i = 8: "xe-1/2/3", index
// -492, mtu 1501, in 7816, out 8388608. The first 500 indexes are negative, and out outgrows 32
// bits from i = 4096.
record zo_record(long i) {
  return {zo_names[i % 6], static_cast<int>(i) - 500, static_cast<unsigned>(1500 + i % 7),
          static_cast<unsigned long>(i) * 977, static_cast<unsigned long long>(i) << 20};
}

// One format serves each style. Its blanks and newline are literal text: the text and HTML anchors
// reproduce them, as spaces or as markup, while the XML and JSON anchors have none.
constexpr char zo_format[] = "{:name/%s} {:index/%d} {:mtu/%u} {:in/%lu} {:out/%llu}\n";

// One style: its libzo style and the snprintf formats writing the same bytes.
struct style_case {
  const char *name;
  zo_style_t style;
  // head and tail go out through fputs, so a percent sign in them would not be a conversion.
  const char *head;
  const char *first; // the record format; later records use next
  const char *next;
  const char *tail;
};

// Adjacent literals join at compile time, so each record is a single format string. Its
// conversions must stay in the order name, index, mtu, in, out, which is how zo_write_anchor
// passes them.
#define ZO_HTML_FIELD(tag, conv) "<div class=\"data\" data-tag=\"" tag "\">" conv "</div>"
#define ZO_HTML_SP "<div class=\"text\"> </div>"
#define ZO_HTML_LINE                                                                               \
  "<div class=\"line\">" ZO_HTML_FIELD("name", "%s") ZO_HTML_SP ZO_HTML_FIELD("index", "%d")       \
      ZO_HTML_SP ZO_HTML_FIELD("mtu", "%u") ZO_HTML_SP ZO_HTML_FIELD("in", "%lu")                  \
          ZO_HTML_SP ZO_HTML_FIELD("out", "%llu") "</div>"
#define ZO_XML_RECORD                                                                              \
  "<item><name>%s</name><index>%d</index><mtu>%u</mtu><in>%lu</in><out>%llu</out></item>"
#define ZO_JSON_RECORD "{\"name\":\"%s\",\"index\":%d,\"mtu\":%u,\"in\":%lu,\"out\":%llu}"

// Only JSON needs first and next to differ: two records give the head, a record, then ", " with
// the second record, then the tail.
const style_case zo_styles[] = {
    {"text", ZO_STYLE_TEXT, "", "%s %d %u %lu %llu\n", "%s %d %u %lu %llu\n", ""},
    {"xml", ZO_STYLE_XML, "<top>", ZO_XML_RECORD, ZO_XML_RECORD, "</top>"},
    {"json", ZO_STYLE_JSON, "{\"top\": {\"item\": [", ZO_JSON_RECORD, ", " ZO_JSON_RECORD,
     "]}\n}\n"},
    {"html", ZO_STYLE_HTML, "", ZO_HTML_LINE, ZO_HTML_LINE, ""},
};

// Ends the process on failure, so callers use the result without a null check.
FILE *zo_open(const std::string &path) {
  FILE *fp = fopen(path.c_str(), "w");
  if (!fp) {
    perror(path.c_str());
    exit(2);
  }
  return fp;
}

void zo_write_ours(const style_case &c, FILE *fp, long count) {
  zo_handle_t *h = zo_create_to_file(fp, c.style, ZOF_NO_ENV);
  zo_open_container_h(h, "top");
  for (long i = 0; i < count; i++) {
    record r = zo_record(i);
    zo_open_instance_h(h, "item");
    zo_emit_h(h, zo_format, r.name, r.index, r.mtu, r.in, r.out);
    zo_close_instance_h(h, "item");
  }
  zo_close_container_h(h, "top");
  zo_finish_h(h);
  zo_destroy(h); // does not close fp (no ZOF_CLOSE_FP)
}

void zo_write_anchor(const style_case &c, FILE *fp, long count) {
  // HTML is the longest style: 321 bytes of markup and at most 69 of values, 390 in all. Longer
  // names or more fields must still fit, because n is taken as the number of bytes to write.
  char buf[512];
  fputs(c.head, fp);
  for (long i = 0; i < count; i++) {
    record r = zo_record(i);
    int n = snprintf(buf, sizeof(buf), i ? c.next : c.first, r.name, r.index, r.mtu, r.in, r.out);
    fwrite(buf, 1, static_cast<size_t>(n), fp);
  }
  fputs(c.tail, fp);
}

// An empty TMPDIR counts as unset. The process id keeps runs at the same time from sharing a file.
std::string zo_path(const style_case &c, const char *who) {
  const char *dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/zo_bench." + who + "." + c.name + "." +
         std::to_string(getpid());
}

std::string zo_slurp(const std::string &path) {
  std::string out;
  FILE *fp = fopen(path.c_str(), "r");
  if (!fp) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
    out.append(buf, n);
  fclose(fp);
  return out;
}

// Both sides write count records; returns whether the files are byte-identical.
bool zo_same_bytes(const style_case &c, long count) {
  std::string ours = zo_path(c, "ours"), anchor = zo_path(c, "snprintf");
  FILE *fp = zo_open(ours);
  zo_write_ours(c, fp, count);
  fclose(fp);
  fp = zo_open(anchor);
  zo_write_anchor(c, fp, count);
  fclose(fp);
  std::string a = zo_slurp(ours), b = zo_slurp(anchor);
  unlink(ours.c_str());
  unlink(anchor.c_str());
  // zo_slurp returns an empty string when a file cannot be opened, so two empty results must not
  // count as a match.
  if (a == b && !a.empty()) return true;
  // If one file is a prefix of the other, at ends up as the shorter length.
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at])
    at++;
  // Output starts 20 bytes before the difference for context: at = 50 prints from byte 30, at = 5
  // from the beginning.
  fprintf(stderr,
          "zo_bench: %s: libzo and snprintf differ at byte %zu\n  libzo:    %.80s\n"
          "  snprintf: %.80s\n",
          c.name, at, a.c_str() + (at > 20 ? at - 20 : 0), b.c_str() + (at > 20 ? at - 20 : 0));
  return false;
}

void zo_run(benchmark::State &state, const style_case &c, bool ours) {
  std::string path = zo_path(c, ours ? "ours" : "snprintf");
  for (auto _ : state) {
    FILE *fp = zo_open(path);
    if (ours)
      zo_write_ours(c, fp, zo_records);
    else
      zo_write_anchor(c, fp, zo_records);
    // Closing belongs to the timed part, so bytes still held in the stdio buffer are paid for by
    // either side.
    fclose(fp);
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * zo_records);
}

} // namespace

int main(int argc, char **argv) {
  zo_no_setlocale();
  bool ok = true;
  for (const style_case &c : zo_styles)
    ok = zo_same_bytes(c, 5000) && ok;
  if (!ok) return 1;
  for (const style_case &c : zo_styles) {
    for (bool ours : {true, false}) {
      std::string name = std::string(c.name) + "/" + (ours ? "libzo" : "snprintf");
      benchmark::RegisterBenchmark(name.c_str(),
                                   [&c, ours](benchmark::State &s) { zo_run(s, c, ours); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
