/* What the generated straight-line encoders (idl_fast_fn) use: stores in the
 * little-endian wire order of TLV32 and IDR, zero gaps, and the calls into the
 * engine for what they leave to it. Included by the generated units only. */
#ifndef QUARN_IDL_FAST_H
#define QUARN_IDL_FAST_H

#include <quarn/idl.h>

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The engine's walk for one value of t at b (a zeroed record when rec is NULL):
 * its size, or IDL_FAST_NOROOM when it takes more than room bytes. */
uint64_t idl_fast_walk(const idl_dialect *d, const idl_type *t, const void *rec, uint8_t *b,
                       uint64_t room);
/* The engine's decoding of one IDR value of t at depth (the caller's level):
 * the depth limit, then t's generated decoder or the walk. */
int32_t idl_fast_dec(const idl_type *t, void *rec, const uint8_t *buf, uint64_t len,
                     idl_alloc_fn alloc, void *ctx, uint32_t depth);
/* The engine's decoding of one TLV32 value of t at depth (the caller's level):
 * the depth limit, then t's generated decoder, its codec or the walk. */
int32_t idl_fast_tdec(const idl_type *t, void *rec, void *mask, const uint8_t *buf, uint64_t len,
                      idl_alloc_fn alloc, void *ctx, uint32_t depth);
/* The walk's decoding of field i of the TLV32 record t from the item at off
 * of buf (its run, for sequences and record arrays): 0 or the error; *vend
 * is where the item, or its run, ends. depth: the record's own level. */
int32_t idl_fast_tfield(const idl_type *t, uint32_t i, const uint8_t *buf, uint64_t len,
                        uint64_t off, uint64_t *vend, void *rec, void *mask, idl_alloc_fn alloc,
                        void *ctx, uint32_t depth);
/* Does a TLV32 value of t (owning blocks) at rec already hold a block? */
int idl_fast_held(const idl_type *t, void *rec, void *mask);
/* An address family as TLV decoding maps it back: map 1 the whole value, 2 its low byte. */
uint64_t idl_fast_af_host(uint64_t v, uint32_t map);
/* memset out of line. */
void idl_fast_zero(void *p, size_t n);
/* An address family as it travels in TLV: map 1 the whole value, 2 its low byte. */
uint32_t idl_fast_af(uint32_t v, uint32_t map);
/* n records of an IDL_T_IMAGE type from src to dst with their padding zeroed. */
void idl_fast_image(const idl_type *t, uint8_t *dst, const void *src, uint32_t n);

#ifdef __cplusplus
}
#endif

/* A generated encoder where the host is little-endian (the order its stores assume). */
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define IDL_FX_LE(fn) (fn)
#else
#define IDL_FX_LE(fn) nullptr
#endif

#ifdef __cplusplus
namespace idl_fx {

constexpr uint64_t kNoRoom = IDL_FAST_NOROOM;

inline const uint8_t *ptr(const uint8_t *at) {
  const uint8_t *p;
  memcpy(&p, at, sizeof p);
  return p;
}
inline uint8_t *wptr(uint8_t *at) {
  uint8_t *p;
  memcpy(&p, at, sizeof p);
  return p;
}
inline uint32_t u32(const uint8_t *at) {
  uint32_t v;
  memcpy(&v, at, 4);
  return v;
}
inline uint64_t uw(const uint8_t *at, unsigned w) {
  switch (w) {
  case 1:
    return *at;
  case 2: {
    uint16_t v;
    memcpy(&v, at, 2);
    return v;
  }
  case 4:
    return u32(at);
  default: {
    uint64_t v;
    memcpy(&v, at, 8);
    return v;
  }
  }
}
inline void st32(uint8_t *p, uint32_t v) {
  memcpy(p, &v, 4);
}
inline void st64(uint8_t *p, uint64_t v) {
  memcpy(p, &v, 8);
}
inline void stw(uint8_t *p, unsigned w, uint64_t v) { // the low w bytes, little-endian
  memcpy(p, &v, w);
}
// Zero bytes from o up to the next multiple of a (1, 2 or 4); false when they pass room.
__attribute__((always_inline)) inline bool gap(uint8_t *b, uint64_t &o, uint64_t a, uint64_t room) {
  uint64_t e = (o + a - 1) & ~(a - 1);
  if (e > room) return false;
  switch (e - o) { // at most 3: stores, not a call
  case 3:
    b[o + 2] = 0;
    [[fallthrough]];
  case 2:
    b[o + 1] = 0;
    [[fallthrough]];
  case 1:
    b[o] = 0;
    break;
  default:
    break;
  }
  o = e;
  return true;
}
// The bit-field access of idl_bits_get and idl_bits_set, inline where the
// place and width are constants.
inline uint32_t bits_get(const uint8_t *base, uint32_t bitoff, uint32_t nbits) {
  const uint8_t *p = base + bitoff / 8;
  unsigned shift = bitoff % 8, nbytes = (shift + nbits + 7) / 8;
  uint64_t v = 0;
  for (unsigned i = 0; i < nbytes; i++)
    v |= uint64_t(p[i]) << (8 * i);
  return uint32_t((v >> shift) & ((uint64_t(1) << nbits) - 1));
}
inline void bits_set(uint8_t *base, uint32_t bitoff, uint32_t nbits, uint32_t value) {
  uint8_t *p = base + bitoff / 8;
  unsigned shift = bitoff % 8, nbytes = (shift + nbits + 7) / 8;
  uint64_t m = ((uint64_t(1) << nbits) - 1) << shift, v = 0;
  for (unsigned i = 0; i < nbytes; i++)
    v |= uint64_t(p[i]) << (8 * i);
  v = (v & ~m) | ((uint64_t(value) << shift) & m);
  for (unsigned i = 0; i < nbytes; i++)
    p[i] = uint8_t(v >> (8 * i));
}
// A TLV32 item of v bytes from src, padded to a word unless nopad.
inline bool item(uint8_t *b, uint64_t &o, uint64_t room, uint32_t tag, const void *src, uint64_t v,
                 bool nopad) {
  uint64_t e = 8 + (nopad ? v : (v + 3) & ~uint64_t(3));
  if (e > room - o || v > 0xFFFFFFFFu) return false;
  uint8_t *p = b + o;
  st32(p, tag);
  st32(p + 4, uint32_t(v));
  if (v) memcpy(p + 8, src, v);
  for (uint64_t k = 8 + v; k < e; k++)
    p[k] = 0;
  o += e;
  return true;
}
// A decoder's block, as the walk asks for it: -1 past 32 bits, -2 without memory.
inline int32_t alloc(uint64_t size, idl_alloc_fn a, void *ctx, void **out, bool zero) {
  if (size > 0xFFFFFFFFu) return IDL_ERR_GARBLED;
  if (!a) return IDL_ERR_ALLOC;
  void *p = a(uint32_t(size), ctx);
  if (!p) return IDL_ERR_ALLOC;
  if (zero) memset(p, 0, size);
  *out = p;
  return 0;
}
// A nested IDR value at depth (the caller's level), as the engine's dec_type
// takes it: the type's own decoder within the limit, else the engine (which
// also leaves a record past the limit empty).
inline int32_t dec(const idl_type *t, void *rec, const uint8_t *buf, uint64_t len, idl_alloc_fn a,
                   void *ctx, uint32_t depth) {
  if (depth < IDL_MAX_DEPTH) {
    if (t->fast_idr_dec) {
      int32_t r = t->fast_idr_dec(rec, buf, len, a, ctx, depth + 1);
      if (r != IDL_FAST_WALK) return r;
    } else if (t->codec) {
      return t->codec->idr_decode(rec, buf, uint32_t(len), a, ctx);
    }
  }
  return idl_fast_dec(t, rec, buf, len, a, ctx, depth);
}
// A nested TLV32 value at depth (the caller's level), as dec_type takes it.
inline int32_t tdec(const idl_type *t, void *rec, void *mask, const uint8_t *buf, uint64_t len,
                    idl_alloc_fn a, void *ctx, uint32_t depth) {
  if (depth < IDL_MAX_DEPTH) {
    if (t->fast_tlv32_dec) {
      int32_t r = t->fast_tlv32_dec(rec, mask, buf, len, a, ctx, depth + 1);
      if (r != IDL_FAST_WALK) return r;
    } else if (t->codec) {
      return t->codec->tlv_decode(rec, mask, buf, uint32_t(len), a, ctx);
    }
  }
  return idl_fast_tdec(t, rec, mask, buf, len, a, ctx, depth);
}
// A scalar of W bytes as its one-field record (tag 1, one mask word) from a
// TLV32 value at depth (the caller's level): a wrapped scalar, an element of
// a scalar sequence, as the walk decodes that record.
template <unsigned W>
inline int32_t one(uint8_t *x, uint8_t *em, const uint8_t *b, uint64_t n, uint32_t depth) {
  memset(x, 0, W);
  if (em) memset(em, 0, 4);
  if (depth >= IDL_MAX_DEPTH) return IDL_ERR_DEPTH;
  for (uint64_t off = 0;;) {
    if (n - off < 8) return int32_t(off);
    uint32_t L = u32(b + off + 4);
    if (L > n - off - 8) return int32_t(off);
    if (u32(b + off) == 1 && !(em && (u32(em) & 1))) {
      if (L < W) return IDL_ERR_GARBLED;
      memcpy(x, b + off + 8, W);
      if (em) st32(em, u32(em) | 1);
    }
    uint64_t vend = off + 8 + L, next = (vend + 3) & ~uint64_t(3);
    if (next > n) return int32_t(vend);
    off = next;
  }
}
// A mask bit: tested, set.
inline bool mbit(const uint8_t *mk, uint32_t off, uint32_t bit) {
  return mk && (u32(mk + off) & bit);
}
inline void mset(uint8_t *mk, uint32_t off, uint32_t bit) {
  if (mk) st32(mk + off, u32(mk + off) | bit);
}
// A string's or array's bytes: the short ones (most of them) without a call.
inline void copy(void *d, const void *s, uint64_t n) {
  auto *o = static_cast<uint8_t *>(d);
  auto *i = static_cast<const uint8_t *>(s);
  uint64_t a, b;
  uint32_t c, e;
  if (n > 16) {
    memcpy(o, i, n);
  } else if (n >= 8) {
    memcpy(&a, i, 8), memcpy(&b, i + n - 8, 8);
    memcpy(o, &a, 8), memcpy(o + n - 8, &b, 8);
  } else if (n >= 4) {
    memcpy(&c, i, 4), memcpy(&e, i + n - 4, 4);
    memcpy(o, &c, 4), memcpy(o + n - 4, &e, 4);
  } else {
    for (uint64_t k = 0; k < n; k++)
      o[k] = i[k];
  }
}
// A record zeroed before decoding: the larger ones through the library's
// memset, which is faster there than the string store the compiler inlines.
inline void zero(void *p, size_t n) {
  if (n > 128)
    idl_fast_zero(p, n);
  else
    memset(p, 0, n);
}
// A hand-written codec's forms at b.
inline uint64_t codec_tlv(const idl_type *t, const void *rec, uint8_t *b, uint64_t room) {
  uint32_t n =
      t->codec->tlv_encode(rec, nullptr, b, room > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(room));
  return n <= room ? n : kNoRoom;
}
inline uint64_t codec_idr(const idl_type *t, const void *rec, uint8_t *b, uint64_t room) {
  uint32_t n = t->codec->idr_encode(rec, b, room > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(room));
  return n <= room ? n : kNoRoom;
}

} // namespace idl_fx
#endif

#endif
