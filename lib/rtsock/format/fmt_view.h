// A bounded view of message bytes: fields beyond its length read 0 and
// texts end at its end.
#ifndef QUARN_RTSFMT_VIEW_H
#define QUARN_RTSFMT_VIEW_H

#include <quarn/rts_format.h>

#include <cstdint>
#include <cstring>

namespace quarn::rtsfmt {

// A stored text shown in place, without a copy: n bytes at p (never null).
// Printed as "%.*s" with STR_ARGS(s), which evaluates s twice.
struct Str {
  int n;
  const char *p;
};
#define STR_ARGS(s) (s).n, (s).p

struct View {
  const uint8_t *p;
  uint32_t n;
  template <typename T> T get(uint32_t off) const {
    T v{};
    if (p && off <= n && sizeof(T) <= n - off) memcpy(&v, p + off, sizeof(T));
    return v;
  }
  uint8_t u8(uint32_t o) const { return get<uint8_t>(o); }
  uint16_t u16(uint32_t o) const { return get<uint16_t>(o); }
  uint32_t u32(uint32_t o) const { return get<uint32_t>(o); }
  uint64_t u64(uint32_t o) const { return get<uint64_t>(o); }
  uint32_t avail(uint32_t o) const { return p && o < n ? n - o : 0; }
  // The text at o: up to its first zero byte or the end of the view.
  Str name(uint32_t o) const {
    uint32_t a = avail(o);
    if (!a) return {0, ""};
    auto *s = reinterpret_cast<const char *>(p + o);
    return {int(strnlen(s, a)), s};
  }
};

// A raw message up to its total length (offset 8), at most the largest
// message; its header is always read.
inline View msg_view(const void *msg) {
  const auto *p = static_cast<const uint8_t *>(msg);
  uint32_t total;
  memcpy(&total, p + 8, 4);
  if (total > RTSLIB_FMT_RAW_MAX) total = RTSLIB_FMT_RAW_MAX;
  if (total < RTSLIB_HDR_LEN) total = RTSLIB_HDR_LEN;
  return View{p, total};
}

} // namespace quarn::rtsfmt

#endif
