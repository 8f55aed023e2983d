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
  static const char digits[] = "0123456789abcdef";
  std::string s(n ? 3 * n - 1 : 0, ' ');
  for (size_t i = 0; i < n; i++) {
    s[3 * i] = digits[p[i] >> 4];
    s[3 * i + 1] = digits[p[i] & 15];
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
// n bytes counting up from `from`.
inline Bytes seq_bytes(size_t n, uint8_t from) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = uint8_t(from + i);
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

// A decoding of T with its mask (TLV) or without (IDR), released at the end of
// the scope.
template <class T, class M> struct Tlv {
  const idl_type *t;
  quarn::idl::Heap heap;
  T r{};
  M m{};
  int32_t res;
  Tlv(const idl_type *type, const Bytes &b) : t(type) {
    res =
        idl_tlv_decode(t, &r, &m, b.data(), uint32_t(b.size()), quarn::idl::Heap::alloc_cb, &heap);
  }
  ~Tlv() { idl_tlv_release(t, &r, &m, quarn::idl::Heap::free_cb, &heap); }
};
template <class T> struct Idr {
  const idl_type *t;
  quarn::idl::Heap heap;
  T r{};
  int32_t res;
  Idr(const idl_type *type, const Bytes &b) : t(type) {
    res = idl_idr_decode(t, &r, b.data(), uint32_t(b.size()), quarn::idl::Heap::alloc_cb, &heap);
  }
  ~Idr() { idl_idr_release(t, &r, quarn::idl::Heap::free_cb, &heap); }
};

// Either form of a type: the TLV form (without a mask) or the positional one;
// decoding and release take the TLV form's mask.
inline Bytes enc_in(const idl_type *t, const void *rec, bool tlv) {
  return tlv ? enc_tlv(t, rec, nullptr) : enc_idr(t, rec);
}
inline int32_t dec_in(const idl_type *t, void *rec, void *mask, const Bytes &b, bool tlv,
                      quarn::idl::Heap *h) {
  idl_alloc_fn a = h ? quarn::idl::Heap::alloc_cb : nullptr;
  return tlv ? idl_tlv_decode(t, rec, mask, b.data(), uint32_t(b.size()), a, h)
             : idl_idr_decode(t, rec, b.data(), uint32_t(b.size()), a, h);
}
inline void rel_in(const idl_type *t, void *rec, void *mask, bool tlv, quarn::idl::Heap *h) {
  if (tlv)
    idl_tlv_release(t, rec, mask, quarn::idl::Heap::free_cb, h);
  else
    idl_idr_release(t, rec, quarn::idl::Heap::free_cb, h);
}

// The top-level items of a TLV32 encoding (padding included), and their tags.
inline std::vector<Bytes> items_of(const Bytes &b) {
  std::vector<Bytes> items;
  for (size_t off = 0; off + 8 <= b.size();) {
    uint32_t len;
    memcpy(&len, &b[off + 4], 4);
    size_t n = 8 + (size_t(len) + 3) / 4 * 4;
    if (n > b.size() - off) n = b.size() - off;
    items.emplace_back(b.begin() + off, b.begin() + off + n);
    off += n;
  }
  return items;
}
inline std::vector<uint32_t> tags_of(const Bytes &b) {
  std::vector<uint32_t> tags;
  for (const Bytes &it : items_of(b)) {
    uint32_t tag;
    memcpy(&tag, it.data(), 4);
    tags.push_back(tag);
  }
  return tags;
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

// Fuzz input built on a valid encoding: the encoding in dialect d of a record
// filled from `seed`, then data[from..size) as (position, xor) pairs and, for an
// even size, a cut to data[size - 1] / 255 of the encoding.
inline Bytes edited_encoding(const idl_dialect *d, const idl_type *t, uint64_t seed,
                             const uint8_t *data, size_t size, size_t from) {
  quarn::idl::Heap heap;
  Bytes src(t->size);
  std::mt19937_64 rng(seed);
  quarn::idl::fill(t, src.data(), rng, quarn::idl::Heap::alloc_cb, &heap);
  Bytes in(idl_encode(d, t, src.data(), nullptr, nullptr, 0));
  idl_encode(d, t, src.data(), nullptr, in.data(), uint32_t(in.size()));
  idl_release(d, t, src.data(), nullptr, quarn::idl::Heap::free_cb, &heap);
  for (size_t i = from; i + 1 < size && !in.empty(); i += 2)
    in[(data[i] * 131u + i) % in.size()] ^= data[i + 1];
  if (size > from && size % 2 == 0 && !in.empty()) in.resize(data[size - 1] * in.size() / 255);
  return in;
}

} // namespace idltest
