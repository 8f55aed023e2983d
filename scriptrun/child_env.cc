/*
 * Builds the environment and signal state for a child process: PATH goes first, followed by the
 * caller's variables, and a null-terminated pointer array over those strings is what exec
 * receives.
 */
#include "child_env.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "quarn/proc.h"
#include "quarn/seams.h"

ChildEnv::ChildEnv(std::vector<std::string> named) : vars_(std::move(named)) {
  vars_.insert(vars_.begin(), std::string("PATH=") + SYSTEM_PATH);
#ifdef QUARN_TEST_HOOKS
  extern char **environ;
  auto listed = [](const std::string &name) {
    for (int i = 0; i < QUARN_SEAM_COUNT; i++)
      if (name == quarn_seam_name(quarn_seam_id(i))) return true;
    return name.rfind("KVD_SIM_", 0) == 0 || name.rfind("SSH_SIM_", 0) == 0;
  };
  for (char **e = environ; e && *e; e++) {
    const char *eq = strchr(*e, '=');
    if (eq && listed(std::string(*e, size_t(eq - *e)))) vars_.emplace_back(*e);
  }
#endif
  // Pointers are taken once the list is complete, because adding a string can move the others and
  // leave earlier pointers dangling.
  for (std::string &v : vars_)
    ptrs_.push_back(v.data());
  ptrs_.push_back(nullptr);
}

void child_signals_default() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; sig++)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}
