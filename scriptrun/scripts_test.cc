/*
 * Exercises the script runner through its global state and through libxslt itself. Stylesheets and
 * input documents are built from strings in memory, run, and the result, the captured output or
 * the changed globals are then compared. Parameters, dampening settings, the fault flag and the
 * script directories are process globals, so a test sets the ones it depends on first and some put
 * them back at the end. Processor use is judged against a fake clock, which makes the dampening
 * figures exact. The privilege test needs root and skips itself otherwise.
 */
#include <gtest/gtest.h>
#include <libxml/xpath.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "scriptrun.h"
#include "test_util.h"

namespace {

// Walks script_params as libxslt does: names at even slots, values at odd ones, a null name at the
// end. The value comes back as stored, so a quoted XPath literal keeps its quotes.
std::string param(const char *name) {
  for (int i = 0; script_params && script_params[2 * i]; i++)
    if (!strcmp(script_params[2 * i], name)) return script_params[2 * i + 1];
  return "<none>";
}

int count_params() {
  int n = 0;
  while (script_params && script_params[2 * n])
    n++;
  return n;
}

// The loop is bounded by the count and not by i, so parameters left by another test are included
// in the 40. Replacing p0 must not add a pair.
TEST(Params, ReplaceAndGrowBy32) {
  add_param("p0", "one");
  add_param("p0", "two");
  EXPECT_EQ(param("p0"), "'two'");
  for (int i = 1; count_params() < 40; i++)
    add_param(("p" + std::to_string(i)).c_str(), "v");
  EXPECT_EQ(count_params(), 40);
  EXPECT_EQ(max_param, 64); // 32 at the first pair, 32 more at the 32nd
  // Forty pairs fill slots 0 to 79, so slot 80 has to hold the null name at which libxslt stops
  // reading.
  EXPECT_EQ(script_params[80], nullptr);
}

// Values reach libxslt as XPath expressions; whatever the text, each must
// arrive as that text.
TEST(Params, ValuesStayLiteral) {
  const char *values[] = {"plain", "it's", "say \"hi\"", "both ' and \"", "x' or count(/*) or '",
                          "'",     "''"};
  const char *style_text =
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
      "<xsl:param name='v'/><xsl:template match='/'><o><xsl:value-of select='$v'/></o>"
      "</xsl:template></xsl:stylesheet>";
  xmlDocPtr sdoc = xmlReadMemory(style_text, int(strlen(style_text)), "s", nullptr, 0);
  // The stylesheet takes over sdoc when parsing succeeds, so xsltFreeStylesheet releases both and
  // sdoc is not freed separately.
  xsltStylesheetPtr style = xsltParseStylesheetDoc(sdoc);
  ASSERT_TRUE(style);
  xmlDocPtr in = xmlReadMemory("<i/>", 4, "i", nullptr, 0);
  for (const char *v : values) {
    // The same name is set on each round, so this also relies on add_param replacing the earlier
    // value.
    add_param("v", v);
    xmlDocPtr res = xsltApplyStylesheet(style, in, script_params);
    ASSERT_TRUE(res) << v;
    xmlChar *c = xmlNodeGetContent(xmlDocGetRootElement(res));
    EXPECT_STREQ((const char *)c, v);
    xmlFree(c);
    xmlFreeDoc(res);
  }
  xmlFreeDoc(in);
  xsltFreeStylesheet(style);
}

// Stands in for the system clock, processor usage and sleep. The members are static because the
// hooks are plain functions with no object to carry state. Sleeping only counts, so a pause takes
// no real time.
struct Clock {
  static inline struct timespec now;
  static inline long cpu_usec;
  static inline int sleeps, measured;
  static void get_now(struct timespec *ts) {
    measured++;
    *ts = now;
  }
  // Reports all processor time as user time: 500000 becomes 0 seconds and 500000 microseconds,
  // with system time left at zero.
  static void get_usage(struct rusage *ru) {
    memset(ru, 0, sizeof *ru);
    ru->ru_utime.tv_sec = cpu_usec / 1000000;
    ru->ru_utime.tv_usec = cpu_usec % 1000000;
  }
  static void sleep(unsigned) { sleeps++; }
};

// With an interval of 10, nine checks must not read the clock and the tenth must. Later rounds run
// ten checks each to reach the next reading.
TEST(Dampen, MeasuresEveryLineIntervalAndPausesOnHighShare) {
  Capture cap;
  dampen_set_clock(Clock::get_now, Clock::get_usage, Clock::sleep);
  dampen_line_interval = 10;
  dampen_cpu_factor = 20;
  dampen_time_interval = 100;
  dampen_steps = 0;
  memset(&start_rusage, 0, sizeof start_rusage);
  Clock::now = {100, 0};
  Clock::cpu_usec = 0;
  dampen_start();
  // Cleared after dampen_start so that a reading taken while starting does not count.
  Clock::measured = 0;
  for (int i = 0; i < 9; i++)
    dampen_check();
  EXPECT_EQ(Clock::measured, 0);
  Clock::now = {101, 0};    // one second
  Clock::cpu_usec = 500000; // half of it on the processor: 50% > 20%
  dampen_check();
  EXPECT_EQ(Clock::measured, 1);
  EXPECT_EQ(Clock::sleeps, 1);
  Clock::now = {102, 0};
  // Measured from the previous reading, 0.1 of 1 second is 10%, below the limit of 20%. Measured
  // from the start it would be 0.6 of 2 seconds, 30%, and a second pause would show.
  Clock::cpu_usec = 600000; // 10%
  for (int i = 0; i < 10; i++)
    dampen_check();
  EXPECT_EQ(Clock::measured, 2);
  EXPECT_EQ(Clock::sleeps, 1);
  Clock::cpu_usec = 900000; // no time passed: nothing to divide by
  for (int i = 0; i < 10; i++)
    dampen_check();
  EXPECT_EQ(Clock::sleeps, 1);
  dampen_set_clock(nullptr, nullptr, nullptr);
  // The debugger status is libxslt's own global, so it is cleared before other tests run
  // stylesheets.
  xsltSetDebuggerStatus(0);
  EXPECT_NE(cap.trace().find("scriptrun: pausing for 100 useconds\n"), std::string::npos);
  EXPECT_NE(cap.trace().find("scriptrun: resumed\n"), std::string::npos);
}

// Each error or warning of a commit script is written with a
// source-daemon element first, in the namespace of its first element,
// unless it names its source itself; the result stays as the script made
// it. An error fails the script.
TEST(CommitResults, ErrorsAndWarningsNameTheirSource) {
  // The warnings differ in what decides the namespace of the added element: a plain first child, a
  // prefixed one, no child, text before the child, and a source already given. The change element
  // must not show up among the written messages.
  const char *style_text =
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
      " xmlns:ruz='http://xml.quarn.example/ruz/1.1/ruz'><xsl:param name='fail'/>"
      "<xsl:template match='/'><commit-script-results>"
      "<ruz:warning><message>one</message></ruz:warning>"
      "<ruz:warning><ruz:message>two</ruz:message><edit-path>[x]</edit-path></ruz:warning>"
      "<ruz:warning/>"
      "<ruz:warning>text first<message>three</message></ruz:warning>"
      "<ruz:warning><source-daemon>own</source-daemon><message>four</message></ruz:warning>"
      "<change><a/></change>"
      "<xsl:if test='$fail'><ruz:error><message>five</message></ruz:error></xsl:if>"
      "</commit-script-results></xsl:template></xsl:stylesheet>";
  // Each message is written as a separate element, so each one repeats the namespace declaration.
  // The one with leading text is mixed content and therefore stays unindented.
  const char *want =
      "<ruz:warning xmlns:ruz=\"http://xml.quarn.example/ruz/1.1/ruz\">\n"
      "  <source-daemon>commit-script</source-daemon>\n  <message>one</message>\n"
      "</ruz:warning>\n"
      "<ruz:warning xmlns:ruz=\"http://xml.quarn.example/ruz/1.1/ruz\">\n"
      "  <ruz:source-daemon>commit-script</ruz:source-daemon>\n"
      "  <ruz:message>two</ruz:message>\n  <edit-path>[x]</edit-path>\n</ruz:warning>\n"
      "<ruz:warning xmlns:ruz=\"http://xml.quarn.example/ruz/1.1/ruz\">\n"
      "  <source-daemon>commit-script</source-daemon>\n</ruz:warning>\n"
      "<ruz:warning xmlns:ruz=\"http://xml.quarn.example/ruz/1.1/ruz\">"
      "<source-daemon>commit-script</source-daemon>text first<message>three</message>"
      "</ruz:warning>\n"
      "<ruz:warning xmlns:ruz=\"http://xml.quarn.example/ruz/1.1/ruz\">\n"
      "  <source-daemon>own</source-daemon>\n  <message>four</message>\n</ruz:warning>\n";
  const char *error = "<ruz:error xmlns:ruz=\"http://xml.quarn.example/ruz/1.1/ruz\">\n"
                      "  <source-daemon>commit-script</source-daemon>\n  <message>five</message>\n"
                      "</ruz:error>\n";
  xmlDocPtr sdoc = xmlReadMemory(style_text, int(strlen(style_text)), "s", nullptr, 0);
  xsltStylesheetPtr style = xsltParseStylesheetDoc(sdoc);
  ASSERT_TRUE(style);
  xmlDocPtr in = xmlReadMemory("<commit-script-input/>", 22, "i", nullptr, 0);
  for (int fail = 0; fail < 2; fail++) {
    Capture cap;
    // The fault flag is global, so it is reset to keep one round from deciding the next.
    script_fault = 0;
    if (fail) add_param("fail", "1");
    std::string path = cap.dir() + "/warnings.xml";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    xmlSaveCtxtPtr out = lx_output_open_fd(fd);
    xmlDocPtr res = run_commit_stylesheet(in, style, "t.xsl", out);
    // The save context may still hold buffered output, so it is closed before its descriptor, and
    // both before the file is read.
    lx_output_close(out);
    close(fd);
    cap.restore();
    EXPECT_EQ(slurp(path), std::string(want) + (fail ? error : "")) << fail;
    EXPECT_EQ(script_fault, fail);
    EXPECT_EQ(res == nullptr, bool(fail));
    if (!res) continue;
    // The result holds what the script wrote, nothing lent to it.
    xmlChar *text = nullptr;
    int len = 0;
    xmlDocDumpMemory(res, &text, &len);
    std::string dump(reinterpret_cast<char *>(text), size_t(len));
    xmlFree(text);
    size_t n = 0;
    // The search text matches the opening and the closing tag alike, so one element counts as 2.
    // An added element left in the result would raise the count to 4.
    for (size_t at = 0; (at = dump.find("source-daemon>", at)) != std::string::npos; at++)
      n++;
    EXPECT_EQ(n, 2u) << dump; // the script's own, opened and closed
    xmlFreeDoc(res);
  }
  // An empty string is false in xsl:if, so this switches the error off again for whatever uses the
  // global parameters next.
  add_param("fail", "");
  xmlFreeDoc(in);
  xsltFreeStylesheet(style);
}

// The same file is refused with a last argument of 0 and accepted with 1. A refusal must leave doc
// null; on success the caller owns the document and frees it.
TEST(InputDocument, RootChecks) {
  Capture cap;
  std::string path = cap.dir() + "/in.xml";
  FILE *f = fopen(path.c_str(), "w");
  fputs("<op-script-input/>", f);
  fclose(f);
  lx_parser_init();
  xmlDocPtr doc = nullptr;
  EXPECT_EQ(read_input_document(path.c_str(), &doc, 0), 1);
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(read_input_document(path.c_str(), &doc, 1), 0);
  ASSERT_TRUE(doc);
  xmlFreeDoc(doc);
  lx_parser_done();
  cap.restore();
  EXPECT_NE(cap.out().find("configuration has bad root: op-script-input"), std::string::npos);
}

TEST(ScriptDirs, PrefixRule) {
  set_script_dirs(0);
  EXPECT_STREQ(op_dir, "/var/db/scripts/op/");
  EXPECT_STREQ(snmp_dir, "/var/run/scripts/snmp/");
  // The rule rewrites the buffer in place and the result has no trailing slash, unlike the
  // directories that set_script_dirs fills in.
  apply_prefix_rule("/p", op_dir, sizeof op_dir);
  EXPECT_STREQ(op_dir, "/p/var/db/scripts/op");
  set_script_dirs(RF_CONFIG_DIR);
  EXPECT_STREQ(scriptruns_dir, "/config/scripts/commit/");
  // Puts the default directories back, since the buffers are shared by the whole process.
  set_script_dirs(0);
}

// A mode may be shortened even where several names fit: "s" begins both scriptrun and snmp yet
// gives scriptrun, while "sn" gives snmp. Empty text gives scriptrun and an unknown name gives -1.
TEST(Main, ModeSelectionAndPythonNames) {
  struct {
    const char *arg, *mode;
  } const rows[] = {{"e", "event"},    {"s", "scriptrun"},   {"sn", "snmp"},
                    {"v", "vex"},      {"vo", "vormify"},    {"esc", "escriptdefinition"},
                    {"", "scriptrun"}, {"vex_", "vex_show"}, {"x", nullptr}};
  for (auto &r : rows) {
    int i = mode_name_matches(r.arg);
    if (!r.mode) {
      EXPECT_EQ(i, -1);
      continue;
    }
    // Stops the test before a negative index could reach mode_table.
    ASSERT_GE(i, 0) << r.arg;
    EXPECT_STREQ(mode_table[i].m_name, r.mode) << r.arg;
  }
  EXPECT_TRUE(is_python_filename("/a/b.py"));
  EXPECT_TRUE(is_python_filename("b.pyc"));
  EXPECT_FALSE(is_python_filename("b.py.xsl"));
  EXPECT_FALSE(is_python_filename(nullptr));
}

} // namespace

namespace {

TEST(Dampen, HookCountsStylesheetSteps) {
  Capture cap;
  // So high an interval is not reached here, so the run only counts steps and does not measure or
  // pause.
  dampen_line_interval = 1000000;
  dampen_steps = 0;
  dampen_start();
  const char *text =
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
      "<xsl:template match='/'><o><xsl:for-each select='//*'><x/></xsl:for-each></o>"
      "</xsl:template></xsl:stylesheet>";
  xmlDocPtr sdoc = xmlReadMemory(text, int(strlen(text)), "s", nullptr, 0);
  xsltStylesheetPtr style = xsltParseStylesheetDoc(sdoc);
  xmlDocPtr in = xmlReadMemory("<a><b/><c/></a>", 15, "i", nullptr, 0);
  xmlDocPtr res = xsltApplyStylesheet(style, in, nullptr);
  xsltSetDebuggerStatus(0);
  // The for-each visits a, b and c, so its body alone accounts for three steps, and the
  // instructions around it must add more.
  EXPECT_GT(dampen_steps, 3u);
  xmlFreeDoc(res);
  xmlFreeDoc(in);
  xsltFreeStylesheet(style);
}

} // namespace

namespace {

TEST(Privileges, NobodyDropsRootGroupsAndRestoresThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  gid_t before[64];
  int n = getgroups(64, before);
  // getgroups fails with -1 when there are more than 64 groups, which would make the later
  // comparison meaningless.
  ASSERT_GE(n, 0);
  ASSERT_EQ(priv_nobody(), 1);
  EXPECT_NE(geteuid(), 0u);
  gid_t during[64];
  int m = getgroups(64, during);
  // Changing the user id alone would leave root's supplementary groups in force, so the list must
  // shrink to one group other than 0.
  EXPECT_EQ(m, 1);
  EXPECT_NE(during[0], 0u);
  priv_restore();
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(getegid(), 0u);
  gid_t after[64];
  EXPECT_EQ(getgroups(64, after), n);
}

} // namespace
