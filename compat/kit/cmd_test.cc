// Command objects: what a child starts with, with and without a fork
// callback, and how it is reaped.
#include <quarn/kit_cgi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void collect(MprCmd *cmd, int channel, void *data) {
  char buf[4096];
  ssize_t n = read(cmd->fds[channel], buf, sizeof buf);
  if (n > 0 && channel == MPR_CMD_STDOUT)
    static_cast<std::string *>(data)->append(buf, static_cast<size_t>(n));
  else if (n == 0 || (n < 0 && errno != EAGAIN))
    mprCloseCmdFd(cmd, channel);
}

int gCallbackRuns = 0;
void keepEverything(void *arg) {
  // Runs in the child: the parent's counter must stay as it is.
  gCallbackRuns++;
  if (arg) (void)!write(1, "callback\n", 9);
}

struct Case {
  const char *name;
  bool callback;
  const char *script;
  const char *dir;
  std::string out;
  int status;
};

class kit_command : public ::testing::TestWithParam<Case> {
protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN); // as the daemon has it
    // A parent that ignores, catches and blocks other signals too.
    signal(SIGHUP, SIG_IGN);
    signal(SIGUSR2, [](int) {});
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, &savedMask);
    ctx = mprCreate(0, nullptr);
    // A descriptor the parent leaves open across exec.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    leaked = p[0];
    close(p[1]);
  }
  void TearDown() override {
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    signal(SIGUSR2, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    close(leaked);
    mprDestroy(static_cast<Mpr *>(ctx));
  }
  MprCtx ctx = nullptr;
  int leaked = -1;
  sigset_t savedMask;
};

// What a forked test child wrote to the pipe report until it exited (the
// parent's writing end closed first); it must exit with 0.
std::string childReport(int report[2], pid_t pid) {
  close(report[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0)
    got.append(buf, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return got;
}

TEST_P(kit_command, ChildStartsAsSpecified) {
  const Case &c = GetParam();
  std::string script = c.script;
  size_t at = script.find("LEAKED");
  if (at != std::string::npos) script.replace(at, 6, std::to_string(leaked));
  MprCmd *cmd = mprCreateCmd(ctx);
  ASSERT_NE(cmd, nullptr);
  std::string out;
  cmd->callback = collect;
  cmd->callbackData = &out;
  if (c.callback) {
    cmd->forkCallback = keepEverything;
    cmd->forkData = cmd;
  }
  // A script for the shell, or (starting with '/') a program run as it is.
  char sh[] = "/bin/sh", dashc[] = "-c";
  char *shellArgv[] = {sh, dashc, script.data(), nullptr};
  char *programArgv[] = {script.data(), nullptr};
  char **argv = script[0] == '/' ? programArgv : shellArgv;
  char foo[] = "FOO=bar";
  char *env[] = {foo, nullptr};
  gCallbackRuns = 0;
  ASSERT_EQ(mprStartCmd(cmd, argv, env, c.dir), 0);
  mprCloseCmdFd(cmd, MPR_CMD_STDIN);
  while (mprPollCmd(cmd, 0, 5000) >= 0) {
  }
  EXPECT_EQ(mprReapCmd(cmd, 5000), 1);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(cmd->status, c.status);
  EXPECT_EQ(gCallbackRuns, 0);
  mprFree(cmd);
}

const char *kFdScript = "if [ -e /proc/self/fd/LEAKED ]; then echo open; else echo closed; fi";
// SIGPIPE and SIGHUP (bits 12 and 0 of SigIgn) and every blocked signal.
const char *kSigScript = "while read k v; do case $k in SigIgn:) echo $k $((0x$v & 4096)) "
                         "$((0x$v & 1));; SigBlk:) echo $k $((0x$v));; esac; "
                         "done </proc/self/status";

INSTANTIATE_TEST_SUITE_P(
    , kit_command,
    ::testing::Values(
        // Without a callback every descriptor above 2 is closed; with one,
        // the callback decides (it ran in the child before the program).
        Case{"SpawnClosesDescriptors", false, kFdScript, nullptr, "closed\n", 0},
        Case{"CallbackKeepsDescriptors", true, kFdScript, nullptr, "callback\nopen\n", 0},
        Case{"EnvironmentOnlyAsGiven", false, "/usr/bin/env", nullptr, "FOO=bar\n", 0},
        Case{"Directory", false, "pwd", "/tmp", "/tmp\n", 0},
        Case{"DirectoryWithCallback", true, "pwd", "/tmp", "callback\n/tmp\n", 0},
        Case{"ExitStatus", false, "exit 3", nullptr, "", 3},
        Case{"ProgramThatCannotRun", false, "/nonexistent/program", nullptr, "", 127},
        Case{"ProgramThatCannotRunWithCallback", true, "/nonexistent/program", nullptr,
             "callback\n", 127},
        // SIGPIPE at its default and no signal blocked, whatever the parent
        // has; another ignored signal stays ignored.
        Case{"Signals", false, kSigScript, nullptr, "SigBlk: 0\nSigIgn: 0 1\n", 0},
        Case{"SignalsWithCallback", true, kSigScript, nullptr, "callback\nSigBlk: 0\nSigIgn: 0 1\n",
             0}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

#if defined(__x86_64__)
// Where clone3 is refused (an older kernel, a seccomp filter), programs
// start through the older clone, the child's signals set up the same way.
TEST(kit_command_reap, StartsWhereClone3IsRefused) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGUSR2, [](int) {});
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 435 /* clone3 */, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) < 0)
      _exit(2);
    MprCtx ctx = mprCreate(0, nullptr);
    std::string text;
    for (int i = 0; i < 2; i++) { // the first start finds clone3 refused
      MprCmd *cmd = mprCreateCmd(ctx);
      cmd->callback = collect;
      cmd->callbackData = &text;
      char sh[] = "/bin/sh", dashc[] = "-c";
      std::string script = kSigScript;
      char *argv[] = {sh, dashc, script.data(), nullptr};
      char *env[] = {nullptr};
      if (mprStartCmd(cmd, argv, env, nullptr) < 0) _exit(3);
      mprCloseCmdFd(cmd, MPR_CMD_STDIN);
      while (mprPollCmd(cmd, 0, 5000) >= 0) {
      }
      if (mprReapCmd(cmd, 5000) != 1 || cmd->status != 0) _exit(4);
      mprFree(cmd);
    }
    (void)!write(report[1], text.data(), text.size());
    _exit(0);
  }
  std::string got = childReport(report, pid);
  EXPECT_EQ(got, "SigBlk: 0\nSigIgn: 0 1\nSigBlk: 0\nSigIgn: 0 1\n");
}
#endif

// Threads start programs at the same time (each child runs on a start
// slot of its own until its exec): every child gets its own program and
// environment.
TEST(kit_command_reap, ThreadsStartProgramsAtTheSameTime) {
  MprCtx ctx = mprCreate(0, nullptr);
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::string> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string var = "RUN=" + std::to_string(t) + "." + std::to_string(i);
        char env[] = "/usr/bin/env";
        char *argv[] = {env, nullptr};
        char *envp[] = {var.data(), nullptr};
        MprCmd *cmd = mprCreateCmd(ctx);
        std::string out;
        cmd->callback = collect;
        cmd->callbackData = &out;
        if (mprStartCmd(cmd, argv, envp, nullptr) != 0) {
          wrong[t] += "not started;";
          mprFree(cmd);
          continue;
        }
        mprCloseCmdFd(cmd, MPR_CMD_STDIN);
        while (mprPollCmd(cmd, 0, 5000) >= 0) {
        }
        if (mprReapCmd(cmd, 5000) != 1 || cmd->status != 0 || out != var + "\n")
          wrong[t] += out + ";";
        mprFree(cmd);
      }
    });
  for (auto &th : threads)
    th.join();
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(wrong[t], "") << "thread " << t;
  mprDestroy(static_cast<Mpr *>(ctx));
}

TEST(kit_command_reap, WaitsUntilTheChildEndsOrTheTimeLimit) {
  MprCtx ctx = mprCreate(0, nullptr);
  MprCmd *cmd = mprCreateCmd(ctx);
  char sh[] = "/bin/sh", dashc[] = "-c", script[] = "exec 0<&- 1>&- 2>&-; sleep 0.3";
  char *argv[] = {sh, dashc, script, nullptr};
  char *env[] = {nullptr};
  ASSERT_EQ(mprStartCmd(cmd, argv, env, nullptr), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(mprReapCmd(cmd, 50), 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(45));
  EXPECT_EQ(mprReapCmd(cmd, 5000), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  EXPECT_EQ(cmd->status, 0);
  EXPECT_EQ(cmd->pid, 0);
  // A stopped child is reaped with status 255.
  char loop[] = "sleep 30";
  char *argv2[] = {sh, dashc, loop, nullptr};
  ASSERT_EQ(mprStartCmd(cmd, argv2, env, nullptr), 0);
  mprStopCmd(cmd);
  EXPECT_EQ(mprReapCmd(cmd, 5000), 1);
  EXPECT_EQ(cmd->status, 255);
  mprFree(cmd);
  mprDestroy(static_cast<Mpr *>(ctx));
}

// A daemon may run with 0, 1 and 2 closed: the pipes then take those
// numbers (an end already at its place must survive the exec), and the
// child must still get each one in its place.
TEST(kit_command_reap, ChildGetsItsPipesWhenTheParentHasNoStandardDescriptors) {
  for (bool callback : {false, true}) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A process with nothing on 0..2 (the report pipe stays above them).
      int out = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
      close(0);
      close(1);
      close(2);
      MprCtx ctx = mprCreate(0, nullptr);
      MprCmd *cmd = mprCreateCmd(ctx);
      std::string text;
      cmd->callback = collect;
      cmd->callbackData = &text;
      if (callback) cmd->forkCallback = keepEverything;
      char sh[] = "/bin/sh", dashc[] = "-c", script[] = "read line; echo \"got $line\"";
      char *argv[] = {sh, dashc, script, nullptr};
      char *env[] = {nullptr};
      if (mprStartCmd(cmd, argv, env, nullptr) < 0) _exit(2);
      if (mprWriteCmd(cmd, "x\n", 2) != 2) _exit(3);
      mprCloseCmdFd(cmd, MPR_CMD_STDIN);
      while (mprPollCmd(cmd, 0, 5000) >= 0) {
      }
      mprReapCmd(cmd, 5000);
      (void)!write(out, text.data(), text.size());
      _exit(0);
    }
    std::string got = childReport(report, pid);
    EXPECT_EQ(got, "got x\n") << callback;
  }
}

// Running programs are bounded by the descriptor budget: up to the bound
// every start succeeds within the limit, the next is refused as too many
// (not for want of descriptors) and may wait in a queue as long as the
// bound; a command freed hands its place to the first still waiting.
TEST(kit_command_reap, StartsOverTheBoundWaitForAPlace) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    constexpr rlim_t kLimit = 400;
    rlimit rl = {kLimit, kLimit};
    if (setrlimit(RLIMIT_NOFILE, &rl) < 0) _exit(2);
    Mpr *mpr = mprCreate(0, nullptr);
    if (!mpr || mprStart(mpr, 10) < 0) _exit(3);
    char sh[] = "/bin/sh", dashc[] = "-c", script[] = "exec sleep 10";
    char *argv[] = {sh, dashc, script, nullptr};
    char *env[] = {nullptr};
    std::vector<MprCmd *> running, waiting;
    int rc = 0;
    while (running.size() < kLimit) {
      MprCmd *cmd = mprCreateCmd(mpr);
      if ((rc = mprStartCmd(cmd, argv, env, nullptr)) < 0) {
        mprFree(cmd);
        break;
      }
      running.push_back(cmd);
    }
    if (rc != MPR_ERR_TOO_MANY) _exit(4);
    if (running.size() < 2 || running.size() * 8 > kLimit / 2) _exit(5);
    for (;;) {
      MprCmd *cmd = mprCreateCmd(mpr);
      if ((rc = mprQueueCmd(cmd)) <= 0) {
        mprFree(cmd);
        break;
      }
      waiting.push_back(cmd);
    }
    if (rc != MPR_ERR_TOO_MANY || waiting.size() != running.size()) _exit(6);
    auto handed = [](MprCmd *cmd) {
      pollfd p = {cmd->waitFd, POLLIN, 0};
      return poll(&p, 1, 1000) == 1;
    };
    // The first waiting leaves the queue; the second gets the place.
    mprFree(waiting[0]);
    mprFree(running.back());
    running.pop_back();
    if (!handed(waiting[1]) || handed(waiting[2])) _exit(7);
    if (mprStartCmd(waiting[1], argv, env, nullptr) != 0) _exit(8);
    running.push_back(waiting[1]);
    // Given up without a place: still too many.
    if (mprStartCmd(waiting[2], argv, env, nullptr) != MPR_ERR_TOO_MANY) _exit(9);
    for (MprCmd *cmd : running)
      mprFree(cmd);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
