/*
 * Pins down what the string helpers leave in a buffer, what they return when it is too small, and
 * who owns a returned pointer. The escaping functions share one signature, so a single table
 * drives them. The list tests read results through texts(), which copies the strings, and compute
 * capacities with node(), which mirrors the size the splitter charges for a piece. The regex cache
 * test resets global state first, because it counts entries from zero.
 */
#include "quarn/str.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarn/test_reset.h"

extern "C" size_t str_regex_cache_size(void);

namespace {

using Fn = int (*)(char *, size_t, const char *);

struct CopyCase {
  const char *name;
  Fn fn;
  std::string in;
  size_t size;
  std::string out;
  int rc;
};

TEST(Str, SnprintfSafe) {
  char buf[8];
  memset(buf, 'x', sizeof buf);
  // A cut result reports the buffer size, 8, and not the 20 characters wanted; 7 of them and the
  // NUL are stored.
  EXPECT_EQ(snprintf_safe(buf, 8, "%s", "01234567890123456789"), 8);
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(snprintf_safe(buf, 8, "%d", 42), 2);
  EXPECT_EQ(snprintf_safe(nullptr, 8, "x"), 0);
  // A size of 0 or one with the top bit set is refused before anything is written; the marker byte
  // proves it.
  buf[0] = 'q';
  EXPECT_EQ(snprintf_safe(buf, 0, "x"), 0);
  EXPECT_EQ(snprintf_safe(buf, 0x80000000u, "x"), 0);
  EXPECT_EQ(buf[0], 'q');
}

TEST(Str, EscapeAndUnescapeTable) {
  // Escaping turns a control byte into a backslash and the byte plus 100: LF is 10 and becomes 'n'
  // (110). Tab stays as it is. Unescaping subtracts 100 from a letter, so 'q' (113) gives CR (13)
  // and 'd' (100) gives NUL, which ends the text early. strcunescape uses the C meanings instead
  // and just drops the backslash before 'q'. A return of 1 means the output was cut.
  const std::vector<CopyCase> cases = {
      {"esc tab quote", strescape, "\ta\"b", 32, "\ta\\\"b", 0},
      {"esc LF", strescape, "\n", 32, "\\n", 0},
      {"esc 1", strescape, "\x01", 32, "\\e", 0},
      {"esc DEL", strescape, "\x7f", 32, "\\\xe3", 0},
      {"esc ESC", strescape, "\x1b", 32, "\\\x7f", 0},
      {"esc apos bs", strescape, "'\\", 32, "\\'\\\\", 0},
      {"esc lone backslash at cut", strescape, "\"", 2, "\\", 1},
      {"esc fits exactly", strescape, "\"", 3, "\\\"", 0},
      {"esc size 1", strescape, "a", 1, "", 1},
      {"unesc letters", strunescape, "\\n\\q\\.", 32, "\n\r.", 0},
      {"unesc x", strunescape, "\\x", 32, "\x14", 0},
      {"unesc d", strunescape, "\\dabc", 32, "", 0},
      {"unesc cut", strunescape, "abc", 3, "ab", 1},
      {"unesc trailing bs", strunescape, "ab\\", 32, "ab", 0},
      {"cunesc", strcunescape, "a\\tb\\\\", 32, "a\tb\\", 0},
      {"cunesc rn", strcunescape, "\\r\\n\\q", 32, "\r\nq", 0},
      {"cunesc trailing bs", strcunescape, "x\\", 32, "x", 0},
  };
  for (auto &c : cases) {
    char buf[64];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(c.fn(buf, c.size, c.in.c_str()), c.rc) << c.name;
    EXPECT_EQ(std::string(buf), c.out) << c.name;
  }
  char untouched = '#';
  EXPECT_EQ(strescape(&untouched, 0, "a"), 1);
  EXPECT_EQ(untouched, '#');
}

TEST(Str, EscapeRoundTripOfLetterRange) {
  // Control bytes 1-22 come back; 23-31 and DEL do not (they escape to non-letters).
  for (int c = 1; c < 32; c++) {
    if (c == '\t') continue;
    char in[2] = {(char)c, 0}, esc[8], back[8];
    ASSERT_EQ(strescape(esc, sizeof esc, in), 0);
    ASSERT_EQ(strunescape(back, sizeof back, esc), 0);
    // 22 + 100 is 122, 'z', the last letter; 23 + 100 is 123, '{', which unescaping passes through
    // without subtracting.
    if (c <= 22)
      EXPECT_EQ(back[0], c) << c;
    else
      EXPECT_NE(back[0], c) << c;
  }
}

TEST(Str, Escstr) {
  char buf[16];
  EXPECT_EQ(strescstr(buf, sizeof buf, "a]b\"c", "\"]\\"), 0);
  EXPECT_STREQ(buf, "a\\]b\\\"c");
  EXPECT_EQ(strescstr(buf, sizeof buf, "a]b", ""), 0);
  EXPECT_STREQ(buf, "a]b");
  // The escaped text needs four bytes with its NUL, so size 3 cuts between the backslash and the
  // character it protects.
  EXPECT_EQ(strescstr(buf, 3, "a]", "]"), 1);
  EXPECT_STREQ(buf, "a\\");
}

std::vector<std::string> texts(str_list_t *l) {
  std::vector<std::string> v;
  for (; l; l = l->sl_next)
    v.push_back(l->sl_str);
  return v;
}

size_t node(size_t len) {
  // Header, text and NUL, rounded up to the alignment; the mask only works while STR_LIST_ALIGN is
  // a power of two.
  return (sizeof(str_list_t) + len + 1 + STR_LIST_ALIGN - 1) & ~(STR_LIST_ALIGN - 1);
}

TEST(StrList, SplitPiecesTrimAndDuplicates) {
  alignas(16) char buf[256];
  str_list_t *h = nullptr;
  EXPECT_EQ(str_list_splitr(&h, buf, sizeof buf, ",a,,b", ",", 0), 0u);
  EXPECT_EQ(texts(h), (std::vector<std::string>{"", "a", "", "b"}));
  EXPECT_EQ(str_list_splitr(&h, buf, sizeof buf, ",a,,b", ",", STR_LIST_UNIQ), 0u);
  EXPECT_EQ(texts(h), (std::vector<std::string>{"", "a", "b"}));
  EXPECT_EQ(str_list_splitr(&h, buf, sizeof buf, " x , y ", ",", STR_LIST_TRIM), 0u);
  EXPECT_EQ(texts(h), (std::vector<std::string>{"x", "y"}));
  for (str_list_t *n = h; n; n = n->sl_next)
    EXPECT_EQ((uintptr_t)n % STR_LIST_ALIGN, 0u);
}

TEST(StrList, SplitSizing) {
  alignas(16) char buf[256];
  const size_t total = node(2) + node(1) + node(3); // "ab,c,def"
  str_list_t *h = nullptr;
  // Capacity exactly the total: all nodes stored, the total still returned.
  EXPECT_EQ(str_list_splitr(&h, buf, total, "ab,c,def", ",", 0), total);
  EXPECT_EQ(texts(h), (std::vector<std::string>{"ab", "c", "def"}));
  // Zero means the capacity was strictly greater than the total, so an exact fit still reports the
  // size.
  EXPECT_EQ(str_list_splitr(&h, buf, total + 1, "ab,c,def", ",", 0), 0u);
  // One byte short: the last piece is left out.
  EXPECT_EQ(str_list_splitr(&h, buf, total - 1, "ab,c,def", ",", 0), total);
  EXPECT_EQ(texts(h), (std::vector<std::string>{"ab", "c"}));
  // Duplicates count towards the total even when skipped.
  EXPECT_EQ(str_list_splitr(&h, buf, 2 * node(1), "a,a", ",", STR_LIST_UNIQ), 2 * node(1));
  EXPECT_EQ(texts(h), (std::vector<std::string>{"a"}));
  // An unaligned buffer loses the bytes up to the boundary.
  EXPECT_EQ(str_list_splitr(&h, buf + 1, node(1) + STR_LIST_ALIGN, "a", ",", 0), 0u);
  EXPECT_EQ((uintptr_t)h, (uintptr_t)(buf + STR_LIST_ALIGN));
  // Reaching the boundary costs STR_LIST_ALIGN - 1 bytes, which leaves exactly node(1): a capacity
  // equal to the total, and so a non-zero return.
  EXPECT_NE(str_list_splitr(&h, buf + 1, node(1) + STR_LIST_ALIGN - 1, "a", ",", 0), 0u);
  EXPECT_EQ(str_list_split_sz("a,b,c", ","), 5u + 8u);
  EXPECT_EQ(str_list_split_sz(nullptr, ","), 0u);
}

TEST(StrList, SharedSplitKeepsEveryPiece) {
  std::string text;
  for (int i = 0; i < 3000; i++)
    text += std::to_string(i) + ",";
  str_list_t *h = nullptr;
  EXPECT_EQ(str_list_split(&h, text.c_str(), ",", 0), 0u);
  auto v = texts(h);
  ASSERT_EQ(v.size(), 3001u);
  EXPECT_EQ(v[2999], "2999");
  EXPECT_EQ(v[3000], "");
  EXPECT_EQ(str_list_split(&h, "p q", " ", 0), 0u);
  EXPECT_EQ(texts(h), (std::vector<std::string>{"p", "q"}));
}

TEST(StrList, JoinSizingAndFind) {
  str_list_t *a = str_list_new("ab"), *c = str_list_new("c");
  a->sl_next = c;
  char buf[16];
  EXPECT_EQ(str_list_join(a, buf, 7, ','), 0u);
  EXPECT_STREQ(buf, "ab,c");
  // The reported size matches a separator after both items plus the NUL: 3 + 2 + 1 = 6, one more
  // than "ab,c" occupies. As with splitting, the capacity has to exceed it.
  EXPECT_EQ(str_list_join(a, buf, 6, ','), 6u);
  EXPECT_STREQ(buf, "ab"); // cut output is still terminated
  EXPECT_EQ(str_list_join(a, buf, 1, ','), 6u);
  EXPECT_EQ(str_list_find(a, "c"), c);
  EXPECT_EQ(str_list_find(a, "x"), nullptr);
  strcpy(buf, "keep");
  EXPECT_EQ(str_list_join(nullptr, buf, 7, ','), 0u);
  EXPECT_STREQ(buf, "keep");
  free(a);
  free(c);
}

TEST(Str, RegexCacheKeepsOnlyCompiledPatterns) {
  quarn_test_reset_all();
  ASSERT_EQ(str_regex_cache_size(), 0u);
  regmatch_t m[2];
  EXPECT_EQ(regexec_cached("a(b+)c", REG_EXTENDED, "xabbc", 2, m, 0), 0);
  EXPECT_EQ(m[1].rm_so, 2);
  EXPECT_EQ(m[1].rm_eo, 4);
  EXPECT_EQ(regexec_cached("a(b+)c", REG_EXTENDED, "ac", 0, nullptr, 0), REG_NOMATCH);
  EXPECT_EQ(str_regex_cache_size(), 1u);
  // Same text, other flags: a second entry.
  EXPECT_EQ(regexec_cached("a(b+)c", REG_EXTENDED | REG_ICASE, "ABC", 0, nullptr, 0), 0);
  EXPECT_EQ(str_regex_cache_size(), 2u);
  // Tried twice, so that a failed pattern remembered from the first call would show up in the
  // count.
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(regexec_cached("a(", REG_EXTENDED, "a(", 0, nullptr, 0), REG_EPAREN);
  EXPECT_EQ(str_regex_cache_size(), 2u);
}

TEST(Str, ReplaceStripSearch) {
  char *r = strcreplace(nullptr, 0, "a-b.c", nullptr, 0);
  EXPECT_STREQ(r, "a_b_c");
  // A null buffer selects storage that the library keeps: the same pointer comes back, so the
  // first result has to be used before this call.
  EXPECT_EQ(strcreplace(nullptr, 5, "x", nullptr, 0), r);
  char buf[4];
  EXPECT_EQ(strcreplace(buf, sizeof buf, "a:b:c:d", ":", '/'), buf);
  EXPECT_STREQ(buf, "a/b");
  char s[] = "text \t\n";
  EXPECT_STREQ(strip_trail(s), "text");
  char blank[] = "  ";
  EXPECT_STREQ(strip_trail(blank), "");
  const char *h = "abcabc";
  EXPECT_EQ(strrnstr(h, "bc", 6), h + 4);
  // The length bounds the whole match: in the first 4 characters, "abca", the last "bc" starts at
  // 1, as the one at 4 lies outside.
  EXPECT_EQ(strrnstr(h, "bc", 4), h + 1);
  EXPECT_EQ(strrnstr(h, "bc", 2), nullptr);
  EXPECT_EQ(strrnstr(h, "abc", 3), h);
  EXPECT_EQ(strrnstr(h, "", 6), nullptr);
  EXPECT_EQ(strrnstr(h, "x", 0), nullptr);
}

TEST(Str, Duplicators) {
  char *a = strdup2("ab", nullptr);
  EXPECT_STREQ(a, "ab");
  char *b = strdup2(nullptr, nullptr);
  EXPECT_STREQ(b, "");
  // The strdup'd argument is handed over and the first one replaced, so the test keeps only the
  // returned pointer.
  a = strredup2(a, strdup("cd"));
  EXPECT_STREQ(a, "abcd");
  a = strredup2(a, nullptr);
  EXPECT_STREQ(a, "abcd");
  char *e = strredup2(nullptr, nullptr);
  EXPECT_STREQ(e, "");
  char *f = strredup2(nullptr, strdup("z"));
  EXPECT_STREQ(f, "z");
  free(a);
  free(b);
  free(e);
  free(f);
}

} // namespace
