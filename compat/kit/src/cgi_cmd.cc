// Command objects: child processes with three pipes.
#include <quarn/kit_cgi.h>

#include "kit_internal.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kit;

namespace {

// Killed children end at once (SIGKILL), but a worker should not wait even
// for that: one thread of the process reaps them, one after another.
class Reaper {
public:
  void add(pid_t pid) {
    std::lock_guard<std::mutex> g(mutex_);
    pids_.push_back(pid);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cond_.notify_one();
  }

private:
  void run() {
    for (;;) {
      pid_t pid;
      {
        std::unique_lock<std::mutex> g(mutex_);
        cond_.wait(g, [this] { return !pids_.empty(); });
        pid = pids_.front();
        pids_.pop_front();
      }
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<pid_t> pids_;
  bool started_ = false;
};

Reaper &reaper() {
  static Reaper *r = new Reaper(); // lives as long as the process
  return *r;
}

// Commands waiting for a place under the bound of running programs, the
// first first. A place given up goes to the first waiting, else back.
struct Queue {
  std::mutex mutex;
  std::deque<MprCmd *> waiting;
};

Queue &queue() {
  static Queue *q = new Queue(); // lives as long as the process
  return *q;
}

// With the queue's lock held: cmd waits no more (it keeps a place it was
// handed).
void leaveQueueLocked(Queue &q, MprCmd *cmd) {
  if (cmd->waitFd < 0) return;
  for (auto it = q.waiting.begin(); it != q.waiting.end(); ++it)
    if (*it == cmd) {
      q.waiting.erase(it);
      break;
    }
  close(cmd->waitFd);
  cmd->waitFd = -1;
}

thread_local MprCmd *tHeir = nullptr;

void givePlace(MprCmd *cmd) {
  Queue &q = queue();
  std::lock_guard<std::mutex> g(q.mutex);
  leaveQueueLocked(q, cmd);
  if (!cmd->counted) return;
  cmd->counted = 0;
  if (tHeir && tHeir != cmd && !tHeir->counted) {
    tHeir->counted = 1;
    return;
  }
  if (q.waiting.empty()) {
    releaseCommand(mprGetMpr(cmd));
    return;
  }
  MprCmd *next = q.waiting.front();
  q.waiting.pop_front();
  next->counted = 1;
  uint64_t one = 1;
  ssize_t rc = write(next->waitFd, &one, sizeof one);
  (void)rc;
}

int freeCmd(void *ptr) {
  MprCmd *cmd = static_cast<MprCmd *>(ptr);
  for (int i = 0; i < 3; i++)
    mprCloseCmdFd(cmd, i);
  mprKillCmd(cmd);
  givePlace(cmd);
  return 0;
}

// Start argv[0] with the child's ends as 0, 1 and 2, every descriptor above
// 2 closed, no blocked signals, SIGPIPE at its default, in dir. Answers 0
// or the error (EAGAIN/ENOMEM: no process; others: the program did not run).
int spawnChild(const int childFd[3], char **argv, char **env, cchar *dir, pid_t *pid) {
  int use[3], tmp[3] = {-1, -1, -1};
  for (int i = 0; i < 3; i++) {
    use[i] = childFd[i];
    // An end that is itself 0..2 would be overwritten by another dup2.
    if (use[i] <= 2) use[i] = tmp[i] = fcntl(childFd[i], F_DUPFD_CLOEXEC, 3);
    if (use[i] < 0) {
      for (int fd : tmp)
        if (fd >= 0) close(fd);
      return EMFILE;
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int i = 0; i < 3; i++)
    posix_spawn_file_actions_adddup2(&fa, use[i], i);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (dir) posix_spawn_file_actions_addchdir_np(&fa, dir);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int err = posix_spawn(pid, argv[0], &fa, &attr, argv, env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  for (int fd : tmp)
    if (fd >= 0) close(fd);
  return err;
}

// Wait up to timeoutMs for pid to end, without reaping it. False when the
// system cannot wait on a process descriptor.
bool waitForExit(pid_t pid, int timeoutMs) {
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) return false;
  pollfd p = {pfd, POLLIN, 0};
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
    long long left = deadline - nowMs();
    int rc = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc >= 0 || errno != EINTR) break;
  }
  close(pfd);
  return true;
}

} // namespace

void kit::setPlaceHeir(MprCmd *heir) {
  tHeir = heir;
}

extern "C" {

MprCmd *mprCreateCmd(MprCtx ctx) {
  MprCmd *cmd = static_cast<MprCmd *>(mprAllocWithDestructor(ctx, sizeof(MprCmd), freeCmd));
  if (!cmd) return nullptr;
  for (int &fd : cmd->fds)
    fd = -1;
  cmd->pid = 0;
  cmd->status = -1;
  cmd->stdoutBuf = mprCreateBuf(cmd, 4096, 0);
  cmd->stderrBuf = mprCreateBuf(cmd, 4096, 0);
  cmd->lastActivity = nowMs();
  cmd->waitFd = -1;
  return cmd;
}

int mprQueueCmd(MprCmd *cmd) {
  Queue &q = queue();
  std::lock_guard<std::mutex> g(q.mutex);
  if (cmd->counted) return 0;
  // Taken under the lock: a place given back meanwhile is not missed.
  if (takeCommand(mprGetMpr(cmd))) {
    cmd->counted = 1;
    return 0;
  }
  if (cmd->waitFd >= 0) return cmd->waitFd;
  if (static_cast<int>(q.waiting.size()) >= commandBound(mprGetMpr(cmd))) return MPR_ERR_TOO_MANY;
  cmd->waitFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cmd->waitFd < 0) return MPR_ERR_TOO_MANY;
  q.waiting.push_back(cmd);
  return cmd->waitFd;
}

int mprStartCmd(MprCmd *cmd, char **argv, char **env, cchar *dir) {
  if (!argv || !argv[0]) return MPR_ERR_BAD_ARGS;
  if (cmd->waitFd >= 0) {
    Queue &q = queue();
    std::lock_guard<std::mutex> g(q.mutex);
    leaveQueueLocked(q, cmd);
  }
  if (!cmd->counted) {
    if (!takeCommand(mprGetMpr(cmd))) return MPR_ERR_TOO_MANY;
    cmd->counted = 1;
  }
  int p[3][2];
  for (int i = 0; i < 3; i++) {
    if (pipe2(p[i], O_CLOEXEC) < 0) {
      for (int j = 0; j < i; j++) {
        close(p[j][0]);
        close(p[j][1]);
      }
      return MPR_ERR_CANT_OPEN;
    }
  }
  // Child ends: stdin reads p[0][0], stdout/stderr write p[1][1]/p[2][1].
  int childFd[3] = {p[0][0], p[1][1], p[2][1]};
  int parentFd[3] = {p[0][1], p[1][0], p[2][0]};
  cmd->argv = argv;
  cmd->env = env;
  cmd->dir = dir ? mprStrdup(cmd, dir) : nullptr;
  pid_t pid;
  if (!cmd->forkCallback) {
    // No code of ours runs in the child: spawn it (a vfork-style start, so
    // the cost does not grow with the daemon's memory and threads).
    int err = spawnChild(childFd, argv, env, dir, &pid);
    if (err == EAGAIN || err == ENOMEM) {
      for (auto &pp : p) {
        close(pp[0]);
        close(pp[1]);
      }
      return MPR_ERR_CANT_CREATE;
    }
    if (err) {
      // The program could not be run: as for a forked child whose exec
      // failed, the pipes see its end at once and its status is 127.
      pid = 0;
      cmd->status = 127;
    }
  } else {
    // The callback must run in the child: fork.
    pid = fork();
  }
  if (pid < 0) {
    for (auto &pp : p) {
      close(pp[0]);
      close(pp[1]);
    }
    return MPR_ERR_CANT_CREATE;
  }
  if (pid == 0 && cmd->forkCallback) {
    // Only async-signal-safe calls from here on.
    for (int i = 0; i < 3; i++) {
      if (childFd[i] == i) {
        fcntl(i, F_SETFD, 0);
      } else if (dup2(childFd[i], i) < 0) {
        _exit(127);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    cmd->forkCallback(cmd->forkData);
    if (dir && chdir(dir) < 0) _exit(127);
    execve(argv[0], argv, env);
    _exit(127);
  }
  for (int i = 0; i < 3; i++) {
    close(childFd[i]);
    cmd->fds[i] = parentFd[i];
    fcntl(parentFd[i], F_SETFL, fcntl(parentFd[i], F_GETFL) | O_NONBLOCK);
  }
  cmd->pid = pid;
  cmd->lastActivity = nowMs();
  return 0;
}

void mprCloseCmdFd(MprCmd *cmd, int channel) {
  if (channel < 0 || channel > 2 || cmd->fds[channel] < 0) return;
  close(cmd->fds[channel]);
  cmd->fds[channel] = -1;
}

ssize_t mprWriteCmd(MprCmd *cmd, const char *buf, size_t len) {
  if (cmd->fds[MPR_CMD_STDIN] < 0) {
    errno = EBADF;
    return -1;
  }
  ssize_t n = write(cmd->fds[MPR_CMD_STDIN], buf, len);
  if (n > 0) cmd->lastActivity = nowMs();
  return n;
}

int mprPollCmd(MprCmd *cmd, int wantWrite, int timeoutMs) {
  pollfd pfd[3];
  int chan[3], n = 0;
  if (wantWrite && cmd->fds[0] >= 0) {
    pfd[n] = {cmd->fds[0], POLLOUT, 0};
    chan[n++] = MPR_CMD_STDIN;
  }
  bool held = false;
  for (int c = 1; c <= 2; c++) {
    if (cmd->fds[c] < 0) continue;
    if (c == MPR_CMD_STDOUT && cmd->holdOutput) {
      held = true;
      continue;
    }
    pfd[n] = {cmd->fds[c], POLLIN, 0};
    chan[n++] = c;
  }
  if (n == 0 && !held) return -1;
  int rc;
  do {
    rc = poll(pfd, static_cast<nfds_t>(n), timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return 0;
  int events = 0;
  for (int i = 0; i < n; i++) {
    if (!pfd[i].revents) continue;
    events++;
    if (cmd->callback) cmd->callback(cmd, chan[i], cmd->callbackData);
  }
  return events;
}

int mprReapCmd(MprCmd *cmd, int timeoutMs) {
  if (cmd->pid <= 0) return 1;
  long long deadline = nowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  bool waited = false;
  for (;;) {
    int st = 0;
    pid_t rc = waitpid(cmd->pid, &st, WNOHANG);
    if (rc == cmd->pid || (rc < 0 && errno == ECHILD)) {
      cmd->status = rc == cmd->pid && WIFEXITED(st) ? WEXITSTATUS(st) : 255;
      cmd->pid = 0;
      return 1;
    }
    long long left = deadline - nowMs();
    if (left <= 0 || waited) return 0;
    // Sleep until the child ends (its process descriptor turns readable),
    // else, without process descriptors, in short steps.
    if (waitForExit(cmd->pid, static_cast<int>(left)))
      waited = true;
    else
      usleep(1000);
  }
}

int mprIsCmdRunning(MprCmd *cmd) {
  return cmd->pid > 0 && !mprReapCmd(cmd, 0);
}

void mprStopCmd(MprCmd *cmd) {
  if (cmd->pid > 0) kill(cmd->pid, SIGKILL);
}

void mprKillCmd(MprCmd *cmd) {
  if (cmd->pid <= 0) return;
  mprStopCmd(cmd);
  if (!mprReapCmd(cmd, 0)) {
    reaper().add(cmd->pid);
    cmd->pid = 0;
  }
  cmd->status = 255;
}

} // extern "C"
