// Kills a piece of work at each of its system calls in turn: fn runs in a
// traced child that is killed at its n-th system-call stop (entry or exit),
// for n = 1, 2, ... until it finishes unkilled; after each kill check(n)
// looks at what was left. Answers the number of stops of the whole run, or
// -1 when the child cannot be traced here.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

namespace quarn::test {

namespace detail {

// Runs fn in a traced child (its exit status 0 when fn answers 0, else 1)
// and calls at_stop(pid) at each of its system-call stops (entry and exit)
// until at_stop answers false, when the child is killed, or the child ends.
// Answers the child's wait status, or -1 when it cannot be traced here.
inline int run_traced(const std::function<int()> &fn, const std::function<bool(pid_t)> &at_stop) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(127);
    raise(SIGSTOP);
    _exit(fn() == 0 ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  int sig = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>((long)sig)) != 0) break;
    if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
    sig = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      sig = WSTOPSIG(status);
      continue;
    }
    if (!at_stop(pid)) break;
  }
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return status;
}

} // namespace detail

inline int kill_at_each_syscall(const std::function<void()> &fn,
                                const std::function<void(int)> &check, int max_stops = 4000) {
  for (int n = 1; n <= max_stops; n++) {
    int stops = 0;
    int status = detail::run_traced(
        [&] {
          fn();
          return 0;
        },
        [&](pid_t) { return ++stops != n; });
    if (status < 0) return -1;
    if (stops < n) return stops; // finished before the n-th stop
    check(n);
  }
  return -1;
}

// The system calls that touch files, by name: what fail_at_each_syscall fails.
inline const std::map<long, const char *> &file_syscalls() {
#define QUARN_CALL(name)                                                                           \
  { SYS_##name, #name }
  static const std::map<long, const char *> calls{
      QUARN_CALL(open),      QUARN_CALL(openat),   QUARN_CALL(creat),      QUARN_CALL(read),
      QUARN_CALL(pread64),   QUARN_CALL(readv),    QUARN_CALL(write),      QUARN_CALL(pwrite64),
      QUARN_CALL(writev),    QUARN_CALL(close),    QUARN_CALL(fsync),      QUARN_CALL(fdatasync),
      QUARN_CALL(stat),      QUARN_CALL(lstat),    QUARN_CALL(fstat),      QUARN_CALL(newfstatat),
      QUARN_CALL(statx),     QUARN_CALL(access),   QUARN_CALL(faccessat),  QUARN_CALL(faccessat2),
      QUARN_CALL(link),      QUARN_CALL(linkat),   QUARN_CALL(rename),     QUARN_CALL(renameat),
      QUARN_CALL(renameat2), QUARN_CALL(unlink),   QUARN_CALL(unlinkat),   QUARN_CALL(ftruncate),
      QUARN_CALL(fchmod),    QUARN_CALL(fchmodat), QUARN_CALL(fchown),     QUARN_CALL(fchownat),
      QUARN_CALL(mkdir),     QUARN_CALL(mkdirat),  QUARN_CALL(getdents64), QUARN_CALL(readlink),
      QUARN_CALL(readlinkat)};
#undef QUARN_CALL
  return calls;
}

// The file system calls that change what a folder holds: where a kill can
// leave a state that no earlier kill left.
inline bool changes_files(long nr) {
  switch (nr) {
  case SYS_open:
  case SYS_openat:
  case SYS_creat:
  case SYS_write:
  case SYS_pwrite64:
  case SYS_writev:
  case SYS_link:
  case SYS_linkat:
  case SYS_rename:
  case SYS_renameat:
  case SYS_renameat2:
  case SYS_unlink:
  case SYS_unlinkat:
  case SYS_ftruncate:
  case SYS_fchmod:
  case SYS_fchmodat:
  case SYS_fchown:
  case SYS_fchownat:
  case SYS_mkdir:
  case SYS_mkdirat:
  case SYS_rmdir:
  case SYS_truncate:
  case SYS_symlink:
  case SYS_symlinkat:
  case SYS_fallocate:
    return true;
  default:
    return false;
  }
}

// As kill_at_each_syscall, but killed only before the first system call and
// after each call that changes files (changes_files): the same states left,
// in far fewer runs. Answers the number of such calls, or -1 when the child
// cannot be traced here.
inline int kill_after_each_file_change(const std::function<void()> &fn,
                                       const std::function<void(int)> &check,
                                       int max_kills = 2000) {
#if defined(__x86_64__)
  for (int n = 0; n <= max_kills; n++) {
    int seen = 0;
    long entered = -1; // the call a stop at an exit belongs to
    int status = detail::run_traced(
        [&] {
          fn();
          return 0;
        },
        [&](pid_t pid) {
          if (n == 0) return false;
          __ptrace_syscall_info info{};
          if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) <=
              0)
            return true;
          if (info.op == PTRACE_SYSCALL_INFO_ENTRY) entered = (long)info.entry.nr;
          return !(info.op == PTRACE_SYSCALL_INFO_EXIT && changes_files(entered) && ++seen == n);
        });
    if (status < 0) return -1;
    if (n > 0 && seen < n) return n - 1;
    check(n);
  }
  return -1;
#else
  (void)fn;
  (void)check;
  (void)max_kills;
  return -1;
#endif
}

// Fails a piece of work at each of its file system calls in turn: fn runs in
// a traced child in which the n-th call of file_syscalls() does not run and
// answers err instead, for n = 1, 2, ... until fn runs through with fewer
// such calls. After each run check(n, call, rc) sees the call that failed
// (a key of file_syscalls()) and how fn ended: rc 0 when it answered 0, 1
// when it answered anything else, -1 when it did not return (a signal, a
// crash). Answers the number of calls failed, or -1 when the child cannot
// be traced here.
inline int fail_at_each_syscall(const std::function<int()> &fn, int err,
                                const std::function<void(int, long, int)> &check,
                                int max_calls = 2000) {
#if defined(__x86_64__)
  const std::map<long, const char *> &calls = file_syscalls();
  for (int n = 1; n <= max_calls; n++) {
    int seen = 0;
    long failed = -1;
    bool skipping = false;
    int status = detail::run_traced(fn, [&](pid_t pid) {
      __ptrace_syscall_info info{};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) <= 0)
        return true;
      user_regs_struct regs{};
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY && calls.count((long)info.entry.nr) && ++seen == n) {
        // The call is skipped (an invalid number runs nothing), its answer set at its exit.
        failed = (long)info.entry.nr;
        ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
        regs.orig_rax = (unsigned long long)-1;
        ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
        skipping = true;
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && skipping) {
        ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
        regs.rax = (unsigned long long)(long)-err;
        ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
        skipping = false;
      }
      return true;
    });
    if (status < 0) return -1;
    if (seen < n) return n - 1; // nothing left to fail
    check(n, failed, WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? WEXITSTATUS(status) : -1);
  }
  return -1;
#else
  (void)fn;
  (void)err;
  (void)check;
  (void)max_calls;
  return -1;
#endif
}

} // namespace quarn::test
