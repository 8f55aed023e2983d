// The codec engine: encoding, decoding and release of every described type in
// every dialect, driven by the descriptor tables the generator emits.
//
// The dialect record (header width, byte order, count tags, positional rules)
// is passed down every walk; each field kind's TLV and positional encoders and
// decoders, its release and its sizes sit together in one row of kOps.
//
// Safety rules beyond the wire rules: every wire length is compared with the
// bytes that remain (never added to an offset first); size arithmetic is 64-bit
// and a block larger than 32 bits is refused with -1; a count whose least wire
// size exceeds the remaining bytes gives -1 before anything is allocated;
// nesting deeper than IDL_MAX_DEPTH gives IDL_ERR_DEPTH.
#include <quarn/idl.h>
#include <quarn/idl_fast.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include <quarn/rts_af.h>

extern "C" {

const idl_error_row idl_tlv_error_table[6] = {
    {"Invalid Buffer Size", EINVAL}, {"Garbled Message", EINVAL}, {"Allocation Failure", ENOMEM},
    {"Invalid Magic", EINVAL},       {"Invalid Choice", EINVAL},  {"HOMOGENEOUS", EINVAL},
};
const idl_error_row idl_idr_error_table[5] = {
    {"Invalid Buffer Size", EINVAL}, {"Garbled Message", EINVAL}, {"Allocation Failure", ENOMEM},
    {"Invalid Magic", EINVAL},       {"Invalid Choice", EINVAL},
};
// name, tlv, header width, big-endian, count tags, u64 alignment, whole pad, longest value
const idl_dialect idl_dialect_tlv32 = {"tlv32", 1, 4, 0, 0, 4, 0, 0xFFFFFFFFu};
const idl_dialect idl_dialect_idr = {"idr", 0, 4, 0, 0, 4, 0, 0xFFFFFFFFu};
const idl_dialect idl_dialect_tlv16 = {"tlv16", 1, 2, 1, 1, 4, 0, 0xFFFFu};
const idl_dialect idl_dialect_tlv32n = {"tlv32n", 1, 4, 1, 0, 4, 0, 0xFFFFFFFFu};
const idl_dialect idl_dialect_blob = {"blob", 0, 4, 1, 0, 8, 1, 0xFFFFFFFFu};

void probe_free_cb(void *, void *ctx) {
  if (ctx) *static_cast<int *>(ctx) = 1;
}

} // extern "C"

namespace {

idl_af_map_fn g_af_encode = rts_encode_af;
idl_af_map_fn g_af_decode = rts_decode_af;

void debug_syslog(const char *msg) {
  syslog(LOG_DEBUG, "%s", msg);
}
idl_debug_fn g_debug = debug_syslog;

constexpr uint64_t kU32Max = 0xFFFFFFFFull;
constexpr bool kHostLE = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline uint64_t align4(uint64_t n) {
  return (n + 3) & ~uint64_t(3);
}
inline uint64_t align_to(uint64_t n, uint32_t a) { // a: 1, 2, 4 or 8
  return (n + a - 1) & ~uint64_t(a - 1);
}

// ---- memory (host order) and wire (the dialect's order) ----

inline uint64_t ld_host(const void *p, unsigned w) {
  switch (w) {
  case 1:
    return *static_cast<const uint8_t *>(p);
  case 2: {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
  }
  case 4: {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
  }
  default: {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
  }
  }
}
inline void st_host(void *p, unsigned w, uint64_t v) {
  switch (w) {
  case 1:
    *static_cast<uint8_t *>(p) = uint8_t(v);
    break;
  case 2: {
    uint16_t x = uint16_t(v);
    memcpy(p, &x, 2);
    break;
  }
  case 4: {
    uint32_t x = uint32_t(v);
    memcpy(p, &x, 4);
    break;
  }
  default:
    memcpy(p, &v, 8);
    break;
  }
}
inline uint64_t swapw(uint64_t v, unsigned w) {
  switch (w) {
  case 1:
    return v;
  case 2:
    return __builtin_bswap16(uint16_t(v));
  case 4:
    return __builtin_bswap32(uint32_t(v));
  default:
    return __builtin_bswap64(v);
  }
}
// A w-byte value on the wire, in the dialect's byte order.
inline uint64_t ld_wire(const void *p, unsigned w, bool be) {
  uint64_t v = ld_host(p, w);
  return be == kHostLE ? swapw(v, w) : v;
}
inline void st_wire(void *p, unsigned w, uint64_t v, bool be) {
  st_host(p, w, be == kHostLE ? swapw(v, w) : v);
}
// n elements of w bytes between memory and the wire
inline void copy_elems(uint8_t *dst, const uint8_t *src, uint64_t n, unsigned w, bool be) {
  if (w == 1 || be != kHostLE) {
    memcpy(dst, src, n * w);
    return;
  }
  for (uint64_t k = 0; k < n; k++)
    st_host(dst + k * w, w, swapw(ld_host(src + k * w, w), w));
}
// The envelope's own words (union headers, IDR counts in the envelope dialects).
inline uint32_t rd32(const uint8_t *p, bool be) {
  return uint32_t(ld_wire(p, 4, be));
}
inline void wr32(uint8_t *p, uint32_t v, bool be) {
  st_wire(p, 4, v, be);
}

// memset without the call for the small records that dominate
inline void zero(void *p, size_t n) {
  if (n > 32) {
    memset(p, 0, n);
    return;
  }
  uint8_t *b = static_cast<uint8_t *>(p);
  for (; n >= 4; n -= 4, b += 4)
    st_host(b, 4, 0);
  while (n--)
    *b++ = 0;
}

inline uint8_t *at(void *base, uint32_t off) {
  return static_cast<uint8_t *>(base) + off;
}
inline const uint8_t *at(const void *base, uint32_t off) {
  return static_cast<const uint8_t *>(base) + off;
}
inline void *load_ptr(const void *rec, uint32_t off) {
  void *p;
  memcpy(&p, at(rec, off), sizeof p);
  return p;
}
inline void store_ptr(void *rec, uint32_t off, const void *p) {
  memcpy(at(rec, off), &p, sizeof p);
}
inline uint32_t load_u32(const void *rec, uint32_t off) {
  return uint32_t(ld_host(at(rec, off), 4));
}
inline void store_u32(void *rec, uint32_t off, uint32_t v) {
  st_host(at(rec, off), 4, v);
}

inline bool bit_set(const void *mask, const idl_field &f) {
  return !mask || (load_u32(mask, f.mw_off) >> f.mbit) & 1;
}
inline void set_bit(void *mask, const idl_field &f) {
  if (mask) store_u32(mask, f.mw_off, load_u32(mask, f.mw_off) | (1u << f.mbit));
}

// Records of one scalar under tag 1: the elements of scalar sequences.
struct ElemTypes {
  static constexpr uint32_t zero_ = 0;
  idl_field f[4];
  idl_type t[4];
  ElemTypes() {
    for (int i = 0; i < 4; i++) {
      uint8_t w = uint8_t(1u << i);
      f[i] = idl_field{.name = "value", .tag = 1, .kind = IDL_K_SCALAR, .width = w};
      t[i] = idl_type{.name = "scalar",
                      .size = w,
                      .mask_size = 4,
                      .idr_min = w,
                      .fields = &f[i],
                      .nfields = 1,
                      .idr_size = 4,
                      .tlv_full = 12,
                      .by_tag = &zero_};
    }
  }
};
const ElemTypes g_elem;
const idl_type *elem_type(unsigned w) {
  return &g_elem.t[w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3];
}

// Binary search without data-dependent branches (the discriminants of a
// message's elements follow no pattern a predictor could learn).
const idl_member *find_member(const idl_type *u, uint32_t disc) {
  if (u->mhash) { // at most half full: a free slot ends every probe
    uint32_t mask = (1u << u->mhash_bits) - 1;
    for (uint32_t h = (disc * 0x9E3779B1u) >> (32 - u->mhash_bits);; h = (h + 1) & mask) {
      uint16_t i = u->mhash[h];
      if (i == 0xFFFF) return nullptr;
      if (u->members[i].disc == disc) return &u->members[i];
    }
  }
  uint32_t n = u->nmembers;
  if (!n) return nullptr;
  const idl_member *m = u->members;
  while (n > 1) {
    uint32_t half = n / 2;
    m += half * uint32_t(m[half - 1].disc < disc);
    n -= half;
  }
  return m->disc == disc ? m : nullptr;
}

// Allocation with 64-bit size arithmetic; a block that does not fit a word is refused.
enum AllocResult { kOk, kTooBig, kNoMem };
AllocResult alloc_block(uint64_t size, idl_alloc_fn alloc, void *ctx, void **out, bool zero) {
  if (size > kU32Max) return kTooBig;
  if (!alloc) return kNoMem;
  void *p = alloc(uint32_t(size), ctx);
  if (!p) return kNoMem;
  if (zero) memset(p, 0, size);
  *out = p;
  return kOk;
}
inline int32_t alloc_err(AllocResult r) {
  return r == kTooBig ? IDL_ERR_GARBLED : IDL_ERR_ALLOC;
}

uint32_t sat32(uint64_t v) {
  return v > kU32Max ? uint32_t(kU32Max) : uint32_t(v);
}

// ---- output ----

// Where an encoding goes: a fixed buffer, nothing (a size query), or a
// growable buffer that makes room as the walk proceeds.
struct Sink {
  uint8_t *buf;
  uint64_t cap;
  idl_growbuf *g = nullptr;
  bool failed = false, too_big = false;
  __attribute__((always_inline)) bool room(uint64_t end) {
    return end <= cap ? buf != nullptr : g && expand(end);
  }
  __attribute__((noinline)) bool expand(uint64_t end) {
    if (failed) return false;
    if (end > kU32Max) {
      failed = too_big = true;
      return false;
    }
    uint64_t n = cap * 2 > end ? cap * 2 : end;
    if (n < 256) n = 256;
    if (n > kU32Max) n = kU32Max;
    void *p = g->grow ? g->grow(buf, uint32_t(n), g->ctx) : realloc(buf, n);
    if (!p) {
      failed = true;
      return false;
    }
    buf = static_cast<uint8_t *>(p);
    memset(buf + cap, 0, n - cap);
    cap = n;
    g->data = buf;
    g->cap = uint32_t(n);
    return true;
  }
};
Sink g_none{nullptr, 0};

// A cursor at `base` of a sink; writes only what fits.
struct Out {
  Sink *s;
  uint64_t base;
  uint64_t off = 0;
  __attribute__((always_inline)) bool fits(uint64_t n) { return s->room(base + off + n); }
  bool full() const { return !s->g && base + off >= s->cap; } // nothing more can be written
  uint8_t *here() const { return s->buf + base + off; }
  Out sub(uint64_t skip) const { return Out{s, base + off + skip}; }
  void pad(uint64_t end) { // positional: zero bytes up to end, written only when all fit
    if (end > off && s->room(base + end))
      for (uint8_t *p = here(); off < end; off++)
        *p++ = 0;
    off = end;
  }
  void pad_item() { // TLV: the padding is written only when all of it fits
    uint64_t end = align4(off);
    if (end > off && fits(end - off))
      for (uint8_t *p = here(), *e = p + (end - off); p < e;)
        *p++ = 0;
    off = end;
  }
};

__attribute__((noinline, cold)) void too_long(const idl_dialect &d, const idl_field &f,
                                              uint64_t n) {
  char msg[160];
  snprintf(msg, sizeof msg, "idl %s: field %s (tag %u): value of %llu bytes left out", d.name,
           f.name, f.tag, static_cast<unsigned long long>(n));
  g_debug(msg);
}

inline void put_hdr(uint8_t *p, const idl_dialect &d, uint32_t tag, uint64_t n) {
  st_wire(p, d.hdr_width, tag, d.big_endian);
  st_wire(p + d.hdr_width, d.hdr_width, n, d.big_endian);
}

// One item whose value (vlen bytes) `fill` writes: written whole or not at all.
// A byte string that ends its type may go unpadded (IDL_F_NOPAD).
template <class F>
void put_item(Out &o, const idl_dialect &d, const idl_field &f, uint64_t vlen, F fill) {
  if (vlen > d.max_value) return too_long(d, f, vlen);
  unsigned h = 2u * d.hdr_width;
  if (o.fits(h + vlen)) {
    put_hdr(o.here(), d, f.tag, vlen);
    if (vlen) fill(o.here() + h);
  }
  o.off += h + vlen;
  if (!(f.flags & IDL_F_NOPAD)) o.pad_item();
}

// One item whose value is a nested encoding `value(Out&)`: the header is
// written when it fits, the value as far as it fits. Elements of a run go
// back to back (pad false); the run is padded after its last one.
template <class F>
void put_nested(Out &o, const idl_dialect &d, const idl_field &f, F value, bool pad = true) {
  unsigned h = 2u * d.hdr_width;
  uint64_t n;
  if (o.fits(h)) {
    Out in = o.sub(h);
    n = value(in);
    if (n > d.max_value) return too_long(d, f, n);
    put_hdr(o.here(), d, f.tag, n);
  } else {
    Out none{&g_none, 0};
    n = value(none);
    if (n > d.max_value) return too_long(d, f, n);
  }
  o.off += h + n;
  if (pad) o.pad_item();
}

// ---- decoding context ----

struct Env {
  const idl_dialect &d;
  idl_alloc_fn alloc;
  void *ctx;
  uint32_t depth = 0;
};

// A TLV item being decoded: its header at `off`, value [vstart, vend).
struct Item {
  uint32_t tag;
  uint64_t off, vstart, vend;
  uint32_t L;
};

uint64_t enc_type(const idl_dialect &d, const idl_type *t, const void *rec, const void *mask,
                  Out &o);
int32_t dec_type(Env &e, const idl_type *t, void *rec, void *mask, const uint8_t *buf,
                 uint64_t len);
void rel_type(const idl_dialect &d, const idl_type *t, void *rec, void *mask, idl_free_fn fr,
              void *ctx);

inline uint64_t enc_sub(const idl_dialect &d, const idl_type *t, const void *rec, const void *mask,
                        Out &o) {
  return enc_type(d, t, rec, mask, o);
}
// The positional dialect a blob field's type is coded in.
inline const idl_dialect &blob_dialect(const idl_type *t) {
  return t->idr ? *t->idr : idl_dialect_blob;
}

// The probe: does the field already hold blocks?
bool holds_blocks(const idl_dialect &d, const idl_type *t, void *rec, void *mask) {
  if (!t->owns) return false;
  int flag = 0;
  rel_type(d, t, rec, mask, probe_free_cb, &flag);
  return flag != 0;
}

// Decodes a nested value that must use exactly L bytes.
inline int32_t exact(int32_t r, uint64_t L) {
  if (r < 0) return r;
  return uint64_t(r) == L ? 0 : IDL_ERR_GARBLED;
}

inline uint32_t hdr_tag(const idl_dialect &d, const uint8_t *p) {
  return uint32_t(ld_wire(p, d.hdr_width, d.big_endian));
}
inline uint32_t hdr_len(const idl_dialect &d, const uint8_t *p) {
  return uint32_t(ld_wire(p + d.hdr_width, d.hdr_width, d.big_endian));
}

// ---- positional cursor ----

struct PosIn {
  const uint8_t *buf;
  uint64_t len, off;
  bool need(uint64_t n) const { return n <= len - off; }
};

// Nested positional decode on the rest of the input; must not claim more than remains.
int32_t pos_nested(Env &e, const idl_dialect &pd, const idl_type *st, void *r, PosIn &in) {
  Env sub{pd, e.alloc, e.ctx, e.depth};
  int32_t n = dec_type(sub, st, r, nullptr, in.buf + in.off, in.len - in.off);
  if (n < 0) return n;
  // nothing taken of a type that has a form: a union header (or a hand-coded
  // type built on one) that did not fit
  if ((st->is_union && n < 12) || (n == 0 && st->idr_min)) return IDL_ERR_GARBLED;
  if (uint64_t(n) > in.len - in.off) return IDL_ERR_GARBLED;
  in.off += uint64_t(n);
  return 0;
}

void encode_zeroed(const idl_dialect &d, Out &o, const idl_type *t) {
  void *zero = calloc(1, t->size);
  if (zero) {
    Out in = o.sub(0);
    o.off += enc_type(d, t, zero, nullptr, in);
  } else { // no memory: keep the size right, write nothing
    o.off += t->idr_size;
  }
  free(zero);
}

// Element stride of sequences and record arrays.
inline uint32_t elem_size(const idl_field &f) {
  if (f.kind == IDL_K_PSEQ) return sizeof(void *);
  if (f.kind == IDL_K_USEQ || f.kind == IDL_K_PACKED) return f.width;
  return f.sub->size;
}
inline uint32_t elem_mask_size(const idl_field &f) {
  return f.kind == IDL_K_USEQ ? 4 : f.sub->mask_size;
}
inline const idl_type *elem_desc(const idl_field &f) {
  return f.kind == IDL_K_USEQ ? elem_type(f.width) : f.sub;
}

// A flat record (IDL_T_FLAT) in its own TLV dialect without a mask: its
// tlv_full bytes, written in one step at p.
template <bool BE, unsigned HW> void flat_tlv(const idl_type *t, const void *rec, uint8_t *p) {
  constexpr unsigned h = 2 * HW;
  const idl_field *fs = t->fields; // locals: byte stores would force reloads
  for (uint32_t i = 0, nf = t->nfields; i < nf; i++) {
    const idl_field &f = fs[i];
    unsigned w = f.width;
    uint64_t n = f.kind == IDL_K_ARRAY ? uint64_t(f.n) * w : w;
    st_wire(p, HW, f.tag, BE);
    st_wire(p + HW, HW, n, BE);
    p += h;
    if (f.kind == IDL_K_SCALAR && w <= 4) {
      uint32_t v = uint32_t(ld_host(at(rec, f.off), w));
      st_wire(p, 4, BE ? uint64_t(v) << (8 * (4 - w)) : v, BE);
      p += 4;
      continue;
    }
    copy_elems(p, at(rec, f.off), n / w, w, BE);
    p += n;
    for (; n % 4; n++)
      *p++ = 0;
  }
}
inline bool flat_tlv_ok(const idl_dialect &d, const idl_type *t, const void *mask) {
  return !mask && (t->tflags & IDL_T_FLAT) && t->tlv == &d;
}
void flat_tlv_any(const idl_dialect &d, const idl_type *t, const void *rec, uint8_t *p) {
  if (d.hdr_width == 4)
    return d.big_endian ? flat_tlv<true, 4>(t, rec, p) : flat_tlv<false, 4>(t, rec, p);
  return d.big_endian ? flat_tlv<true, 2>(t, rec, p) : flat_tlv<false, 2>(t, rec, p);
}

// A flat record in its own positional dialect: zeroed, then every field at its offset.
void flat_pos(const idl_dialect &d, const idl_type *t, const void *rec, uint8_t *p) {
  for (uint32_t k = 0; k < t->idr_size; k += 4) // the size is a multiple of 4
    st_host(p + k, 4, 0);
  const idl_field *fs = t->fields; // locals: byte stores would force reloads
  for (uint32_t i = 0, nf = t->nfields; i < nf; i++) {
    const idl_field &f = fs[i];
    if (f.kind == IDL_K_SCALAR)
      st_wire(p + f.idr_off, f.width, ld_host(at(rec, f.off), f.width), d.big_endian);
    else
      copy_elems(p + f.idr_off, at(rec, f.off), f.n, f.width, d.big_endian);
  }
}
inline bool flat_pos_ok(const idl_dialect &d, const idl_type *t) {
  return (t->tflags & IDL_T_FLAT) && t->idr == &d;
}

// A record whose IDR encoding is its host memory (IDL_T_IMAGE, proved by the
// generated unit at build time) is copied whole; only its padding is zeroed.
inline bool image_ok(const idl_dialect &d, const idl_type *t) {
  return kHostLE && (t->tflags & IDL_T_IMAGE) && t->idr == &d && !d.big_endian;
}
// n records of t from src to dst with their padding zeroed (t->size is a multiple of 4)
void image_copy(const idl_type *t, uint8_t *dst, const void *src, uint32_t n) {
  size_t size = t->size;
  memcpy(dst, src, n * size);
  const uint8_t *keep = t->keep;
  if (!keep) return;
  for (uint32_t k = 0; k < n; k++, dst += size) {
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      uint64_t v, m;
      memcpy(&v, dst + i, 8);
      memcpy(&m, keep + i, 8);
      v &= m;
      memcpy(dst + i, &v, 8);
    }
    if (i < size) {
      uint32_t v, m;
      memcpy(&v, dst + i, 4);
      memcpy(&m, keep + i, 4);
      v &= m;
      memcpy(dst + i, &v, 4);
    }
  }
}

// A flat record's full TLV encoding as steps, one per item at its fixed place:
// built once for a fixed array of such records, then applied per element with
// no descriptor loads in the loop.
struct FlatStep {
  uint64_t hdr;     // the item header as it travels (2 * HW bytes)
  uint32_t off;     // of the value in the record
  uint32_t n;       // value bytes
  uint8_t w, small; // small: a scalar of at most 4 bytes in one word
};
constexpr uint32_t kPlanMax = 16;
template <bool BE, unsigned HW> inline uint64_t wire_hdr(uint32_t tag, uint64_t n) {
  uint8_t h[8] = {};
  st_wire(h, HW, tag, BE);
  st_wire(h + HW, HW, n, BE);
  uint64_t v;
  memcpy(&v, h, 8);
  return v;
}
template <bool BE, unsigned HW> bool flat_plan(const idl_type *t, FlatStep *s) {
  if (t->nfields > kPlanMax) return false;
  const idl_field *fs = t->fields; // locals: byte stores would force reloads
  for (uint32_t i = 0, nf = t->nfields; i < nf; i++) {
    const idl_field &f = fs[i];
    uint32_t n = f.kind == IDL_K_ARRAY ? f.n * f.width : f.width;
    s[i] = FlatStep{wire_hdr<BE, HW>(f.tag, n), f.off, n, f.width,
                    uint8_t(f.kind == IDL_K_SCALAR && f.width <= 4)};
  }
  return true;
}
template <bool BE, unsigned HW>
uint8_t *flat_put(const FlatStep *s, uint32_t nf, const uint8_t *rec, uint8_t *p) {
  for (uint32_t i = 0; i < nf; i++) {
    const FlatStep &x = s[i];
    memcpy(p, &x.hdr, 2 * HW);
    p += 2 * HW;
    if (x.small) {
      uint32_t v = uint32_t(ld_host(rec + x.off, x.w));
      st_wire(p, 4, BE ? uint64_t(v) << (8 * (4 - x.w)) : v, BE);
      p += 4;
      continue;
    }
    copy_elems(p, rec + x.off, x.n / x.w, x.w, BE);
    p += x.n;
    for (uint32_t k = x.n; k % 4; k++)
      *p++ = 0;
  }
  return p;
}
// Reads a flat record in its full encoding; false at the first header that
// differs (the general path then decodes the record again from zero).
template <bool BE, unsigned HW>
bool flat_get(const FlatStep *s, uint32_t nf, const uint8_t *p, uint8_t *rec) {
  for (uint32_t i = 0; i < nf; i++) {
    const FlatStep &x = s[i];
    if (memcmp(p, &x.hdr, 2 * HW)) return false;
    p += 2 * HW;
    if (x.small)
      st_host(rec + x.off, x.w, ld_wire(p, x.w, BE));
    else
      copy_elems(rec + x.off, p, x.n / x.w, x.w, BE);
    p += align4(x.n);
  }
  return true;
}
// The mask words of a flat record that a full encoding sets: (offset, bits).
uint32_t flat_mask_words(const idl_type *t, uint32_t *off, uint32_t *bits) {
  uint32_t n = 0;
  const idl_field *fs = t->fields; // locals: byte stores would force reloads
  for (uint32_t i = 0, nf = t->nfields; i < nf; i++) {
    const idl_field &f = fs[i];
    uint32_t j = 0;
    while (j < n && off[j] != f.mw_off)
      j++;
    if (j == n) {
      off[n] = f.mw_off;
      bits[n++] = 0;
    }
    bits[j] |= 1u << f.mbit;
  }
  return n;
}

// A flat record whose input is its own full encoding (every field once, in
// order, at its width): read in one step. false: anything else, for the
// general path (which starts over).
bool flat_tlv_dec(const idl_dialect &d, const idl_type *t, void *rec, void *mask,
                  const uint8_t *p) {
  unsigned h = 2u * d.hdr_width;
  const idl_field *fs = t->fields; // locals: byte stores would force reloads
  for (uint32_t i = 0, nf = t->nfields; i < nf; i++) {
    const idl_field &f = fs[i];
    uint64_t n = f.kind == IDL_K_ARRAY ? uint64_t(f.n) * f.width : f.width;
    if (hdr_tag(d, p) != f.tag || hdr_len(d, p) != n) return false;
    if (f.kind == IDL_K_SCALAR)
      st_host(at(rec, f.off), f.width, ld_wire(p + h, f.width, d.big_endian));
    else
      copy_elems(at(rec, f.off), p + h, f.n, f.width, d.big_endian);
    set_bit(mask, f);
    p += h + align4(n);
  }
  return true;
}

// A run of fixed positional fields (idl_run): zeroed, then every move at its
// place; read back the same way. Nested records are among the moves.
bool g_plans = true;
uint64_t af_wire(uint64_t v, uint8_t map);
uint64_t af_host(uint64_t v, uint8_t map);
// n bytes, the common widths without a call
inline void copy_small(uint8_t *dst, const uint8_t *src, uint32_t n) {
  switch (n) {
  case 1:
    *dst = *src;
    break;
  case 2:
    memcpy(dst, src, 2);
    break;
  case 4:
    memcpy(dst, src, 4);
    break;
  case 8:
    memcpy(dst, src, 8);
    break;
  default:
    memcpy(dst, src, n);
  }
}
template <bool BE> void run_put(const idl_run &r, const void *rec, uint8_t *p) {
  const idl_move *m = r.moves;
  for (uint32_t i = 0, n = r.nmoves; i < n; i++, m++) {
    uint8_t *w = p + m->wire;
    if (BE != kHostLE && !m->bits && !m->map) { // the wire order is the host's
      copy_small(w, at(rec, m->off), m->n * m->width);
      continue;
    }
    if (m->bits)
      st_wire(w, m->width, idl_bits_get(static_cast<const uint8_t *>(rec), m->off, m->bits), BE);
    else if (m->n == 1)
      st_wire(w, m->width,
              m->map ? af_wire(ld_host(at(rec, m->off), m->width), m->map)
                     : ld_host(at(rec, m->off), m->width),
              BE);
    else
      copy_elems(w, at(rec, m->off), m->n, m->width, BE);
  }
}
// A TLV run applies when there is no mask or every bit it needs is set.
inline bool run_selected(const idl_run &r, const void *mask) {
  if (!mask) return true;
  for (uint32_t k = 0; k < r.nneed; k++)
    if ((load_u32(mask, r.need[2 * k]) & r.need[2 * k + 1]) != r.need[2 * k + 1]) return false;
  return true;
}
template <bool BE> void run_get(const idl_run &r, const uint8_t *p, void *rec) {
  const idl_move *m = r.moves;
  for (uint32_t i = 0, n = r.nmoves; i < n; i++, m++) {
    const uint8_t *w = p + m->wire;
    if (BE != kHostLE && !m->bits && !m->map) {
      copy_small(at(rec, m->off), w, m->n * m->width);
      continue;
    }
    if (m->bits)
      idl_bits_set(static_cast<uint8_t *>(rec), m->off, m->bits,
                   uint32_t(ld_wire(w, m->width, BE)));
    else if (m->n == 1)
      st_host(at(rec, m->off), m->width,
              m->map ? af_host(ld_wire(w, m->width, BE), m->map) : ld_wire(w, m->width, BE));
    else
      copy_elems(at(rec, m->off), w, m->n, m->width, BE);
  }
}
// A TLV run decodes in one step when its items come exactly as it encodes
// them (every header in place) and none of its fields is present yet.
template <bool BE>
bool run_tlv_get(const idl_run &r, unsigned hw, const uint8_t *p, uint64_t left, void *rec,
                 void *mask) {
  if (left < r.size) return false;
  for (uint32_t k = 0; k < r.nneed; k++)
    if (mask && (load_u32(mask, r.need[2 * k]) & r.need[2 * k + 1])) return false;
  for (uint32_t k = 0; k < r.nhdr; k++) { // a header is 8 or 4 bytes: one word compared
    const uint8_t *x = p + r.hdr[k], *y = r.image + r.hdr[k];
    if (hw == 4 ? ld_host(x, 8) != ld_host(y, 8) : ld_host(x, 4) != ld_host(y, 4)) return false;
  }
  run_get<BE>(r, p, rec);
  for (uint32_t k = 0; mask && k < r.nneed; k++)
    store_u32(mask, r.need[2 * k], load_u32(mask, r.need[2 * k]) | r.need[2 * k + 1]);
  return true;
}

// =============================== field kinds ==================================
// Per kind: tlv_enc (the mask bit already tested), tlv_dec (one item, or the
// run that starts with it; may move it.vend), pos_enc, pos_dec, rel, and the
// positional alignment.

using TlvEnc = void (*)(const idl_dialect &, const idl_field &, const void *rec, const void *mask,
                        Out &);
using TlvDec = int32_t (*)(Env &, const idl_field &, const uint8_t *buf, uint64_t len, Item &,
                           void *rec, void *mask);
using PosEnc = void (*)(const idl_dialect &, const idl_field &, const void *rec, Out &);
using PosDec = int32_t (*)(Env &, const idl_field &, PosIn &, void *rec);
using Rel = void (*)(const idl_dialect &, const idl_field &, void *rec, void *mask, idl_free_fn,
                     void *);

struct KindOps {
  TlvEnc tlv_enc;
  TlvDec tlv_dec;
  PosEnc pos_enc;
  PosDec pos_dec;
  Rel rel;
  bool natural; // positional alignment: the value's own width (else a word)
};

inline const void *sub_mask_of(const void *mask, const idl_field &f) {
  return mask ? at(mask, f.msub_off) : nullptr;
}
inline void *sub_mask_of(void *mask, const idl_field &f) {
  return mask ? at(mask, f.msub_off) : nullptr;
}

inline uint32_t scalar_pos_align(const idl_dialect &d, unsigned width) {
  if (width >= 8) return d.u64_align;
  return width < 4 ? width : 4;
}
inline uint32_t pos_align(const idl_dialect &d, const KindOps &k, const idl_field &f) {
  if (f.kind == IDL_K_EMPTY) return 1; // no bytes: no gap before it
  if (!k.natural) return 4;
  return scalar_pos_align(d, f.width);
}
void rel_none(const idl_dialect &, const idl_field &, void *, void *, idl_free_fn, void *) {}

// Positional fixed-size value: written when it fits.
void pos_put(Out &o, uint64_t n, const uint8_t *src, unsigned w, bool be) {
  if (n && o.fits(n)) {
    if (src)
      copy_elems(o.here(), src, n / w, w, be);
    else
      memset(o.here(), 0, n);
  }
  o.off += n;
}

// ---- scalar ----

// A family number as it travels in TLV: map 1 the whole value, 2 its low byte.
uint64_t af_wire(uint64_t v, uint8_t map) {
  if (map == 1) return g_af_encode(uint32_t(v));
  return (v & 0xFF00) | (g_af_encode(uint32_t(v & 0xFF)) & 0xFF);
}
uint64_t af_host(uint64_t v, uint8_t map) {
  if (map == 1) return g_af_decode(uint32_t(v));
  return (v & 0xFF00) | (g_af_decode(uint32_t(v & 0xFF)) & 0xFF);
}
uint64_t scalar_wire(const idl_field &f, const void *rec) {
  uint64_t v = ld_host(at(rec, f.off), f.width);
  if (f.flags & IDL_F_AF) v = af_wire(v, 1);
  if (f.flags & IDL_F_AF_LO8) v = af_wire(v, 2);
  return v;
}
inline void scalar_tlv_enc(const idl_dialect &d, const idl_field &f, const void *rec, const void *,
                           Out &o) {
  uint64_t v = scalar_wire(f, rec);
  unsigned h = 2u * d.hdr_width, padded = f.width < 4 ? 4 : f.width;
  if (o.fits(h + padded)) { // the common case: the whole item fits, pad included
    uint8_t *p = o.here();
    put_hdr(p, d, f.tag, f.width);
    if (padded == 4) st_host(p + h, 4, 0);
    st_wire(p + h, f.width, v, d.big_endian);
    o.off += h + padded;
    return;
  }
  put_item(o, d, f, f.width, [&](uint8_t *p) { st_wire(p, f.width, v, d.big_endian); });
}
int32_t scalar_tlv_dec(Env &e, const idl_field &f, const uint8_t *buf, uint64_t, Item &it,
                       void *rec, void *) {
  const uint8_t *v = buf + it.vstart;
  uint32_t L = it.L;
  uint64_t x;
  if (f.flags & IDL_F_FLEX) {
    x = (L == 1 || L == 2 || L == 4 || L == 8) ? ld_wire(v, L, e.d.big_endian) : 0;
  } else {
    if (L < f.width) return IDL_ERR_GARBLED;
    x = ld_wire(v, f.width, e.d.big_endian);
    if (f.flags & IDL_F_AF) x = af_host(x, 1);
    if (f.flags & IDL_F_AF_LO8) x = af_host(x, 2);
  }
  st_host(at(rec, f.off), f.width, x);
  return 0;
}
void scalar_pos_enc(const idl_dialect &d, const idl_field &f, const void *rec, Out &o) {
  pos_put(o, f.width, at(rec, f.off), f.width, d.big_endian);
}
int32_t scalar_pos_dec(Env &e, const idl_field &f, PosIn &in, void *rec) {
  if (!in.need(f.width)) return IDL_ERR_GARBLED;
  st_host(at(rec, f.off), f.width, ld_wire(in.buf + in.off, f.width, e.d.big_endian));
  in.off += f.width;
  return 0;
}

// ---- bit-field ----

void bits_tlv_enc(const idl_dialect &d, const idl_field &f, const void *rec, const void *, Out &o) {
  uint64_t v = idl_bits_get(static_cast<const uint8_t *>(rec), f.off, f.n);
  put_item(o, d, f, f.width, [&](uint8_t *p) { st_wire(p, f.width, v, d.big_endian); });
}
int32_t bits_tlv_dec(Env &e, const idl_field &f, const uint8_t *buf, uint64_t, Item &it, void *rec,
                     void *) {
  if (it.L < f.width || it.L == 0) return IDL_ERR_GARBLED;
  idl_bits_set(static_cast<uint8_t *>(rec), f.off, f.n,
               uint32_t(ld_wire(buf + it.vstart, f.width, e.d.big_endian)));
  return 0;
}
void bits_pos_enc(const idl_dialect &d, const idl_field &f, const void *rec, Out &o) {
  uint64_t v = idl_bits_get(static_cast<const uint8_t *>(rec), f.off, f.n);
  if (o.fits(f.width)) st_wire(o.here(), f.width, v, d.big_endian);
  o.off += f.width;
}
int32_t bits_pos_dec(Env &e, const idl_field &f, PosIn &in, void *rec) {
  if (!in.need(f.width)) return IDL_ERR_GARBLED;
  idl_bits_set(static_cast<uint8_t *>(rec), f.off, f.n,
               uint32_t(ld_wire(in.buf + in.off, f.width, e.d.big_endian)));
  in.off += f.width;
  return 0;
}

// ---- fixed array of scalars or bytes ----

void array_tlv_enc(const idl_dialect &d, const idl_field &f, const void *rec, const void *,
                   Out &o) {
  put_item(o, d, f, uint64_t(f.n) * f.width,
           [&](uint8_t *p) { copy_elems(p, at(rec, f.off), f.n, f.width, d.big_endian); });
}
int32_t array_tlv_dec(Env &e, const idl_field &f, const uint8_t *buf, uint64_t, Item &it, void *rec,
                      void *) {
  uint64_t n = it.L / f.width; // whole elements only
  if (n > f.n) n = f.n;
  copy_elems(at(rec, f.off), buf + it.vstart, n, f.width, e.d.big_endian);
  uint32_t rest = uint32_t(it.L - n * f.width);
  if ((f.flags & IDL_F_PARTIAL) && n < f.n && rest) { // the tail's bytes lead the element
    uint8_t el[8] = {};
    memcpy(el, buf + it.vstart + n * f.width, rest);
    copy_elems(at(rec, f.off + n * f.width), el, 1, f.width, e.d.big_endian);
  }
  return 0;
}
void array_pos_enc(const idl_dialect &d, const idl_field &f, const void *rec, Out &o) {
  pos_put(o, uint64_t(f.n) * f.width, at(rec, f.off), f.width, d.big_endian);
}
int32_t array_pos_dec(Env &e, const idl_field &f, PosIn &in, void *rec) {
  uint64_t n = uint64_t(f.n) * f.width;
  if (!in.need(n)) return IDL_ERR_GARBLED;
  copy_elems(at(rec, f.off), in.buf + in.off, f.n, f.width, e.d.big_endian);
  in.off += n;
  return 0;
}

// ---- byte string and packed scalar sequence: one item for all ----

void flat_tlv_enc(const idl_dialect &d, const idl_field &f, const void *rec, const void *, Out &o) {
  const uint8_t *p = static_cast<const uint8_t *>(load_ptr(rec, f.off));
  uint64_t n = p ? idl_count_get(rec, &f) : 0;
  unsigned w = f.kind == IDL_K_PACKED ? f.width : 1;
  put_item(o, d, f, n * w, [&](uint8_t *dst) { copy_elems(dst, p, n, w, d.big_endian); });
}
int32_t flat_tlv_dec(Env &e, const idl_field &f, const uint8_t *buf, uint64_t, Item &it, void *rec,
                     void *) {
  if (load_ptr(rec, f.off)) return IDL_ERR_GARBLED;
  unsigned w = f.kind == IDL_K_PACKED ? f.width : 1;
  uint32_t count = it.L / w;
  if ((f.flags & IDL_F_LEN16) && count > 0xFFFF) return IDL_ERR_GARBLED; // its u16 cannot hold it
  idl_count_set(rec, &f, count);
  if (count) {
    void *p;
    AllocResult r = alloc_block(uint64_t(count) * w, e.alloc, e.ctx, &p, false);
    if (r != kOk) return alloc_err(r);
    copy_elems(static_cast<uint8_t *>(p), buf + it.vstart, count, w, e.d.big_endian);
    store_ptr(rec, f.off, p);
  }
  return 0;
}
void rel_block(const idl_dialect &, const idl_field &f, void *rec, void *, idl_free_fn fr,
               void *ctx) {
  if (void *p = load_ptr(rec, f.off)) fr(p, ctx);
}

void string_pos_enc(const idl_dialect &d, const idl_field &f, const void *rec, Out &o) {
  const uint8_t *p = static_cast<const uint8_t *>(load_ptr(rec, f.off));
  uint32_t n = p ? idl_count_get(rec, &f) : 0;
  if (o.fits(4 + uint64_t(n))) {
    wr32(o.here(), n, d.big_endian);
    if (n) memcpy(o.here() + 4, p, n);
  }
  o.off += 4 + uint64_t(n);
}
int32_t string_pos_dec(Env &e, const idl_field &f, PosIn &in, void *rec) {
  if (!in.need(4)) return IDL_ERR_GARBLED;
  uint32_t n = rd32(in.buf + in.off, e.d.big_endian);
  in.off += 4;
  idl_count_set(rec, &f, n);
  if (!in.need(n)) return IDL_ERR_GARBLED; // checked before anything is allocated
  if (n) {
    void *p;
    AllocResult ar = alloc_block(n, e.alloc, e.ctx, &p, false);
    if (ar != kOk) return alloc_err(ar);
    memcpy(p, in.buf + in.off, n);
    store_ptr(rec, f.off, p);
  }
  in.off += n;
  return 0;
}

// ---- nested record or union held inline ----

void rec_tlv_enc(const idl_dialect &d, const idl_field &f, const void *rec, const void *mask,
                 Out &o) {
  const void *sm = sub_mask_of(mask, f);
  put_nested(o, d, f, [&](Out &in) { return enc_sub(d, f.sub, at(rec, f.off), sm, in); });
}
int32_t rec_tlv_dec(Env &e, const idl_field &f, const uint8_t *buf, uint64_t, Item &it, void *rec,
                    void *mask) {
  void *sm = sub_mask_of(mask, f);
  if (holds_blocks(e.d, f.sub, at(rec, f.off), sm)) return IDL_ERR_GARBLED;
  return exact(dec_type(e, f.sub, at(rec, f.off), sm, buf + it.vstart, it.L), it.L);
}
void rec_pos_enc(const idl_dialect &d, const idl_field &f, const void *rec, Out &o) {
  Out in = o.sub(0);
  o.off += enc_type(d, f.sub, at(rec, f.off), nullptr, in);
}
int32_t rec_pos_dec(Env &e, const idl_field &f, PosIn &in, void *rec) {
  return pos_nested(e, e.d, f.sub, at(rec, f.off), in);
}
void rec_rel(const idl_dialect &d, const idl_field &f, void *rec, void *mask, idl_free_fn fr,
             void *ctx) {
  rel_type(d, f.sub, at(rec, f.off), sub_mask_of(mask, f), fr, ctx);
}

// ---- wrapped scalar: the field is the one-field record of its own width ----

void wrap_tlv_enc(const idl_dialect &d, const idl_field &f, const void *rec, const void *mask,
                  Out &o) {
  const void *sm = sub_mask_of(mask, f);
  put_nested(o, d, f,
             [&](Out &in) { return enc_sub(d, elem_type(f.width), at(rec, f.off), sm, in); });
}
// Owns nothing, so no probe: a repeat without a mask is decoded over the first.
int32_t wrap_tlv_dec(Env &e, const idl_field &f, const uint8_t *buf, uint64_t, Item &it, void *rec,
                     void *mask) {
  return exact(
      dec_type(e, elem_type(f.width), at(rec, f.off), sub_mask_of(mask, f), buf + it.vstart, it.L),
      it.L);
}
void wrap_pos_enc(const idl_dialect &d, const idl_field &f, const void *rec, Out &o) {
  Out in = o.sub(0);
  o.off += enc_type(d, elem_type(f.width), at(rec, f.off), nullptr, in);
}
int32_t wrap_pos_dec(Env &e, const idl_field &f, PosIn &in, void *rec) {
  return pos_nested(e, e.d, elem_type(f.width), at(rec, f.off), in);
}

// ---- presence marker: an item of length 0, nothing in memory ----

void empty_tlv_enc(const idl_dialect &d, const idl_field &f, const void *, const void *, Out &o) {
  put_item(o, d, f, 0, [](uint8_t *) {});
}
// Any value length is accepted; the caller sets the presence bit.
int32_t empty_tlv_dec(Env &, const idl_field &, const uint8_t *, uint64_t, Item &, void *, void *) {
  return 0;
}
void empty_pos_enc(const idl_dialect &, const idl_field &, const void *, Out &) {}
int32_t empty_pos_dec(Env &, const idl_field &, PosIn &, void *) {
  return 0;
}

// ---- optional scalar held by pointer ----

void opt_tlv_enc(const idl_dialect &d, const idl_field &f, const void *rec, const void *, Out &o) {
  const void *p = load_ptr(rec, f.off);
  if (!p) return; // TLV: absent when NULL
  uint64_t v = ld_host(p, f.width);
  put_item(o, d, f, f.width, [&](uint8_t *dst) { st_wire(dst, f.width, v, d.big_endian); });
}
void *opt_store(Env &e, const idl_field &f, uint64_t v, int32_t *err) {
  void *p;
  AllocResult ar = alloc_block(f.width, e.alloc, e.ctx, &p, false);
  if (ar != kOk) {
    *err = alloc_err(ar);
    return nullptr;
  }
  st_host(p, f.width, v);
  return p;
}
int32_t opt_tlv_dec(Env &e, const idl_field &f, const uint8_t *buf, uint64_t, Item &it, void *rec,
                    void *) {
  if (it.L < f.width || load_ptr(rec, f.off)) return IDL_ERR_GARBLED;
  int32_t err = 0;
  void *p = opt_store(e, f, ld_wire(buf + it.vstart, f.width, e.d.big_endian), &err);
  if (p) store_ptr(rec, f.off, p);
  return err;
}
// Positional: always carried; an absent value travels as 0.
void opt_pos_enc(const idl_dialect &d, const idl_field &f, const void *rec, Out &o) {
  const uint8_t zero[8] = {};
  const void *p = load_ptr(rec, f.off);
  pos_put(o, f.width, static_cast<const uint8_t *>(p ? p : zero), f.width, d.big_endian);
}
int32_t opt_pos_dec(Env &e, const idl_field &f, PosIn &in, void *rec) {
  if (!in.need(f.width)) return IDL_ERR_GARBLED;
  int32_t err = 0;
  void *p = opt_store(e, f, ld_wire(in.buf + in.off, f.width, e.d.big_endian), &err);
  if (!p) return err;
  store_ptr(rec, f.off, p);
  in.off += f.width;
  return 0;
}

// ---- record pointer ----

void ptr_tlv_enc(const idl_dialect &d, const idl_field &f, const void *rec, const void *mask,
                 Out &o) {
  const void *p = load_ptr(rec, f.off);
  if (!p) return; // TLV: absent when NULL
  const void *sm = sub_mask_of(mask, f);
  put_nested(o, d, f, [&](Out &in) { return enc_sub(d, f.sub, p, sm, in); });
}
int32_t ptr_tlv_dec(Env &e, const idl_field &f, const uint8_t *buf, uint64_t, Item &it, void *rec,
                    void *mask) {
  if (load_ptr(rec, f.off)) return IDL_ERR_GARBLED;
  void *p;
  AllocResult ar = alloc_block(f.sub->size, e.alloc, e.ctx, &p, false);
  if (ar != kOk) return alloc_err(ar);
  store_ptr(rec, f.off, p);
  return exact(dec_type(e, f.sub, p, sub_mask_of(mask, f), buf + it.vstart, it.L), it.L);
}
void ptr_pos_enc(const idl_dialect &d, const idl_field &f, const void *rec, Out &o) {
  const void *p = load_ptr(rec, f.off);
  Out in = o.sub(0);
  if (p)
    o.off += enc_type(d, f.sub, p, nullptr, in);
  else // the positional form has no absence: carry a zeroed record
    encode_zeroed(d, o, f.sub);
}
int32_t ptr_pos_dec(Env &e, const idl_field &f, PosIn &in, void *rec) {
  void *p;
  AllocResult ar = alloc_block(f.sub->size, e.alloc, e.ctx, &p, false);
  if (ar != kOk) return alloc_err(ar);
  store_ptr(rec, f.off, p);
  return pos_nested(e, e.d, f.sub, p, in);
}
void ptr_rel(const idl_dialect &d, const idl_field &f, void *rec, void *mask, idl_free_fn fr,
             void *ctx) {
  if (void *p = load_ptr(rec, f.off)) {
    rel_type(d, f.sub, p, sub_mask_of(mask, f), fr, ctx);
    fr(p, ctx);
  }
}

// ---- fixed array of records: one item per element ----

template <bool BE, unsigned HW>
bool recarr_flat_enc_t(const idl_field &f, const void *rec, uint8_t *p) {
  FlatStep s[kPlanMax];
  const idl_type *t = f.sub;
  if (!flat_plan<BE, HW>(t, s)) return false;
  uint64_t eh = wire_hdr<BE, HW>(f.tag, t->tlv_full);
  uint32_t nf = t->nfields, size = t->size;
  const uint8_t *r = at(rec, f.off);
  if (nf == 1 && s[0].small && s[0].w == 4) { // one-word records: fixed stores
    uint64_t ih = s[0].hdr;
    uint32_t off = s[0].off;
    for (uint32_t k = 0; k < f.n; k++, r += size, p += 4 * HW + 4) {
      uint32_t v;
      memcpy(&v, r + off, 4);
      memcpy(p, &eh, 2 * HW);
      memcpy(p + 2 * HW, &ih, 2 * HW);
      st_wire(p + 4 * HW, 4, v, BE);
    }
    return true;
  }
  for (uint32_t k = 0; k < f.n; k++, r += size) {
    memcpy(p, &eh, 2 * HW);
    p = flat_put<BE, HW>(s, nf, r, p + 2 * HW);
  }
  return true;
}
bool recarr_flat_enc(const idl_dialect &d, const idl_field &f, const void *rec, uint8_t *p) {
  if (d.hdr_width == 4)
    return d.big_endian ? recarr_flat_enc_t<true, 4>(f, rec, p)
                        : recarr_flat_enc_t<false, 4>(f, rec, p);
  return d.big_endian ? recarr_flat_enc_t<true, 2>(f, rec, p)
                      : recarr_flat_enc_t<false, 2>(f, rec, p);
}

void recarr_tlv_enc(const idl_dialect &d, const idl_field &f, const void *rec, const void *mask,
                    Out &o) {
  unsigned h = 2u * d.hdr_width;
  uint64_t el = h + uint64_t(f.sub->tlv_full);
  if (flat_tlv_ok(d, f.sub, mask) && o.full()) { // a size query
    o.off += f.n * el;
    return;
  }
  if (flat_tlv_ok(d, f.sub, mask) && o.fits(f.n * el) && recarr_flat_enc(d, f, rec, o.here())) {
    o.off += f.n * el;
    return;
  }
  if (flat_tlv_ok(d, f.sub, mask) && o.fits(f.n * el)) { // every element in one step
    for (uint32_t k = 0; k < f.n; k++) {
      uint8_t *p = o.here();
      put_hdr(p, d, f.tag, f.sub->tlv_full);
      flat_tlv_any(d, f.sub, at(rec, f.off + k * f.sub->size), p + h);
      o.off += el;
    }
    return;
  }
  for (uint32_t k = 0; k < f.n; k++) {
    const void *el = at(rec, f.off + k * f.sub->size);
    const void *em = mask ? at(mask, f.msub_off + k * f.sub->mask_size) : nullptr;
    put_nested(
        o, d, f, [&](Out &in) { return enc_sub(d, f.sub, el, em, in); }, false);
  }
  o.pad_item();
}
// The elements of a run that are flat records in their full encoding, from
// `pos` on (the parent zeroed them and their masks). true: the run ended;
// false: the general loop goes on at `pos`.
template <bool BE, unsigned HW>
bool recarr_flat_dec_t(const idl_field &f, const uint8_t *buf, uint64_t len, Item &it, void *rec,
                       void *mask, uint32_t &k_io, uint64_t &pos_io) {
  FlatStep s[kPlanMax];
  const idl_type *t = f.sub;
  if (!flat_plan<BE, HW>(t, s)) return false;
  constexpr unsigned h = 2 * HW;
  uint64_t eh = wire_hdr<BE, HW>(it.tag, t->tlv_full);
  // locals: the byte stores below would otherwise reload everything behind a reference
  uint32_t nf = t->nfields, el = t->tlv_full, size = t->size, msize = t->mask_size, n = f.n;
  uint32_t tag = it.tag, k = k_io;
  uint64_t pos = pos_io;
  uint8_t *x = at(rec, f.off + k * size);
  uint8_t *em = mask ? at(mask, f.msub_off + k * msize) : nullptr;
  uint32_t mw_off[kPlanMax], mw_bits[kPlanMax];
  uint32_t nmw = mask ? flat_mask_words(t, mw_off, mw_bits) : 0;
  bool ended = false;
  // one-word records: one fixed header pair and a value per element
  const bool one = nf == 1 && s[0].small && s[0].w == 4;
  const uint64_t ih = s[0].hdr;
  const uint32_t off0 = s[0].off;
  while (k < n && len - pos >= uint64_t(h) + el && !memcmp(buf + pos, &eh, h)) {
    if (one) {
      if (memcmp(buf + pos + h, &ih, h)) break;
      uint32_t v = uint32_t(ld_wire(buf + pos + 2 * h, 4, BE));
      memcpy(x + off0, &v, 4);
    } else if (!flat_get<BE, HW>(s, nf, buf + pos + h, x)) {
      break;
    }
    for (uint32_t j = 0; j < nmw; j++)
      store_u32(em, mw_off[j], load_u32(em, mw_off[j]) | mw_bits[j]);
    k++;
    x += size;
    if (em) em += msize;
    pos += h + uint64_t(el);
    if (len - pos < h || uint32_t(ld_wire(buf + pos, HW, BE)) != tag) {
      ended = true;
      break;
    }
  }
  if (pos != pos_io) it.vend = pos;
  k_io = k;
  pos_io = pos;
  return ended;
}
bool recarr_flat_dec(const idl_dialect &d, const idl_field &f, const uint8_t *buf, uint64_t len,
                     Item &it, void *rec, void *mask, uint32_t &k, uint64_t &pos) {
  if (d.hdr_width == 4)
    return d.big_endian ? recarr_flat_dec_t<true, 4>(f, buf, len, it, rec, mask, k, pos)
                        : recarr_flat_dec_t<false, 4>(f, buf, len, it, rec, mask, k, pos);
  return d.big_endian ? recarr_flat_dec_t<true, 2>(f, buf, len, it, rec, mask, k, pos)
                      : recarr_flat_dec_t<false, 2>(f, buf, len, it, rec, mask, k, pos);
}

int32_t recarr_tlv_dec(Env &e, const idl_field &f, const uint8_t *buf, uint64_t len, Item &it,
                       void *rec, void *mask) {
  // consecutive items with the tag fill the elements in order
  unsigned h = 2u * e.d.hdr_width;
  uint64_t pos = it.off;
  uint32_t k = 0;
  bool flat = (f.sub->tflags & IDL_T_FLAT) && f.sub->tlv == &e.d && e.depth < IDL_MAX_DEPTH;
  if (flat && recarr_flat_dec(e.d, f, buf, len, it, rec, mask, k, pos)) return 0;
  while (true) {
    uint32_t el = hdr_len(e.d, buf + pos);
    if (el > len - pos - h) return IDL_ERR_GARBLED;
    if (k < f.n) {
      void *x = at(rec, f.off + k * f.sub->size);
      void *em = mask ? at(mask, f.msub_off + k * f.sub->mask_size) : nullptr;
      if (flat && el == f.sub->tlv_full) { // a flat element in its full encoding: one step
        zero(x, f.sub->size);
        if (em) zero(em, f.sub->mask_size);
        if (flat_tlv_dec(e.d, f.sub, x, em, buf + pos + h)) {
          k++;
          pos += h + uint64_t(el);
          it.vend = pos;
          if (len - pos < h || hdr_tag(e.d, buf + pos) != it.tag) break;
          continue;
        }
      }
      if (holds_blocks(e.d, f.sub, x, em)) return IDL_ERR_GARBLED;
      if (int32_t r = exact(dec_type(e, f.sub, x, em, buf + pos + h, el), el)) return r;
      k++;
    }
    pos += h + uint64_t(el);
    it.vend = pos;
    if (len - pos < h || hdr_tag(e.d, buf + pos) != it.tag) break;
  }
  return 0;
}
void recarr_pos_enc(const idl_dialect &d, const idl_field &f, const void *rec, Out &o) {
  if (image_ok(d, f.sub) && (o.full() || o.fits(uint64_t(f.n) * f.sub->idr_size))) {
    if (!o.full()) image_copy(f.sub, o.here(), at(rec, f.off), f.n);
    o.off += uint64_t(f.n) * f.sub->idr_size;
    return;
  }
  if (flat_pos_ok(d, f.sub) && o.fits(uint64_t(f.n) * f.sub->idr_size)) {
    for (uint32_t k = 0; k < f.n; k++, o.off += f.sub->idr_size)
      flat_pos(d, f.sub, at(rec, f.off + k * f.sub->size), o.here());
    return;
  }
  for (uint32_t k = 0; k < f.n; k++) {
    Out in = o.sub(0);
    o.off += enc_type(d, f.sub, at(rec, f.off + k * f.sub->size), nullptr, in);
  }
}
int32_t recarr_pos_dec(Env &e, const idl_field &f, PosIn &in, void *rec) {
  uint64_t all = uint64_t(f.n) * f.sub->idr_size;
  if (image_ok(e.d, f.sub) && in.need(all) && e.depth + f.sub->nest < IDL_MAX_DEPTH) {
    image_copy(f.sub, at(rec, f.off), in.buf + in.off, f.n);
    in.off += all;
    return 0;
  }
  for (uint32_t k = 0; k < f.n; k++)
    if (int32_t r = pos_nested(e, e.d, f.sub, at(rec, f.off + k * f.sub->size), in)) return r;
  return 0;
}
void recarr_rel(const idl_dialect &d, const idl_field &f, void *rec, void *mask, idl_free_fn fr,
                void *ctx) {
  if (!f.sub->owns) return;
  for (uint32_t k = 0; k < f.n; k++)
    rel_type(d, f.sub, at(rec, f.off + k * f.sub->size),
             mask ? at(mask, f.msub_off + k * f.sub->mask_size) : nullptr, fr, ctx);
}

// ---- sequences: records, record pointers, wrapped scalars (one item each) ----

// A sequence's element at `slot`: in place, or for a pointer sequence a block
// of its own that the slot points at.
int32_t elem_at(Env &e, const idl_field &f, void *slot, void **el) {
  *el = slot;
  if (f.kind != IDL_K_PSEQ) return 0;
  AllocResult ar = alloc_block(f.sub->size, e.alloc, e.ctx, el, false);
  if (ar != kOk) return alloc_err(ar);
  store_ptr(slot, 0, *el);
  return 0;
}

void seq_tlv_enc(const idl_dialect &d, const idl_field &f, const void *rec, const void *mask,
                 Out &o) {
  const uint8_t *arr = static_cast<const uint8_t *>(load_ptr(rec, f.off));
  if (!arr) return;
  uint32_t n = idl_count_get(rec, &f);
  // a NULL element-mask pointer selects every field of every element
  const uint8_t *emasks = mask ? static_cast<const uint8_t *>(load_ptr(mask, f.msub_off)) : nullptr;
  const idl_type *et = elem_desc(f);
  uint32_t es = elem_size(f), ems = elem_mask_size(f);
  for (uint32_t k = 0; k < n; k++) {
    const void *el = arr + uint64_t(k) * es;
    if (f.kind == IDL_K_PSEQ) {
      el = load_ptr(el, 0);
      if (!el) continue;
    }
    const void *em = emasks ? emasks + uint64_t(k) * ems : nullptr;
    put_nested(
        o, d, f, [&](Out &in) { return enc_sub(d, et, el, em, in); }, false);
  }
  o.pad_item(); // the next item starts at a multiple of 4
}
int32_t seq_tlv_dec(Env &e, const idl_field &f, const uint8_t *buf, uint64_t len, Item &it,
                    void *rec, void *mask) {
  if (load_ptr(rec, f.off)) return IDL_ERR_GARBLED;
  const idl_dialect &d = e.d;
  unsigned h = 2u * d.hdr_width;
  // count the run: items that follow directly with the same tag
  uint64_t count = 1, pos = it.vend;
  while (len - pos >= h && hdr_tag(d, buf + pos) == it.tag) {
    count++;
    uint32_t el = hdr_len(d, buf + pos);
    if (el > len - pos - h) break;
    pos += h + uint64_t(el);
  }
  uint32_t es = elem_size(f), ems = elem_mask_size(f);
  void *arr;
  AllocResult ar = alloc_block(count * es, e.alloc, e.ctx, &arr, true);
  if (ar != kOk) return alloc_err(ar);
  store_ptr(rec, f.off, arr);
  idl_count_set(rec, &f, uint32_t(count));
  uint8_t *emasks = nullptr;
  if (mask) {
    void *p;
    ar = alloc_block(count * ems, e.alloc, e.ctx, &p, true);
    if (ar != kOk) return alloc_err(ar);
    emasks = static_cast<uint8_t *>(p);
    store_ptr(mask, f.msub_off, p);
  }
  const idl_type *et = elem_desc(f);
  pos = it.off;
  for (uint64_t k = 0; k < count; k++) {
    if (len - pos < h || hdr_tag(d, buf + pos) != it.tag) return IDL_ERR_GARBLED;
    uint32_t el = hdr_len(d, buf + pos);
    if (el > len - pos - h) return IDL_ERR_GARBLED;
    void *x;
    if (int32_t r = elem_at(e, f, static_cast<uint8_t *>(arr) + k * es, &x)) return r;
    void *em = emasks ? emasks + k * ems : nullptr;
    if (int32_t r = exact(dec_type(e, et, x, em, buf + pos + h, el), el)) return r;
    pos += h + uint64_t(el);
  }
  it.vend = pos;
  return 0;
}
void seq_pos_enc(const idl_dialect &d, const idl_field &f, const void *rec, Out &o) {
  const uint8_t *arr = static_cast<const uint8_t *>(load_ptr(rec, f.off));
  uint32_t n = arr ? idl_count_get(rec, &f) : 0;
  if (o.fits(4)) wr32(o.here(), n, d.big_endian);
  o.off += 4;
  if (f.kind == IDL_K_USEQ || f.kind == IDL_K_PACKED) { // each element where it fits
    for (uint32_t k = 0; k < n; k++)
      pos_put(o, f.width, arr + uint64_t(k) * f.width, f.width, d.big_endian);
    return;
  }
  uint32_t es = elem_size(f);
  for (uint32_t k = 0; k < n; k++) {
    const void *el = arr + uint64_t(k) * es;
    if (f.kind == IDL_K_PSEQ) {
      el = load_ptr(el, 0);
      if (!el) {
        encode_zeroed(d, o, f.sub);
        continue;
      }
    }
    Out in = o.sub(0);
    o.off += enc_type(d, f.sub, el, nullptr, in);
  }
}
int32_t seq_pos_dec(Env &e, const idl_field &f, PosIn &in, void *rec) {
  if (!in.need(4)) return IDL_ERR_GARBLED;
  uint32_t n = rd32(in.buf + in.off, e.d.big_endian);
  in.off += 4;
  idl_count_set(rec, &f, n);
  if (!n) return 0;
  bool scalar = f.kind == IDL_K_USEQ || f.kind == IDL_K_PACKED;
  uint64_t least = uint64_t(n) * (scalar ? f.width : f.sub->idr_min);
  if (least > in.len - in.off) return IDL_ERR_GARBLED;
  uint32_t es = elem_size(f);
  void *arr;
  // zeroed, so that a release after a failure part-way sees empty elements
  AllocResult ar = alloc_block(uint64_t(n) * es, e.alloc, e.ctx, &arr, true);
  if (ar != kOk) return alloc_err(ar);
  store_ptr(rec, f.off, arr);
  if (scalar) {
    copy_elems(static_cast<uint8_t *>(arr), in.buf + in.off, n, f.width, e.d.big_endian);
    in.off += uint64_t(n) * f.width;
    return 0;
  }
  for (uint32_t k = 0; k < n; k++) {
    void *x;
    if (int32_t r = elem_at(e, f, static_cast<uint8_t *>(arr) + uint64_t(k) * es, &x)) return r;
    if (f.flags & IDL_F_CUT_NONE) { // a short element is left empty, read again from here
      int32_t r = dec_type(e, f.sub, x, nullptr, in.buf + in.off, in.len - in.off);
      if (r < 0) return r;
      in.off += uint64_t(r);
      continue;
    }
    if (int32_t r = pos_nested(e, e.d, f.sub, x, in)) return r;
  }
  return 0;
}
void seq_rel(const idl_dialect &d, const idl_field &f, void *rec, void *mask, idl_free_fn fr,
             void *ctx) {
  uint8_t *arr = static_cast<uint8_t *>(load_ptr(rec, f.off));
  uint8_t *emasks = mask ? static_cast<uint8_t *>(load_ptr(mask, f.msub_off)) : nullptr;
  if (arr) {
    uint32_t n = idl_count_get(rec, &f);
    uint32_t es = elem_size(f), ems = elem_mask_size(f);
    bool owns = f.kind != IDL_K_USEQ && f.sub->owns;
    if (owns || f.kind == IDL_K_PSEQ) {
      for (uint32_t k = 0; k < n; k++) {
        void *el = arr + uint64_t(k) * es;
        if (f.kind == IDL_K_PSEQ) {
          el = load_ptr(el, 0);
          if (!el) continue;
        }
        if (owns) rel_type(d, f.sub, el, emasks ? emasks + uint64_t(k) * ems : nullptr, fr, ctx);
        if (f.kind == IDL_K_PSEQ) fr(el, ctx);
      }
    }
    fr(arr, ctx);
  }
  if (emasks) fr(emasks, ctx);
}

// ---- positional blob held inline (payload dialects) ----

void blob_tlv_enc(const idl_dialect &d, const idl_field &f, const void *rec, const void *, Out &o) {
  put_nested(o, d, f, [&](Out &in) {
    return enc_type(blob_dialect(f.sub), f.sub, at(rec, f.off), nullptr, in);
  });
}
int32_t blob_tlv_dec(Env &e, const idl_field &f, const uint8_t *buf, uint64_t, Item &it, void *rec,
                     void *) {
  Env sub{blob_dialect(f.sub), e.alloc, e.ctx, e.depth};
  return exact(dec_type(sub, f.sub, at(rec, f.off), nullptr, buf + it.vstart, it.L), it.L);
}

// N blobs back to back in one item, written whole or not at all.
void blobarr_tlv_enc(const idl_dialect &d, const idl_field &f, const void *rec, const void *,
                     Out &o) {
  const idl_dialect &bd = blob_dialect(f.sub);
  put_item(o, d, f, uint64_t(f.n) * f.sub->idr_size, [&](uint8_t *) {
    Out in = o.sub(2u * d.hdr_width);
    for (uint32_t k = 0; k < f.n; k++) {
      Out el = in.sub(0);
      in.off += enc_type(bd, f.sub, at(rec, f.off + k * f.sub->size), nullptr, el);
    }
  });
}
// Elements in order from the value while fewer than N are filled and a byte
// remains; an element that does not fit fails; the rest stay zero.
int32_t blobarr_tlv_dec(Env &e, const idl_field &f, const uint8_t *buf, uint64_t, Item &it,
                        void *rec, void *) {
  Env sub{blob_dialect(f.sub), e.alloc, e.ctx, e.depth};
  uint64_t pos = 0;
  for (uint32_t k = 0; k < f.n && pos < it.L; k++) {
    int32_t r = dec_type(sub, f.sub, at(rec, f.off + k * f.sub->size), nullptr,
                         buf + it.vstart + pos, it.L - pos);
    if (r < 0) return r;
    pos += uint64_t(r);
  }
  return 0;
}

constexpr std::array<KindOps, IDL_K_COUNT_> make_ops() {
  std::array<KindOps, IDL_K_COUNT_> a{};
  a[IDL_K_SCALAR] = {scalar_tlv_enc, scalar_tlv_dec, scalar_pos_enc,
                     scalar_pos_dec, rel_none,       true};
  a[IDL_K_BITS] = {bits_tlv_enc, bits_tlv_dec, bits_pos_enc, bits_pos_dec, rel_none, true};
  a[IDL_K_ARRAY] = {array_tlv_enc, array_tlv_dec, array_pos_enc, array_pos_dec, rel_none, true};
  a[IDL_K_STRING] = {flat_tlv_enc, flat_tlv_dec, string_pos_enc, string_pos_dec, rel_block, false};
  a[IDL_K_PACKED] = {flat_tlv_enc, flat_tlv_dec, seq_pos_enc, seq_pos_dec, rel_block, false};
  a[IDL_K_REC] = {rec_tlv_enc, rec_tlv_dec, rec_pos_enc, rec_pos_dec, rec_rel, false};
  a[IDL_K_UNION] = a[IDL_K_REC];
  a[IDL_K_PTR] = {ptr_tlv_enc, ptr_tlv_dec, ptr_pos_enc, ptr_pos_dec, ptr_rel, false};
  a[IDL_K_RECARR] = {recarr_tlv_enc, recarr_tlv_dec, recarr_pos_enc,
                     recarr_pos_dec, recarr_rel,     false};
  a[IDL_K_SEQ] = {seq_tlv_enc, seq_tlv_dec, seq_pos_enc, seq_pos_dec, seq_rel, false};
  a[IDL_K_PSEQ] = a[IDL_K_SEQ];
  a[IDL_K_USEQ] = a[IDL_K_SEQ];
  a[IDL_K_WRAP] = {wrap_tlv_enc, wrap_tlv_dec, wrap_pos_enc, wrap_pos_dec, rel_none, false};
  a[IDL_K_OPT] = {opt_tlv_enc, opt_tlv_dec, opt_pos_enc, opt_pos_dec, rel_block, true};
  a[IDL_K_EMPTY] = {empty_tlv_enc, empty_tlv_dec, empty_pos_enc, empty_pos_dec, rel_none, false};
  // a blob's own functions do not exist in a positional parent (the generator refuses it)
  a[IDL_K_BLOB] = {blob_tlv_enc, blob_tlv_dec, rec_pos_enc, rec_pos_dec, rel_none, false};
  a[IDL_K_BLOBARR] = {blobarr_tlv_enc, blobarr_tlv_dec, recarr_pos_enc,
                      recarr_pos_dec,  rel_none,        false};
  return a;
}
constexpr std::array<KindOps, IDL_K_COUNT_> kOps = make_ops();

// ================================== unions ===================================

// Bare scalar members. TLV: a one-field record under tag 1, the value's TLV
// written when it fits and its padding when that fits too; positional: the
// value, then zero bytes up to 4, each where it fits.
uint32_t scalar_tlv(const void *v, unsigned w, const void *mask, uint8_t *buf, uint32_t len) {
  if (mask && !(load_u32(mask, 0) & 1)) return 0;
  if (buf && len >= 8 + w) {
    wr32(buf, 1, false);
    wr32(buf + 4, w, false);
    memcpy(buf + 8, v, w);
    if (len >= 12) memset(buf + 8 + w, 0, 4 - w);
  }
  return 12;
}
uint32_t scalar_idr(const void *v, unsigned w, uint8_t *buf, uint32_t len) {
  if (buf && len >= w) memcpy(buf, v, w);
  if (buf && len >= 4) memset(buf + w, 0, 4 - w);
  return 4;
}
void scalar_member_enc(const idl_dialect &d, const void *v, unsigned w, const void *mask, Out &o) {
  bool tlv = d.tlv;
  uint64_t n = tlv ? 12 : 4;
  if (tlv && mask && !(load_u32(mask, 0) & 1)) return;
  uint64_t head = tlv ? 8 + w : w;
  if (o.fits(head)) {
    uint8_t *p = o.here();
    if (tlv) {
      wr32(p, 1, d.big_endian);
      wr32(p + 4, w, d.big_endian);
      p += 8;
    }
    st_wire(p, w, ld_host(v, w), d.big_endian);
  }
  if (o.fits(n)) memset(o.here() + head, 0, n - head);
  o.off += n;
}

// Member of a union: encode at o and return the full size.
uint64_t member_enc(const idl_dialect &d, const idl_member *m, const void *storage,
                    const void *mask, Out &o) {
  if (m->form == IDL_M_INLINE) return enc_type(d, m->type, storage, mask, o);
  if (m->form == IDL_M_POINTER) {
    const void *p = load_ptr(storage, 0);
    const void *pm = mask ? load_ptr(mask, 0) : nullptr;
    return enc_type(d, m->type, p, d.tlv ? pm : nullptr, o);
  }
  scalar_member_enc(d, storage, m->form == IDL_M_SCALAR32 ? 4 : 2, mask, o);
  return o.off;
}

uint64_t union_enc(const idl_dialect &d, const idl_type *u, const void *rec, const void *mask,
                   Out &o) {
  uint32_t disc = load_u32(rec, u->disc_off);
  const idl_member *m = find_member(u, disc);
  const void *storage = at(rec, u->member_off);
  if (m && m->form == IDL_M_POINTER && !load_ptr(storage, 0)) m = nullptr;
  uint64_t l = 0;
  if (o.fits(12)) {
    if (m) {
      Out in = o.sub(12);
      l = member_enc(d, m, storage, mask, in);
    }
    uint8_t *p = o.here();
    wr32(p, d.tlv ? u->magic_tlv : u->magic_idr, d.big_endian);
    wr32(p + 4, sat32(l), d.big_endian);
    wr32(p + 8, disc, d.big_endian);
  } else if (m) {
    Out none{&g_none, 0};
    l = member_enc(d, m, storage, mask, none);
  }
  return 12 + l;
}

int32_t union_dec(Env &e, const idl_type *u, void *rec, void *mask, const uint8_t *buf,
                  uint64_t len) {
  const idl_dialect &d = e.d;
  bool tlv = d.tlv;
  store_u32(rec, u->disc_off, 0xFFFFFFFFu);
  uint32_t magic = tlv ? u->magic_tlv : u->magic_idr;
  if (magic) { // an envelope: its body is a pointer, absent until decoded
    store_ptr(rec, u->member_off, nullptr);
    if (mask) store_ptr(mask, 0, nullptr);
  }
  if (len < 12) return 0;
  if (magic && rd32(buf, d.big_endian) != magic) return IDL_ERR_MAGIC;
  uint32_t L = rd32(buf + 4, d.big_endian), disc = rd32(buf + 8, d.big_endian);
  if (uint64_t(L) + 12 > kU32Max) return IDL_ERR_GARBLED;
  if (uint64_t(L) + 12 > len) return 0;
  store_u32(rec, u->disc_off, disc);
  const idl_member *m = find_member(u, disc);
  if (!m) return int32_t(L + 12);
  void *storage = at(rec, u->member_off);
  const uint8_t *v = buf + 12;
  if (m->form == IDL_M_SCALAR32 || m->form == IDL_M_SCALAR16) {
    unsigned w = m->form == IDL_M_SCALAR32 ? 4 : 2;
    memset(storage, 0, w);
    if (!tlv) {
      if (L != 4) return IDL_ERR_GARBLED;
      st_host(storage, w, ld_wire(v, w, d.big_endian));
      return int32_t(L + 12);
    }
    int32_t r = dec_type(e, elem_type(w), storage, mask, v, L);
    if (r >= 0 && uint32_t(r) != L) return IDL_ERR_GARBLED;
    return r < 0 ? r : int32_t(L + 12);
  }
  void *member = storage;
  void *member_mask = mask;
  if (m->form == IDL_M_POINTER) {
    store_ptr(storage, 0, nullptr);
    if (tlv && mask) store_ptr(mask, 0, nullptr);
    // Positional: a member left NULL travels with length 0, which no record
    // encodes to (an envelope's body never travels empty). In TLV an empty
    // member is a record with nothing present.
    if (!tlv && L == 0 && !magic) return 12;
    void *p;
    AllocResult ar = alloc_block(m->type->size, e.alloc, e.ctx, &p, tlv);
    if (ar != kOk) return alloc_err(ar);
    store_ptr(storage, 0, p);
    member = p;
    member_mask = nullptr;
    if (tlv && mask) {
      ar = alloc_block(m->type->mask_size, e.alloc, e.ctx, &member_mask, true);
      if (ar != kOk) return alloc_err(ar);
      store_ptr(mask, 0, member_mask);
    }
  }
  int32_t r = dec_type(e, m->type, member, tlv ? member_mask : nullptr, v, L);
  if (r == IDL_ERR_CHOICE) r = int32_t(L);
  if (r < 0) return r;
  if (uint32_t(r) != L) return IDL_ERR_GARBLED;
  return int32_t(L + 12);
}

void union_rel(const idl_dialect &d, const idl_type *u, void *rec, void *mask, idl_free_fn fr,
               void *ctx) {
  const idl_member *m = find_member(u, load_u32(rec, u->disc_off));
  if (!m || m->form == IDL_M_SCALAR32 || m->form == IDL_M_SCALAR16) return;
  void *storage = at(rec, u->member_off);
  if (m->form == IDL_M_INLINE) return rel_type(d, m->type, storage, mask, fr, ctx);
  void *p = load_ptr(storage, 0);
  if (!p) return;
  void *pm = mask ? load_ptr(mask, 0) : nullptr;
  rel_type(d, m->type, p, pm, fr, ctx);
  fr(p, ctx);
  if (pm) fr(pm, ctx);
}

// ================================== records ==================================

// By tag: through the type's index when it has one; else items usually come in
// declaration order, so the one after the last match (`*hint`, a position in
// by_tag) is tried first.
const idl_field *find_field(const idl_type *t, uint32_t tag, uint32_t *hint) {
  if (t->tag_ix) {
    uint32_t k = tag < t->ntag_ix ? t->tag_ix[tag] : 0xFFFFu;
    return k != 0xFFFFu ? &t->fields[k] : nullptr;
  }
  if (*hint < t->nfields && t->fields[t->by_tag[*hint]].tag == tag)
    return &t->fields[t->by_tag[(*hint)++]];
  uint32_t lo = 0, hi = t->nfields;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (t->fields[t->by_tag[mid]].tag < tag)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < t->nfields && t->fields[t->by_tag[lo]].tag == tag) {
    *hint = lo + 1;
    return &t->fields[t->by_tag[lo]];
  }
  return nullptr;
}

// A plain scalar item whose whole padded item fits, with the header shape of
// the dialect known at compile time; false: take the general path.
template <bool BE, unsigned HW>
__attribute__((always_inline)) inline bool scalar_fast(const idl_field &f, const void *rec,
                                                       Out &o) {
  constexpr unsigned h = 2 * HW;
  unsigned w = f.width;
  if (f.flags & (IDL_F_AF | IDL_F_AF_LO8)) return false;
  if (w == 8) {
    if (!o.fits(h + 8)) return false;
    uint8_t *p = o.here();
    st_wire(p, HW, f.tag, BE);
    st_wire(p + HW, HW, 8, BE);
    st_wire(p + h, 8, ld_host(at(rec, f.off), 8), BE);
    o.off += h + 8;
    return true;
  }
  if (!o.fits(h + 4)) return false;
  uint8_t *p = o.here();
  st_wire(p, HW, f.tag, BE);
  st_wire(p + HW, HW, w, BE);
  uint32_t v = uint32_t(ld_host(at(rec, f.off), w));
  // value then zero pad bytes: one word
  st_wire(p + h, 4, BE ? uint64_t(v) << (8 * (4 - w)) : v, BE);
  o.off += h + 4;
  return true;
}

template <bool BE, unsigned HW>
uint64_t tlv_rec_enc_t(const idl_dialect &d, const idl_type *t, const void *rec, const void *mask,
                       Out &o) {
  if (flat_tlv_ok(d, t, mask)) {
    if (o.fits(t->tlv_full)) {
      flat_tlv<BE, HW>(t, rec, o.here());
      return o.off += t->tlv_full;
    }
    if (o.full()) return o.off += t->tlv_full; // a size query: the size is fixed
  }
  const idl_field *fs = t->fields; // locals: byte stores would force reloads
  const idl_run *run = g_plans ? t->tlv_runs : nullptr, *rend = run ? run + t->ntlv_runs : nullptr;
  for (uint32_t i = 0, nf = t->nfields; i < nf; i++) {
    if (run != rend && run->first == i) { // every item of the run selected: its bytes at once
      const idl_run &r = *run++;
      if (run_selected(r, mask) && (o.full() || o.fits(r.size))) {
        if (!o.full()) {
          memcpy(o.here(), r.image, r.size);
          run_put<BE>(r, rec, o.here());
        }
        o.off += r.size;
        i += r.count - 1;
        continue;
      }
    }
    const idl_field &f = fs[i];
    if (!bit_set(mask, f)) continue;
    if (f.kind == IDL_K_SCALAR && scalar_fast<BE, HW>(f, rec, o)) continue;
    if (f.kind == IDL_K_REC && flat_tlv_ok(d, f.sub, mask) && f.sub->tlv_full <= d.max_value &&
        o.fits(2 * HW + f.sub->tlv_full)) {
      // a flat nested record without a mask: its header and items in one step
      uint8_t *p = o.here();
      st_wire(p, HW, f.tag, BE);
      st_wire(p + HW, HW, f.sub->tlv_full, BE);
      flat_tlv<BE, HW>(f.sub, at(rec, f.off), p + 2 * HW);
      o.off += 2 * HW + f.sub->tlv_full;
      continue;
    }
    kOps[f.kind].tlv_enc(d, f, rec, mask, o);
  }
  return o.off;
}

uint64_t tlv_rec_enc(const idl_dialect &d, const idl_type *t, const void *rec, const void *mask,
                     Out &o) {
  if (d.hdr_width == 4)
    return d.big_endian ? tlv_rec_enc_t<true, 4>(d, t, rec, mask, o)
                        : tlv_rec_enc_t<false, 4>(d, t, rec, mask, o);
  return d.big_endian ? tlv_rec_enc_t<true, 2>(d, t, rec, mask, o)
                      : tlv_rec_enc_t<false, 2>(d, t, rec, mask, o);
}

int32_t tlv_rec_dec(Env &e, const idl_type *t, void *rec, void *mask, const uint8_t *buf,
                    uint64_t len) {
  const idl_dialect &d = e.d;
  unsigned h = 2u * d.hdr_width;
  zero(rec, t->size);
  if (mask) zero(mask, t->mask_size);
  if ((t->tflags & IDL_T_FLAT) && t->tlv == &d && len == t->tlv_full) {
    if (flat_tlv_dec(d, t, rec, mask, buf)) return int32_t(len);
    zero(rec, t->size);
    if (mask) zero(mask, t->mask_size);
  }
  uint64_t off = 0;
  uint32_t hint = 0;
  const idl_run *run = g_plans ? t->tlv_runs : nullptr, *rend = run ? run + t->ntlv_runs : nullptr;
  while (true) {
    if (len - off < h) return int32_t(off);
    Item it;
    it.tag = hdr_tag(d, buf + off);
    it.L = hdr_len(d, buf + off);
    if (run != rend && it.tag == t->fields[run->first].tag) { // a run's first item
      const idl_run &r = *run++;
      if (e.depth + r.nest <= IDL_MAX_DEPTH &&
          (d.big_endian ? run_tlv_get<true>(r, d.hdr_width, buf + off, len - off, rec, mask)
                        : run_tlv_get<false>(r, d.hdr_width, buf + off, len - off, rec, mask))) {
        off += r.size;
        continue;
      }
    }
    if (it.L > len - off - h) { // a value past the input ends the walk, or fails a whole list
      const idl_field *fp = find_field(t, it.tag, &hint);
      if (fp && (fp->flags & IDL_F_WHOLE) && !(mask && bit_set(mask, *fp))) return IDL_ERR_GARBLED;
      return int32_t(off);
    }
    it.off = off;
    it.vstart = off + h;
    it.vend = it.vstart + it.L;
    // a reserved count tag never travels: an item under it is unknown
    const idl_field *fp = find_field(t, it.tag, &hint);
    while (run != rend && fp && uint32_t(fp - t->fields) >= run->first)
      run++; // runs whose first field has passed
    if (fp && !(mask && bit_set(mask, *fp))) {
      if (int32_t r = kOps[fp->kind].tlv_dec(e, *fp, buf, len, it, rec, mask)) return r;
      set_bit(mask, *fp);
    }
    uint64_t next = align4(it.vend);
    if (next > len) return int32_t(it.vend);
    off = next;
  }
}

uint64_t pos_rec_enc(const idl_dialect &d, const idl_type *t, const void *rec, Out &o) {
  if (image_ok(d, t) && (o.full() || o.fits(t->idr_size))) {
    if (!o.full()) image_copy(t, o.here(), rec, 1);
    return o.off += t->idr_size;
  }
  if (flat_pos_ok(d, t) && (o.full() || o.fits(t->idr_size))) {
    if (!o.full()) flat_pos(d, t, rec, o.here());
    return o.off += t->idr_size;
  }
  const idl_field *fs = t->fields; // locals: byte stores would force reloads
  const idl_run *run = g_plans ? t->runs : nullptr, *rend = run ? run + t->nruns : nullptr;
  for (uint32_t i = 0, nf = t->nfields; i < nf; i++) {
    if (run != rend && run->first == i) { // a run of fixed fields in one step when all fits
      const idl_run &r = *run++;
      uint64_t s = align_to(o.off, r.align0);
      if (!(s & (r.align - 1u)) && (o.full() || o.fits(s - o.off + r.size))) {
        if (!o.full()) {
          uint8_t *p = o.here();
          zero(p, s - o.off + r.size);
          p += s - o.off;
          d.big_endian ? run_put<true>(r, rec, p) : run_put<false>(r, rec, p);
        }
        o.off = s + r.size;
        i += r.count - 1;
        continue;
      }
    }
    const idl_field &f = fs[i];
    if (f.kind == IDL_K_SCALAR) { // inline, as the kind's own encoder: gap and value fit
      uint64_t a = align_to(o.off, scalar_pos_align(d, f.width));
      if (o.fits(a - o.off + f.width)) {
        uint8_t *p = o.here(), *v = p + (a - o.off);
        while (p < v)
          *p++ = 0;
        st_wire(v, f.width, ld_host(at(rec, f.off), f.width), d.big_endian);
        o.off = a + f.width;
        continue;
      }
    }
    const KindOps &k = kOps[f.kind];
    o.pad(align_to(o.off, pos_align(d, k, f)));
    k.pos_enc(d, f, rec, o);
  }
  o.pad(align4(o.off));
  return o.off;
}

int32_t pos_rec_dec(Env &e, const idl_type *t, void *rec, const uint8_t *buf, uint64_t len) {
  // e.depth counts this record; the records inside it must stay within the limit
  if (image_ok(e.d, t) && len >= t->idr_size && e.depth + t->nest <= IDL_MAX_DEPTH) {
    image_copy(t, static_cast<uint8_t *>(rec), buf, 1);
    return int32_t(t->idr_size);
  }
  memset(rec, 0, t->size);
  if (flat_pos_ok(e.d, t) && len >= t->idr_size) { // every field at its offset
    const idl_field *fs = t->fields;               // locals: byte stores would force reloads
    for (uint32_t i = 0, nf = t->nfields; i < nf; i++) {
      const idl_field &f = fs[i];
      if (f.kind == IDL_K_SCALAR)
        st_host(at(rec, f.off), f.width, ld_wire(buf + f.idr_off, f.width, e.d.big_endian));
      else
        copy_elems(at(rec, f.off), buf + f.idr_off, f.n, f.width, e.d.big_endian);
    }
    return int32_t(t->idr_size);
  }
  if ((t->tflags & IDL_T_WHOLE) && len < t->idr_size) return IDL_ERR_GARBLED;
  PosIn in{buf, len, 0};
  const idl_field *fs = t->fields; // locals: byte stores would force reloads
  const idl_run *run = g_plans ? t->runs : nullptr, *rend = run ? run + t->nruns : nullptr;
  for (uint32_t i = 0, nf = t->nfields; i < nf; i++) {
    if (run != rend && run->first == i) { // the record is zeroed: only the moves remain
      const idl_run &r = *run++;
      uint64_t s = align_to(in.off, r.align0);
      if (!(s & (r.align - 1u)) && s <= len && r.size <= len - s &&
          e.depth + r.nest <= IDL_MAX_DEPTH) {
        e.d.big_endian ? run_get<true>(r, buf + s, rec) : run_get<false>(r, buf + s, rec);
        in.off = s + r.size;
        i += r.count - 1;
        continue;
      }
    }
    const idl_field &f = fs[i];
    if (f.kind == IDL_K_SCALAR) { // inline, as the kind's own decoder
      uint64_t a = align_to(in.off, scalar_pos_align(e.d, f.width));
      if (a > len || f.width > len - a) return IDL_ERR_GARBLED;
      st_host(at(rec, f.off), f.width, ld_wire(buf + a, f.width, e.d.big_endian));
      in.off = a + f.width;
      continue;
    }
    const KindOps &k = kOps[f.kind];
    uint64_t a = align_to(in.off, pos_align(e.d, k, f));
    if (a > len) return IDL_ERR_GARBLED;
    in.off = a;
    if (int32_t r = k.pos_dec(e, f, in, rec)) return r;
  }
  uint64_t end = align4(in.off);
  if (end > len) return IDL_ERR_GARBLED;
  return int32_t(end);
}

// ================================ type level =================================

uint64_t enc_type(const idl_dialect &d, const idl_type *t, const void *rec, const void *mask,
                  Out &o) {
  if (t->codec) { // the hand-written functions take a plain buffer
    uint32_t room = o.s->buf && o.s->cap > o.base ? uint32_t(o.s->cap - o.base) : 0;
    uint8_t *b = room ? o.here() : nullptr;
    auto call = [&](uint8_t *p, uint32_t l) {
      return d.tlv ? t->codec->tlv_encode(rec, mask, p, l) : t->codec->idr_encode(rec, p, l);
    };
    uint32_t n = call(b, room);
    if (o.s->g && n > room && o.fits(n)) n = call(o.here(), n); // grown: once more into the room
    return n;
  }
  if (!mask && g_plans && o.s->buf) { // every field: the generated encoder when it fits
    idl_fast_fn fn = &d == &idl_dialect_tlv32 ? t->fast_tlv32
                     : &d == &idl_dialect_idr ? t->fast_idr
                                              : nullptr;
    uint64_t here = o.base + o.off;
    if (fn && here <= o.s->cap) {
      uint64_t n = fn(rec, o.s->buf + here, o.s->cap - here);
      if (n != IDL_FAST_NOROOM) return o.off + n;
    }
  }
  if (t->is_union) return union_enc(d, t, rec, mask, o);
  return d.tlv ? tlv_rec_enc(d, t, rec, mask, o) : pos_rec_enc(d, t, rec, o);
}

// Past the limit a record is left as a decoder leaves one it has begun
// (zeroed, a union empty): its block may be one just allocated, holding what
// the allocator gave, and the release that follows reads it.
int32_t depth_stop(const Env &e, const idl_type *t, void *rec, void *mask) {
  zero(rec, t->size);
  if (e.d.tlv && mask) zero(mask, t->mask_size);
  if (t->is_union) store_u32(rec, t->disc_off, 0xFFFFFFFFu);
  return IDL_ERR_DEPTH;
}

// t's generated decoder for dialect d, at depth (t's own level): its result,
// or IDL_FAST_WALK when it has none (or leaves the value to the walk).
inline int32_t fast_dec(const idl_dialect &d, const idl_type *t, void *rec, void *mask,
                        const uint8_t *buf, uint64_t len, idl_alloc_fn alloc, void *ctx,
                        uint32_t depth) {
  if (!g_plans) return IDL_FAST_WALK;
  if (&d == &idl_dialect_idr && t->fast_idr_dec)
    return t->fast_idr_dec(rec, buf, len, alloc, ctx, depth);
  if (&d == &idl_dialect_tlv32 && t->fast_tlv32_dec)
    return t->fast_tlv32_dec(rec, mask, buf, len, alloc, ctx, depth);
  return IDL_FAST_WALK;
}

int32_t dec_type(Env &e, const idl_type *t, void *rec, void *mask, const uint8_t *buf,
                 uint64_t len) {
  if (e.depth >= IDL_MAX_DEPTH) return depth_stop(e, t, rec, mask);
  e.depth++;
  int32_t r = fast_dec(e.d, t, rec, mask, buf, len, e.alloc, e.ctx, e.depth);
  if (r != IDL_FAST_WALK) {
    e.depth--;
    return r;
  }
  if (t->codec)
    r = e.d.tlv ? t->codec->tlv_decode(rec, mask, buf, uint32_t(len), e.alloc, e.ctx)
                : t->codec->idr_decode(rec, buf, uint32_t(len), e.alloc, e.ctx);
  else if (t->is_union)
    r = union_dec(e, t, rec, e.d.tlv ? mask : nullptr, buf, len);
  else
    r = e.d.tlv ? tlv_rec_dec(e, t, rec, mask, buf, len) : pos_rec_dec(e, t, rec, buf, len);
  e.depth--;
  return r;
}

void rel_type(const idl_dialect &d, const idl_type *t, void *rec, void *mask, idl_free_fn fr,
              void *ctx) {
  if (!t->owns) return;
  if (g_plans && t->fast_rel) return t->fast_rel(rec, mask, fr, ctx, d.tlv);
  if (t->codec) {
    if (d.tlv)
      t->codec->tlv_release(rec, mask, fr, ctx);
    else
      t->codec->idr_release(rec, fr, ctx);
    return;
  }
  if (t->is_union) return union_rel(d, t, rec, mask, fr, ctx);
  const idl_field *fs = t->fields; // locals: byte stores would force reloads
  for (uint32_t i = 0, nf = t->nfields; i < nf; i++) {
    const idl_field &f = fs[i];
    kOps[f.kind].rel(d, f, rec, mask, fr, ctx);
  }
}

inline const idl_dialect &tlv_of(const idl_type *t) {
  return t->tlv ? *t->tlv : idl_dialect_tlv32;
}
inline const idl_dialect &idr_of(const idl_type *t) {
  return t->idr ? *t->idr : idl_dialect_idr;
}
// Described types have their forms named; the engine's own element types take both.
inline bool has_form(const idl_type *t, bool tlv) {
  if (!t->tlv && !t->idr) return true;
  return tlv ? t->tlv != nullptr : t->idr != nullptr;
}

} // namespace

extern "C" {

uint32_t idl_bits_get(const uint8_t *base, uint32_t bitoff, uint32_t nbits) {
  return idl_fx::bits_get(base, bitoff, nbits);
}

void idl_bits_set(uint8_t *base, uint32_t bitoff, uint32_t nbits, uint32_t value) {
  idl_fx::bits_set(base, bitoff, nbits, value);
}

uint32_t tlv_encode_scalar32_member(const uint32_t *value, const uint32_t *mask, uint8_t *buf,
                                    uint32_t len) {
  return scalar_tlv(value, 4, mask, buf, len);
}
uint32_t tlv_encode_scalar16_member(const uint16_t *value, const uint32_t *mask, uint8_t *buf,
                                    uint32_t len) {
  return scalar_tlv(value, 2, mask, buf, len);
}
uint32_t idr_encode_scalar32_member(const uint32_t *value, uint8_t *buf, uint32_t len) {
  return scalar_idr(value, 4, buf, len);
}
uint32_t idr_encode_scalar16_member(const uint16_t *value, uint8_t *buf, uint32_t len) {
  return scalar_idr(value, 2, buf, len);
}

uint64_t idl_fast_walk(const idl_dialect *d, const idl_type *t, const void *rec, uint8_t *b,
                       uint64_t room) {
  Sink s{b, room};
  Out o{&s, 0};
  if (rec)
    o.off = enc_type(*d, t, rec, nullptr, o);
  else
    encode_zeroed(*d, o, t);
  return o.off <= room ? o.off : IDL_FAST_NOROOM;
}

int32_t idl_fast_dec(const idl_type *t, void *rec, const uint8_t *buf, uint64_t len,
                     idl_alloc_fn alloc, void *ctx, uint32_t depth) {
  Env e{idl_dialect_idr, alloc, ctx, depth};
  return dec_type(e, t, rec, nullptr, buf, len);
}

int32_t idl_fast_tdec(const idl_type *t, void *rec, void *mask, const uint8_t *buf, uint64_t len,
                      idl_alloc_fn alloc, void *ctx, uint32_t depth) {
  Env e{idl_dialect_tlv32, alloc, ctx, depth};
  return dec_type(e, t, rec, mask, buf, len);
}

int32_t idl_fast_tfield(const idl_type *t, uint32_t i, const uint8_t *buf, uint64_t len,
                        uint64_t off, uint64_t *vend, void *rec, void *mask, idl_alloc_fn alloc,
                        void *ctx, uint32_t depth) {
  Env e{idl_dialect_tlv32, alloc, ctx, depth};
  const idl_field &f = t->fields[i];
  Item it;
  it.tag = hdr_tag(e.d, buf + off);
  it.L = hdr_len(e.d, buf + off);
  it.off = off;
  it.vstart = off + 8;
  it.vend = it.vstart + it.L;
  int32_t r = kOps[f.kind].tlv_dec(e, f, buf, len, it, rec, mask);
  *vend = it.vend;
  return r;
}

int idl_fast_held(const idl_type *t, void *rec, void *mask) {
  return holds_blocks(idl_dialect_tlv32, t, rec, mask);
}

uint64_t idl_fast_af_host(uint64_t v, uint32_t map) {
  return af_host(v, uint8_t(map));
}

void idl_fast_zero(void *p, size_t n) {
  memset(p, 0, n);
}

uint32_t idl_fast_af(uint32_t v, uint32_t map) {
  return uint32_t(af_wire(v, uint8_t(map)));
}

void idl_fast_image(const idl_type *t, uint8_t *dst, const void *src, uint32_t n) {
  image_copy(t, dst, src, n);
}

void idl_set_af_maps(idl_af_map_fn encode, idl_af_map_fn decode) {
  g_af_encode = encode ? encode : rts_encode_af;
  g_af_decode = decode ? decode : rts_decode_af;
}

void idl_set_plans(int on) {
  g_plans = on != 0;
}

void idl_set_debug_log(idl_debug_fn fn) {
  g_debug = fn ? fn : debug_syslog;
}

uint32_t idl_encode(const idl_dialect *d, const idl_type *t, const void *rec, const void *mask,
                    uint8_t *buf, uint32_t len) {
  Sink s{buf, buf ? len : 0u};
  Out o{&s, 0};
  return sat32(enc_type(*d, t, rec, d->tlv ? mask : nullptr, o));
}

int32_t idl_decode(const idl_dialect *d, const idl_type *t, void *rec, void *mask,
                   const uint8_t *buf, uint32_t len, idl_alloc_fn alloc, void *ctx) {
  if (!buf) len = 0;
  if (len > 0x7FFFFFFFu) len = 0x7FFFFFFFu; // results are signed words
  static const uint8_t empty[1] = {0};
  if (buf) { // as dec_type would at the top level, without building the walk's state
    int32_t r = fast_dec(*d, t, rec, mask, buf, len, alloc, ctx, 1);
    if (r != IDL_FAST_WALK) return r;
  }
  Env e{*d, alloc, ctx};
  return dec_type(e, t, rec, d->tlv ? mask : nullptr, buf ? buf : empty, len);
}

void idl_release(const idl_dialect *d, const idl_type *t, void *rec, void *mask, idl_free_fn fr,
                 void *ctx) {
  if (rec && fr) rel_type(*d, t, rec, d->tlv ? mask : nullptr, fr, ctx);
}

int32_t idl_encode_grow(const idl_dialect *d, const idl_type *t, const void *rec, const void *mask,
                        idl_growbuf *out) {
  Sink s{out->data, out->data ? out->cap : 0u, out};
  Out o{&s, out->len};
  uint64_t n = enc_type(*d, t, rec, d->tlv ? mask : nullptr, o);
  if (s.failed) return s.too_big ? IDL_ERR_GARBLED : IDL_ERR_ALLOC;
  if (out->len + n > kU32Max) return IDL_ERR_GARBLED;
  if (n && !s.room(out->len + n)) return IDL_ERR_ALLOC;
  out->len += uint32_t(n);
  return 0;
}

uint32_t idl_tlv_encode(const idl_type *t, const void *rec, const void *mask, uint8_t *buf,
                        uint32_t len) {
  if (!has_form(t, true)) return 0;
  return idl_encode(&tlv_of(t), t, rec, mask, buf, len);
}

int32_t idl_tlv_decode(const idl_type *t, void *rec, void *mask, const uint8_t *buf, uint32_t len,
                       idl_alloc_fn alloc, void *ctx) {
  if (!has_form(t, true)) return IDL_ERR_GARBLED;
  return idl_decode(&tlv_of(t), t, rec, mask, buf, len, alloc, ctx);
}

void idl_tlv_release(const idl_type *t, void *rec, void *mask, idl_free_fn fr, void *ctx) {
  idl_release(&tlv_of(t), t, rec, mask, fr, ctx);
}

uint32_t idl_idr_encode(const idl_type *t, const void *rec, uint8_t *buf, uint32_t len) {
  if (!has_form(t, false)) return 0;
  return idl_encode(&idr_of(t), t, rec, nullptr, buf, len);
}

int32_t idl_idr_decode(const idl_type *t, void *rec, const uint8_t *buf, uint32_t len,
                       idl_alloc_fn alloc, void *ctx) {
  if (!has_form(t, false)) return IDL_ERR_GARBLED;
  return idl_decode(&idr_of(t), t, rec, nullptr, buf, len, alloc, ctx);
}

void idl_idr_release(const idl_type *t, void *rec, idl_free_fn fr, void *ctx) {
  idl_release(&idr_of(t), t, rec, nullptr, fr, ctx);
}

} // extern "C"
