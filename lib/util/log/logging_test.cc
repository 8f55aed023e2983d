/*
 * Tests the logging front end through its visible effects: text on standard error, lines in a
 * temporary file that stands in for syslog, and calls recorded by a log function. The fixture puts
 * level, mode and log function into a known state before each test and resets them afterwards,
 * because they are global to the process. Emergency handling runs in death tests, whose child
 * process can abort without ending the run.
 */
#include "quarn/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarn/plat_const.h"
#include "quarn/test_files_and_logs.h"

namespace {

using quarn::test::slurp;

// One recorded call. The tag and formatted text are copied, while ctx and attrs stay pointers so
// that tests can check they arrive unchanged.
struct Call {
  int pri;
  std::string tag, text;
  void *ctx;
  const char *const *attrs;
};
std::vector<Call> g_calls;

// Formats at once, because the argument list is valid only during the call.
void capture(int pri, const char *tag, void *ctx, const char *const *attrs, const char *fmt,
             va_list ap) {
  char buf[256];
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_calls.push_back({pri, tag, buf, ctx, attrs});
}

// Captures standard error and the syslog seam around each test.
class Logging : public ::testing::Test {
protected:
  void SetUp() override {
    char t[] = "/tmp/logsysXXXXXX";
    // mkstemp replaces the X characters in t with a unique name and opens the file; only the name
    // is needed, so the descriptor is closed.
    close(mkstemp(t));
    sys_ = t;
    setenv("QUARN_SYSLOG_FILE", t, 1);
    g_calls.clear();
    old_level_ = logging_set_level(LOG_INFO);
    old_mode_ = logging_set_mode(LOGGING_STDERR);
    logging_register_logfunc(nullptr);
    // Capture begins last in the setup and must be ended once per test, which stderr_text does.
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    // Ends the capture for tests that did not read it; otherwise the next SetUp would start a
    // second one.
    stderr_text();
    logging_set_level(old_level_);
    logging_set_mode(old_mode_);
    logging_register_logfunc(nullptr);
    unsetenv("QUARN_SYSLOG_FILE");
    unlink(sys_.c_str());
  }
  // The captured text can be fetched only once, so the first call stores it and later calls return
  // that copy. Anything logged after the first call is no longer captured.
  std::string stderr_text() {
    if (!capturing_) return err_;
    capturing_ = false;
    return err_ = testing::internal::GetCapturedStderr();
  }
  std::string sys_, err_;
  bool capturing_ = true;
  int old_level_ = 0, old_mode_ = 0;
};

TEST_F(Logging, LevelFilter) {
  logging(LOG_DEBUG, "d1");
  logging(LOG_INFO, "i1");
  logging(LOG_ERR, "e1");
  EXPECT_EQ(logging_set_level(LOG_DEBUG), LOG_INFO);
  // The facility bits must not hide the debug severity from the filter.
  logging(LOG_DEBUG | LOG_DAEMON, "d2");
  logging_set_level(LOG_NOTICE);
  logging(LOG_INFO, "i2");
  logging(LOG_NOTICE, "n2");
  logging(LOG_WARNING | LOG_LOCAL0, "w2");
  // d1 fell to the info level and i2 to the notice level; the others passed.
  EXPECT_EQ(stderr_text(), "i1\ne1\nd2\nn2\nw2\n");
  EXPECT_EQ(slurp(sys_), ""); // mode 1 never reaches syslog
}

TEST_F(Logging, ModesRouteToSyslogAndLogFunction) {
  static const char *const attrs[] = {"operation", "error-message", nullptr};
  EXPECT_EQ(logging_set_mode(LOGGING_SYSLOG), LOGGING_STDERR);
  logging_register_logfunc(capture);
  // An untagged message goes to syslog even though a log function is registered.
  logging(LOG_ERR, "plain %d", 1);
  logging_event(LOG_WARNING, "ROROVO_SOCKET_FAILURE", attrs, "ROROVO_SOCKET_FAILURE: %s: %s",
                "bind", "busy");
  int ctx;
  logging_event_ls(LOG_ERR, "T", &ctx, attrs, "T: %s", "x");
  // The leading 3 is the priority LOG_ERR. The tagged events are absent because the function took
  // them.
  EXPECT_EQ(slurp(sys_), "3|plain 1\n");
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].pri, LOG_WARNING);
  EXPECT_EQ(g_calls[0].tag, "ROROVO_SOCKET_FAILURE");
  EXPECT_EQ(g_calls[0].text, "ROROVO_SOCKET_FAILURE: bind: busy");
  EXPECT_EQ(g_calls[0].ctx, nullptr);
  EXPECT_EQ(g_calls[0].attrs, attrs);
  EXPECT_EQ(g_calls[1].ctx, &ctx);

  // Mode 3: every channel; a tagged event without a log function goes to syslog.
  logging_set_mode(LOGGING_STDERR | LOGGING_SYSLOG);
  logging_register_logfunc(nullptr);
  logging_event(LOG_ERR, "T", attrs, "T: %s", "y");
  // The file accumulates over the test, so the earlier line is still expected in front.
  EXPECT_EQ(slurp(sys_), "3|plain 1\n3|T: y\n");
  EXPECT_EQ(stderr_text(), "T: y\n");
}

TEST_F(Logging, PercentMKeepsErrno) {
  errno = ENOENT;
  logging(LOG_ERR, "open %s: %m", "f");
  EXPECT_EQ(errno, ENOENT);
  errno = EACCES;
  // The first %% prints one percent sign. In %%m the pair is taken first, so the m stays literal
  // and the output ends in "%m".
  logging(LOG_ERR, "100%% %m%%m");
  // No error has this number, so the text is that of EINVAL.
  errno = 9999;
  logging(LOG_ERR, "bad: %m");
  // This number must be known to the platform's name lookup, or it too would read as "Invalid
  // argument".
  errno = EAUTH;
  logging(LOG_ERR, "ours: %m");
  logging_set_mode(LOGGING_SYSLOG);
  errno = ENOENT;
  // Syslog gets the raw format, so this checks that errno still holds ENOENT when that channel
  // expands it.
  logging(LOG_ERR, "sys %m");
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(stderr_text(), "open f: No such file or directory\n"
                           "100% Permission denied%m\n"
                           "bad: Invalid argument\n"
                           "ours: Authentication error\n");
  EXPECT_EQ(slurp(sys_), "3|sys No such file or directory\n");
}

TEST_F(Logging, LongFormatWithPercentMIsCut) {
  std::string fmt(2000, 'a');
  // The %m sends the format through the expansion, where the limit applies. The 2000 letters alone
  // exceed 1023, so the error text is lost, while the newline is written separately and survives.
  fmt += "%m";
  errno = ENOENT;
  logging(LOG_ERR, "%s", "x"); // plain path
  logging(LOG_ERR, fmt.c_str());
  auto out = stderr_text();
  EXPECT_EQ(out, "x\n" + std::string(1023, 'a') + "\n");
}

TEST(LoggingDeath, EmergencyAbortsAfterMessage) {
  EXPECT_DEATH(
      {
        logging_set_mode(0);
        logging(LOG_EMERG, "gone");
      },
      "");
  EXPECT_DEATH(
      {
        logging_set_mode(LOGGING_STDERR);
        int x = 1;
        INSIST(x == 2);
      },
      "logging_test.cc:[0-9]+: insist 'x == 2' failed");
}

// Checks the row counts noted in the header against the tables: the first and last rows must be
// empty and every row between must name at least one attribute.
TEST(LoggingTags, HaveEmptyEnds) {
  struct T {
    const char *const *const *t;
    int n;
  } tables[] = {{errmsg_memory_tags, 20},        {errmsg_quarn_management_socket_tags, 9},
                {errmsg_quarn_fileio_tags, 8},   {errmsg_quarn_process_tags, 12},
                {errmsg_quarn_hostname_tags, 4}, {errmsg_quarn_log_trace_tags, 3},
                {errmsg_quarn_xmlutil_tags, 3}};
  for (auto &t : tables) {
    EXPECT_EQ(t.t[0][0], nullptr);
    EXPECT_EQ(t.t[t.n - 1][0], nullptr);
    for (int i = 1; i < t.n - 1; i++)
      EXPECT_NE(t.t[i][0], nullptr);
  }
  // Spot checks that catch a shifted row, which the loop above would miss.
  EXPECT_STREQ(errmsg_quarn_process_tags[9][0], "error-message");
  EXPECT_STREQ(errmsg_memory_tags[4][3], "system-pagesize");
  EXPECT_STREQ(errmsg_quarn_log_trace_tags[1][1], "program-name");
}

} // namespace
