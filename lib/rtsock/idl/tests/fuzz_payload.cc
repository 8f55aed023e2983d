// Fuzz target of one payload dialect (FUZZ_DIALECT: tlv16, tlv32n or blob).
// Bytes 0-1 pick a type whose own form is that dialect; bit 0 of byte 2 a
// mask, bit 1 whether the rest is the input as it is or edits to the encoding
// of a filled record (bytes 3-10 its seed), bits 4-7 an allocation to fail.
// Everything decoded is released and must come back; a record decoded whole
// encodes to the size its query gives, and a buffer of any shorter length
// takes no byte past its end.
#include "idl_test_util.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using quarn::idl::Heap;

namespace {

const idl_dialect &kDialect = FUZZ_DIALECT;

const std::vector<const idl_type *> &types() {
  static const std::vector<const idl_type *> v = [] {
    std::vector<const idl_type *> out;
    for (const idl_type *t : idltest::all_types())
      if (!t->is_union && (t->tlv == &kDialect || t->idr == &kDialect)) out.push_back(t);
    return out;
  }();
  return v;
}

// Encodes into a buffer of `room` bytes followed by guard bytes; aborts when
// the encoder writes past the room or disagrees with the size query.
void encode_within(const idl_type *t, const void *rec, const void *mask, uint32_t want,
                   uint32_t room) {
  std::vector<uint8_t> b(size_t(room) + 16, 0xA5);
  uint32_t n = idl_encode(&kDialect, t, rec, mask, room ? b.data() : nullptr, room);
  if (n != want) abort();
  for (size_t i = room; i < b.size(); i++)
    if (b[i] != 0xA5) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<const idl_type *> &all = types();
  if (size < 3 || all.empty()) return 0;
  const idl_type *t = all[(uint32_t(data[0]) << 8 | data[1]) % all.size()];
  bool with_mask = kDialect.tlv && (data[2] & 1), structured = data[2] & 2;
  Heap heap;
  if (data[2] >> 4) heap.fail_at = (data[2] >> 4) - 1;
  std::vector<uint8_t> in;
  if (structured && size >= 11) {
    uint64_t seed;
    memcpy(&seed, data + 3, 8);
    in = idltest::edited_encoding(&kDialect, t, seed, data, size, 11);
  } else {
    in.assign(data + 3, data + size); // a block of its own, so any over-read is caught
  }
  std::vector<uint8_t> rec(t->size), mask(t->mask_size);
  void *m = with_mask ? mask.data() : nullptr;
  int32_t r = idl_decode(&kDialect, t, rec.data(), m, in.data(), uint32_t(in.size()),
                         Heap::alloc_cb, &heap);
  if (r > 0 && uint32_t(r) > in.size()) abort();
  if (r >= 0) { // what decoded encodes again, into any room
    uint32_t n = idl_encode(&kDialect, t, rec.data(), m, nullptr, 0);
    encode_within(t, rec.data(), m, n, n);
    encode_within(t, rec.data(), m, n, n / 2);
    if (n) encode_within(t, rec.data(), m, n, n - 1);
  }
  idl_release(&kDialect, t, rec.data(), m, Heap::free_cb, &heap);
  if (!heap.live.empty() || heap.bad_frees) abort();
  return 0;
}
