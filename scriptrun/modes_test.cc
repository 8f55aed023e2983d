/*
 * Tests the path, pid file, limits and temporary file helpers of the script runner against real
 * files, links and processes. The cases are independent: each makes its own input, calls one
 * helper, and compares the return value or the XML text that a Capture collected. Only the pid
 * file liveness test needs a second process, which it starts, keeps idle and reaps itself.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "modes.h"
#include "test_util.h"

namespace {

TEST(ModeJoin, RefusesDotDotComponents) {
  struct {
    const char *name;
    int ok;
  } const cases[] = {{"a.xsl", 1},    {"sub/a.xsl", 1}, {"..a.xsl", 1}, {"a..xsl", 1},   {"..", 0},
                     {"../a.xsl", 0}, {"x/../a", 0},    {"x/..", 0},    {"x/../../a", 0}};
  // Only a whole ".." component is refused: "..a.xsl" and "a..xsl" pass because the dots are part
  // of a longer name, while "x/.." fails even at the end.
  for (const auto &c : cases) {
    Capture cap;
    char buf[256];
    EXPECT_EQ(mode_join(buf, sizeof buf, "/d", c.name), c.ok) << c.name;
    if (c.ok)
      EXPECT_EQ(std::string(buf), std::string("/d/") + c.name);
    else
      EXPECT_NE(cap.out().find(std::string("invalid filename: /d/") + c.name), std::string::npos);
  }
}

// The start-up check (tolerant 0) reports nothing and counts a file
// without a live process as ended; vex_show's read (1) reports the first
// live process and passes over dead ones.
TEST(VexPidFile, LivenessAndReport) {
  // The child sleeps in pause, so its pid stays live for every case below.
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  struct {
    std::string body;
    int tolerant, rc;
    bool report;
  } const cases[] = {
      {"", 0, 1, false},
      {"999999999:-a\n", 0, 1, false},
      {"junk/../1:-a\n", 0, 1, false},
      {std::to_string(child) + ":-a\n", 0, 0, false},
      {"", 1, 0, false},
      {"999999999:-a\n" + std::to_string(child) + ":-x 1:more\n", 1, 0, true},
  };
  for (const auto &c : cases) {
    Capture cap;
    std::string path = cap.dir() + "/vex_app.pid";
    std::ofstream(path) << c.body;
    EXPECT_EQ(read_vex_pid_file(path.c_str(), "app", c.tolerant), c.rc) << c.body;
    std::string out = cap.out();
    EXPECT_EQ(out.find("vex-script-results") != std::string::npos, c.report) << c.body << out;
    if (c.report) {
      EXPECT_NE(out.find("<process-id>" + std::to_string(child) + "</process-id>"),
                std::string::npos);
      // The arguments run from the first colon to the next one: "-x 1:more" gives "-x 1".
      EXPECT_NE(out.find("<arguments>-x 1</arguments>"), std::string::npos);
    }
  }
  // The loop uses EXPECT, which does not return on failure, so the child is still killed and
  // reaped after a failed case.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(VexPidFile, LinkIsNotFollowed) {
  Capture cap;
  std::string real = cap.dir() + "/real", link = cap.dir() + "/vex_l.pid";
  // The pid is this live process, so following the link would give 0; the 1 expected below shows
  // the link was refused.
  std::ofstream(real) << getpid() << ":\n";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  EXPECT_EQ(read_vex_pid_file(link.c_str(), "l", 1), 1);
  EXPECT_NE(cap.out().find("Application: 'l' has already exited"), std::string::npos);
}

TEST(VexResults, SoftLimitsInBytes) {
  Capture cap;
  std::string path = cap.dir() + "/limits";
  std::ofstream(path)
      << "Limit                     Soft Limit           Hard Limit           Units\n"
         "Max data size             unlimited            unlimited            bytes\n"
         "Max stack size            8388608              unlimited            bytes\n";
  FILE *f = fopen(path.c_str(), "r");
  emit_vex_results(f, "app", "12", nullptr);
  fclose(f);
  std::string out = cap.out();
  EXPECT_NE(out.find("<stack-segment-size>8388608B</stack-segment-size>"), std::string::npos);
  // An "unlimited" soft limit is reported as 0B, and null arguments leave the element out.
  EXPECT_NE(out.find("<data-segment-size>0B</data-segment-size>"), std::string::npos);
  EXPECT_EQ(out.find("<arguments>"), std::string::npos);
}

TEST(TempFile, ExclusiveFiveCharacterNames) {
  char a[256], b[256];
  int fa = mode_temp_file("/tmp/srunit-temp", a, sizeof a);
  // Same stem while the first file still exists, so the second call has to find another name.
  int fb = mode_temp_file("/tmp/srunit-temp", b, sizeof b);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  EXPECT_STRNE(a, b);
  EXPECT_EQ(strlen(a), strlen("/tmp/srunit-temp.") + 5);
  struct stat st;
  ASSERT_EQ(fstat(fa, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(fa);
  close(fb);
  unlink(a);
  unlink(b);
}

} // namespace
