/*
 * Tests the platform layer's error texts, address families, logging, path redirection, environment
 * seams, fixed-file checks and reset hooks. Much of it is steered by environment variables, which
 * belong to the whole process, so tests clear those they set and the fixed-file tests first clear
 * QUARN_TEST_ROOT. The fixed-file tests need root and a TrustedDir; they walk a table of cases,
 * build each file or directory with its mode and owner, and compare the result and the exact
 * message on standard error, and for files errno too. A null refusal in a table means that the
 * case must succeed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "quarn/plat_const.h"
#include "quarn/plat_fixed.h"
#include "quarn/plat_path.h"
#include "quarn/plat_syslog.h"
#include "quarn/seams.h"
#include "quarn/test_files_and_logs.h"
#include "quarn/test_reset.h"

namespace {

using quarn::test::slurp;

// Checks number to text, number to name and name back to number. 3999 stands for a number without
// an entry: it gets a generic text, a null name, and looking up that null name yields -1.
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
  // A family with no Linux counterpart gives -1 rather than a wrong number.
  EXPECT_EQ(plat_af_to_linux(QUARN_AF_TNP), -1);
}

TEST(PlatSyslog, CaptureFileKeepsErrnoAndExpandsM) {
  char tmpl[] = "/tmp/syslogXXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  // Only the unique name is wanted; with the file gone, plat_syslog has to create it.
  unlink(tmpl);
  setenv("QUARN_SYSLOG_FILE", tmpl, 1);
  errno = ENOENT;
  plat_syslog(LOG_ERR, "open %s: %m (100%%)", "x");
  EXPECT_EQ(errno, ENOENT);
  unsetenv("QUARN_SYSLOG_FILE");
  // LOG_ERR is 3, hence the "3|" in front. %m becomes the text of errno, %% a single percent sign,
  // and a newline is added.
  EXPECT_EQ(slurp(tmpl), "3|open x: No such file or directory (100%)\n");
  unlink(tmpl);
}

// Without the capture file the text goes to the system's syslog, which has
// no text for the project's own numbers: %m is expanded before it.
TEST(PlatSyslog, SystemLogGetsTheProjectsErrorTexts) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The child gives up its standard error and opens a log connection, neither of which should
  // touch the test process.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 2);
    unsetenv("QUARN_SYSLOG_FILE");
    openlog("base-test", LOG_PERROR, LOG_USER); // a copy on standard error
    errno = EAUTH;
    // The %d after %m shows that expanding %m leaves the remaining arguments in place: 100 must
    // come out as "(100%)".
    plat_syslog(LOG_ERR, "refused: %m (%d%%)", 100);
    // _exit keeps the child from running the test program's exit handlers; the status carries the
    // errno check back to the parent.
    _exit(errno == EAUTH ? 0 : 1);
  }
  // While the parent holds a write end, read would never report end of file and the loop below
  // would hang.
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
  // The root ends in a slash and the path begins with one; the result must hold just one between
  // them.
  setenv("QUARN_TEST_ROOT", "/tmp/r/", 1);
  const char *p = plat_path("/etc/hosts");
  EXPECT_STREQ(p, "/tmp/r/etc/hosts");
  plat_path("/var/run/x");
  EXPECT_STREQ(p, "/tmp/r/etc/hosts"); // earlier results stay valid
  // A relative path passes unchanged even with the root set.
  EXPECT_STREQ(plat_path("relative"), "relative");
  unsetenv("QUARN_TEST_ROOT");
}

TEST(Seams, EachVariableReadByItsNameEmptyCountsAsUnset) {
  std::set<std::string> names;
  for (int i = 0; i < QUARN_SEAM_COUNT; i++) {
    const char *name = quarn_seam_name(quarn_seam_id(i));
    ASSERT_NE(name, nullptr);
    // insert reports false for a name already present, so two seams sharing a variable are caught.
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  // The count itself is one past the last id and must give null, not read beyond the table.
  EXPECT_EQ(quarn_seam_name(QUARN_SEAM_COUNT), nullptr);
  EXPECT_STREQ(quarn_seam_name(QUARN_SEAM_ID_QUARN_SYSCTL_FILE), "QUARN_SYSCTL_FILE");
  setenv("QUARN_SYSCTL_FILE", "/x", 1);
  EXPECT_STREQ(QUARN_SEAM(QUARN_SYSCTL_FILE), "/x");
  setenv("QUARN_SYSCTL_FILE", "", 1);
  EXPECT_EQ(QUARN_SEAM(QUARN_SYSCTL_FILE), nullptr);
  unsetenv("QUARN_SYSCTL_FILE");
  EXPECT_EQ(QUARN_SEAM(QUARN_SYSCTL_FILE), nullptr);
}

// A directory for fixed files: beneath the build tree, whose directories
// are root's alone where the tests run as root (unlike /tmp). ok() is false
// when they are not.
class TrustedDir {
public:
  // mkdtemp fills in the X's within t, and path_ is set only if that worked. It creates the
  // directory with mode 0700, so the mode is widened to 0755 like an ordinary system directory.
  TrustedDir() {
    const char *b = getenv("QUARN_BINARY_DIR");
    std::string t = std::string(b ? b : ".") + "/platfixedXXXXXX";
    if (mkdtemp(t.data())) path_ = t;
    chmod(path_.c_str(), 0755);
    // Walks from the new directory up through its parents. Mask 022 covers the write bits of group
    // and others, so a sticky 01777 directory fails as well.
    for (std::filesystem::path p = path_; !p.empty(); p = p.parent_path()) {
      struct stat st;
      if (stat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022)) ok_ = false;
      // The parent of "/" is "/" again, so without this the walk would never end.
      if (p == p.root_path()) break;
    }
  }
  ~TrustedDir() {
    // The overload with an error code keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  // When mkdtemp fails the walk never runs and ok_ stays true, so the empty path has to be tested
  // too.
  bool ok() const { return ok_ && !path_.empty(); }

private:
  std::string path_;
  bool ok_ = true;
};

// A fixed file counts only when it is no link, owned by root and writable by
// neither group nor others; a file a test names, or one under the test
// root, is the test's own.
TEST(PlatFixed, OnlyRootsOwnFilesCount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (files of other owners)";
  unsetenv("QUARN_TEST_ROOT");
  TrustedDir dir;
  if (!dir.ok()) GTEST_SKIP() << "the build tree's directories are not root's alone";
  chmod(dir.path().c_str(), 0755);
  // This file passes the checks itself, so the link case below can be refused only for being a
  // link.
  const std::string good = dir.path() + "/good";
  std::ofstream(good) << "x\n";
  chmod(good.c_str(), 0644);
  struct {
    const char *what;
    mode_t type, mode;
    uid_t owner;
    const char *refusal; // null: opened; "": absent, no message
  } cases[] = {
      {"root 0644", S_IFREG, 0644, 0, nullptr},
      {"root 0600", S_IFREG, 0600, 0, nullptr},
      {"group-writable", S_IFREG, 0664, 0, "refused: writable by group or others"},
      {"world-writable", S_IFREG, 0646, 0, "refused: writable by group or others"},
      {"nobody's", S_IFREG, 0644, 65534, "refused: owned by uid 65534, not root"},
      {"link to a good file", S_IFLNK, 0, 0, "refused: a symbolic link"},
      {"fifo", S_IFIFO, 0644, 0, "refused: not a regular file"},
      {"directory", S_IFDIR, 0755, 0, "refused: not a regular file"},
      {"absent", 0, 0, 0, ""},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string path = dir.path() + "/f" + std::to_string(n++);
    if (c.type == S_IFREG) std::ofstream(path) << "x\n";
    if (c.type == S_IFLNK) {
      ASSERT_EQ(symlink(good.c_str(), path.c_str()), 0);
    }
    if (c.type == S_IFIFO) {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    if (c.type == S_IFDIR) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    // The mode is set afterwards because the umask trims the one given at creation. Links are left
    // out: chmod and chown would follow them and change the good file.
    if (c.type && c.type != S_IFLNK) {
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
      ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    }
    testing::internal::CaptureStderr();
    FILE *f = plat_fopen_fixed(path.c_str(), nullptr, "table");
    // Saved at once, since collecting the captured output may overwrite errno.
    int err = errno;
    std::string said = testing::internal::GetCapturedStderr();
    if (!c.refusal) {
      EXPECT_NE(f, nullptr) << c.what << ": " << said;
      EXPECT_EQ(said, "") << c.what;
    } else {
      EXPECT_EQ(f, nullptr) << c.what;
      // A refusal sets EPERM, while an absent file keeps ENOENT and prints nothing; callers can
      // tell the two apart.
      EXPECT_EQ(err, *c.refusal ? EPERM : ENOENT) << c.what;
      std::string want = *c.refusal ? "table: " + path + ": " + c.refusal + "\n" : "";
      EXPECT_EQ(said, want) << c.what;
    }
    if (f) fclose(f);
    // Named by a seam, the same file is the test's own.
    if (c.type == S_IFREG) {
      // The fixed path does not exist, so a descriptor can only come from the named file. Even the
      // group-writable and the foreign-owned file must open this way.
      int fd = plat_open_fixed("/nonexistent/fixed", path.c_str(), "table");
      EXPECT_GE(fd, 0) << c.what;
      if (fd >= 0) close(fd);
    }
  }
  // Under the test root the fixed path is the test's too.
  std::string lax = dir.path() + "/etc/quarn/t";
  ASSERT_EQ(system(("mkdir -p " + dir.path() + "/etc/quarn").c_str()), 0);
  std::ofstream(lax) << "x\n";
  // Mode 0666 would be refused for a real fixed file, so success below shows that the test root
  // lifts the check.
  chmod(lax.c_str(), 0666);
  setenv("QUARN_TEST_ROOT", dir.path().c_str(), 1);
  int fd = plat_open_fixed("/etc/quarn/t", nullptr, "table");
  // Cleared before the checks, so that the variable does not reach later tests whatever their
  // outcome.
  unsetenv("QUARN_TEST_ROOT");
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST(PlatFixed, DirectoriesOfRootWritableByNoOneElse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (directories of other owners)";
  unsetenv("QUARN_TEST_ROOT");
  TrustedDir dir;
  if (!dir.ok()) GTEST_SKIP() << "the build tree's directories are not root's alone";
  struct {
    const char *what;
    mode_t mode;
    uid_t owner;
    bool file;
    const char *refusal;
  } cases[] = {
      {"root 0755", 0755, 0, false, nullptr},
      {"group-writable", 0775, 0, false, "refused: writable by group or others"},
      {"sticky, world-writable", 01777, 0, false, "refused: writable by group or others"},
      {"nobody's", 0755, 65534, false, "refused: owned by uid 65534, not root"},
      {"a file", 0644, 0, true, "refused: not a directory"},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string path = dir.path() + "/d" + std::to_string(n++);
    if (c.file) {
      std::ofstream(path) << "x\n";
    } else {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    testing::internal::CaptureStderr();
    const char *got = plat_fixed_dir(path.c_str(), nullptr, "keys");
    std::string said = testing::internal::GetCapturedStderr();
    if (!c.refusal) {
      // Compares pointers, not text: on success the function hands back the very path it was
      // passed.
      EXPECT_EQ(got, path.c_str()) << c.what;
    } else {
      EXPECT_EQ(got, nullptr) << c.what;
      EXPECT_EQ(said, "keys: " + path + ": " + c.refusal + "\n") << c.what;
    }
  }
  // A given directory takes the place of the fixed one and comes back as it was written.
  EXPECT_STREQ(plat_fixed_dir("/var/db", "/given", "keys"), "/given");
}

// Every directory above a fixed file is checked as the file is: whoever may
// change one could put another file in its place.
TEST(PlatFixed, EveryDirectoryOnThePathIsRootsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (directories of other owners)";
  unsetenv("QUARN_TEST_ROOT");
  TrustedDir dir;
  if (!dir.ok()) GTEST_SKIP() << "the build tree's directories are not root's alone";
  const struct {
    const char *what;
    mode_t mode;
    uid_t owner;
    bool link;
    const char *refusal; // of the directory; null: the file is opened
  } cases[] = {
      {"root 0755", 0755, 0, false, nullptr},
      {"world-writable", 0777, 0, false, "writable by group or others"},
      {"sticky, world-writable", 01777, 0, false, "writable by group or others"},
      {"group-writable", 0775, 0, false, "writable by group or others"},
      {"nobody's", 0755, 65534, false, "owned by uid 65534, not root"},
      {"a link to a good directory", 0755, 0, true, "a symbolic link"},
  };
  int n = 0;
  for (const auto &c : cases) {
    // dir/cN/etc/t: the case's directory, one good directory below it.
    std::string top = dir.path() + "/c" + std::to_string(n++), sub = top + "/etc";
    if (c.link) {
      // The real directory is a good one, and etc is then created through the link, so the link on
      // the way is the only fault in this case.
      std::string real = top + ".real";
      ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
      ASSERT_EQ(symlink(real.c_str(), top.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    }
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string file = sub + "/t";
    std::ofstream(file) << "a = 1\n";
    chmod(file.c_str(), 0644);
    // Both calls follow links and would alter the real directory, so the mode and owner in the
    // link's row are not applied.
    if (!c.link) {
      ASSERT_EQ(chmod(top.c_str(), c.mode), 0);
      ASSERT_EQ(chown(top.c_str(), c.owner, 0), 0);
    }
    testing::internal::CaptureStderr();
    FILE *f = plat_fopen_fixed(file.c_str(), nullptr, "table");
    int err = errno;
    // sub itself is good; the fault lies one level up, so both calls must look beyond the last
    // directory.
    const char *d = plat_fixed_dir(sub.c_str(), nullptr, "keys");
    std::string said = testing::internal::GetCapturedStderr();
    if (!c.refusal) {
      EXPECT_NE(f, nullptr) << c.what << ": " << said;
      EXPECT_EQ(d, sub.c_str()) << c.what;
      EXPECT_EQ(said, "") << c.what;
    } else {
      EXPECT_EQ(f, nullptr) << c.what;
      EXPECT_EQ(err, EPERM) << c.what;
      EXPECT_EQ(d, nullptr) << c.what;
      // The message names the faulty directory, not the file: for c1 it reads "refused:
      // directory", then the path of c1, then the reason.
      std::string why = std::string("refused: directory ") + top + " " + c.refusal + "\n";
      // One capture spans both calls, so the file's message comes first and the directory's
      // second.
      EXPECT_EQ(said, "table: " + file + ": " + why + "keys: " + sub + ": " + why) << c.what;
    }
    if (f) fclose(f);
    // An absent file under any directory is no file, and says nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(plat_fopen_fixed((sub + "/absent").c_str(), nullptr, "table"), nullptr);
    EXPECT_EQ(errno, ENOENT) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
  }
}

// A fixed file, or one a seam names, is read within its bounds: a huge
// (sparse) file or a long line is refused at once, in bounded memory.
TEST(PlatFixed, SizeAndLineBounds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the fixed files are root's)";
  unsetenv("QUARN_TEST_ROOT");
  TrustedDir dir;
  if (!dir.ok()) GTEST_SKIP() << "the build tree's directories are not root's alone";
  const std::string max = std::to_string(QUARN_FIXED_FILE_MAX);
  // Exactly as long as a line may be; the cases add one or two characters to go past the bound.
  const std::string line_max(QUARN_FIXED_LINE_MAX, 'x');
  // Each round adds 1024 bytes, so 1024 short lines end exactly on the bound of 1048576 and only
  // the size is put to the test.
  std::string lines_at_the_bound;
  while (lines_at_the_bound.size() < QUARN_FIXED_FILE_MAX)
    lines_at_the_bound += std::string(1023, 'a') + "\n";
  const struct {
    const char *what;
    // truncate extends the file without writing data, so 3 GB take up next to no disk space.
    off_t sparse; // a file of this size, holes only
    std::string text;
    const char *refusal; // null: read whole
  } cases[] = {
      {"3 GB sparse", 3LL << 30, "", "larger than 1048576 bytes"},
      {"one byte past the size bound", QUARN_FIXED_FILE_MAX + 1, "", "larger than 1048576 bytes"},
      {"at the size bound", 0, lines_at_the_bound, nullptr},
      {"a line one byte too long", 0, "a = 1\n" + line_max + "x\nb = 2\n",
       "line 2 longer than 8192 bytes"},
      {"a last line too long", 0, "a = 1\r\n" + line_max + "xx", "line 2 longer than 8192 bytes"},
      {"lines at the bound", 0, line_max + "\n" + line_max, nullptr},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string path = dir.path() + "/f" + std::to_string(n++);
    { std::ofstream(path) << c.text; }
    if (c.sparse) {
      ASSERT_EQ(truncate(path.c_str(), c.sparse), 0);
    }
    chmod(path.c_str(), 0644);
    // The bounds hold on either route: naming a file lifts the owner and mode checks but not
    // these.
    for (bool given : {false, true}) {
      auto t0 = std::chrono::steady_clock::now();
      testing::internal::CaptureStderr();
      FILE *f = given ? plat_fopen_fixed("/nonexistent/fixed", path.c_str(), "table")
                      : plat_fopen_fixed(path.c_str(), nullptr, "table");
      int err = errno;
      std::string said = testing::internal::GetCapturedStderr();
      auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_LT(took, std::chrono::seconds(2)) << c.what;
      if (!c.refusal) {
        // Must stop the test here, because a null stream would go straight into fread.
        ASSERT_NE(f, nullptr) << c.what << ": " << said;
        std::string got;
        char buf[4096];
        size_t k;
        // Reading the text from its first byte shows that checking the bounds did not use up any
        // of the stream.
        while ((k = fread(buf, 1, sizeof buf, f)) > 0)
          got.append(buf, k);
        fclose(f);
        EXPECT_EQ(got.size(), c.sparse ? size_t(c.sparse) : c.text.size()) << c.what;
        EXPECT_EQ(said, "") << c.what;
      } else {
        EXPECT_EQ(f, nullptr) << c.what << (given ? " (named)" : "");
        // EFBIG sets a breach of the bounds apart from the EPERM of a wrong owner or mode.
        EXPECT_EQ(err, EFBIG) << c.what;
        EXPECT_EQ(said, "table: " + path + ": refused: " + c.refusal + "\n") << c.what;
        if (f) fclose(f);
      }
    }
  }
}

int g_resets;
void bump() {
  g_resets++;
}

TEST(TestReset, RunsRegisteredFunctions) {
  quarn_test_register_reset(bump);
  // Only the difference is checked, so resets run earlier in the process do not matter.
  int before = g_resets;
  quarn_test_reset_all();
  EXPECT_EQ(g_resets, before + 1);
}

} // namespace

// Whatever starts the tests must set both variables. TrustedDir falls back to the current
// directory without the second, so a lost setting would otherwise go unnoticed there.
TEST(Frame, TestsSeeEveryEnvironmentEntry) {
  EXPECT_NE(getenv("QUARN_SOURCE_DIR"), nullptr);
  EXPECT_NE(getenv("QUARN_BINARY_DIR"), nullptr);
}
