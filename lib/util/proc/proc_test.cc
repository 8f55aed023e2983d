#include "quarn/proc.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quarn/logging.h"
#include "quarn/path_table.h"
#include "quarn/test_files_and_logs.h"
#include "quarn/test_kill_points.h"
#include "quarn/test_reset.h"

std::string ru_snapshot_expand(const char *tmpl, const char *prog, pid_t pid);

namespace fs = std::filesystem;

namespace {

using quarn::test::full_match;
using quarn::test::slurp;

std::set<std::string> names(const std::string &dir) {
  std::set<std::string> out;
  for (const auto &e : fs::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

class Proc : public ::testing::Test {
protected:
  void SetUp() override { quarn_test_reset_all(); }
  void TearDown() override { quarn_test_reset_all(); }
  quarn::test::TempDir tmp_{"proctest"};
  std::string dir_ = tmp_.path();
};

TEST_F(Proc, SparseCopyKeepsHolesAndLength) {
  std::string z = dir_ + "/z", z2 = dir_ + "/z2";
  {
    int fd = open(z.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    // Data in the middle and a short NUL run that must be written as data.
    ASSERT_EQ(pwrite(fd, "abc\0\0\0def", 9, 300000), 9);
    close(fd);
  }
  ASSERT_EQ(file_copy(z2.c_str(), z.c_str(), 0600), 0);
  struct stat st;
  ASSERT_EQ(stat(z2.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  EXPECT_LE(st.st_blocks, 64); // a few blocks around the data, not 2048
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(z), slurp(z2));

  // A file of only NULs: no data blocks at all; an empty file: empty copy.
  std::string e = dir_ + "/e", e2 = dir_ + "/e2";
  { std::ofstream f(e); }
  ASSERT_EQ(truncate(z.c_str(), 0), 0);
  ASSERT_EQ(truncate(z.c_str(), 1 << 20), 0);
  ASSERT_EQ(file_copy(z2.c_str(), z.c_str(), 0644), 0);
  ASSERT_EQ(stat(z2.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  EXPECT_EQ(st.st_blocks, 0);
  ASSERT_EQ(file_copy(e2.c_str(), e.c_str(), 0644), 0);
  EXPECT_EQ(fs::file_size(e2), 0u);
}

TEST_F(Proc, CopyFromAPipeUsesReads) {
  std::string out = dir_ + "/o";
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string data(20000, 'q');
  data.replace(5000, 3000, std::string(3000, '\0'));
  pid_t w = fork();
  if (w == 0) {
    ssize_t n = write(p[1], data.data(), data.size());
    _exit(n == (ssize_t)data.size() ? 0 : 1);
  }
  close(p[1]);
  std::string src = "/proc/self/fd/" + std::to_string(p[0]);
  EXPECT_EQ(file_copy(out.c_str(), src.c_str(), 0644), 0);
  close(p[0]);
  waitpid(w, nullptr, 0);
  EXPECT_EQ(slurp(out), data);
}

TEST_F(Proc, CopyOntoTheSameFileChangesNothing) {
  std::string f = dir_ + "/f", hard = dir_ + "/hard";
  { std::ofstream(f) << "content"; }
  ASSERT_EQ(link(f.c_str(), hard.c_str()), 0);
  EXPECT_EQ(file_copy(f.c_str(), f.c_str(), 0600), 0);
  EXPECT_EQ(file_copy(hard.c_str(), f.c_str(), 0600), 0);
  EXPECT_EQ(slurp(f), "content");
  EXPECT_EQ(fs::hard_link_count(f), 2u);
  // A copy over another file keeps that file's mode.
  std::string other = dir_ + "/other";
  { std::ofstream(other) << "old"; }
  ASSERT_EQ(chmod(other.c_str(), 0640), 0);
  ASSERT_EQ(file_copy(other.c_str(), f.c_str(), 0600), 0);
  EXPECT_EQ(slurp(other), "content");
  EXPECT_EQ(fs::status(other).permissions(), fs::perms(0640));
  EXPECT_EQ(names(dir_), (std::set<std::string>{"f", "hard", "other"}));
}

// A write that fails half-way (the file size limit standing in for a full
// file system) leaves the old destination byte for byte.
TEST_F(Proc, CopyFailingHalfWayKeepsTheOldFile) {
  std::string src = dir_ + "/src", dst = dir_ + "/dst";
  { std::ofstream(src) << std::string(1 << 20, 'n'); }
  { std::ofstream(dst) << "old content"; }
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {1 << 19, 1 << 19};
    setrlimit(RLIMIT_FSIZE, &rl);
    _exit(file_copy(dst.c_str(), src.c_str(), 0644));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(slurp(dst), "old content");
  EXPECT_EQ(names(dir_), (std::set<std::string>{"dst", "src"}));
}

// A source cut short while it is copied ends the copy, never the process.
TEST_F(Proc, CopyOfAShrinkingSource) {
  std::string src = dir_ + "/src", dst = dir_ + "/dst";
  const off_t size = 4 << 20;
  { std::ofstream(src) << std::string(size, 'x'); }
  pid_t cutter = fork();
  if (cutter == 0) {
    for (int i = 0; i < 4000; i++) {
      if (truncate(src.c_str(), i % 2 ? size : 4096) != 0) _exit(1);
      usleep(100);
    }
    _exit(0);
  }
  pid_t copier = fork();
  if (copier == 0) {
    for (int i = 0; i < 100; i++)
      file_copy(dst.c_str(), src.c_str(), 0644);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(copier, &status, 0), copier);
  kill(cutter, SIGKILL);
  waitpid(cutter, nullptr, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
}

// Killed at any of its system calls, a copy leaves the old file or the new
// one; a temporary named for the rename alone goes with the next copy.
TEST_F(Proc, CopyKilledAtEachSystemCall) {
  std::string src = dir_ + "/src", dst = dir_ + "/dst";
  const std::string fresh = std::string(10000, 'n') + std::string(5000, '\0') + "end";
  { std::ofstream(src) << fresh; }
  { std::ofstream(dst) << "old"; }
  int leftovers = 0;
  int stops = quarn::test::kill_at_each_syscall(
      [&] { file_copy(dst.c_str(), src.c_str(), 0644); },
      [&](int n) {
        SCOPED_TRACE(n);
        std::string now = slurp(dst);
        EXPECT_TRUE(now == "old" || now == fresh) << now.size();
        auto left = names(dir_);
        left.erase("dst");
        left.erase("src");
        if (!left.empty()) {
          // Only the complete copy, linked under its name for the rename.
          leftovers++;
          ASSERT_EQ(left.size(), 1u);
          EXPECT_EQ(left.begin()->size(), 10u) << *left.begin();
          EXPECT_EQ(left.begin()->substr(0, 4), "dst.");
          EXPECT_EQ(slurp(dir_ + "/" + *left.begin()), fresh);
          ASSERT_EQ(file_copy(dst.c_str(), src.c_str(), 0644), 0);
          EXPECT_EQ(names(dir_), (std::set<std::string>{"dst", "src"}));
        }
        { std::ofstream(dst) << "old"; }
      });
  if (stops < 0) GTEST_SKIP() << "no tracing here";
  EXPECT_GT(stops, 10);
  // The link, the close (before the rename, so that its error fails the
  // copy with the old file in place) and the rename: a few stops.
  EXPECT_LE(leftovers, 6) << "a few system calls between the link and the rename";
  ASSERT_EQ(file_copy(dst.c_str(), src.c_str(), 0644), 0);
  EXPECT_EQ(slurp(dst), fresh);
}

// With each of its file system calls failing in turn, a copy either fails
// with the old destination byte for byte and nothing beside it, or copies.
TEST_F(Proc, CopyFailedAtEachFileCall) {
  std::string src = dir_ + "/src", dst = dir_ + "/dst";
  { std::ofstream(src) << "fresh"; }
  { std::ofstream(dst) << "old"; }
  int failed = 0;
  int calls = quarn::test::fail_at_each_syscall(
      [&] { return file_copy(dst.c_str(), src.c_str(), 0644); }, EIO,
      [&](int n, long call, int rc) {
        SCOPED_TRACE(std::to_string(n) + ": " + quarn::test::file_syscalls().at(call));
        ASSERT_NE(rc, -1);
        EXPECT_EQ(slurp(dst), rc == 0 ? "fresh" : "old");
        EXPECT_EQ(names(dir_), (std::set<std::string>{"dst", "src"}));
        failed += rc;
        { std::ofstream(dst) << "old"; }
      });
  if (calls < 0) GTEST_SKIP() << "no tracing here";
  EXPECT_GT(failed, 3);
}

// A file kept aside comes back over its replacement; nothing kept when
// nothing was there means the path goes again.
TEST_F(Proc, KeptAsideAndPutBack) {
  std::string path = dir_ + "/key";
  { std::ofstream(path) << "old"; }
  char tmp[4096];
  ASSERT_EQ(file_keep_aside(path.c_str(), tmp, sizeof tmp), 0);
  EXPECT_EQ(std::string(tmp).rfind(path + ".", 0), 0u) << tmp;
  { std::ofstream(dir_ + "/new") << "new"; }
  fs::rename(dir_ + "/new", path);
  ASSERT_EQ(file_put_back(tmp, path.c_str()), 0);
  EXPECT_EQ(slurp(path), "old");
  EXPECT_EQ(names(dir_), (std::set<std::string>{"key"}));

  ASSERT_EQ(file_keep_aside(path.c_str(), tmp, sizeof tmp), 0);
  file_drop_aside(tmp);
  EXPECT_EQ(names(dir_), (std::set<std::string>{"key"}));

  std::string none = dir_ + "/none";
  ASSERT_EQ(file_keep_aside(none.c_str(), tmp, sizeof tmp), 1);
  EXPECT_STREQ(tmp, "");
  { std::ofstream(none) << "made"; }
  ASSERT_EQ(file_put_back(tmp, none.c_str()), 0);
  EXPECT_FALSE(fs::exists(none));
  EXPECT_EQ(file_keep_aside(path.c_str(), tmp, path.size() + 7), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(Proc, CopyFailures) {
  std::string dst = dir_ + "/keep";
  { std::ofstream(dst) << "precious"; }
  // The source cannot be opened: the existing destination is left alone.
  EXPECT_EQ(file_copy(dst.c_str(), (dir_ + "/missing").c_str(), 0644), 1);
  EXPECT_EQ(slurp(dst), "precious");
  // A read failure leaves it as well, and no temporary beside it.
  EXPECT_EQ(file_copy(dst.c_str(), dir_.c_str(), 0644), 1);
  EXPECT_EQ(slurp(dst), "precious");
  EXPECT_EQ(names(dir_), (std::set<std::string>{"keep"}));
  // A destination that is a symbolic link is not followed.
  std::string target = dir_ + "/target", link = dir_ + "/link";
  { std::ofstream(target) << "t"; }
  { std::ofstream(dir_ + "/src") << "s"; }
  fs::create_symlink(target, link);
  EXPECT_EQ(file_copy(link.c_str(), (dir_ + "/src").c_str(), 0644), 1);
  EXPECT_EQ(slurp(target), "t");
}

// What is at the path before a new file is made there.
enum class Planted { nothing, plain, symlink, hardlink };

TEST_F(Proc, NewFileNeverWritesThroughALink) {
  for (Planted planted : {Planted::nothing, Planted::plain, Planted::symlink, Planted::hardlink}) {
    SCOPED_TRACE(int(planted));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string path = dir_ + "/config.xml", victim = dir_ + "/victim";
    { std::ofstream(victim) << "victim"; }
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    if (planted == Planted::plain) std::ofstream(path) << "old";
    if (planted == Planted::symlink) fs::create_symlink(victim, path);
    if (planted == Planted::hardlink) fs::create_hard_link(victim, path);

    int fd = file_new(path.c_str(), 0640);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    EXPECT_EQ(slurp(path), "new");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(slurp(victim), "victim");
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
        << "no temporary is left behind";
  }
}

TEST_F(Proc, NewFileReplacesOnlyAtCommit) {
  std::string path = dir_ + "/key", victim = dir_ + "/victim";
  { std::ofstream(victim) << "victim"; }
  fs::create_hard_link(victim, path);
  char tmp[4096];
  int fd = file_new_temp(path.c_str(), 0600, tmp, sizeof tmp);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(std::string(tmp).rfind(path + ".", 0), 0u) << "beside the path: " << tmp;
  ASSERT_EQ(write(fd, "k", 1), 1);
  close(fd);
  EXPECT_EQ(slurp(path), "victim") << "the old file stays until the commit";
  ASSERT_EQ(file_new_commit(tmp, path.c_str()), 0);
  EXPECT_EQ(slurp(path), "k");
  EXPECT_EQ(slurp(victim), "victim");
  EXPECT_FALSE(fs::exists(tmp));

  // A failed commit (a directory at the path) removes the temporary.
  std::string dir = dir_ + "/d";
  fs::create_directories(dir + "/x");
  fd = file_new_temp(dir.c_str(), 0600, tmp, sizeof tmp);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(file_new_commit(tmp, dir.c_str()), -1);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(file_new(dir.c_str(), 0600), -1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
  // A name that does not fit the caller's buffer, a folder that is missing.
  EXPECT_EQ(file_new_temp(path.c_str(), 0600, tmp, path.size() + 7), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(file_new((dir_ + "/none/f").c_str(), 0600), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Runs fn in a child process and returns its exit status.
template <class F> int in_child(F fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(Proc, PidLockGetAndUpdate) {
  std::string p = dir_ + "/d.pid";
  int fd = pid_lock(p.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(slurp(p), std::to_string(getpid()) + "\n");
  EXPECT_EQ(pid_is_locked(p.c_str()), 1);
  // flock locks belong to the open file: another open of our own is refused too.
  char t[] = "/tmp/pidsysXXXXXX";
  close(mkstemp(t));
  setenv("QUARN_SYSLOG_FILE", t, 1);
  int mode = logging_set_mode(LOGGING_SYSLOG);
  EXPECT_EQ(pid_lock(p.c_str()), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  pid_lkquiet = 1;
  EXPECT_EQ(pid_lock(p.c_str()), -1);
  pid_lkquiet = 0;
  logging_set_mode(mode);
  unsetenv("QUARN_SYSLOG_FILE");
  EXPECT_EQ(slurp(t), "3|unable to lock " + p + ": Resource temporarily unavailable\n" +
                          "3|is another copy of this program running?\n");
  unlink(t);
  EXPECT_EQ(in_child([&] { return pid_get_process(p.c_str()) == getppid() ? 0 : 1; }), 0);
  close(fd);
  EXPECT_EQ(pid_is_locked(p.c_str()), 0);

  // A pid that exists but holds no lock is not running.
  errno = 0;
  EXPECT_EQ(pid_get_process(p.c_str()), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(pid_get_process_nolock(p.c_str()), getpid());

  // Update keeps the stale tail of a longer earlier content.
  { std::ofstream(p) << "123456789012\n"; }
  fd = open(p.c_str(), O_RDWR);
  ASSERT_EQ(pid_update(fd), 0);
  close(fd);
  std::string want = std::to_string(getpid()) + "\n";
  want += std::string("123456789012\n").substr(want.size());
  EXPECT_EQ(slurp(p), want);

  // A locked file whose pid is 0, and one with no number.
  fd = open(p.c_str(), O_RDWR | O_TRUNC);
  ASSERT_EQ(write(fd, "0\n", 2), 2);
  flock(fd, LOCK_EX);
  EXPECT_EQ(in_child([&] { return pid_get_process(p.c_str()) == -1 && errno == ESRCH ? 0 : 1; }),
            0);
  close(fd);
  { std::ofstream(p) << "junk\n"; }
  EXPECT_EQ(pid_get_process_nolock(p.c_str()), -1);
  EXPECT_EQ(pid_get_process((dir_ + "/none").c_str()), -1);
  EXPECT_EQ(pid_lock((dir_ + "/no/such/dir.pid").c_str()), -1);
}

TEST_F(Proc, PidFileUnderPrefix) {
  fs::create_directories(dir_ + "/var/run");
  path_set_prefix(dir_.c_str());
  int fd = pid_lock("var/run/x.pid");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fs::exists(dir_ + "/var/run/x.pid"));
  close(fd);
}

TEST_F(Proc, SetupEnvironment) {
  setenv("IFS", ",", 1);
  setenv("PATH", "/evil", 1);
  int old = logging_set_mode(LOGGING_STDERR);
  EXPECT_EQ(system_setup_environment(), LOGGING_STDERR);
  EXPECT_EQ(logging_set_mode(old), LOGGING_SYSLOG);
  EXPECT_STREQ(getenv("PATH"), SYSTEM_PATH);
  EXPECT_EQ(getenv("IFS"), nullptr);
}

TEST_F(Proc, PrivilegeSwitches) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  uid_t nuid = pw->pw_uid;
  EXPECT_EQ(in_child([&] {
              if (!privileges_become_user("nobody") || geteuid() != nuid || getuid() != 0) return 1;
              privileges_become_root();
              if (geteuid() != 0 || getegid() != 0) return 2;
              if (!privileges_become_realuser("nobody")) return 3;
              if (getuid() != nuid || geteuid() != nuid) return 4;
              gid_t groups[64];
              int n = getgroups(64, groups);
              for (int i = 0; i < n; i++)
                if (groups[i] == 0) return 5; // root's groups are gone
              if (seteuid(0) == 0) return 6;  // for good
              return 0;
            }),
            0);
  EXPECT_EQ(privileges_become_realuser("no-such-user-xyz"), 0);
  EXPECT_EQ(privileges_become_user("no-such-user-xyz"), 0);
  EXPECT_EQ(in_child([&] {
              // Real user nobody, effective root: lower and raise again.
              if (setresuid(nuid, 0, 0) != 0) return 1;
              if (!priv_lower() || geteuid() != nuid) return 2;
              if (!priv_raise() || geteuid() != 0) return 3;
              if (setresuid(nuid, nuid, nuid) != 0) return 4;
              logging_set_mode(0);
              return priv_raise() == 0 && errno == EPERM ? 0 : 5;
            }),
            0);
}

TEST(RuSnapshot, Template) {
  EXPECT_EQ(ru_snapshot_expand("/var/tmp/ru.%n.%p", "prog", 42), "/var/tmp/ru.prog.42");
  EXPECT_EQ(ru_snapshot_expand("/a%xb%", "p", 1), "/ab");
  EXPECT_EQ(ru_snapshot_expand("%%%n", "p", 1), "p");
  EXPECT_EQ(ru_snapshot_expand(std::string(1100, 'a').c_str(), "p", 1), "");
}

TEST_F(Proc, SnapshotFileFromLink) {
  fs::create_directories(dir_ + "/config");
  std::string tmpl = dir_ + "/ru.%n.%p";
  fs::create_symlink(tmpl, dir_ + "/config/ru-snapshot.conf");
  setenv("QUARN_TEST_ROOT", dir_.c_str(), 1);
  quarn_test_reset_all();
  errno = ENOENT;
  ru_snapshot("step");
  EXPECT_EQ(errno, ENOENT);
  quarn_test_reset_all(); // writes the end line and closes
  unsetenv("QUARN_TEST_ROOT");
  std::string file = dir_ + "/ru." + program_invocation_short_name + "." + std::to_string(getpid());
  std::istringstream in(slurp(file));
  std::vector<std::string> l;
  for (std::string s; std::getline(in, s);)
    l.push_back(s);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].rfind("# " + std::to_string(getpid()) + " ", 0), 0u) << l[0];
  EXPECT_NE(l[0].find("proc_test"), std::string::npos);
  const std::string t = "[0-9]+,[0-9]+ [0-9]+,[0-9]+ [0-9]+,[0-9]+";
  EXPECT_TRUE(full_match(l[1], t + " __constructor__")) << l[1];
  EXPECT_TRUE(full_match(l[2], t + " step")) << l[2];
  EXPECT_TRUE(full_match(l[3], t + " __destructor__")) << l[3];
  // Without the link snapshots stay off.
  quarn_test_reset_all();
  ru_snapshot("nothing");
}

} // namespace
