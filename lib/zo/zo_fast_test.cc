// The fast paths of emit: parses kept per handle, direct integer conversions, short
// conversions on the stack, and emits that allocate nothing once the buffers have grown.
#include "zo_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

std::atomic<bool> zo_counting{false};
std::atomic<long> zo_allocations{0};

void *zo_counting_realloc(void *p, size_t n) {
  zo_allocations++;
  return realloc(p, n);
}

int zo_count_bytes(void *opaque, const char *text) {
  *static_cast<size_t *>(opaque) += strlen(text);
  return 0;
}

std::string emit(zo_style_t style, const char *fmt, ...) {
  std::string s;
  zo_handle_t *h = zo_test_handle(style, 0, &s);
  va_list ap;
  va_start(ap, fmt);
  zo_emit_hv(h, fmt, ap);
  va_end(ap);
  zo_flush_h(h);
  zo_destroy(h);
  return s;
}

std::string printed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

} // namespace

// Every allocation of the program while counting is on, libzo's own hooks aside.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t n) {
  if (zo_counting) zo_allocations++;
  if (void *p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
  free(p);
}
void operator delete(void *p, size_t) noexcept {
  free(p);
}

namespace {

TEST(ZoFast, IntegersMatchPrintf) {
  struct Case {
    const char *conv;
    std::string want;
    std::string got_text, got_json;
  };
// One conversion of one value: printf's text, and libzo's in the text and JSON styles.
#define ZO_INT_CASE(conv, v)                                                                       \
  {                                                                                                \
    conv, printed(conv, v), emit(ZO_STYLE_TEXT, "{:v/" conv "}", v),                               \
        emit(ZO_STYLE_JSON, "{:v/" conv "}", v)                                                    \
  }
  const Case cases[] = {
      ZO_INT_CASE("%d", INT_MIN),
      ZO_INT_CASE("%d", 0),
      ZO_INT_CASE("%i", -1),
      ZO_INT_CASE("%d", INT_MAX),
      ZO_INT_CASE("%u", UINT_MAX),
      ZO_INT_CASE("%u", 10u),
      ZO_INT_CASE("%ld", LONG_MIN),
      ZO_INT_CASE("%lu", ULONG_MAX),
      ZO_INT_CASE("%lu", 99ul),
      ZO_INT_CASE("%lld", LLONG_MIN),
      ZO_INT_CASE("%llu", ULLONG_MAX),
      ZO_INT_CASE("%llu", 100ull),
      ZO_INT_CASE("%llu", 4294967296ull),
      ZO_INT_CASE("%llu", 100000000ull * 4294967296ull),
  };
#undef ZO_INT_CASE

  for (const Case &c : cases) {
    EXPECT_EQ(c.got_text, c.want) << c.conv;
    EXPECT_EQ(c.got_json, "{\"v\":" + c.want) << c.conv;
  }
  // Two conversions in one format part, and text around them, take the general path.
  EXPECT_EQ(emit(ZO_STYLE_TEXT, "{:v/%d-%u}", -5, 7u), "-5-7");
  EXPECT_EQ(emit(ZO_STYLE_JSON, "{:v/x%d}", 3), "{\"v\":\"x3\"");
}

TEST(ZoFast, ConversionsAroundTheStackBufferSize) {
  for (int width : {1, 126, 127, 128, 129, 300}) {
    std::string want = printed("%.*d", width, 42);
    EXPECT_EQ(emit(ZO_STYLE_TEXT, "{:v/%.*d}", width, 42), want) << width;
    EXPECT_EQ(emit(ZO_STYLE_XML, "{:v/%.*d}", width, 42), "<v>" + want + "</v>") << width;
  }
}

TEST(ZoFast, KeptParseFollowsTheFormatsText) {
  std::string s;
  zo_handle_t *h = zo_test_handle(ZO_STYLE_TEXT, 0, &s);
  char fmt[32] = "{:a/%s}|";
  zo_emit_h(h, fmt, "x");
  zo_emit_h(h, fmt, "y");
  // The same address now holds another format, one with more fields.
  strcpy(fmt, "{:b/%d}+{:c/%s}|");
  zo_emit_h(h, fmt, 5, "z");
  // A shorter one, and one whose content is only a prefix of the kept text.
  strcpy(fmt, "{:d/%u}");
  zo_emit_h(h, fmt, 6u);
  strcpy(fmt, "{:d/%u");
  EXPECT_EQ(zo_emit_h(h, fmt, 7u), -1);
  zo_flush_h(h);
  EXPECT_EQ(s, "x|y|5+z|6");
  zo_destroy(h);
}

TEST(ZoFast, SteadyEmitAllocatesNothing) {
  const zo_style_t styles[] = {ZO_STYLE_TEXT, ZO_STYLE_XML, ZO_STYLE_JSON, ZO_STYLE_HTML,
                               ZO_STYLE_SDPARAMS};
  const char *fmt = "{L:Name}{:name/%s} {:index/%d} {:mtu/%u} {:in/%lu} {:out/%llu} "
                    "{:pad/%-10s}|{:hex/%#x} {:ratio/%.2f} {:long-name-of-a-field/%s}\n";
  for (zo_style_t style : styles) {
    size_t written = 0;
    zo_handle_t *h = zo_create(style, ZOF_NO_ENV | ZOF_WARN);
    zo_set_writer(h, &written, zo_count_bytes, nullptr, nullptr);
    auto record = [&](long i) {
      zo_open_instance_h(h, "interface");
      zo_emit_h(h, fmt, "ge-0/0/0", static_cast<int>(i) - 50, 1500u, i * 977ul, 1ull << 40, "ab",
                0xbeefu, 0.5, "a value longer than a short string");
      zo_close_instance_h(h, "interface");
    };
    zo_open_container_h(h, "top");
    for (long i = 0; i < 200; i++) // the buffers reach their size
      record(i);
    zo_set_allocator(zo_counting_realloc, free);
    zo_allocations = 0;
    zo_counting = true;
    for (long i = 0; i < 1000; i++)
      record(i);
    zo_counting = false;
    zo_set_allocator(realloc, free);
    EXPECT_EQ(zo_allocations.load(), 0) << zo_style_name(style);
    EXPECT_GT(written, 100000u) << zo_style_name(style);
    zo_close_container_h(h, "top");
    zo_finish_h(h);
    zo_destroy(h);
  }
}

// The one-piece writes of names, tags and text hold only for plain names and text without
// options that add to them; every other case keeps the general output.
TEST(ZoFast, OnePieceWritesLeaveOtherCasesAlone) {
  struct Case {
    zo_style_t style;
    zo_flags_t flags;
    const char *fmt;
    const char *want;
  };
  const Case cases[] = {
      {ZO_STYLE_HTML, 0, "{:a<b/%s} x<y %% z\n",
       "<div class=\"line\"><div class=\"data\" data-tag=\"a&lt;b\">v&amp;w\"</div>"
       "<div class=\"text\"> x&lt;y % z</div></div>"},
      {ZO_STYLE_HTML, ZOF_KEYS | ZOF_UNITS, "{k:name/%s}{U:kB} {:n/%d}\n",
       "<div class=\"line\"><div class=\"data\" data-tag=\"name\" data-units=\"kB\" "
       "data-key=\"key\">v&amp;w\"</div><div class=\"text\"> </div><div class=\"data\" "
       "data-tag=\"n\">5</div></div>"},
      {ZO_STYLE_HTML, ZOF_PRETTY, "{:name/%s} t\n",
       "<div class=\"line\">\n  <div class=\"data\" data-tag=\"name\">v&amp;w\"</div>\n  "
       "<div class=\"text\"> t</div>\n</div>\n"},
      {ZO_STYLE_HTML, ZOF_XPATH, "{k:name/%s}{:n/%d}\n",
       "<div class=\"line\"><div class=\"data\" data-tag=\"name\" data-xpath=\"/top/name\">"
       "v&amp;w\"</div><div class=\"data\" data-tag=\"n\" "
       "data-xpath=\"/top[name='v&amp;w&quot;']/n\">5</div></div>"},
      {ZO_STYLE_HTML, ZOF_COLOR, "{C:fg-red}{:name/%s}{C:reset} \xc3\xa9\n",
       "<div class=\"line\"><div class=\"data color-fg-red\" data-tag=\"name\">v&amp;w\"</div>"
       "<div class=\"text\"> \xc3\xa9</div></div>"},
      {ZO_STYLE_XML, 0, "{:1bad/%s}{:ok/%d}", "<top><_1bad>v&amp;w\"</_1bad><ok>5</ok></top>"},
      {ZO_STYLE_XML, ZOF_KEYS | ZOF_UNITS, "{k:name/%s}{:n/%d}{U:kB}",
       "<top><name key=\"key\">v&amp;w\"</name><n units=\"kB\">5</n></top>"},
      {ZO_STYLE_XML, ZOF_PRETTY, "{:name/%s}{:n/%d}",
       "<top>\n  <name>v&amp;w\"</name>\n  <n>5</n>\n</top>\n"},
      {ZO_STYLE_JSON, 0, "{:a\"b/%s}{:n/%d}", "{\"top\": {\"a\\\"b\":\"v&w\\\"\",\"n\":5}\n}\n"},
      {ZO_STYLE_JSON, ZOF_UNDERSCORES, "{:a-b/%s}{:n/%d}",
       "{\"top\": {\"a_b\":\"v&w\\\"\",\"n\":5}\n}\n"},
      {ZO_STYLE_JSON, ZOF_PRETTY, "{:name/%s}{:n/%d}",
       "{\n  \"top\": {\n    \"name\": \"v&w\\\"\",\n    \"n\": 5\n  }\n}\n"},
      {ZO_STYLE_JSON, 0, "{:v/x%s}{:q/%d}{:e/}",
       "{\"top\": {\"v\":\"xv&w\\\"\",\"q\":5,\"e\":true}\n}\n"},
      {ZO_STYLE_TEXT, ZOF_COLUMNS, "{:name/%-8s}|{:n/%5d}|\n", "v&w\"    |    5|\n"},
  };
  for (const Case &c : cases) {
    std::string s;
    zo_handle_t *h = zo_test_handle(c.style, c.flags, &s);
    zo_open_container_h(h, "top");
    zo_emit_h(h, c.fmt, "v&w\"", 5);
    zo_close_container_h(h, "top");
    zo_finish_h(h);
    zo_destroy(h);
    EXPECT_EQ(s, c.want) << zo_style_name(c.style) << " " << c.fmt;
  }
}

} // namespace

namespace {

// Upper-cases what vsnprintf writes: shows the formatter was used.
int zo_upper_formatter(zo_handle_t *, char *out, size_t room, const char *fmt, va_list ap) {
  int n = vsnprintf(out, room, fmt, ap);
  for (char *cp = out; room && *cp; cp++)
    *cp = static_cast<char>(toupper(static_cast<unsigned char>(*cp)));
  return n;
}

// One emit of the case's format with argument set k.
using zo_emit_case = int (*)(zo_handle_t *h, int k);

const char *const zo_plan_strings[] = {"ge-0/0/0", "v&w\"<>'\\", nullptr, "\xc3\xa9t\xc3\xa9", ""};

int zo_plan_values(zo_handle_t *h, int k) {
  return zo_emit_h(
      h, "{:name/%s} {:index/%d} {:mtu/%u} {:in/%lu} {:out/%llu}|{:n/%lld}{:i/%i}{:li/%li}\n",
      zo_plan_strings[k % 5], k * 1000 - 2500, 1500u + k, 977ul * k,
      static_cast<unsigned long long>(k) << 40, -(1ll << 40) * k, -k, 7l * k);
}

// Plain values beside every other kind of field, anchors and colours among them.
int zo_plan_mixed(zo_handle_t *h, int k) {
  return zo_emit_h(h,
                   "{L:Name}{:name/%s}{[:12}{:n/%d}{]:} x<y %% {C:fg-red}{:c/%u}{C:reset}"
                   "{:a-b/%s}{U:kB} {:w/%5d}{d:d/%d}{e:e/%d}{:hex/%x}{:1bad/%d}\n{{lit}}{:last/%u}",
                   zo_plan_strings[k % 5], k, 3u * k, zo_plan_strings[(k + 1) % 5], k, k, k, 255, k,
                   9u);
}

// Key and leaf-list values before and after plain ones.
int zo_plan_keys(zo_handle_t *h, int k) {
  return zo_emit_h(h, "{k:key/%s}{:v/%d}{l:ll/%d}{l:ll/%d}{:after/%s}{:n/%u}\n",
                   zo_plan_strings[k % 5], k, k + 1, k + 2, zo_plan_strings[(k + 3) % 5], 4u);
}

} // namespace

// A kept format renders its plain fields by its plan; a handle that keeps no format takes
// the general path for every field. Both must write the same bytes and return the same, for
// every style, option and frame state.
TEST(ZoFast, KeptPlanWritesWhatTheGeneralPathWrites) {
  const zo_style_t styles[] = {ZO_STYLE_TEXT, ZO_STYLE_XML, ZO_STYLE_JSON, ZO_STYLE_HTML};
  const zo_flags_t option_sets[] = {0,
                                    ZOF_PRETTY,
                                    ZOF_COLUMNS,
                                    ZOF_UNDERSCORES,
                                    ZOF_NOT_FIRST | ZOF_NO_TOP,
                                    ZOF_KEYS | ZOF_UNITS,
                                    ZOF_XPATH | ZOF_INFO,
                                    ZOF_FLUSH_LINE | ZOF_FLUSH,
                                    ZOF_UTF8 | ZOF_COLOR,
                                    ZOF_WARN | ZOF_WARN_XML};
  struct Frames {
    const char *before; // zo_test_run scripts around the emits
    const char *between;
  };
  const Frames frames[] = {
      {"oc top", ""},
      {"oc top; oi item", "ci item; oi item"},
      {"oc top; ol item", "oi item"},
      {"oc top; oll ll", "oll ll"},
      {"", ""},
      {"om m", "cm m"},
      {"oc top; om m; ol l", ""}, // the marker refuses: values are suppressed
  };
  const zo_emit_case emits[] = {zo_plan_values, zo_plan_mixed, zo_plan_keys};
  for (zo_style_t style : styles)
    for (zo_flags_t options : option_sets)
      for (const Frames &fr : frames)
        for (int e = 0; e < 3; e++)
          for (bool formatter : {false, true}) {
            std::string out[2];
            std::string rcs[2];
            for (int general = 0; general < 2; general++) {
              zo_handle_t *h =
                  zo_test_handle(style, options | (general ? ZOF_RETAIN_NONE : 0), &out[general]);
              if (formatter) zo_set_formatter(h, zo_upper_formatter, nullptr);
              zo_test_run(h, fr.before);
              for (int k = 0; k < 5; k++) {
                rcs[general] += std::to_string(emits[e](h, k)) + " ";
                if (k == 2) zo_test_run(h, fr.between);
              }
              zo_test_run(h, "finish");
              zo_destroy(h);
            }
            std::string what = std::string(zo_style_name(style)) + " options " +
                               std::to_string(options) + " frames '" + fr.before + "' emit " +
                               std::to_string(e) + (formatter ? " formatter" : "");
            EXPECT_EQ(out[0], out[1]) << what;
            EXPECT_EQ(rcs[0], rcs[1]) << what;
            if (formatter && e == 0 && &fr == &frames[0]) {
              EXPECT_NE(out[0].find("GE-0/0/0"), std::string::npos) << what;
            }
          }
}
