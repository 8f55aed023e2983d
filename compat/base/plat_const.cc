#include "quarn/plat_const.h"

#include <sys/socket.h>

#include <cstring>

extern "C" const char *plat_strerror(int err) {
  switch (err) {
  case QUARN_EFTYPE:
    return "Inappropriate file type or format";
  case QUARN_EAUTH:
    return "Authentication error";
  default:
    return strerror(err);
  }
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
