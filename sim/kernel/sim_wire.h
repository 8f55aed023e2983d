// Byte helpers of the stand-in kernel: its own reading and writing of the
// wire forms, independent of the client's codec.
#ifndef QUARN_SIM_KERNEL_WIRE_H
#define QUARN_SIM_KERNEL_WIRE_H

#include <cstdint>
#include <cstring>

#include "quarn/rtsock_sim.h"

namespace rts::sim::wire {

inline uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void put32(uint8_t *p, uint32_t v) {
  memcpy(p, &v, 4);
}
inline uint16_t get16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
inline void put16(uint8_t *p, uint16_t v) {
  memcpy(p, &v, 2);
}

constexpr size_t kIdrHdr = 28; // the header's fields, a pad byte and the info count
constexpr uint32_t kTagInfo = 11;

// Appends one TLV item (tag, length, value padded to 4).
void put_item(Bytes &out, uint32_t tag, const uint8_t *v, uint32_t n);

// Walks the TLV items of [p, p+n); calls f(tag, value, length) for each.
template <class F> bool each_item(const uint8_t *p, size_t n, F f) {
  size_t i = 0;
  while (i + 8 <= n) {
    uint32_t tag = get32(p + i), l = get32(p + i + 4);
    if (l > n - i - 8) return false;
    f(tag, p + i + 8, l);
    i += 8 + (((size_t)l + 3) & ~(size_t)3);
  }
  return i >= n;
}

// The header's IDR image (28 bytes) out of an enveloped message; false when
// the message is not one this reader understands.
bool header_idr(const Bytes &m, uint8_t *hdr, bool *has_info);
// The header's TLV items out of its IDR image.
Bytes header_tlv(const uint8_t *hdr);
Bytes envelope(uint32_t magic, uint32_t kind, const Bytes &body);

} // namespace rts::sim::wire
#endif
