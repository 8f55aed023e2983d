/*
 * Checks the XML helpers through small tables of input and expected output, mostly by way of two
 * wrappers that also assert success. Escaping is compared with the separate size calculation on
 * each wrapped call, so the two cannot drift apart. Other cases probe exact buffer sizes,
 * unescaping in place and attribute text that must be refused. The logging case swaps in a
 * capturing log function, and depends on the once-only flag being reset first.
 */
#include <quarn/xmlesc.h>

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include <quarn/logging.h>
#include <quarn/test_reset.h>

namespace {

std::string Esc(const char *in, uint8_t quote = 0, int flags = 0) {
  char out[256];
  EXPECT_EQ(xml_escape(out, sizeof out, in, quote, flags), 0) << in;
  // The size function reports 0 for unchanged text, so the length is expected only when escaping
  // altered something.
  EXPECT_EQ(xml_escaped_size(in, quote, flags), strcmp(out, in) ? strlen(out) : 0u) << in;
  return out;
}

std::string Unesc(const char *in) {
  char out[256];
  EXPECT_EQ(xml_unescape(out, sizeof out, in), 0) << in;
  return out;
}

std::vector<std::string> g_events;
// Flattens priority, tag, first attribute and formatted message into one string, so a single
// comparison covers them all.
void capture(int pri, const char *tag, void *, const char *const *attrs, const char *fmt,
             va_list ap) {
  char buf[256];
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_events.push_back(std::to_string(pri) + "|" + (tag ? tag : "") + "|" +
                     (attrs && attrs[0] ? attrs[0] : "") + "|" + buf);
}

TEST(XmlEscape, Table) {
  EXPECT_EQ(Esc("a<b&c"), "a&lt;b&amp;c");
  EXPECT_EQ(Esc("x>y"), "x&gt;y");
  EXPECT_EQ(Esc("\"'"), "\"'");
  EXPECT_EQ(Esc("\"'", 1), "&quot;&apos;");
  EXPECT_EQ(Esc("\x01"), "&#xe001;");
  EXPECT_EQ(Esc("\x01", 0, XML_ESCAPE_SECTION_SIGN), "&#167;");
  EXPECT_EQ(Esc("\xe9"), "&#233;");
  EXPECT_EQ(Esc("\x7f"), "&#127;");
  EXPECT_EQ(Esc("a\nb\tc"), "a\nb\tc");
  EXPECT_EQ(Esc(""), "");
  EXPECT_EQ(xml_escaped_size("plain text", 1, 0), 0u);
  EXPECT_EQ(xml_escaped_size(nullptr, 0, 0), 0u);
  // 0x05 gives "&#xe005;" (8 characters) and 0x85 gives "&#133;" (6).
  EXPECT_EQ(xml_escaped_size("\x05\x85", 0, 0), 8u + 6u);
}

TEST(XmlEscape, RoomKeepsOneByteForTheTerminator) {
  char out[16];
  memset(out, 'Z', sizeof out);
  // Size 5 has room for four characters and the NUL.
  EXPECT_EQ(xml_escape(out, 5, "abcde", 0, 0), 1);
  EXPECT_EQ(out[5], 'Z'); // nothing past the size
  EXPECT_EQ(xml_escape(out, 6, "abcde", 0, 0), 0);
  EXPECT_STREQ(out, "abcde");
  // A reference that does not fit is left out whole; the rest is terminated.
  EXPECT_EQ(xml_escape(out, 6, "ab&c", 0, 0), 1);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(xml_escape(out, 0, "", 0, 0), 1);
  // One byte is enough for an empty text.
  EXPECT_EQ(xml_escape(out, 1, "", 0, 0), 0);
  EXPECT_STREQ(out, "");
}

TEST(XmlUnescape, Table) {
  // "&nbsp;" is not among the five known names, so it passes through.
  EXPECT_EQ(Unesc("&#65;&#x41;&nbsp;"), "AA&nbsp;");
  EXPECT_EQ(Unesc("&lt;&gt;&amp;&quot;&apos;"), "<>&\"'");
  // Output is not scanned again, so one call removes one level of escaping.
  EXPECT_EQ(Unesc("&amp;lt;"), "&lt;");
  // 321 - 256 = 65, which is 'A'.
  EXPECT_EQ(Unesc("&#321;"), "A"); // low 8 bits
  EXPECT_EQ(Unesc("a & b"), "a & b");
  EXPECT_EQ(Unesc("&#;"), "&#;");
  char out[8];
  EXPECT_EQ(xml_unescape(out, 3, "abc"), 1); // the NUL needs a byte
  EXPECT_EQ(xml_unescape(out, 4, "abc"), 0);
  char same[] = "x&lt;y&#x42;";
  EXPECT_EQ(xml_unescape(same, sizeof same, same), 0);
  EXPECT_STREQ(same, "x<yB");
}

TEST(XmlUnescape, BadReferenceSkipsToSemicolonAndLogsOnce) {
  // Clears the once-only flag, which an earlier test in the process may have set.
  quarn_test_reset_all();
  g_events.clear();
  logging_register_logfunc(capture);
  int old = logging_set_mode(LOGGING_SYSLOG);
  EXPECT_EQ(Unesc("a&#65x;b"), "aAb");
  // Has no ';', so everything after the digits is dropped; it logs nothing because the first bad
  // reference set the flag.
  EXPECT_EQ(Unesc("&#x42zz"), "B");
  // Mode and log function are put back before the assertions, which could leave the test early.
  logging_set_mode(old);
  logging_register_logfunc(nullptr);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0],
            "3|ROROVO_XML_DECODE_FAILED|data|ROROVO_XML_DECODE_FAILED: Invalid XML encoding "
            "'&#65x;', skipping to ';'");
}

TEST(XmlAttributes, SplitsPairs) {
  char text[] = "  a = 'x&amp;y' b=\"two words\"";
  char *v[8];
  ASSERT_EQ(xml_parse_attributes(v, 8, text), 0);
  EXPECT_STREQ(v[0], "a");
  EXPECT_STREQ(v[1], "x&y");
  EXPECT_STREQ(v[2], "b");
  EXPECT_STREQ(v[3], "two words");
  EXPECT_EQ(v[4], nullptr);
  // In order: unclosed quote, unquoted value, no '=', room for one pair only, empty name.
  struct Bad {
    const char *text;
    size_t size;
  } bad[] = {{"a='x", 8}, {"a=x", 8}, {"noequals", 8}, {"a='1' b='2'", 3}, {"='1'", 8}};
  for (const auto &c : bad) {
    // Splitting writes into the text, so each literal is copied to writable memory.
    std::vector<char> t(c.text, c.text + strlen(c.text) + 1);
    char *e[8];
    EXPECT_EQ(xml_parse_attributes(e, c.size, t.data()), 1) << c.text;
  }
  // Filled beforehand to show that the failing call overwrites it with NULL.
  char *e[2] = {(char *)"x", nullptr};
  EXPECT_EQ(xml_parse_attributes(e, 2, nullptr), 1);
  EXPECT_EQ(e[0], nullptr);
  char empty[] = "   ";
  // Blank text is a success with no pairs.
  EXPECT_EQ(xml_parse_attributes(e, 2, empty), 0);
  EXPECT_EQ(e[0], nullptr);
}

} // namespace
