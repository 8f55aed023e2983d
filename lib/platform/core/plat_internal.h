// Helpers shared by the platform identity sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "quarn/sysctl.h"

namespace quarn::plat {

// Reads a 32-bit integer kernel value; false (value untouched) on failure.
inline bool sysctl_int(const char *name, int *out) {
  int32_t v = 0;
  size_t len = sizeof v;
  if (sysctlbyname(name, &v, &len, nullptr, 0) != 0 || len != sizeof v) return false;
  *out = v;
  return true;
}

inline int sysctl_int_or(const char *name, int dflt) {
  int v;
  return sysctl_int(name, &v) ? v : dflt;
}

inline int sysctl_set_int(const char *name, int value) {
  int32_t v = value;
  return sysctlbyname(name, nullptr, nullptr, &v, sizeof v);
}

// Reads a text value into buf (size bytes, always terminated).
inline bool sysctl_text(const char *name, char *buf, size_t size) {
  size_t len = size;
  if (size == 0) return false;
  if (sysctlbyname(name, buf, &len, nullptr, 0) != 0) {
    buf[0] = '\0';
    return false;
  }
  buf[len < size ? len : size - 1] = '\0';
  return true;
}

// "%lld" of v into out when it needs at most 3 characters.
inline bool num3(char out[4], long long v) {
  char tmp[24];
  int n = snprintf(tmp, sizeof tmp, "%lld", v);
  if (n < 0 || n > 3) return false;
  memcpy(out, tmp, (size_t)n + 1);
  return true;
}

// A set of product ids 0..255, written as inclusive ranges.
struct IdSet {
  uint64_t w[4] = {0, 0, 0, 0};
  constexpr IdSet(std::initializer_list<std::pair<int, int>> ranges) {
    for (auto r : ranges)
      for (int i = r.first; i <= r.second; i++)
        w[i >> 6] |= uint64_t{1} << (i & 63);
  }
  constexpr bool has(int id) const { return id >= 0 && id < 256 && (w[id >> 6] >> (id & 63) & 1); }
};

// Running row's product id and model id (0 without a row).
int running_product_id();
int running_model_id();
int running_product_line();

// The switching products that count as virtual chassis when fixed.
bool product_in_switching_set(int p);

} // namespace quarn::plat
