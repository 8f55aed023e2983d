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

// Whether a described type has its TLV form (tlv) or its positional form.
inline bool has_form(const idl_type *t, bool tlv) {
  return tlv ? t->tlv != nullptr : t->idr != nullptr;
}

// Hostile input nested `levels` deep for a type that reaches itself: t_node
// and p_tree (a sequence of themselves) in their TLV or positional form, t_nest
// (a union whose pointer member holds the union again).
inline Bytes deep_input(const std::string &type, const idl_dialect *d, uint32_t levels) {
  auto put = [&](Bytes &b, uint64_t v, unsigned w) {
    for (unsigned i = 0; i < w; i++)
      b.push_back(uint8_t(v >> (8 * (d->big_endian ? w - 1 - i : i))));
  };
  std::vector<uint64_t> size(levels);
  Bytes b;
  unsigned h = 2u * d->hdr_width;
  bool nest = type == "t_nest";
  for (uint32_t i = levels; i-- > 0;) { // sizes from the innermost level out
    uint64_t inner = i + 1 < levels ? size[i + 1] : 0;
    if (nest)
      size[i] = 12 + (i + 1 < levels ? (d->tlv ? h : 0) + inner : 0);
    else
      size[i] = d->tlv ? h + 4 + (i + 1 < levels ? h + inner : 0) : 8 + inner;
  }
  for (uint32_t i = 0; i < levels; i++) {
    bool last = i + 1 == levels;
    uint64_t inner = last ? 0 : size[i + 1];
    if (nest) { // union header: 0, member length, discriminant (0 is unknown)
      put(b, 0, 4);
      put(b, last ? 0 : size[i] - 12, 4);
      put(b, last ? 0 : 1, 4);
      if (!last && d->tlv) { // the box's one item holds the next union
        put(b, 1, d->hdr_width);
        put(b, inner, d->hdr_width);
      }
    } else if (d->tlv) {
      put(b, 1, d->hdr_width);
      put(b, 4, d->hdr_width);
      put(b, i, 4);
      if (!last) {
        put(b, 2, d->hdr_width);
        put(b, inner, d->hdr_width);
      }
    } else {
      put(b, i, 4);
      put(b, last ? 0 : 1, 4);
    }
  }
  return b;
}

// A record filled with pseudo-random content whose blocks come from a Heap
// and go back with it.
struct Filled {
  const idl_type *t;
  quarn::idl::Heap heap;
  Bytes rec;
  Filled(const idl_type *type, uint64_t seed) : t(type), rec(type->size) {
    std::mt19937_64 rng(seed);
    quarn::idl::fill(t, rec.data(), rng, quarn::idl::Heap::alloc_cb, &heap);
  }
  ~Filled() { idl_idr_release(t, rec.data(), quarn::idl::Heap::free_cb, &heap); }
};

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
