// The two address-family tables of the routing socket, built once at compile time.
#include <quarn/plat_syslog.h>
#include <quarn/rts_af.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <ctime>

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

// A family beyond the tables comes from the peer's bytes: at most kBurst lines
// a second, so that a bad peer cannot flood syslog at the critical level.
constexpr int kBurst = 10;
std::atomic<int64_t> g_window{-1};
std::atomic<int> g_logged{0};

bool may_log() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  int64_t now = ts.tv_sec, w = g_window.load(std::memory_order_relaxed);
  if (w != now && g_window.compare_exchange_strong(w, now, std::memory_order_relaxed))
    g_logged.store(0, std::memory_order_relaxed);
  return g_logged.fetch_add(1, std::memory_order_relaxed) < kBurst;
}

template <std::size_t N>
uint32_t map(const std::array<uint8_t, N> &t, uint32_t af, const char *fn) {
  uint32_t n = af & 0xFF;
  if (n < N) return t[n];
  if (may_log()) plat_syslog(LOG_CRIT, "%s: Invalid address family %d", fn, int(n));
  return n;
}

} // namespace

extern "C" uint32_t rts_encode_af(uint32_t af) {
  return map(kEncode, af, "rts_encode_af");
}

extern "C" uint32_t rts_decode_af(uint32_t af) {
  return map(kDecode, af, "rts_decode_af");
}
