// errno values by their symbolic names, for the tools' arguments and output.
#ifndef QUARN_RTSOCK_TOOLS_ERRNO_NAME_H
#define QUARN_RTSOCK_TOOLS_ERRNO_NAME_H

#include <cstdlib>
#include <cstring>
#include <string>

#include "quarn/plat_const.h"

namespace rtstools {

inline std::string errno_text(int e) {
  const char *n = e > 0 ? plat_strerrorname(e) : nullptr;
  return std::string("errno=") + (n ? n : "?") + "(" + std::to_string(e) + ")";
}

inline std::string errno_name(int e) {
  const char *n = e > 0 ? plat_strerrorname(e) : nullptr;
  return n ? n : std::to_string(e);
}

// "EPERM", or a number; -1 when unknown.
inline int errno_value(const std::string &s) {
  char *end;
  long v = strtol(s.c_str(), &end, 10);
  if (!s.empty() && *end == '\0') return v > 0 && v < 4096 ? (int)v : -1;
  return plat_errno_by_name(s.c_str());
}

} // namespace rtstools
#endif
