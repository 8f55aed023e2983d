// Kills a piece of work at each of its system calls in turn: fn runs in a
// traced child that is killed at its n-th system-call stop (entry or exit),
// for n = 1, 2, ... until it finishes unkilled; after each kill check(n)
// looks at what was left. Answers the number of stops of the whole run, or
// -1 when the child cannot be traced here.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace quarn::test {

inline int kill_at_each_syscall(const std::function<void()> &fn,
                                const std::function<void(int)> &check, int max_stops = 4000) {
  for (int n = 1; n <= max_stops; n++) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(127);
      raise(SIGSTOP);
      fn();
      _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    int stops = 0, sig = 0;
    for (;;) {
      if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>((long)sig)) != 0) break;
      if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
      sig = 0;
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        sig = WSTOPSIG(status);
        continue;
      }
      if (++stops == n) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
    }
    if (stops < n) return stops; // finished before the n-th stop
    check(n);
  }
  return -1;
}

} // namespace quarn::test
