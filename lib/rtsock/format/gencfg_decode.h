// Decoding of generic-configuration payloads for the renderers of type 72:
// one payload record decoded from a byte string of the message (blob or
// blob_extra) with no mask, the renderers' allocator and a null context,
// handed to a callback, then released and freed on every path.
#ifndef QUARN_RTSFMT_GENCFG_DECODE_H
#define QUARN_RTSFMT_GENCFG_DECODE_H

#include "fmt_internal.h"
#include "fmt_view.h"

#include <quarn/idl.h>
#include <quarn/rts_idl_gen.h>

#include <cstdint>
#include <cstring>

namespace quarn::rtsfmt {

// The allocator every body that decodes a payload uses (the gencfg renderers
// and the interface-family filter blob): malloc and free unless a test put
// its own (both NULL restores them). Records and payload storage come from it.
void gencfg_set_allocator(idl_alloc_fn alloc, idl_free_fn fr);
void *gencfg_alloc(uint32_t size);
void gencfg_free(void *p);

// The byte strings of a decoded gencfg_msg as bounded views.
// A decoded text field: up to its first zero byte or its end; "(null)" when
// the field is absent (it travelled empty or not at all).
inline Str field_text(const uint8_t *p, uint32_t n) {
  if (!p) return {6, "(null)"};
  const char *s = reinterpret_cast<const char *>(p);
  return {int(strnlen(s, n)), s};
}

inline View gencfg_blob(const gencfg_msg *m) {
  return View{m->blob, m->blob ? m->blob_len : 0};
}
inline View gencfg_blob_extra(const gencfg_msg *m) {
  return View{m->blob_extra, m->blob_extra ? m->blob_extra_len : 0};
}

// Big-endian numbers of a fixed record; 0 beyond its end.
inline uint16_t be16(const View &v, uint32_t off) {
  return __builtin_bswap16(v.u16(off));
}
inline uint32_t be32(const View &v, uint32_t off) {
  return __builtin_bswap32(v.u32(off));
}
inline uint64_t be64(const View &v, uint32_t off) {
  return __builtin_bswap64(v.u64(off));
}

// Decodes a payload of type T from bytes (bytes.n of them) into a zeroed
// record with the TLV16 decoder dec, calls fn(const T &record, int32_t result)
// whatever the result, then releases the record with rel and frees it.
// Returns the decoder's result; IDL_ERR_ALLOC without calling fn when the
// record itself cannot be allocated.
//   gencfg_decode(gencfg_blob(m), tlv_decode_medge_quota_prof_0,
//                 tlv_release_medge_quota_prof_0,
//                 [&](const medge_quota_prof &q, int32_t r) { ... });
template <typename T, typename M, typename Fn>
int32_t gencfg_decode(View bytes,
                      int32_t (*dec)(T *, M *, const uint8_t *, uint32_t, idl_alloc_fn, void *),
                      void (*rel)(T *, M *, idl_free_fn, void *), Fn &&fn) {
  void *mem = gencfg_alloc(uint32_t(sizeof(T)));
  if (!mem) return IDL_ERR_ALLOC;
  memset(mem, 0, sizeof(T));
  T *rec = static_cast<T *>(mem);
  int32_t r = dec(
      rec, nullptr, bytes.p, bytes.p ? bytes.n : 0,
      [](uint32_t size, void *) { return gencfg_alloc(size); }, nullptr);
  fn(static_cast<const T &>(*rec), r);
  rel(
      rec, nullptr, [](void *p, void *) { gencfg_free(p); }, nullptr);
  gencfg_free(mem);
  return r;
}

} // namespace quarn::rtsfmt

#endif
