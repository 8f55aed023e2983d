// Socket options of the maker's kernel (logical router, routing table) that
// Linux lacks: recorded per descriptor, never handed to the kernel.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "quarn/rts_sys.h"

namespace {
struct SockStore {
  std::mutex mu;
  std::map<int, std::vector<rts_sys_sockopt>> fds;
};

SockStore *store() {
  // A plug-in carries its own copy of this seam: in test builds every copy
  // shares the one the program exports, so a host sees what a plug-in set.
  static SockStore *s = [] {
#ifdef QUARN_TEST_HOOKS
    auto f = reinterpret_cast<void *(*)(void)>(dlsym(RTLD_DEFAULT, "rts_sys_sock_store"));
    if (f) return static_cast<SockStore *>(f());
#endif
    return static_cast<SockStore *>(rts_sys_sock_store());
  }();
  return s;
}
} // namespace

extern "C" void *rts_sys_sock_store(void) {
  static SockStore *s = new SockStore;
  return s;
}

extern "C" int rts_sys_sock_setopt(int fd, int level, int opt, const void *val, uint32_t len) {
  int type;
  socklen_t tl = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) < 0) return -1; // EBADF, ENOTSOCK
  if (!val || len != sizeof(int32_t)) {
    errno = EINVAL;
    return -1;
  }
  rts_sys_sockopt rec = {level, opt, 0};
  memcpy(&rec.value, val, sizeof rec.value);
  SockStore *s = store();
  std::lock_guard<std::mutex> l(s->mu);
  auto &v = s->fds[fd];
  for (auto &r : v)
    if (r.level == level && r.opt == opt) {
      r.value = rec.value;
      return 0;
    }
  v.push_back(rec);
  return 0;
}

extern "C" int rts_sys_sock_recorded(int fd, rts_sys_sockopt *out, int max) {
  SockStore *s = store();
  std::lock_guard<std::mutex> l(s->mu);
  auto it = s->fds.find(fd);
  if (it == s->fds.end()) return 0;
  int n = 0;
  for (const auto &r : it->second) {
    if (n < max && out) out[n] = r;
    n++;
  }
  return n;
}
