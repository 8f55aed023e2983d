// Decoding fuzz target of the generic-configuration payloads: every type of
// the TLV16 dialect. Byte 0 steers as in the frame targets: bit 0 fills a
// mask, bit 1 builds the input from a filled record (8 seed bytes, then
// (position, xor) edits), bits 2-5 make allocation n-1 fail. Then the type:
// its name and a zero byte (the seeds, written from the tables' images), or
// else byte 1 picks one by number. The rest is the payload. Whatever decodes
// is encoded again, and that encoding must decode whole; everything decoded
// is released and must come back.
#include "fuzz_check.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

const idl_dialect *const D = &idl_dialect_tlv16;

const std::vector<const idl_type *> &payload_types() {
  static const std::vector<const idl_type *> v = [] {
    std::vector<const idl_type *> out;
    size_t n;
    const idl_type *const *types = rts_idl_types(&n);
    for (size_t i = 0; i < n; i++)
      if (types[i]->tlv == D) out.push_back(types[i]);
    if (out.empty()) abort();
    return out;
  }();
  return v;
}

// The type an input names, and where its payload starts.
const idl_type *pick(const uint8_t *data, size_t size, size_t *at) {
  const auto &all = payload_types();
  const void *nul = size > 1 ? memchr(data + 1, 0, std::min<size_t>(size - 1, 64)) : nullptr;
  if (nul) {
    std::string_view name(reinterpret_cast<const char *>(data + 1),
                          static_cast<const uint8_t *>(nul) - (data + 1));
    for (const idl_type *t : all)
      if (name == t->name) {
        *at = name.size() + 2;
        return t;
      }
  }
  *at = 2;
  return all[size > 1 ? data[1] % all.size() : 0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  bool masked = data[0] & 1;
  int64_t fail_at = int64_t((data[0] >> 2) & 15) - 1;
  size_t at;
  const idl_type *t = pick(data, size, &at);
  if (at > size) at = size;
  idltest::Bytes in;
  if (data[0] & 2) { // a filled record of t, encoded, then edited
    uint64_t seed = 0;
    memcpy(&seed, data + at, std::min<size_t>(size - at, 8));
    in = idltest::edited_encoding(D, t, seed, data + at, size - at, 8);
  } else {
    in.assign(data + at, data + size);
  }
  fuzzcheck::check(D, t, in, masked, fail_at);
  return 0;
}
