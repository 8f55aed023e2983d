#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "quarn/plat_const.h"
#include "quarn/plat_path.h"
#include "quarn/plat_syslog.h"
#include "quarn/test_files_and_logs.h"
#include "quarn/test_reset.h"

namespace {

using quarn::test::slurp;

TEST(PlatConst, ErrnoTextsAndFamilies) {
  const struct {
    int number;
    const char *name, *text;
  } texts[] = {
      {EFTYPE, "EFTYPE", "Inappropriate file type or format"},
      {EAUTH, "EAUTH", "Authentication error"},
      {ENOENT, "ENOENT", "No such file or directory"},
      {3999, nullptr, "Unknown error 3999"},
  };
  for (const auto &t : texts) {
    SCOPED_TRACE(t.number);
    EXPECT_STREQ(plat_strerror(t.number), t.text);
    EXPECT_STREQ(plat_strerrorname(t.number), t.name);
    EXPECT_EQ(plat_errno_by_name(t.name), t.name ? t.number : -1);
  }
  EXPECT_EQ(plat_errno_by_name("ENOTANERROR"), -1);
  EXPECT_EQ(plat_af_to_linux(QUARN_AF_INET6), AF_INET6);
  EXPECT_EQ(plat_af_from_linux(AF_INET6), QUARN_AF_INET6);
  EXPECT_EQ(plat_af_to_linux(QUARN_AF_TNP), -1);
}

TEST(PlatSyslog, CaptureFileKeepsErrnoAndExpandsM) {
  char tmpl[] = "/tmp/syslogXXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(tmpl);
  setenv("QUARN_SYSLOG_FILE", tmpl, 1);
  errno = ENOENT;
  plat_syslog(LOG_ERR, "open %s: %m (100%%)", "x");
  EXPECT_EQ(errno, ENOENT);
  unsetenv("QUARN_SYSLOG_FILE");
  EXPECT_EQ(slurp(tmpl), "3|open x: No such file or directory (100%)\n");
  unlink(tmpl);
}

// Without the capture file the text goes to the system's syslog, which has
// no text for the project's own numbers: %m is expanded before it.
TEST(PlatSyslog, SystemLogGetsTheProjectsErrorTexts) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 2);
    unsetenv("QUARN_SYSLOG_FILE");
    openlog("base-test", LOG_PERROR, LOG_USER); // a copy on standard error
    errno = EAUTH;
    plat_syslog(LOG_ERR, "refused: %m (%d%%)", 100);
    _exit(errno == EAUTH ? 0 : 1);
  }
  close(p[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
    got.append(buf, (size_t)n);
  close(p[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0) << "errno kept";
  EXPECT_NE(got.find("refused: Authentication error (100%)"), std::string::npos) << got;
}

TEST(PlatPath, RedirectsOnlyUnderTestRoot) {
  unsetenv("QUARN_TEST_ROOT");
  EXPECT_STREQ(plat_path("/etc/hosts"), "/etc/hosts");
  setenv("QUARN_TEST_ROOT", "/tmp/r/", 1);
  const char *p = plat_path("/etc/hosts");
  EXPECT_STREQ(p, "/tmp/r/etc/hosts");
  plat_path("/var/run/x");
  EXPECT_STREQ(p, "/tmp/r/etc/hosts"); // earlier results stay valid
  EXPECT_STREQ(plat_path("relative"), "relative");
  unsetenv("QUARN_TEST_ROOT");
}

int g_resets;
void bump() {
  g_resets++;
}

TEST(TestReset, RunsRegisteredFunctions) {
  quarn_test_register_reset(bump);
  int before = g_resets;
  quarn_test_reset_all();
  EXPECT_EQ(g_resets, before + 1);
}

} // namespace

TEST(Frame, TestsSeeEveryEnvironmentEntry) {
  EXPECT_NE(getenv("QUARN_SOURCE_DIR"), nullptr);
  EXPECT_NE(getenv("QUARN_BINARY_DIR"), nullptr);
}
