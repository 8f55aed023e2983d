/*
 * Joins the test root to an absolute path. Without a root the caller's own pointer comes back, and
 * callers compare pointers to tell whether the path was redirected.
 */
#include "quarn/plat_path.h"

#include "quarn/seams.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

extern "C" const char *plat_path(const char *fixed) {
#ifdef QUARN_TEST_HOOKS
  const char *root = QUARN_SEAM(QUARN_TEST_ROOT);
  if (root && fixed && fixed[0] == '/') {
    static std::mutex mu;
    static std::set<std::string> *interned = new std::set<std::string>;
    std::string p = root;
    // Root "/t/" and path "/etc/x" give "/t/etc/x", with no doubled slash.
    while (!p.empty() && p.back() == '/')
      p.pop_back();
    p += fixed;
    std::lock_guard<std::mutex> lk(mu);
    // Set elements do not move on later inserts, so the pointer stays good.
    return interned->insert(std::move(p)).first->c_str();
  }
#endif
  return fixed;
}
