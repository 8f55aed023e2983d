// The interface-name functions under libc's names, for programs built with
// QUARN_RTSLIB_LIBC_IFNAMES: every caller in the process (libraries
// included) then reaches the routing socket. if_indextoname keeps libc's
// contract of at most IF_NAMESIZE bytes: a longer name is refused rather
// than cut into the name of another interface.
#include <net/if.h>

#include <cerrno>
#include <cstring>

#include <quarn/rtslib_if.h>

extern "C" {

unsigned int if_nametoindex(const char *name) noexcept {
  return rtslib_if_nametoindex(name);
}

char *if_indextoname(unsigned int idx, char *buf) noexcept {
  char name[RTSLIB_IFNAME_LEN];
  if (!buf || !rtslib_if_indextoname(idx, name)) return nullptr;
  size_t n = strlen(name);
  if (n >= IF_NAMESIZE) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  memcpy(buf, name, n + 1);
  return buf;
}

struct if_nameindex *if_nameindex(void) noexcept {
  return rtslib_if_nameindex();
}

} // extern "C"
