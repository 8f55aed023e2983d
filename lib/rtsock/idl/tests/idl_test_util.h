// Small helpers shared by the codec tests.
#pragma once

#include <quarn/idl_reflect.h>
#include <quarn/rts_idl_test_gen.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace idltest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string &s) {
  Bytes b;
  std::string h;
  for (char c : s)
    if (c != ' ' && c != ':') h += c;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}

inline std::string tohex(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}
inline std::string tohex(const Bytes &b) {
  return tohex(b.data(), b.size());
}

// A TLV with a 32-bit tag and length and the value padded to 4.
inline Bytes tlv(uint32_t tag, const Bytes &v, bool pad = true) {
  Bytes b(8);
  uint32_t l = uint32_t(v.size());
  memcpy(b.data(), &tag, 4);
  memcpy(b.data() + 4, &l, 4);
  b.insert(b.end(), v.begin(), v.end());
  if (pad)
    while (b.size() % 4)
      b.push_back(0);
  return b;
}
inline Bytes le(uint64_t v, unsigned w) {
  Bytes b(w);
  memcpy(b.data(), &v, w);
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (auto &p : parts)
    b.insert(b.end(), p.begin(), p.end());
  return b;
}

inline Bytes enc_tlv(const idl_type *t, const void *rec, const void *mask) {
  Bytes b(idl_tlv_encode(t, rec, mask, nullptr, 0));
  idl_tlv_encode(t, rec, mask, b.data(), uint32_t(b.size()));
  return b;
}
inline Bytes enc_idr(const idl_type *t, const void *rec) {
  Bytes b(idl_idr_encode(t, rec, nullptr, 0));
  idl_idr_encode(t, rec, b.data(), uint32_t(b.size()));
  return b;
}

// Every described type: production and test-only.
inline std::vector<const idl_type *> all_types() {
  std::vector<const idl_type *> v;
  for (auto reg : {rts_idl_types, rts_idl_test_types}) {
    size_t n;
    const idl_type *const *t = reg(&n);
    v.insert(v.end(), t, t + n);
  }
  return v;
}

} // namespace idltest
