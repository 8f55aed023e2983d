// The codec engine: TLV32 and IDR encoding, decoding and release of every
// described type, driven by the descriptor tables the generator emits.
//
// Safety rules beyond the wire rules: every wire length is compared with the
// bytes that remain (never added to an offset first); size arithmetic is 64-bit
// and a block larger than 32 bits is refused with -1; an IDR count whose least
// wire size exceeds the remaining bytes gives -1 before anything is allocated.
#include <quarn/idl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire is host order, little-endian");

extern "C" {

const idl_error_row idl_tlv_error_table[6] = {
    {"Invalid Buffer Size", EINVAL}, {"Garbled Message", EINVAL}, {"Allocation Failure", ENOMEM},
    {"Invalid Magic", EINVAL},       {"Invalid Choice", EINVAL},  {"HOMOGENEOUS", EINVAL},
};
const idl_error_row idl_idr_error_table[5] = {
    {"Invalid Buffer Size", EINVAL}, {"Garbled Message", EINVAL}, {"Allocation Failure", ENOMEM},
    {"Invalid Magic", EINVAL},       {"Invalid Choice", EINVAL},
};
const idl_dialect idl_dialect_tlv32 = {1, 4, 0, 0};
const idl_dialect idl_dialect_idr = {0, 4, 0, 0};

void probe_free_cb(void *, void *ctx) {
  if (ctx) *static_cast<int *>(ctx) = 1;
}

} // extern "C"

namespace {

uint32_t af_identity(uint32_t af) {
  return af;
}
idl_af_map_fn g_af_encode = af_identity;
idl_af_map_fn g_af_decode = af_identity;

constexpr uint64_t kU32Max = 0xFFFFFFFFull;

inline uint64_t align4(uint64_t n) {
  return (n + 3) & ~uint64_t(3);
}
inline uint64_t align_to(uint64_t n, uint32_t a) {
  return (n + a - 1) / a * a;
}

inline uint64_t load(const void *p, unsigned w) {
  uint64_t v = 0;
  memcpy(&v, p, w);
  return v;
}
inline void store(void *p, unsigned w, uint64_t v) {
  memcpy(p, &v, w);
}
inline uint32_t rd32(const uint8_t *p) {
  return uint32_t(load(p, 4));
}
inline void wr32(uint8_t *p, uint32_t v) {
  store(p, 4, v);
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
  return rd32(at(rec, off));
}
inline void store_u32(void *rec, uint32_t off, uint32_t v) {
  wr32(at(rec, off), v);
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
      f[i] = idl_field{"value", 1, IDL_K_SCALAR, w, 0, 0, 0, 0, 0, 0, 0, nullptr, 0};
      t[i] = idl_type{"scalar", 0, 0,  w,       4, w, &f[i],  1,       nullptr, 0, 0,
                      0,        4, 12, nullptr, 0, 0, &zero_, nullptr, nullptr, 0, nullptr};
    }
  }
};
const ElemTypes g_elem;
const idl_type *elem_type(unsigned w) {
  return &g_elem.t[w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3];
}

// Element stride and element mask stride of sequences and record arrays.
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

const idl_member *find_member(const idl_type *u, uint32_t disc) {
  uint32_t lo = 0, hi = u->nmembers;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (u->members[mid].disc < disc)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < u->nmembers && u->members[lo].disc == disc ? &u->members[lo] : nullptr;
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

// A cursor over an output buffer that writes only what fits.
struct Out {
  uint8_t *buf;
  uint64_t len;
  uint64_t off = 0;
  Out(uint8_t *b, uint32_t l) : buf(b), len(b ? l : 0) {}
  bool fits(uint64_t n) const { return buf && off + n <= len; }
  uint8_t *here() const { return buf + off; }
  uint8_t *rest_buf() const { return buf && off <= len ? buf + off : nullptr; }
  uint32_t rest_len() const { return buf && off <= len ? uint32_t(len - off) : 0; }
  void pad_to(uint64_t end) { // IDR: zero bytes up to end, each where it fits
    for (; off < end; off++)
      if (buf && off < len) buf[off] = 0;
  }
  void tlv_pad() { // TLV: the padding is written only when all of it fits
    uint64_t end = align4(off);
    if (buf && end <= len) memset(buf + off, 0, end - off);
    off = end;
  }
};

uint32_t sat32(uint64_t v) {
  return v > kU32Max ? uint32_t(kU32Max) : uint32_t(v);
}

// =================================== TLV =====================================

uint64_t tlv_enc(const idl_type *t, const void *rec, const void *mask, uint8_t *buf, uint32_t len);

uint64_t union_enc(const idl_type *u, const void *rec, const void *mask, uint8_t *buf, uint32_t len,
                   bool tlv);

// Bare scalar members. TLV: a one-field record under tag 1, the value's TLV
// written when it fits and its padding when that fits too; IDR: the value, then
// zero bytes up to 4, each where it fits.
uint32_t scalar_tlv(const void *v, unsigned w, const void *mask, uint8_t *buf, uint32_t len) {
  if (mask && !(load_u32(mask, 0) & 1)) return 0;
  if (buf && len >= 8 + w) {
    wr32(buf, 1);
    wr32(buf + 4, w);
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

// Member of a union: encode into (buf, len) and return the full size.
uint64_t member_enc(const idl_member *m, const void *storage, const void *mask, uint8_t *buf,
                    uint32_t len, bool tlv) {
  if (m->form == IDL_M_INLINE)
    return tlv ? tlv_enc(m->type, storage, mask, buf, len)
               : idl_idr_encode(m->type, storage, buf, len);
  if (m->form == IDL_M_POINTER) {
    const void *p = load_ptr(storage, 0);
    const void *pm = mask ? load_ptr(mask, 0) : nullptr;
    return tlv ? tlv_enc(m->type, p, pm, buf, len) : idl_idr_encode(m->type, p, buf, len);
  }
  unsigned w = m->form == IDL_M_SCALAR32 ? 4 : 2;
  return tlv ? scalar_tlv(storage, w, mask, buf, len) : scalar_idr(storage, w, buf, len);
}

uint64_t union_enc(const idl_type *u, const void *rec, const void *mask, uint8_t *buf, uint32_t len,
                   bool tlv) {
  uint32_t disc = load_u32(rec, u->disc_off);
  const idl_member *m = find_member(u, disc);
  const void *storage = at(rec, u->member_off);
  if (m && m->form == IDL_M_POINTER && !load_ptr(storage, 0)) m = nullptr;
  uint64_t l = 0;
  if (buf && len >= 12) {
    if (m) l = member_enc(m, storage, mask, buf + 12, len - 12, tlv);
    wr32(buf, tlv ? u->magic_tlv : u->magic_idr);
    wr32(buf + 4, sat32(l));
    wr32(buf + 8, disc);
  } else if (m) {
    l = member_enc(m, storage, mask, nullptr, 0, tlv);
  }
  return 12 + l;
}

// One TLV whose value is produced by `value(buf, len)` (a nested encoding).
template <class F> void put_nested(Out &o, uint32_t tag, F value) {
  uint64_t n;
  if (o.fits(8)) {
    n = value(o.here() + 8, uint32_t(o.len - o.off - 8));
    wr32(o.here(), tag);
    wr32(o.here() + 4, sat32(n));
  } else {
    n = value(nullptr, 0);
  }
  o.off += 8 + n;
  o.tlv_pad();
}

// One TLV with a flat value of vlen bytes copied from src (NULL: zeros).
void put_flat(Out &o, uint32_t tag, const void *src, uint64_t vlen) {
  if (o.fits(8 + vlen)) {
    wr32(o.here(), tag);
    wr32(o.here() + 4, uint32_t(vlen));
    if (vlen) {
      if (src)
        memcpy(o.here() + 8, src, vlen);
      else
        memset(o.here() + 8, 0, vlen);
    }
  }
  o.off += 8 + vlen;
  o.tlv_pad();
}

uint64_t scalar_wire(const idl_field &f, const void *rec) {
  uint64_t v = load(at(rec, f.off), f.width);
  if (f.flags & IDL_F_AF) v = g_af_encode(uint32_t(v));
  if (f.flags & IDL_F_AF_LO8) v = (v & 0xFF00) | (g_af_encode(uint32_t(v & 0xFF)) & 0xFF);
  return v;
}

uint64_t tlv_enc(const idl_type *t, const void *rec, const void *mask, uint8_t *buf, uint32_t len) {
  if (t->codec) return t->codec->tlv_encode(rec, mask, buf, len);
  if (t->is_union) return union_enc(t, rec, mask, buf, len, true);
  Out o(buf, len);
  for (uint32_t i = 0; i < t->nfields; i++) {
    const idl_field &f = t->fields[i];
    if (!bit_set(mask, f)) continue;
    const void *sub_mask = mask ? at(mask, f.msub_off) : nullptr;
    switch (f.kind) {
    case IDL_K_SCALAR: {
      uint64_t v = scalar_wire(f, rec);
      put_flat(o, f.tag, &v, f.width);
      break;
    }
    case IDL_K_BITS: {
      uint64_t v = idl_bits_get(static_cast<const uint8_t *>(rec), f.off, f.n);
      put_flat(o, f.tag, &v, f.width);
      break;
    }
    case IDL_K_ARRAY:
      put_flat(o, f.tag, at(rec, f.off), uint64_t(f.n) * f.width);
      break;
    case IDL_K_STRING:
    case IDL_K_PACKED: {
      const void *p = load_ptr(rec, f.off);
      uint64_t n = load_u32(rec, f.cnt_off);
      if (f.kind == IDL_K_PACKED) n *= f.width;
      put_flat(o, f.tag, p, p ? n : 0);
      break;
    }
    case IDL_K_REC:
    case IDL_K_UNION:
      put_nested(o, f.tag, [&](uint8_t *b, uint32_t l) {
        return tlv_enc(f.sub, at(rec, f.off), sub_mask, b, l);
      });
      break;
    case IDL_K_PTR: {
      const void *p = load_ptr(rec, f.off);
      if (p)
        put_nested(o, f.tag,
                   [&](uint8_t *b, uint32_t l) { return tlv_enc(f.sub, p, sub_mask, b, l); });
      break;
    }
    case IDL_K_RECARR:
      for (uint32_t k = 0; k < f.n; k++) {
        const void *e = at(rec, f.off + k * f.sub->size);
        const void *em = mask ? at(mask, f.msub_off + k * f.sub->mask_size) : nullptr;
        put_nested(o, f.tag, [&](uint8_t *b, uint32_t l) { return tlv_enc(f.sub, e, em, b, l); });
      }
      break;
    case IDL_K_SEQ:
    case IDL_K_PSEQ:
    case IDL_K_USEQ: {
      const uint8_t *arr = static_cast<const uint8_t *>(load_ptr(rec, f.off));
      uint32_t n = load_u32(rec, f.cnt_off);
      if (!arr) break;
      const uint8_t *emasks =
          mask ? static_cast<const uint8_t *>(load_ptr(mask, f.msub_off)) : nullptr;
      const idl_type *et = elem_desc(f);
      for (uint32_t k = 0; k < n; k++) {
        const void *e = arr + uint64_t(k) * elem_size(f);
        if (f.kind == IDL_K_PSEQ) {
          e = load_ptr(e, 0);
          if (!e) continue;
        }
        const void *em = emasks ? emasks + uint64_t(k) * elem_mask_size(f) : nullptr;
        put_nested(o, f.tag, [&](uint8_t *b, uint32_t l) { return tlv_enc(et, e, em, b, l); });
      }
      break;
    }
    }
  }
  return o.off;
}

// ---- TLV decoding ----

struct In {
  const uint8_t *buf;
  uint64_t len;
};

int32_t tlv_dec(const idl_type *t, void *rec, void *mask, const uint8_t *buf, uint32_t len,
                idl_alloc_fn alloc, void *ctx);
int32_t union_dec(const idl_type *u, void *rec, void *mask, const uint8_t *buf, uint32_t len,
                  idl_alloc_fn alloc, void *ctx, bool tlv);
void tlv_rel(const idl_type *t, void *rec, void *mask, idl_free_fn fr, void *ctx);
void idr_rel(const idl_type *t, void *rec, idl_free_fn fr, void *ctx);

// The probe: does the field already hold blocks?
bool holds_blocks(const idl_type *t, void *rec, void *mask) {
  if (!t->owns) return false;
  int flag = 0;
  tlv_rel(t, rec, mask, probe_free_cb, &flag);
  return flag != 0;
}

const idl_field *find_field(const idl_type *t, uint32_t tag) {
  uint32_t lo = 0, hi = t->nfields;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (t->fields[t->by_tag[mid]].tag < tag)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < t->nfields && t->fields[t->by_tag[lo]].tag == tag ? &t->fields[t->by_tag[lo]]
                                                                : nullptr;
}

// Decodes a nested value that must use exactly L bytes.
inline int32_t exact(int32_t r, uint32_t L) {
  if (r < 0) return r;
  return uint32_t(r) == L ? 0 : IDL_ERR_GARBLED;
}

int32_t tlv_dec(const idl_type *t, void *rec, void *mask, const uint8_t *buf, uint32_t len,
                idl_alloc_fn alloc, void *ctx) {
  if (t->codec) return t->codec->tlv_decode(rec, mask, buf, len, alloc, ctx);
  if (t->is_union) return union_dec(t, rec, mask, buf, len, alloc, ctx, true);
  memset(rec, 0, t->size);
  if (mask) memset(mask, 0, t->mask_size);
  uint64_t off = 0;
  while (true) {
    if (len - off < 8) return int32_t(off);
    uint32_t tag = rd32(buf + off), L = rd32(buf + off + 4);
    if (L > len - off - 8) return int32_t(off);
    uint64_t vstart = off + 8, vend = vstart + L;
    const idl_field *fp = find_field(t, tag);
    if (fp && !(mask && bit_set(mask, *fp))) {
      const idl_field &f = *fp;
      const uint8_t *v = buf + vstart;
      void *sub_mask = mask ? at(mask, f.msub_off) : nullptr;
      switch (f.kind) {
      case IDL_K_SCALAR: {
        uint64_t x;
        if (f.flags & IDL_F_FLEX) {
          x = (L == 1 || L == 2 || L == 4 || L == 8) ? load(v, L) : 0;
        } else {
          if (L < f.width) return IDL_ERR_GARBLED;
          x = load(v, f.width);
          if (f.flags & IDL_F_AF) x = g_af_decode(uint32_t(x));
          if (f.flags & IDL_F_AF_LO8) x = (x & 0xFF00) | (g_af_decode(uint32_t(x & 0xFF)) & 0xFF);
        }
        store(at(rec, f.off), f.width, x);
        break;
      }
      case IDL_K_BITS:
        if (L < f.width || L == 0) return IDL_ERR_GARBLED;
        idl_bits_set(static_cast<uint8_t *>(rec), f.off, f.n, uint32_t(load(v, f.width)));
        break;
      case IDL_K_ARRAY: {
        uint64_t n = L / f.width;
        if (n > f.n) n = f.n;
        memcpy(at(rec, f.off), v, n * f.width);
        break;
      }
      case IDL_K_STRING:
      case IDL_K_PACKED: {
        if (load_ptr(rec, f.off)) return IDL_ERR_GARBLED;
        uint32_t count = f.kind == IDL_K_PACKED ? L / f.width : L;
        store_u32(rec, f.cnt_off, count);
        if (count) {
          void *p;
          AllocResult r = alloc_block(uint64_t(count) * (f.kind == IDL_K_PACKED ? f.width : 1),
                                      alloc, ctx, &p, false);
          if (r != kOk) return alloc_err(r);
          memcpy(p, v, uint64_t(count) * (f.kind == IDL_K_PACKED ? f.width : 1));
          store_ptr(rec, f.off, p);
        }
        break;
      }
      case IDL_K_REC:
      case IDL_K_UNION: {
        if (holds_blocks(f.sub, at(rec, f.off), sub_mask)) return IDL_ERR_GARBLED;
        int32_t r = exact(tlv_dec(f.sub, at(rec, f.off), sub_mask, v, L, alloc, ctx), L);
        if (r) return r;
        break;
      }
      case IDL_K_PTR: {
        if (load_ptr(rec, f.off)) return IDL_ERR_GARBLED;
        void *p;
        AllocResult ar = alloc_block(f.sub->size, alloc, ctx, &p, false);
        if (ar != kOk) return alloc_err(ar);
        store_ptr(rec, f.off, p);
        int32_t r = exact(tlv_dec(f.sub, p, sub_mask, v, L, alloc, ctx), L);
        if (r) return r;
        break;
      }
      case IDL_K_RECARR: {
        // consecutive TLVs with the tag fill the elements in order
        uint64_t pos = off;
        uint32_t k = 0;
        while (true) {
          uint32_t el = rd32(buf + pos + 4);
          if (el > len - pos - 8) return IDL_ERR_GARBLED;
          if (k < f.n) {
            void *e = at(rec, f.off + k * f.sub->size);
            void *em = mask ? at(mask, f.msub_off + k * f.sub->mask_size) : nullptr;
            if (holds_blocks(f.sub, e, em)) return IDL_ERR_GARBLED;
            int32_t r = exact(tlv_dec(f.sub, e, em, buf + pos + 8, el, alloc, ctx), el);
            if (r) return r;
            k++;
          }
          vend = pos + 8 + el;
          pos = vend;
          if (len - pos < 8 || rd32(buf + pos) != tag) break;
        }
        break;
      }
      case IDL_K_SEQ:
      case IDL_K_PSEQ:
      case IDL_K_USEQ: {
        if (load_ptr(rec, f.off)) return IDL_ERR_GARBLED;
        // count the run: TLVs that follow directly with the same tag
        uint64_t count = 1, pos = vend;
        while (len - pos >= 8 && rd32(buf + pos) == tag) {
          count++;
          uint32_t el = rd32(buf + pos + 4);
          if (el > len - pos - 8) break;
          pos += 8 + uint64_t(el);
        }
        void *arr;
        AllocResult ar = alloc_block(count * elem_size(f), alloc, ctx, &arr, true);
        if (ar != kOk) return alloc_err(ar);
        store_ptr(rec, f.off, arr);
        store_u32(rec, f.cnt_off, uint32_t(count));
        uint8_t *emasks = nullptr;
        if (mask) {
          void *p;
          ar = alloc_block(count * elem_mask_size(f), alloc, ctx, &p, true);
          if (ar != kOk) return alloc_err(ar);
          emasks = static_cast<uint8_t *>(p);
          store_ptr(mask, f.msub_off, p);
        }
        const idl_type *et = elem_desc(f);
        pos = off;
        for (uint64_t k = 0; k < count; k++) {
          if (len - pos < 8 || rd32(buf + pos) != tag) return IDL_ERR_GARBLED;
          uint32_t el = rd32(buf + pos + 4);
          if (el > len - pos - 8) return IDL_ERR_GARBLED;
          void *e = static_cast<uint8_t *>(arr) + k * elem_size(f);
          if (f.kind == IDL_K_PSEQ) {
            void *p;
            ar = alloc_block(f.sub->size, alloc, ctx, &p, false);
            if (ar != kOk) return alloc_err(ar);
            store_ptr(e, 0, p);
            e = p;
          }
          void *em = emasks ? emasks + k * elem_mask_size(f) : nullptr;
          int32_t r = exact(tlv_dec(et, e, em, buf + pos + 8, el, alloc, ctx), el);
          if (r) return r;
          pos += 8 + uint64_t(el);
        }
        vend = pos;
        break;
      }
      }
      set_bit(mask, f);
    }
    uint64_t next = align4(vend);
    if (next > len) return int32_t(vend);
    off = next;
  }
}

// ---- unions (both dialects) ----

int32_t union_dec(const idl_type *u, void *rec, void *mask, const uint8_t *buf, uint32_t len,
                  idl_alloc_fn alloc, void *ctx, bool tlv) {
  store_u32(rec, u->disc_off, 0xFFFFFFFFu);
  uint32_t magic = tlv ? u->magic_tlv : u->magic_idr;
  if (magic) { // an envelope: its body is a pointer, absent until decoded
    store_ptr(rec, u->member_off, nullptr);
    if (mask) store_ptr(mask, 0, nullptr);
  }
  if (len < 12) return 0;
  if (magic && rd32(buf) != magic) return IDL_ERR_MAGIC;
  uint32_t L = rd32(buf + 4), disc = rd32(buf + 8);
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
      memcpy(storage, v, w);
      return int32_t(L + 12);
    }
    int32_t r = tlv_dec(elem_type(w), storage, mask, v, L, alloc, ctx);
    if (r >= 0 && uint32_t(r) != L) return IDL_ERR_GARBLED;
    return r < 0 ? r : int32_t(L + 12);
  }
  void *member = storage;
  void *member_mask = mask;
  if (m->form == IDL_M_POINTER) {
    store_ptr(storage, 0, nullptr);
    if (tlv && mask) store_ptr(mask, 0, nullptr);
    void *p;
    AllocResult ar = alloc_block(m->type->size, alloc, ctx, &p, tlv);
    if (ar != kOk) return alloc_err(ar);
    store_ptr(storage, 0, p);
    member = p;
    member_mask = nullptr;
    if (tlv && mask) {
      ar = alloc_block(m->type->mask_size, alloc, ctx, &member_mask, true);
      if (ar != kOk) return alloc_err(ar);
      store_ptr(mask, 0, member_mask);
    }
  }
  int32_t r = tlv ? tlv_dec(m->type, member, member_mask, v, L, alloc, ctx)
                  : idl_idr_decode(m->type, member, v, L, alloc, ctx);
  if (r == IDL_ERR_CHOICE) r = int32_t(L);
  if (r < 0) return r;
  if (uint32_t(r) != L) return IDL_ERR_GARBLED;
  return int32_t(L + 12);
}

void union_rel(const idl_type *u, void *rec, void *mask, idl_free_fn fr, void *ctx, bool tlv) {
  const idl_member *m = find_member(u, load_u32(rec, u->disc_off));
  if (!m || m->form == IDL_M_SCALAR32 || m->form == IDL_M_SCALAR16) return;
  void *storage = at(rec, u->member_off);
  if (m->form == IDL_M_INLINE) {
    if (tlv)
      tlv_rel(m->type, storage, mask, fr, ctx);
    else
      idr_rel(m->type, storage, fr, ctx);
    return;
  }
  void *p = load_ptr(storage, 0);
  if (!p) return;
  void *pm = tlv && mask ? load_ptr(mask, 0) : nullptr;
  if (tlv)
    tlv_rel(m->type, p, pm, fr, ctx);
  else
    idr_rel(m->type, p, fr, ctx);
  fr(p, ctx);
  if (pm) fr(pm, ctx);
}

// ---- release (both dialects; masks only in TLV) ----

void rel(const idl_type *t, void *rec, void *mask, idl_free_fn fr, void *ctx, bool tlv) {
  if (!t->owns) return;
  if (t->codec) {
    if (tlv)
      t->codec->tlv_release(rec, mask, fr, ctx);
    else
      t->codec->idr_release(rec, fr, ctx);
    return;
  }
  if (t->is_union) return union_rel(t, rec, mask, fr, ctx, tlv);
  for (uint32_t i = 0; i < t->nfields; i++) {
    const idl_field &f = t->fields[i];
    void *sub_mask = mask ? at(mask, f.msub_off) : nullptr;
    switch (f.kind) {
    case IDL_K_STRING:
    case IDL_K_PACKED:
      if (void *p = load_ptr(rec, f.off)) fr(p, ctx);
      break;
    case IDL_K_REC:
    case IDL_K_UNION:
      rel(f.sub, at(rec, f.off), sub_mask, fr, ctx, tlv);
      break;
    case IDL_K_PTR:
      if (void *p = load_ptr(rec, f.off)) {
        rel(f.sub, p, sub_mask, fr, ctx, tlv);
        fr(p, ctx);
      }
      break;
    case IDL_K_RECARR:
      if (f.sub->owns)
        for (uint32_t k = 0; k < f.n; k++)
          rel(f.sub, at(rec, f.off + k * f.sub->size),
              mask ? at(mask, f.msub_off + k * f.sub->mask_size) : nullptr, fr, ctx, tlv);
      break;
    case IDL_K_SEQ:
    case IDL_K_PSEQ:
    case IDL_K_USEQ: {
      uint8_t *arr = static_cast<uint8_t *>(load_ptr(rec, f.off));
      uint8_t *emasks = mask ? static_cast<uint8_t *>(load_ptr(mask, f.msub_off)) : nullptr;
      if (arr) {
        uint32_t n = load_u32(rec, f.cnt_off);
        for (uint32_t k = 0; k < n; k++) {
          void *e = arr + uint64_t(k) * elem_size(f);
          if (f.kind == IDL_K_PSEQ) {
            e = load_ptr(e, 0);
            if (!e) continue;
          }
          if (f.kind != IDL_K_USEQ && f.sub->owns)
            rel(f.sub, e, emasks ? emasks + uint64_t(k) * elem_mask_size(f) : nullptr, fr, ctx,
                tlv);
          if (f.kind == IDL_K_PSEQ) fr(e, ctx);
        }
        fr(arr, ctx);
      }
      if (emasks) fr(emasks, ctx);
      break;
    }
    default:
      break;
    }
  }
}

void tlv_rel(const idl_type *t, void *rec, void *mask, idl_free_fn fr, void *ctx) {
  rel(t, rec, mask, fr, ctx, true);
}
void idr_rel(const idl_type *t, void *rec, idl_free_fn fr, void *ctx) {
  rel(t, rec, nullptr, fr, ctx, false);
}

// =================================== IDR =====================================

inline uint32_t idr_align(const idl_field &f) {
  switch (f.kind) {
  case IDL_K_SCALAR:
  case IDL_K_ARRAY:
  case IDL_K_BITS:
    return f.width < 4 ? f.width : 4;
  default:
    return 4;
  }
}

uint64_t idr_enc(const idl_type *t, const void *rec, uint8_t *buf, uint32_t len);

void encode_zeroed(Out &o, const idl_type *t) {
  void *zero = calloc(1, t->size);
  if (zero)
    o.off += idr_enc(t, zero, o.rest_buf(), o.rest_len());
  else // no memory: keep the size right, write nothing
    o.off += t->idr_size;
  free(zero);
}

uint64_t idr_enc(const idl_type *t, const void *rec, uint8_t *buf, uint32_t len) {
  if (t->codec) return t->codec->idr_encode(rec, buf, len);
  if (t->is_union) return union_enc(t, rec, nullptr, buf, len, false);
  Out o(buf, len);
  for (uint32_t i = 0; i < t->nfields; i++) {
    const idl_field &f = t->fields[i];
    o.pad_to(align_to(o.off, idr_align(f)));
    auto put = [&](const void *src, uint64_t n) {
      if (o.fits(n) && n) {
        if (src)
          memcpy(o.here(), src, n);
        else
          memset(o.here(), 0, n);
      }
      o.off += n;
    };
    auto nested = [&](const idl_type *st, const void *r) {
      o.off += idr_enc(st, r, o.rest_buf(), o.rest_len());
    };
    switch (f.kind) {
    case IDL_K_SCALAR: {
      uint64_t v = load(at(rec, f.off), f.width);
      put(&v, f.width);
      break;
    }
    case IDL_K_BITS: {
      uint64_t v = idl_bits_get(static_cast<const uint8_t *>(rec), f.off, f.n);
      put(&v, f.width);
      break;
    }
    case IDL_K_ARRAY:
      put(at(rec, f.off), uint64_t(f.n) * f.width);
      break;
    case IDL_K_STRING: {
      const uint8_t *p = static_cast<const uint8_t *>(load_ptr(rec, f.off));
      uint32_t n = p ? load_u32(rec, f.cnt_off) : 0;
      if (o.fits(4 + uint64_t(n))) {
        wr32(o.here(), n);
        if (n) memcpy(o.here() + 4, p, n);
      }
      o.off += 4 + uint64_t(n);
      break;
    }
    case IDL_K_REC:
    case IDL_K_UNION:
      nested(f.sub, at(rec, f.off));
      break;
    case IDL_K_PTR: {
      const void *p = load_ptr(rec, f.off);
      if (p)
        nested(f.sub, p);
      else // the positional form has no absence: carry a zeroed record
        encode_zeroed(o, f.sub);
      break;
    }
    case IDL_K_RECARR:
      for (uint32_t k = 0; k < f.n; k++)
        nested(f.sub, at(rec, f.off + k * f.sub->size));
      break;
    case IDL_K_SEQ:
    case IDL_K_PSEQ:
    case IDL_K_USEQ:
    case IDL_K_PACKED: {
      const uint8_t *arr = static_cast<const uint8_t *>(load_ptr(rec, f.off));
      uint32_t n = arr ? load_u32(rec, f.cnt_off) : 0;
      if (o.fits(4)) wr32(o.here(), n);
      o.off += 4;
      if (f.kind == IDL_K_USEQ || f.kind == IDL_K_PACKED) { // each element where it fits
        for (uint32_t k = 0; k < n; k++)
          put(arr + uint64_t(k) * f.width, f.width);
        break;
      }
      for (uint32_t k = 0; k < n; k++) {
        const void *e = arr + uint64_t(k) * elem_size(f);
        if (f.kind == IDL_K_PSEQ) {
          e = load_ptr(e, 0);
          if (!e) {
            encode_zeroed(o, f.sub);
            continue;
          }
        }
        nested(f.sub, e);
      }
      break;
    }
    }
  }
  o.pad_to(align4(o.off));
  return o.off;
}

int32_t idr_dec(const idl_type *t, void *rec, const uint8_t *buf, uint32_t len, idl_alloc_fn alloc,
                void *ctx) {
  if (t->codec) return t->codec->idr_decode(rec, buf, len, alloc, ctx);
  if (t->is_union) {
    int32_t r = union_dec(t, rec, nullptr, buf, len, alloc, ctx, false);
    return r;
  }
  memset(rec, 0, t->size);
  uint64_t off = 0;
  auto need = [&](uint64_t n) { return n <= len - off; };
  // nested decoding on the rest of the buffer; must not claim more than remains
  auto nested = [&](const idl_type *st, void *r) -> int32_t {
    int32_t n = idr_dec(st, r, buf + off, uint32_t(len - off), alloc, ctx);
    if (n < 0) return n;
    if (st->is_union && n < 12) return IDL_ERR_GARBLED; // union header missing
    if (uint64_t(n) > len - off) return IDL_ERR_GARBLED;
    off += uint64_t(n);
    return 0;
  };
  for (uint32_t i = 0; i < t->nfields; i++) {
    const idl_field &f = t->fields[i];
    uint64_t a = align_to(off, idr_align(f));
    if (a > len) return IDL_ERR_GARBLED;
    off = a;
    switch (f.kind) {
    case IDL_K_SCALAR:
      if (!need(f.width)) return IDL_ERR_GARBLED;
      memcpy(at(rec, f.off), buf + off, f.width);
      off += f.width;
      break;
    case IDL_K_BITS:
      if (!need(f.width)) return IDL_ERR_GARBLED;
      idl_bits_set(static_cast<uint8_t *>(rec), f.off, f.n, uint32_t(load(buf + off, f.width)));
      off += f.width;
      break;
    case IDL_K_ARRAY: {
      uint64_t n = uint64_t(f.n) * f.width;
      if (!need(n)) return IDL_ERR_GARBLED;
      memcpy(at(rec, f.off), buf + off, n);
      off += n;
      break;
    }
    case IDL_K_STRING: {
      if (!need(4)) return IDL_ERR_GARBLED;
      uint32_t n = rd32(buf + off);
      off += 4;
      store_u32(rec, f.cnt_off, n);
      if (!need(n)) return IDL_ERR_GARBLED; // checked before anything is allocated
      if (n) {
        void *p;
        AllocResult ar = alloc_block(n, alloc, ctx, &p, false);
        if (ar != kOk) return alloc_err(ar);
        memcpy(p, buf + off, n);
        store_ptr(rec, f.off, p);
      }
      off += n;
      break;
    }
    case IDL_K_REC:
    case IDL_K_UNION:
      if (int32_t r = nested(f.sub, at(rec, f.off))) return r;
      break;
    case IDL_K_PTR: {
      void *p;
      AllocResult ar = alloc_block(f.sub->size, alloc, ctx, &p, false);
      if (ar != kOk) return alloc_err(ar);
      store_ptr(rec, f.off, p);
      if (int32_t r = nested(f.sub, p)) return r;
      break;
    }
    case IDL_K_RECARR:
      for (uint32_t k = 0; k < f.n; k++)
        if (int32_t r = nested(f.sub, at(rec, f.off + k * f.sub->size))) return r;
      break;
    case IDL_K_SEQ:
    case IDL_K_PSEQ:
    case IDL_K_USEQ:
    case IDL_K_PACKED: {
      if (!need(4)) return IDL_ERR_GARBLED;
      uint32_t n = rd32(buf + off);
      off += 4;
      store_u32(rec, f.cnt_off, n);
      if (!n) break;
      bool scalar = f.kind == IDL_K_USEQ || f.kind == IDL_K_PACKED;
      uint64_t least = uint64_t(n) * (scalar ? f.width : f.sub->idr_min);
      if (least > len - off) return IDL_ERR_GARBLED;
      void *arr;
      // zeroed, so that a release after a failure part-way sees empty elements
      AllocResult ar = alloc_block(uint64_t(n) * elem_size(f), alloc, ctx, &arr, true);
      if (ar != kOk) return alloc_err(ar);
      store_ptr(rec, f.off, arr);
      if (scalar) {
        memcpy(arr, buf + off, uint64_t(n) * f.width);
        off += uint64_t(n) * f.width;
        break;
      }
      for (uint32_t k = 0; k < n; k++) {
        void *e = static_cast<uint8_t *>(arr) + uint64_t(k) * elem_size(f);
        if (f.kind == IDL_K_PSEQ) {
          void *p;
          ar = alloc_block(f.sub->size, alloc, ctx, &p, false);
          if (ar != kOk) return alloc_err(ar);
          store_ptr(e, 0, p);
          e = p;
        }
        if (int32_t r = nested(f.sub, e)) return r;
      }
      break;
    }
    }
  }
  uint64_t end = align4(off);
  if (end > len) return IDL_ERR_GARBLED;
  return int32_t(end);
}

} // namespace

extern "C" {

uint32_t idl_bits_get(const uint8_t *base, uint32_t bitoff, uint32_t nbits) {
  const uint8_t *p = base + bitoff / 8;
  unsigned shift = bitoff % 8, nbytes = (shift + nbits + 7) / 8;
  uint64_t v = load(p, nbytes);
  return uint32_t((v >> shift) & ((uint64_t(1) << nbits) - 1));
}

void idl_bits_set(uint8_t *base, uint32_t bitoff, uint32_t nbits, uint32_t value) {
  uint8_t *p = base + bitoff / 8;
  unsigned shift = bitoff % 8, nbytes = (shift + nbits + 7) / 8;
  uint64_t m = ((uint64_t(1) << nbits) - 1) << shift;
  uint64_t v = load(p, nbytes);
  v = (v & ~m) | ((uint64_t(value) << shift) & m);
  store(p, nbytes, v);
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

void idl_set_af_maps(idl_af_map_fn encode, idl_af_map_fn decode) {
  g_af_encode = encode ? encode : af_identity;
  g_af_decode = decode ? decode : af_identity;
}

uint32_t idl_tlv_encode(const idl_type *t, const void *rec, const void *mask, uint8_t *buf,
                        uint32_t len) {
  return sat32(tlv_enc(t, rec, mask, buf, len));
}

int32_t idl_tlv_decode(const idl_type *t, void *rec, void *mask, const uint8_t *buf, uint32_t len,
                       idl_alloc_fn alloc, void *ctx) {
  if (!buf) len = 0;
  if (len > 0x7FFFFFFFu) len = 0x7FFFFFFFu; // results are signed words
  static const uint8_t empty[1] = {0};
  return tlv_dec(t, rec, mask, buf ? buf : empty, len, alloc, ctx);
}

void idl_tlv_release(const idl_type *t, void *rec, void *mask, idl_free_fn fr, void *ctx) {
  if (rec && fr) tlv_rel(t, rec, mask, fr, ctx);
}

uint32_t idl_idr_encode(const idl_type *t, const void *rec, uint8_t *buf, uint32_t len) {
  return sat32(idr_enc(t, rec, buf, len));
}

int32_t idl_idr_decode(const idl_type *t, void *rec, const uint8_t *buf, uint32_t len,
                       idl_alloc_fn alloc, void *ctx) {
  if (!buf) len = 0;
  if (len > 0x7FFFFFFFu) len = 0x7FFFFFFFu;
  static const uint8_t empty[1] = {0};
  return idr_dec(t, rec, buf ? buf : empty, len, alloc, ctx);
}

void idl_idr_release(const idl_type *t, void *rec, idl_free_fn fr, void *ctx) {
  if (rec && fr) idr_rel(t, rec, fr, ctx);
}

} // extern "C"
