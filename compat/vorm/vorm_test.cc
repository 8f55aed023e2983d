/*
 * Tests the script library through its public functions, with libxml2 and libxslt doing the real
 * work underneath. Scripts reach the reader through a pipe and are written back to a memory
 * stream, so reader and writer are checked against each other as well as against fixed texts.
 * Mode, exit code and the generic error function are shared by the whole process, so a test that
 * changes one sets it back at its end.
 */
#include "quarn/vorm.h"

#include <gtest/gtest.h>
#include <libxml/c14n.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

namespace {

// Gathers what is easily lost on the way: an escaped quote in an attribute, a raw tab, a
// backslash, a text of one line break, an emptied default namespace, xml:lang, a PI and a
// top-level comment.
const char kStyle[] = R"(<?xml version="1.0"?>
<!-- top comment -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:ruz="http://h.example/ruz/1.1/ruz" xmlns:v="urn:vorm-test">
  <xsl:template match="/">
    <commit-script-results xmlns="">
      <xsl:for-each select="a/b[@k = 'x&quot;y']">
        <ruz:warning><message>tab	"q" \ &lt;&amp;&gt; <xsl:value-of select="."/></message></ruz:warning>
      </xsl:for-each>
      <?keep this?>
      <xsl:text>
</xsl:text>
      <e xml:lang="en" attr="1"/>
    </commit-script-results>
  </xsl:template>
</xsl:stylesheet>
)";

std::string c14n(xmlDocPtr doc) {
  xmlChar *out = nullptr;
  int n = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_1_0, nullptr, 1, &out);
  std::string s = n >= 0 ? std::string((const char *)out, size_t(n)) : "";
  xmlFree(out);
  return s;
}

int to_string(FILE *f, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(f, fmt, ap);
  va_end(ap);
  return n;
}

std::string vorm_text(xmlDocPtr doc) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  EXPECT_EQ(vormWriteDoc(to_string, f, doc, 0, 0), 0);
  // open_memstream guarantees buf and len only after a flush or close, so fclose must come before
  // they are read.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

xmlDocPtr read_via_fd(const std::string &text) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  // The whole text is written before anything reads, so it must fit the pipe's buffer. Closing the
  // write end afterwards is what gives the reader its end of file.
  EXPECT_EQ(write(p[1], text.data(), text.size()), ssize_t(text.size()));
  close(p[1]);
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  xmlDocPtr doc = vormCtxtReadFd(ctxt, p[0], "t.xsl", nullptr, 0);
  xmlFreeParserCtxt(ctxt);
  close(p[0]);
  return doc;
}

TEST(Vorm, RoundTripsAreLossless) {
  xmlDocPtr xml = xmlReadMemory(kStyle, sizeof kStyle - 1, "t.xsl", nullptr, XML_PARSE_NONET);
  ASSERT_TRUE(xml);
  std::string v1 = vorm_text(xml);
  ASSERT_EQ(v1.rfind("vorm 1.0;\n", 0), 0u) << v1;
  vormEnable(1);
  xmlDocPtr back = read_via_fd(v1);
  ASSERT_TRUE(back) << v1;
  EXPECT_EQ(c14n(back), c14n(xml));
  EXPECT_EQ(vorm_text(back), v1); // Vorm -> XML -> Vorm
  xmlFreeDoc(back);
  xmlFreeDoc(xml);
  vormEnable(0);
}

// set-exit-code returns an empty node-set, so only the concat shows in the output: name(*) is
// "top", and the Vorm reader has already turned \x21 into '!'.
TEST(Vorm, HandWrittenScriptRunsAndSetsExitCode) {
  const char *text = R"V(vorm 1.0;
xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
               xmlns:vx="urn:vorm-ext" {
  xsl:template match="/" {
    out {
      xsl:value-of select="vx:set-exit-code(7)";
      xsl:value-of select="concat(name(*), '\x21')";
    }
  }
}
)V";
  ASSERT_EQ(vormExtRegisterOther("urn:vorm-ext"), 0);
  vormEnable(1);
  xmlDocPtr sdoc = read_via_fd(text);
  vormEnable(0);
  ASSERT_TRUE(sdoc);
  xsltStylesheetPtr style = xsltParseStylesheetDoc(sdoc);
  ASSERT_TRUE(style);
  xmlDocPtr in = xmlReadMemory("<top/>", 6, "in.xml", nullptr, 0);
  xmlDocPtr res = xsltApplyStylesheet(style, in, nullptr);
  ASSERT_TRUE(res);
  xmlChar *c = xmlNodeGetContent(xmlDocGetRootElement(res));
  EXPECT_STREQ((const char *)c, "top!");
  xmlFree(c);
  EXPECT_EQ(vormGetExitCode(), 7);
  vormSetExitCode(0);
  xmlFreeDoc(res);
  xmlFreeDoc(in);
  // Frees sdoc too, which the stylesheet took over in xsltParseStylesheetDoc.
  xsltFreeStylesheet(style);
}

void quiet(void *, const char *, ...) {}

TEST(Vorm, SyntaxOnlyWhileEnabledAndErrorsFail) {
  xmlSetGenericErrorFunc(nullptr, quiet);
  const std::string ok = "vorm 1.0;\nroot { \"t\"; }\n";
  vormEnable(0);
  xmlDocPtr d = read_via_fd(ok);
  EXPECT_EQ(d, nullptr); // not XML
  vormEnable(1);
  d = read_via_fd(ok);
  ASSERT_TRUE(d);
  xmlFreeDoc(d);
  // In order: an unterminated string, an undeclared prefix, a second root element, an attribute
  // value without quotes, and no root element.
  for (const char *bad : {"vorm 1.0;\nroot { \"open;\n", "vorm 1.0;\np:root;\n",
                          "vorm 1.0;\na; b;\n", "vorm 1.0;\nroot x=1;\n", "vorm 1.0;\n"}) {
    EXPECT_EQ(read_via_fd(bad), nullptr) << bad;
  }
  vormEnable(0);
  xmlSetGenericErrorFunc(nullptr, nullptr);
}

TEST(Vorm, XmlReadDoesNotExpandExternalEntities) {
  char path[] = "/tmp/vormxxeXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "SECRET", 6), 6);
  close(fd);
  std::string doc =
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + std::string(path) + "\">]><r>&x;</r>";
  xmlDocPtr d = read_via_fd(doc);
  unlink(path);
  ASSERT_TRUE(d);
  xmlChar *c = xmlNodeGetContent(xmlDocGetRootElement(d));
  EXPECT_EQ(std::string((const char *)c).find("SECRET"), std::string::npos);
  xmlFree(c);
  xmlFreeDoc(d);
}

} // namespace

namespace {

TEST(VormExt, PrintItAppendPriorityCharsAndTimes) {
  const char *args[] = {"abc", "42", "2.5"};
  // The list runs out after "2.5", so %x prints 0 and the second %s nothing. q is skipped as a
  // size letter, which makes ']' the conversion; being unknown, "%q]" is copied whole.
  char *s = vormExtPrintIt("[%5s|%-4d|%.1f|%x|%s|%%|%q]", 3, args);
  EXPECT_STREQ(s, "[  abc|42  |2.5|0||%|%q]");
  free(s);
  char *b = vormExtPrintAppend(nullptr, "ab");
  b = vormExtPrintAppend(b, "cd");
  EXPECT_STREQ(b, "abcd");
  free(b);
  EXPECT_EQ(vormExtDecodePriority("daemon.warning"), LOG_DAEMON | LOG_WARNING);
  EXPECT_EQ(vormExtDecodePriority("Error"), LOG_USER | LOG_ERR);
  EXPECT_EQ(vormExtDecodePriority("nowhere.error"), -1);
  EXPECT_EQ(vormExtDecodePriority("daemon.loud"), -1);
  // The literal is split because \x takes as many hex digits as follow, and the b would be read as
  // one of them.
  char t[] = "a\x01"
             "b\tc\x7f";
  EXPECT_STREQ(vormExtRemoveNonXmlChars(t), "ab\tc\x7f");
  struct timeval a = {10, 500000}, b2 = {8, 700000}, d;
  // 10.5 s minus 8.7 s: the microseconds borrow one second, leaving 1 s and 800000 microseconds.
  ASSERT_EQ(vormExtTimeDiff(&d, &a, &b2), 0);
  EXPECT_EQ(d.tv_sec, 1);
  EXPECT_EQ(d.tv_usec, 800000);
  EXPECT_EQ(vormExtTimeDiff(&d, &b2, &a), -1);
  EXPECT_TRUE(vormExtTimeCompare(&d, 2.0));
  EXPECT_FALSE(vormExtTimeCompare(&d, 1.5));
}

} // namespace
