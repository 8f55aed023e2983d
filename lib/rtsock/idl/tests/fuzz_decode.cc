// Decoding fuzz target: byte 0 picks a described type, byte 1 the dialect and
// whether a mask is given; the rest is the input. Everything decoded is released
// and must come back to the allocator.
#include <quarn/idl_reflect.h>
#include <quarn/rts_idl_test_gen.h>

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t n1, n2;
  const idl_type *const *a = rts_idl_types(&n1);
  const idl_type *const *b = rts_idl_test_types(&n2);
  size_t k = data[0] % (n1 + n2);
  const idl_type *t = k < n1 ? a[k] : b[k - n1];
  bool tlv = data[1] & 1, with_mask = data[1] & 2;
  quarn::idl::Heap heap;
  if (data[1] & 4) heap.fail_at = data[1] >> 3;
  std::vector<uint8_t> rec(t->size), mask(t->mask_size);
  // the input in a block of its own, so that any over-read is caught
  std::vector<uint8_t> in(data + 2, data + size);
  if (tlv) {
    idl_tlv_decode(t, rec.data(), with_mask ? mask.data() : nullptr, in.data(), uint32_t(in.size()),
                   quarn::idl::Heap::alloc_cb, &heap);
    idl_tlv_release(t, rec.data(), with_mask ? mask.data() : nullptr, quarn::idl::Heap::free_cb, &heap);
  } else {
    idl_idr_decode(t, rec.data(), in.data(), uint32_t(in.size()), quarn::idl::Heap::alloc_cb, &heap);
    idl_idr_release(t, rec.data(), quarn::idl::Heap::free_cb, &heap);
  }
  if (!heap.live.empty() || heap.bad_frees) abort();
  return 0;
}
