/*
 * Runs the writer into temporary files and checks the result, mostly by parsing it with libxml2
 * and comparing what the parser gives back. The last test instead points standard output at such a
 * file, because item marks apply to that stream alone. The writer's depth outlives a single test,
 * so each test closes the containers it opens.
 */
#include "quarn/xmlout.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <unistd.h>

#include <string>

namespace {

const xml_tag_t kRes = {"commit-script-results", XML_TAG_CONTAINER};
const xml_tag_t kErr = {"ruz:error", XML_TAG_CONTAINER};
const xml_tag_t kMsg = {"message", XML_TAG_LEAF_TEXT};
const xml_tag_t kSrc = {"source-daemon", XML_TAG_LEAF_TEXT};

// Flushes first so that buffered output is in the file, then reads from the start. The stream is
// left at its end.
std::string slurp(FILE *f) {
  fflush(f);
  rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    s.append(buf, n);
  return s;
}

// Turns variable arguments into the va_list that xml_cvzo_datav takes.
void vcall(FILE *f, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  xml_cvzo_datav(f, 5, fmt, ap);
  va_end(ap);
}

TEST(XmlOut, NestedElementsNamespacesAndEscapingParse) {
  FILE *f = tmpfile();
  ASSERT_TRUE(f);
  const char *uri = "http://h.example/ruz/1.1/ruz";
  xml_send_open(f, &kRes, XML_SEND_OPEN, nullptr);
  // Both attribute texts are alive at once here, which works because they sit in different slots
  // of the ring.
  xml_send_open(f, &kErr, XML_SEND_OPEN, "%s %s", xml_attr_xmlns(uri),
                xml_attr_named_xmlns(uri, "ruz"));
  // With a NULL format the next argument is taken literally, so a percent sign in it would have no
  // meaning.
  xml_send_all(f, &kSrc, 1, nullptr, "a<b>&\"c\"");
  xml_send_open(f, &kMsg, XML_SEND_OPEN, nullptr);
  // Formatting comes before escaping: the text becomes 3 <x&y>, and the brackets from the format
  // are escaped along with the argument.
  vcall(f, "%d <%s>", 3, "x&y");
  xml_send_close(f, &kMsg, XML_SEND_OPEN);
  xml_send_close(f, &kErr, XML_SEND_OPEN);
  xml_emit_progress_indicator(f, "half & done");
  xml_send_close(f, &kRes, XML_SEND_OPEN);
  std::string text = slurp(f);
  fclose(f);

  xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), "t.xml", nullptr, XML_PARSE_NONET);
  ASSERT_TRUE(doc) << text;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  EXPECT_STREQ((const char *)root->name, "commit-script-results");
  // The element helpers of libxml2 step over the whitespace nodes that the indentation creates.
  xmlNodePtr err = xmlFirstElementChild(root);
  ASSERT_TRUE(err->ns);
  EXPECT_STREQ((const char *)err->ns->href, uri);
  // The prefix resolves because the element declares it on itself; the default namespace on the
  // same element has the same URI.
  EXPECT_STREQ((const char *)err->ns->prefix, "ruz");
  xmlNodePtr src = xmlFirstElementChild(err);
  xmlChar *v = xmlNodeGetContent(src);
  EXPECT_STREQ((const char *)v, "a<b>&\"c\"");
  xmlFree(v);
  v = xmlNodeGetContent(xmlNextElementSibling(src));
  EXPECT_STREQ((const char *)v, "3 <x&y>");
  xmlFree(v);
  xmlNodePtr prog = xmlNextElementSibling(err);
  EXPECT_STREQ((const char *)prog->name, "progress-indicator");
  v = xmlNodeGetContent(prog);
  // A search and not an equality, because the content of the outer element includes the line
  // breaks and indentation around the message.
  EXPECT_NE(std::string((const char *)v).find("half & done"), std::string::npos);
  xmlFree(v);
  xmlFreeDoc(doc);
}

TEST(XmlOut, EmptyElementAndAttributeRing) {
  FILE *f = tmpfile();
  const xml_tag_t none = {"no-custom-handlers", XML_TAG_EMPTY};
  // An empty element does not change the depth, so no close follows.
  xml_send_open(f, &none, XML_SEND_EMPTY, nullptr);
  EXPECT_EQ(slurp(f), "<no-custom-handlers/>\n");
  fclose(f);
  const char *a = xml_attr_xmlns("u1");
  const char *b = xml_attr_named_xmlns("u2", "p");
  // Read after the second call on purpose: a single shared buffer would have lost the first text
  // by now.
  EXPECT_STREQ(a, "xmlns=\"u1\"");
  EXPECT_STREQ(b, "xmlns:p=\"u2\"");
}

// Every writer of text: a control character XML 1.0 does not allow is
// dropped, tab, newline and carriage return and valid UTF-8 stay, bytes that
// are not UTF-8 become U+FFFD; the document parses (and reads the carriage
// return as a newline).
TEST(XmlOut, TextsOutsideXmlCharactersStayWellFormed) {
  std::string raw = "a";
  // Starts at 1 because a zero byte would end the C string.
  for (int c = 1; c < 0x20; c++)
    raw += char(c);
  // Valid sequences of two, three and four bytes come first. Then follow a byte that starts
  // nothing, a lead byte without its continuation, a surrogate, U+FFFE and an overlong slash.
  raw += "b\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80|\xff|\xc3|\xed\xa0\x80|\xef\xbf\xbe|\xc0\xaf|z";
  // One U+FFFD stands for each refused byte, so the groups between the bars hold 1, 1, 3, 3 and 2
  // of them.
  const std::string want =
      "a\t\n\nb\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80|\xef\xbf\xbd|\xef\xbf\xbd|"
      "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|"
      "\xef\xbf\xbd\xef\xbf\xbd|z";
  const char *t = raw.c_str();
  // Lambdas without captures convert to plain function pointers; kMsg needs no capture because it
  // has static storage.
  const std::pair<const char *, void (*)(FILE *, const char *)> writers[] = {
      {"send_all", [](FILE *f, const char *s) { xml_send_all(f, &kMsg, 1, nullptr, s); }},
      {"send_all format", [](FILE *f, const char *s) { xml_send_all(f, &kMsg, 1, "%s", s); }},
      {"send",
       [](FILE *f, const char *s) {
         xml_send_open(f, &kMsg, XML_SEND_OPEN, nullptr);
         xml_send(f, 1, "%s", s);
         xml_send_close(f, &kMsg, XML_SEND_OPEN);
       }},
      {"datav",
       [](FILE *f, const char *s) {
         xml_send_open(f, &kMsg, XML_SEND_OPEN, nullptr);
         vcall(f, "%s", s);
         xml_send_close(f, &kMsg, XML_SEND_OPEN);
       }},
      {"progress", [](FILE *f, const char *s) { xml_emit_progress_indicator(f, s); }},
  };
  for (auto &[name, write] : writers) {
    FILE *f = tmpfile();
    ASSERT_TRUE(f);
    xml_send_open(f, &kRes, XML_SEND_OPEN, nullptr);
    write(f, t);
    xml_send_close(f, &kRes, XML_SEND_OPEN);
    std::string text = slurp(f);
    fclose(f);
    xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), "t.xml", nullptr, XML_PARSE_NONET);
    ASSERT_TRUE(doc) << name << ": " << text;
    xmlChar *v = xmlNodeGetContent(xmlDocGetRootElement(doc));
    EXPECT_NE(std::string((const char *)v).find(want), std::string::npos) << name;
    xmlFree(v);
    xmlFreeDoc(doc);
  }
  // The same rule for texts others write: nothing escaped, NULL when clean.
  char *c = xml_clean_text(t);
  ASSERT_NE(c, nullptr);
  // The first four characters of want are a, tab and two newlines. They are replaced here by the
  // same start with the carriage return kept.
  EXPECT_EQ(std::string(c), "a\t\n\r" + want.substr(4)); // no parser to make CR a LF
  free(c);
  // Markup characters are legal XML characters, so they alone do not cause a copy.
  EXPECT_EQ(xml_clean_text("a <b> & \xc3\xa9\t\n"), nullptr);
  EXPECT_EQ(xml_clean_text(""), nullptr);
}

// Marks come around each element written at the depth they were turned on
// at, an element's inner writes and deeper ones included, and only there.
TEST(XmlOut, ItemMarksAroundEachElementAtTheirDepth) {
  FILE *f = tmpfile();
  ASSERT_TRUE(f);
  // Empties the buffer while descriptor 1 still leads to the real output, so earlier text does not
  // land in the file.
  fflush(stdout);
  int saved = dup(1);
  // The duplicate shares its file offset with f, so what is written through f and through stdout
  // follows on instead of overwriting.
  dup2(fileno(f), 1);
  const xml_tag_t kOut = {"output", XML_TAG_LEAF_TEXT};
  xml_send_open(nullptr, &kRes, XML_SEND_OPEN, nullptr);
  // The container opened above puts the depth at 1, and marks are tied to that depth.
  xml_set_item_marks([](FILE *out, int begin) {
    fputc(begin ? '[' : ']', out);
    fflush(out);
  });
  xml_send_open(nullptr, &kErr, XML_SEND_OPEN, nullptr);
  // Written at depth 2, inside an item already begun, so it adds no marks of its own.
  xml_send_all(nullptr, &kSrc, 1, nullptr, "s");
  xml_send_open(nullptr, &kMsg, XML_SEND_OPEN, nullptr);
  vcall(nullptr, "%s", "m");
  xml_send_close(nullptr, &kMsg, XML_SEND_OPEN);
  xml_send_close(nullptr, &kErr, XML_SEND_OPEN);
  xml_emit_progress_indicator(nullptr, "p");
  xml_send_open(nullptr, &kOut, XML_SEND_OPEN, nullptr);
  vcall(nullptr, "%s", "o");
  xml_send_close(nullptr, &kOut, XML_SEND_OPEN);
  xml_send_all(f, &kOut, 1, nullptr, "elsewhere"); // not standard output: no marks
  xml_set_item_marks(nullptr);
  xml_send_all(nullptr, &kOut, 1, nullptr, "after");
  xml_send_close(nullptr, &kRes, XML_SEND_OPEN);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text = slurp(f);
  fclose(f);
  std::string marks;
  for (char c : text)
    if (c == '[' || c == ']') marks += c;
  // Three pairs: the error container with all it holds, the progress element, and the output leaf
  // with its text.
  EXPECT_EQ(marks, "[][][]") << text;
  // The bracket stands before the indentation, as the mark comes before the first byte of the
  // element's line.
  EXPECT_NE(text.find("<commit-script-results>\n[  <ruz:error>"), std::string::npos) << text;
  EXPECT_NE(text.find("</ruz:error>\n]"), std::string::npos) << text;
  EXPECT_NE(text.find("</output>\n]"), std::string::npos) << text;
  EXPECT_NE(text.find("</output>\n  <output>after"), std::string::npos) << text;
}

} // namespace
