/*
 * Each test redirects standard output and the trace through a Capture, calls the reporting
 * functions, and then checks both files. Standard output is restored before the results are
 * parsed, so that later messages of the test framework do not land in the captured file. The
 * captured elements are wrapped in a root element r and queried with XPath, while trace lines are
 * searched as plain text. The functions under test keep static state, so a test must end its
 * generic message and switch progress off again before it returns.
 */
#include <gtest/gtest.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "scriptrun.h"
#include "test_util.h"

namespace {

// Queries name elements by the prefix registered here, so they match on the namespace and not on
// the prefix in the document. Numbers come back as text, so a count of one is "1". The result is
// copied before libxml2's string is freed.
std::string eval(xmlDocPtr doc, const char *expr) {
  xmlXPathContextPtr xc = xmlXPathNewContext(doc);
  xmlXPathRegisterNs(xc, BAD_CAST "ruz", BAD_CAST ns_ruz());
  xmlXPathObjectPtr o = xmlXPathEvalExpression(BAD_CAST expr, xc);
  xmlChar *s = xmlXPathCastToString(o);
  std::string r = (const char *)s;
  xmlFree(s);
  xmlXPathFreeObject(o);
  xmlXPathFreeContext(xc);
  return r;
}

TEST(Xerr, ErrorAndWarningElementsAndTraceLine) {
  Capture cap;
  // The less-than sign checks escaping: written raw, it would spoil the parse or change the text
  // read back.
  xerr_error("open failed: %s", "x<y");
  xerr_warning("%d things", 2);
  cap.restore();
  xmlDocPtr doc = cap.doc();
  ASSERT_TRUE(doc) << cap.out();
  EXPECT_EQ(eval(doc, "count(/r/ruz:error)"), "1");
  // name() returns the literal prefix, which the namespace queries around it would not notice.
  EXPECT_EQ(eval(doc, "name(/r/*[1])"), "ruz:error");
  EXPECT_EQ(eval(doc, "string(/r/ruz:error/ruz:source-daemon)"), "commit-script"); // default ns
  EXPECT_EQ(eval(doc, "string(/r/ruz:error/ruz:message)"), "open failed: x<y");
  EXPECT_EQ(eval(doc, "string(/r/ruz:warning/ruz:message)"), "2 things");
  xmlFreeDoc(doc);
  EXPECT_NE(cap.trace().find("open failed: x<y\n"), std::string::npos);
}

TEST(Xerr, GenericFragmentsJoinUntilNewline) {
  Capture cap;
  xerr_xml_generic_hook(nullptr, "part %d, ", 1);
  xerr_xml_generic_hook(nullptr, "%s", "part 2, ");
  // No newline has come yet, so the two pieces must still be held back.
  EXPECT_EQ(cap.out(), "");
  xerr_xml_generic_hook(nullptr, "end\n");
  // This hook reports at once, without a closing newline.
  xerr_xslt_error_hook(nullptr, "xslt %s", "at once");
  cap.restore();
  xmlDocPtr doc = cap.doc();
  ASSERT_TRUE(doc);
  EXPECT_EQ(eval(doc, "count(/r/ruz:error)"), "2");
  EXPECT_EQ(eval(doc, "string(/r/ruz:error[1]/ruz:message)"), "part 1, part 2, end");
  EXPECT_EQ(eval(doc, "string(/r/ruz:error[2]/ruz:message)"), "xslt at once");
  xmlFreeDoc(doc);
}

TEST(Xerr, OverlongGenericMessageIsCutAndStillEnds) {
  Capture cap;
  std::string chunk(1000, 'x');
  // The ten chunks make 10000 bytes. Eight fit whole, the ninth gives 190, and the tenth gives
  // nothing, which makes the 8190 checked below.
  for (int i = 0; i < 10; i++)
    xerr_xml_generic_hook(nullptr, "%s", chunk.c_str());
  // The buffer is full, so none of this text is kept, but its newline still ends the message. The
  // next call shows that the buffer starts again from empty.
  xerr_xml_generic_hook(nullptr, "tail\n");
  xerr_xml_generic_hook(nullptr, "next\n");
  cap.restore();
  xmlDocPtr doc = cap.doc();
  ASSERT_TRUE(doc);
  EXPECT_EQ(eval(doc, "count(/r/ruz:error)"), "2");
  EXPECT_EQ(eval(doc, "string-length(/r/ruz:error[1]/ruz:message)"), "8190");
  EXPECT_EQ(eval(doc, "string(/r/ruz:error[2]/ruz:message)"), "next");
  xmlFreeDoc(doc);
}

TEST(Xerr, StructuredLevelsAndLocations) {
  Capture cap;
  char file[] = "in.xml", msg[] = "bad thing";
  xmlError e = {};
  e.domain = XML_FROM_PARSER;
  e.code = 5;
  e.level = XML_ERR_NONE;
  e.file = file;
  e.line = 3;
  e.int2 = 7;
  e.message = msg;
  xerr_xml_structured_hook(nullptr, &e);
  EXPECT_EQ(cap.out(), ""); // progress, not emitted
  EXPECT_NE(cap.trace().find("in.xml:3.7: parser: bad thing"), std::string::npos);

  // The same record is used again with its location cleared, so the error must come out without
  // location leaves.
  e.level = XML_ERR_ERROR;
  e.file = nullptr;
  e.line = 0;
  e.int2 = 0;
  e.domain = XML_FROM_VALID;
  xerr_xml_structured_hook(nullptr, &e);
  // A zero code and a null record must both be dropped; the count of one element below proves it.
  e.code = 0;
  xerr_xml_structured_hook(nullptr, &e); // ignored
  xerr_xml_structured_hook(nullptr, nullptr);
  cap.restore();
  xmlDocPtr doc = cap.doc();
  ASSERT_TRUE(doc);
  EXPECT_EQ(eval(doc, "count(/r/*)"), "1");
  EXPECT_EQ(eval(doc, "string(/r/ruz:error/ruz:source-daemon)"), "commit-script (validity)");
  EXPECT_EQ(eval(doc, "count(/r/ruz:error/ruz:filename | /r/ruz:error/ruz:line-number | "
                      "/r/ruz:error/ruz:column)"),
            "0");
  xmlFreeDoc(doc);
  EXPECT_NE(cap.trace().find("error: bad thing\n"), std::string::npos);
}

TEST(Xerr, LocatedWarningWritesItsLeaves) {
  Capture cap;
  // Every argument differs, so a value written to the wrong leaf would show.
  xerr_full_warning("XPath", "f.xsl", 4, 9, "a/b", "odd");
  cap.restore();
  xmlDocPtr doc = cap.doc();
  ASSERT_TRUE(doc);
  EXPECT_EQ(eval(doc, "string(/r/ruz:warning/ruz:filename)"), "f.xsl");
  EXPECT_EQ(eval(doc, "string(/r/ruz:warning/ruz:line-number)"), "4");
  EXPECT_EQ(eval(doc, "string(/r/ruz:warning/ruz:column)"), "9");
  EXPECT_EQ(eval(doc, "string(/r/ruz:warning/ruz:statement)"), "a/b");
  xmlFreeDoc(doc);
  EXPECT_NE(cap.trace().find("warning: [filename: f.xsl] [line: 4] [column: 9] [input: a/b] odd"),
            std::string::npos);
}

// The value 999 is no libxml2 domain and exercises the default case. The number is printed on
// failure to tell which row broke.
TEST(Xerr, DomainNames) {
  struct {
    int domain;
    const char *name;
  } const rows[] = {{XML_FROM_PARSER, "parser"},
                    {XML_FROM_XPOINTER, "parser"},
                    {XML_FROM_NAMESPACE, "namespace"},
                    {XML_FROM_DTD, "validity"},
                    {XML_FROM_VALID, "validity"},
                    {XML_FROM_HTML, "HTML parser"},
                    {XML_FROM_IO, "I/O"},
                    {XML_FROM_XSLT, "XSLT"},
                    {XML_FROM_C14N, "C14N"},
                    {XML_FROM_RELAXNGV, "Relax-NG validity"},
                    {999, "unknown"}};
  for (auto &r : rows)
    EXPECT_STREQ(xerr_domain_name(r.domain), r.name) << r.domain;
}

TEST(Xerr, ProgressOnlyTracedUnlessEmitted) {
  Capture cap;
  xerr_progress(0, "step %d", 1);
  EXPECT_EQ(cap.out(), "");
  xerr_emit_progress(1);
  xerr_progress(0, "step %d", 2);
  // The switch is static and outlives the test, so it is put back for tests that run later in the
  // same process.
  xerr_emit_progress(0);
  cap.restore();
  EXPECT_NE(cap.out().find("<progress-indicator>"), std::string::npos);
  EXPECT_NE(cap.out().find("step 2"), std::string::npos);
  EXPECT_NE(cap.trace().find("step 1\n"), std::string::npos);
}

} // namespace
