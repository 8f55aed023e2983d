// Decoding fuzz target. Byte 0 picks a described type, byte 1 the dialect, a
// mask, an allocation to fail and whether the rest is the input as it is or
// edits to a valid encoding of a filled record (so that deep paths are reached
// without a corpus). Everything decoded is released and must come back.
// With bit 4 of byte 1 the input is a self-similar nest (its kind in bits 5-7)
// as deep as bytes 2-3 say (up to 16,384 levels): it decodes whole or stops
// at the depth limit.
#include "idl_test_util.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using quarn::idl::Heap;

namespace {

int deep(const uint8_t *data, size_t size) {
  static const struct {
    const char *type;
    const idl_dialect *d;
  } kinds[] = {{"t_node", &idl_dialect_tlv32},
               {"t_node", &idl_dialect_idr},
               {"p_tree", &idl_dialect_tlv16},
               {"t_nest", &idl_dialect_tlv32},
               {"t_nest", &idl_dialect_idr}};
  size_t n;
  const idl_type *const *types = rts_idl_test_types(&n);
  const auto &k = kinds[(data[1] >> 5) % 5];
  const idl_type *t = quarn::idl::find_type(types, n, k.type);
  uint32_t levels = size > 3 ? 1 + ((uint32_t(data[2]) << 8 | data[3]) & 0x3FFF) : 1 + data[2];
  if (k.d->hdr_width == 2 && levels > 5000) levels = 5000; // 16-bit lengths hold 5,461 levels
  idltest::Bytes in = idltest::deep_input(k.type, k.d, levels);
  for (size_t i = 4; i + 1 < size && !in.empty(); i += 2) // a few edits on top
    in[(data[i] * 131u + i * 7919u) % in.size()] ^= data[i + 1];
  Heap heap;
  std::vector<uint8_t> rec(t->size), mask(t->mask_size);
  void *m = k.d->tlv && (data[1] & 2) ? mask.data() : nullptr;
  int32_t r =
      idl_decode(k.d, t, rec.data(), m, in.data(), uint32_t(in.size()), Heap::alloc_cb, &heap);
  if (r > 0 && uint32_t(r) > in.size()) abort();
  bool edited = size > 5;
  if (!edited && levels > 2 * IDL_MAX_DEPTH && r != IDL_ERR_DEPTH) abort();
  if (!edited && levels <= IDL_MAX_DEPTH / 2 && r != int32_t(in.size())) abort();
  idl_release(k.d, t, rec.data(), m, Heap::free_cb, &heap);
  if (!heap.live.empty() || heap.bad_frees) abort();
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  size_t n1, n2;
  const idl_type *const *a = rts_idl_types(&n1);
  const idl_type *const *b = rts_idl_test_types(&n2);
  size_t k = data[0] % (n1 + n2);
  const idl_type *t = k < n1 ? a[k] : b[k - n1];
  bool tlv = data[1] & 1, with_mask = data[1] & 2, structured = data[1] & 4;
  if (data[1] & 16) return deep(data, size);
  if (!idltest::has_form(t, tlv)) tlv = !tlv;
  Heap heap;
  if (data[1] & 8) heap.fail_at = data[2] % 16;
  std::vector<uint8_t> in;
  if (structured && size >= 11) {
    uint64_t seed;
    memcpy(&seed, data + 3, 8);
    const idl_dialect *d =
        tlv ? (t->tlv ? t->tlv : &idl_dialect_tlv32) : (t->idr ? t->idr : &idl_dialect_idr);
    in = idltest::edited_encoding(d, t, seed, data, size, 11);
  } else {
    in.assign(data + 3, data + size); // a block of its own, so any over-read is caught
  }
  std::vector<uint8_t> rec(t->size), mask(t->mask_size);
  void *m = tlv && with_mask ? mask.data() : nullptr;
  int32_t r =
      tlv ? idl_tlv_decode(t, rec.data(), m, in.data(), uint32_t(in.size()), Heap::alloc_cb, &heap)
          : idl_idr_decode(t, rec.data(), in.data(), uint32_t(in.size()), Heap::alloc_cb, &heap);
  if (r > 0 && uint32_t(r) > in.size()) abort();
  if (tlv)
    idl_tlv_release(t, rec.data(), m, Heap::free_cb, &heap);
  else
    idl_idr_release(t, rec.data(), Heap::free_cb, &heap);
  if (!heap.live.empty() || heap.bad_frees) abort();
  return 0;
}
