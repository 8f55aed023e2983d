/*
 * Keeps reset functions in a list guarded by a mutex and, in test builds, runs them in order of
 * registration.
 */
#include "quarn/test_reset.h"

#include <mutex>
#include <vector>

namespace {
std::mutex &mu() {
  static std::mutex m;
  return m;
}
std::vector<quarn_reset_fn> &fns() {
  // Created on first use, since registration can run during static initialisation.
  static std::vector<quarn_reset_fn> *v = new std::vector<quarn_reset_fn>;
  return *v;
}
} // namespace

extern "C" void quarn_test_register_reset(quarn_reset_fn fn) {
  std::lock_guard<std::mutex> lk(mu());
  fns().push_back(fn);
}

extern "C" void quarn_test_reset_all(void) {
#ifdef QUARN_TEST_HOOKS
  std::vector<quarn_reset_fn> copy;
  {
    std::lock_guard<std::mutex> lk(mu());
    copy = fns();
  }
  // Run from a copy without the lock, so a reset function may itself register another.
  for (auto fn : copy)
    fn();
#endif
}
