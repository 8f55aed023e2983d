// Command objects: child processes with three pipes.
#include <quarn/kit_cgi.h>

#include "kit_internal.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// The child runs in the parent's memory until its exec, on a stack of its
// own: it makes raw system calls only (nothing of the C library, not even
// errno, which is the parent thread's; and under sanitizers, nothing of
// their bookkeeping). Where the raw call is at hand the parent goes on at
// once; elsewhere it waits for the exec (a vfork-style start).
#if defined(__x86_64__)
__attribute__((always_inline)) inline long sys(long nr, long a = 0, long b = 0, long c = 0,
                                               long d = 0) {
  long ret;
  register long r10 asm("r10") = d;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  return ret; // -errno on failure
}
constexpr int kCloneFlags = CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD;
#else
long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
  long rc = syscall(nr, a, b, c, d);
  return rc < 0 ? -errno : rc;
}
constexpr int kCloneFlags = CLONE_VM | CLONE_VFORK | CLONE_CHILD_CLEARTID | SIGCHLD;
#endif

// A start slot: the child's stack, then what it reads until its exec
// (copies, so that nothing of the request's memory is read once the
// parent has gone on). The kernel clears `running` (CLONE_CHILD_CLEARTID)
// when the child leaves this memory: at its exec, or at its end.
struct StartSlot {
  int running = 0;
  int fd[3] = {-1, -1, -1};     // become 0, 1 and 2; each above 2
  bool handlersCleared = false; // started with CLONE_CLEAR_SIGHAND
  char **argv = nullptr;
  char **env = nullptr;
  char *dir = nullptr;
  size_t size = 0;
  std::unique_ptr<char[]> mem;
};

constexpr size_t kStartStack = 32 * 1024;

// The kernel's sigaction layout (rt_sigaction).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// The child: every signal is blocked from the start, or (handlersCleared:
// CLONE_CLEAR_SIGHAND) no handler is left in it. A signal with a handler
// goes back to its default before any is unblocked (a handler of the
// parent must never run here); SIGPIPE to its default; other ignored
// signals stay ignored, as exec keeps them. Any failure: status 127.
__attribute__((no_sanitize("address", "undefined"))) int startMain(void *arg) {
  StartSlot *slot = static_cast<StartSlot *>(arg);
  const KernelSigaction dfl = {SIG_DFL, 0, nullptr, 0};
  if (slot->handlersCleared) {
    sys(SYS_rt_sigaction, SIGPIPE, reinterpret_cast<long>(&dfl), 0, 8);
  } else {
    for (int sig = 1; sig < 65; sig++) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      KernelSigaction cur;
      if (sys(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&cur), 8) < 0) continue;
      if (sig == SIGPIPE || (cur.handler != SIG_DFL && cur.handler != SIG_IGN))
        sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
    }
  }
  bool ok = true;
  for (int i = 0; i < 3 && ok; i++)
    ok = sys(SYS_dup3, slot->fd[i], i, 0) >= 0;
  ok = ok && sys(SYS_close_range, 3, ~0U, 0) >= 0;
  ok = ok && (!slot->dir || sys(SYS_chdir, reinterpret_cast<long>(slot->dir)) >= 0);
  if (ok) {
    const uint64_t none = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
    sys(SYS_execve, reinterpret_cast<long>(slot->argv[0]), reinterpret_cast<long>(slot->argv),
        reinterpret_cast<long>(slot->env));
  }
  for (;;)
    sys(SYS_exit_group, 127);
}

#if defined(__x86_64__)
// clone3's arguments (struct clone_args).
struct CloneArgs {
  uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize,
      cgroup;
};
constexpr uint64_t kClearSighand = 0x100000000ULL; // CLONE_CLEAR_SIGHAND
constexpr long kSysClone3 = 435;

// Start startMain(slot) in a child on the stack [base, top) with the
// handlers of the parent cleared: the child's id, or -errno. The child
// never comes back here: it leaves on its exec or its end.
__attribute__((noinline)) long cloneCleared(StartSlot *slot, char *base, char *top) {
  CloneArgs args{};
  args.flags = CLONE_VM | CLONE_CHILD_CLEARTID | kClearSighand;
  args.childTid = reinterpret_cast<uintptr_t>(&slot->running);
  args.exitSignal = SIGCHLD;
  args.stack = reinterpret_cast<uintptr_t>(base);
  args.stackSize = static_cast<uint64_t>(top - base);
  long ret;
  // The child starts after the syscall with the parent's registers on its
  // own stack (top, 16-byte aligned): it calls startMain there.
  register long fn asm("r12") = reinterpret_cast<long>(&startMain);
  register long arg asm("r13") = reinterpret_cast<long>(slot);
  asm volatile("syscall\n\t"
               "test %%rax, %%rax\n\t"
               "jnz 1f\n\t"
               "xor %%ebp, %%ebp\n\t"
               "mov %%r13, %%rdi\n\t"
               "call *%%r12\n\t"
               "mov $231, %%eax\n\t" // exit_group, should startMain come back
               "mov $127, %%edi\n\t"
               "syscall\n\t"
               "ud2\n"
               "1:"
               : "=a"(ret)
               : "a"(kSysClone3), "D"(&args), "S"(sizeof args), "r"(fn), "r"(arg)
               : "rcx", "r11", "memory");
  return ret;
}

// Set once clone3 (or its flag) is refused: the older clone serves then.
bool gNoClone3 = false;
#endif

// Slots are kept for the process; one is free again once its child has
// left it. At most as many are in use as children are between their
// start and their exec.
struct Slots {
  std::mutex mutex;
  std::vector<std::unique_ptr<StartSlot>> all;
};

Slots &slots() {
  static Slots *s = new Slots(); // lives as long as the process
  return *s;
}

StartSlot *takeSlot() {
  Slots &s = slots();
  std::lock_guard<std::mutex> g(s.mutex);
  for (auto &slot : s.all)
    if (__atomic_load_n(&slot->running, __ATOMIC_ACQUIRE) == 0) {
      slot->running = -1; // taken; the child's id is written over it
      return slot.get();
    }
  auto *slot = new (std::nothrow) StartSlot();
  if (!slot) return nullptr;
  slot->running = -1;
  s.all.emplace_back(slot);
  return slot;
}

// Lay out the copies of argv, env and dir after the stack; false when
// memory runs out.
bool fillSlot(StartSlot *slot, char **argv, char **env, cchar *dir) {
  size_t na = 0, ne = 0, bytes = dir ? strlen(dir) + 1 : 0;
  for (; argv[na]; na++)
    bytes += strlen(argv[na]) + 1;
  for (; env && env[ne]; ne++)
    bytes += strlen(env[ne]) + 1;
  size_t need = kStartStack + (na + ne + 2) * sizeof(char *) + bytes;
  if (slot->size < need) {
    slot->mem.reset(new (std::nothrow) char[need]);
    slot->size = slot->mem ? need : 0;
    if (!slot->mem) return false;
  }
  char *base = slot->mem.get();
  auto **ptrs = reinterpret_cast<char **>(base + kStartStack);
  char *text = reinterpret_cast<char *>(ptrs + na + ne + 2);
  auto copy = [&text](cchar *from) {
    size_t n = strlen(from) + 1;
    memcpy(text, from, n);
    char *at = text;
    text += n;
    return at;
  };
  slot->argv = ptrs;
  for (size_t i = 0; i < na; i++)
    ptrs[i] = copy(argv[i]);
  ptrs[na] = nullptr;
  slot->env = ptrs + na + 1;
  for (size_t i = 0; i < ne; i++)
    slot->env[i] = copy(env[i]);
  slot->env[ne] = nullptr;
  slot->dir = dir ? copy(dir) : nullptr;
  return true;
}

// Start argv[0] with the child's ends as 0, 1 and 2, every descriptor above
// 2 closed, no blocked signals, SIGPIPE at its default, in dir, without
// copying the daemon's memory and without waiting for the exec. Answers 0
// or the error (EAGAIN/ENOMEM: no process). A program that cannot run ends
// with status 127, as a forked child whose exec failed.
int spawnChild(const int childFd[3], char **argv, char **env, cchar *dir, pid_t *pid) {
  int tmp[3] = {-1, -1, -1};
  auto closeTmp = [&tmp] {
    for (int fd : tmp)
      if (fd >= 0) close(fd);
  };
  StartSlot *slot = takeSlot();
  if (!slot) return ENOMEM;
  auto release = [slot] { __atomic_store_n(&slot->running, 0, __ATOMIC_RELEASE); };
  for (int i = 0; i < 3; i++) {
    slot->fd[i] = childFd[i];
    // An end that is itself 0..2 would be overwritten by another dup.
    if (slot->fd[i] <= 2) slot->fd[i] = tmp[i] = fcntl(childFd[i], F_DUPFD_CLOEXEC, 3);
    if (slot->fd[i] < 0) {
      closeTmp();
      release();
      return EMFILE;
    }
  }
  if (!fillSlot(slot, argv, env, dir)) {
    closeTmp();
    release();
    return ENOMEM;
  }
  // The stack grows down from its (aligned) end.
  void *top = reinterpret_cast<void *>(
      (reinterpret_cast<uintptr_t>(slot->mem.get()) + kStartStack) & ~uintptr_t(63));
  pid_t child = -1;
  int err = 0;
#if defined(__x86_64__)
  // No handler of the parent is left in the child from its start: no
  // signal needs blocking around the clone, and the child resets only
  // SIGPIPE.
  slot->handlersCleared = !__atomic_load_n(&gNoClone3, __ATOMIC_RELAXED);
  if (slot->handlersCleared) {
    long rc = cloneCleared(slot, slot->mem.get(), static_cast<char *>(top));
    if (rc == -ENOSYS || rc == -EINVAL || rc == -EPERM) {
      __atomic_store_n(&gNoClone3, true, __ATOMIC_RELAXED);
      slot->handlersCleared = false;
    } else {
      child = rc < 0 ? -1 : static_cast<pid_t>(rc);
      err = rc < 0 ? static_cast<int>(-rc) : 0;
    }
  }
  if (!slot->handlersCleared)
#endif
  {
    const uint64_t all = ~uint64_t(0);
    uint64_t old = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, 8);
    child = clone(startMain, top, kCloneFlags, slot, nullptr, nullptr, &slot->running);
    err = child < 0 ? errno : 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, 8);
  }
  closeTmp();
  if (child < 0) {
    release();
    return err == ENOMEM ? ENOMEM : EAGAIN;
  }
  *pid = child;
  return 0;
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
  pid_t pid = 0;
  if (!cmd->forkCallback) {
    // No callback runs in the child: spawn it.
    int err = spawnChild(childFd, argv, env, dir, &pid);
    if (err == EAGAIN || err == ENOMEM) {
      for (auto &pp : p) {
        close(pp[0]);
        close(pp[1]);
      }
      return MPR_ERR_CANT_CREATE;
    }
    if (err) {
      // No descriptors to set the child up with: as for a forked child
      // whose exec failed, the pipes see its end at once and its status
      // is 127.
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
    fcntl(parentFd[i], F_SETFL, O_NONBLOCK); // a new pipe end has no other status flag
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
  // A child that has ended (the usual case once its output has) is only
  // reaped.
  if (!mprReapCmd(cmd, 0)) {
    mprStopCmd(cmd);
    if (!mprReapCmd(cmd, 0)) {
      reaper().add(cmd->pid);
      cmd->pid = 0;
    }
  }
  cmd->status = 255;
}

} // extern "C"
