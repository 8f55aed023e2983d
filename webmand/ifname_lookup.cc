// The name of a logical interface, from the routing-socket client.
#include "ifname_lookup.h"

#include <cerrno>

extern "C" int ifl_getnamebyifindex(int ifindex, char *buf, size_t size) __attribute__((weak));

int webmand_ifl_name(uint32_t index, char *buf, size_t size) {
  if (!ifl_getnamebyifindex) {
    errno = ENOSYS;
    return -1;
  }
  return ifl_getnamebyifindex(static_cast<int>(index), buf, size);
}
