// The name of a logical interface, from the routing-socket client.
#include "ifname_lookup.h"

#include <quarn/rtslib_if.h>

int webmand_ifl_name(uint32_t index, char *buf, size_t size) {
  return ifl_getnamebyifindex(index, buf, size);
}
