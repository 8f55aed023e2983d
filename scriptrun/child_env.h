// What every program scriptrun starts is given: an environment of its own
// (never the caller's) and the default action of every signal.
#ifndef SCRIPTRUN_CHILD_ENV_H
#define SCRIPTRUN_CHILD_ENV_H
#include <string>
#include <vector>

// PATH fixed to the system's command path, and the variables named here
// (NAME=value each), nothing else. Test builds add the seam variables and
// the stand-in peers' own (KVD_SIM_*, SSH_SIM_*) that are set. Built before
// the fork: the child only reads it.
class ChildEnv {
public:
  explicit ChildEnv(std::vector<std::string> named = {});
  char *const *envp() const { return ptrs_.data(); }

private:
  std::vector<std::string> vars_;
  std::vector<char *> ptrs_;
};

// In a child about to exec: every signal back to its default action and
// none blocked (an ignored SIGPIPE would pass through exec).
void child_signals_default();

#endif
