// Host-order field access on wire buffers.
#ifndef QUARN_RTSLIB_WIRE_H
#define QUARN_RTSLIB_WIRE_H

#include <cstdint>
#include <cstring>

namespace rtslib {
inline uint32_t get32(const void *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void put32(void *p, uint32_t v) {
  memcpy(p, &v, 4);
}
inline uint16_t get16(const void *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
inline void put16(void *p, uint16_t v) {
  memcpy(p, &v, 2);
}
inline bool is_enveloped(uint32_t first_word) {
  return first_word == 0x5011u || first_word == 0x5022u;
}
// True when the envelope has a body type for the kind in this build.
bool kind_has_body(uint32_t kind);
} // namespace rtslib
#endif
