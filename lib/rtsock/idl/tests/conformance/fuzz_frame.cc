// Decoding fuzz target of one union of the message frame (the envelope or the
// info union, FUZZ_UNION) in one dialect (FUZZ_TLV 1: TLV32, 0: IDR), over
// every member built. Byte 0 steers: bit 0 fills a mask (TLV), bit 1 builds
// the input from a filled member (byte 1 picks the member, bytes 2-9 seed the
// content, the rest are (position, xor) edits), bits 2-5 make allocation n-1
// fail. Otherwise the rest is the union's wire form as it is: the seeds are
// the conformance tables' images. Whatever decodes is encoded again, and that
// encoding must decode whole; everything decoded is released and must come back.
#include "fuzz_check.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using quarn::idl::Heap;

namespace {

const idl_dialect *dialect() {
  return FUZZ_TLV ? &idl_dialect_tlv32 : &idl_dialect_idr;
}

const idl_type *the_union() {
  static const idl_type *u = [] {
    size_t n;
    const idl_type *const *types = rts_idl_types(&n);
    const idl_type *t = quarn::idl::find_type(types, n, FUZZ_UNION);
    if (!t || !t->is_union || !t->nmembers) abort();
    return t;
  }();
  return u;
}

// A union record holding member k, filled from the seed, encoded.
idltest::Bytes structured(const uint8_t *data, size_t size) {
  const idl_type *u = the_union();
  const idl_member &m = u->members[data[1] % u->nmembers];
  uint64_t seed = 0;
  memcpy(&seed, data + 2, 8);
  std::mt19937_64 rng(seed);
  Heap heap;
  std::vector<uint8_t> rec(u->size);
  memcpy(rec.data() + u->disc_off, &m.disc, 4);
  uint8_t *storage = rec.data() + u->member_off;
  if (m.form == IDL_M_POINTER) {
    void *p = Heap::alloc_cb(m.type->size, &heap);
    if (!p) abort();
    quarn::idl::fill(m.type, p, rng, Heap::alloc_cb, &heap);
    memcpy(storage, &p, sizeof p);
  } else if (m.form == IDL_M_INLINE) {
    quarn::idl::fill(m.type, storage, rng, Heap::alloc_cb, &heap);
  } else {
    uint32_t v = uint32_t(rng());
    memcpy(storage, &v, m.form == IDL_M_SCALAR32 ? 4 : 2);
  }
  idltest::Bytes in = fuzzcheck::encode(dialect(), u, rec.data(), nullptr);
  idl_release(&idl_dialect_idr, u, rec.data(), nullptr, Heap::free_cb, &heap);
  if (!heap.live.empty()) abort();
  for (size_t i = 10; i + 1 < size && !in.empty(); i += 2)
    in[(data[i] * 131u + i * 7u) % in.size()] ^= data[i + 1];
  return in;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  bool masked = data[0] & 1;
  int64_t fail_at = int64_t((data[0] >> 2) & 15) - 1;
  idltest::Bytes in =
      (data[0] & 2) && size >= 10 ? structured(data, size) : idltest::Bytes(data + 1, data + size);
  fuzzcheck::check(dialect(), the_union(), in, masked, fail_at);
  return 0;
}
