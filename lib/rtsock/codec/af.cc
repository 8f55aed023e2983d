// The two address-family tables of the routing socket, built once at compile time.
#include <quarn/plat_syslog.h>
#include <quarn/rts_af.h>

#include <array>
#include <cstddef>

namespace {

// Host to wire, defined for 0-139.
constexpr std::array<uint8_t, 140> kEncode = [] {
  std::array<uint8_t, 140> t{};
  for (unsigned h = 0; h < t.size(); h++) {
    if (h <= 20 || (h >= 23 && h <= 36))
      t[h] = uint8_t(h);
    else if (h >= 39 && h <= 47 && (h & 1))
      t[h] = uint8_t((h + 35) / 2);
    else if (h >= 49 && (h & 1))
      t[h] = uint8_t((h + 37) / 2);
    else
      t[h] = 0; // 21, 22, 37, 38 and the even numbers from 40
  }
  return t;
}();

// Wire to host, defined for 0-89.
constexpr std::array<uint8_t, 90> kDecode = [] {
  std::array<uint8_t, 90> t{};
  for (unsigned n = 0; n < t.size(); n++) {
    if (n <= 36)
      t[n] = uint8_t(n);
    else if (n <= 41)
      t[n] = uint8_t(2 * n - 35);
    else if (n == 42)
      t[n] = 0;
    else
      t[n] = uint8_t(2 * n - 37);
  }
  return t;
}();

template <std::size_t N>
uint32_t map(const std::array<uint8_t, N> &t, uint32_t af, const char *fn) {
  uint32_t n = af & 0xFF;
  if (n < N) return t[n];
  plat_syslog(LOG_CRIT, "%s: Invalid address family %d", fn, int(n));
  return n;
}

} // namespace

extern "C" uint32_t rts_encode_af(uint32_t af) {
  return map(kEncode, af, "rts_encode_af");
}

extern "C" uint32_t rts_decode_af(uint32_t af) {
  return map(kDecode, af, "rts_decode_af");
}
