#include <gtest/gtest.h>
#include <sys/socket.h>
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
  EXPECT_STREQ(plat_strerror(EFTYPE), "Inappropriate file type or format");
  EXPECT_STREQ(plat_strerror(EAUTH), "Authentication error");
  EXPECT_STREQ(plat_strerror(ENOENT), "No such file or directory");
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
