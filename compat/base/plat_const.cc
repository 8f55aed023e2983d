#include "quarn/plat_const.h"

#include <sys/socket.h>

#include <cstring>

namespace {

// The error numbers the project defines where the system has none.
struct OwnErrno {
  int number;
  const char *name, *text;
};
constexpr OwnErrno kOwnErrnos[] = {
    {QUARN_EFTYPE, "EFTYPE", "Inappropriate file type or format"},
    {QUARN_EAUTH, "EAUTH", "Authentication error"},
};

const OwnErrno *own_errno(int err) {
  for (const OwnErrno &e : kOwnErrnos)
    if (e.number == err) return &e;
  return nullptr;
}

constexpr int kErrnoMax = 4096; // above every number either side defines

} // namespace

// The system's text of a number it does not know ("Unknown error N") is
// in a buffer of the calling thread.
extern "C" const char *plat_strerror(int err) {
  if (const OwnErrno *e = own_errno(err)) return e->text;
  return strerror(err);
}

extern "C" const char *plat_strerrorname(int err) {
  if (const OwnErrno *e = own_errno(err)) return e->name;
  return strerrorname_np(err);
}

extern "C" int plat_errno_by_name(const char *name) {
  if (!name) return -1;
  for (int e = 1; e < kErrnoMax; e++) {
    const char *n = plat_strerrorname(e);
    if (n && strcmp(n, name) == 0) return e;
  }
  return -1;
}

namespace {
struct AfPair {
  int quarn, linux_af;
};
constexpr AfPair kAf[] = {
    {QUARN_AF_UNSPEC, AF_UNSPEC}, {QUARN_AF_UNIX, AF_UNIX},     {QUARN_AF_INET, AF_INET},
    {QUARN_AF_INET6, AF_INET6},   {QUARN_AF_ROUTE, AF_NETLINK},
};
} // namespace

extern "C" int plat_af_to_linux(int quarn_af) {
  for (auto &p : kAf)
    if (p.quarn == quarn_af) return p.linux_af;
  return -1;
}

extern "C" int plat_af_from_linux(int linux_af) {
  for (auto &p : kAf)
    if (p.linux_af == linux_af) return p.quarn;
  return -1;
}
