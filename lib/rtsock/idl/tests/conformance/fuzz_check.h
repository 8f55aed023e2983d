// What every decoding fuzz target checks of one input: the decode stays
// inside its input, a failed allocation is reported, whatever decodes encodes
// to bytes that decode whole (not always to the same bytes again: a
// link-level address whose lengths disagree with its data is rebuilt through
// its kernel form on every decode), and every release gives back all blocks.
#pragma once

#include "../idl_test_util.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzcheck {

using quarn::idl::Heap;

// The engine's copy plans off for a scope: the table walk codes every field.
struct WalkOnly {
  WalkOnly() { idl_set_plans(0); }
  ~WalkOnly() { idl_set_plans(1); }
};

inline idltest::Bytes encode_once(const idl_dialect *d, const idl_type *t, const void *rec,
                                  const void *mask) {
  idltest::Bytes b(idl_encode(d, t, rec, mask, nullptr, 0));
  idl_encode(d, t, rec, mask, b.data(), uint32_t(b.size()));
  return b;
}
// Encoded with the plans and by the table walk; empty `differs` when both agree.
inline idltest::Bytes encode(const idl_dialect *d, const idl_type *t, const void *rec,
                             const void *mask, std::string *differs = nullptr) {
  idltest::Bytes b = encode_once(d, t, rec, mask);
  idltest::Bytes w;
  {
    WalkOnly walk;
    w = encode_once(d, t, rec, mask);
  }
  if (b != w) {
    if (!differs) abort();
    *differs = "plans wrote " + idltest::tohex(b) + ", the walk " + idltest::tohex(w);
  }
  return b;
}

struct Decoded {
  const idl_dialect *d;
  const idl_type *t;
  Heap heap;
  std::vector<uint8_t> rec, mask;
  void *m;
  int32_t r;
  Decoded(const idl_dialect *dd, const idl_type *tt, const idltest::Bytes &in, bool masked,
          int64_t fail_at)
      : d(dd), t(tt), rec(tt->size), mask(tt->mask_size),
        m(masked && dd->tlv ? mask.data() : nullptr) {
    heap.fail_at = fail_at;
    idltest::Bytes exact(in); // a block of its own, so any over-read is caught
    r = idl_decode(d, t, rec.data(), m, exact.empty() ? nullptr : exact.data(),
                   uint32_t(exact.size()), Heap::alloc_cb, &heap);
    if (r > 0 && uint32_t(r) > in.size()) abort();
  }
  ~Decoded() {
    idl_release(d, t, rec.data(), m, Heap::free_cb, &heap);
    if (!heap.live.empty() || heap.bad_frees) abort();
  }
};

// One input decoded with the plans and by the table walk: the same result, the
// same fields and presence bits, the same encoding. "" when both agree.
inline std::string paths_differ(const idl_dialect *d, const idl_type *t, const idltest::Bytes &in,
                                bool masked, int64_t fail_at) {
  Decoded fast(d, t, in, masked, fail_at);
  WalkOnly walk;
  Decoded slow(d, t, in, masked, fail_at);
  if (fast.r != slow.r)
    return "results " + std::to_string(fast.r) + " (plans) and " + std::to_string(slow.r);
  if (fast.r < 0) return "";
  std::string a = quarn::idl::format(t, fast.rec.data(), fast.m);
  std::string b = quarn::idl::format(t, slow.rec.data(), slow.m);
  if (a != b) return "records differ:\n" + a + "\n" + b;
  if (encode_once(d, t, fast.rec.data(), fast.m) != encode_once(d, t, slow.rec.data(), slow.m))
    return "the decoded records encode differently";
  return "";
}

inline void check(const idl_dialect *d, const idl_type *t, const idltest::Bytes &in, bool masked,
                  int64_t fail_at) {
  if (!paths_differ(d, t, in, masked, fail_at).empty()) abort();
  Decoded dec(d, t, in, masked, fail_at);
  if (dec.r < 0) return;
  if (fail_at >= 0 && uint64_t(fail_at) < dec.heap.allocs) abort(); // a failure not reported
  idltest::Bytes again = encode(d, t, dec.rec.data(), dec.m);
  Decoded back(d, t, again, masked, -1);
  if (back.r != int32_t(again.size())) abort();
}

} // namespace fuzzcheck
