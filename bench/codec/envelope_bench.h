// Shared by the enveloped-message benchmarks: the callbacks, the timing loop
// and the round trip each message is checked with before it is timed.
#pragma once

#include <quarn/rts_idl_gen.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace envbench {

inline void *alloc_cb(uint32_t n, void *) {
  return std::malloc(n ? n : 1);
}
inline void free_cb(void *p, void *) {
  std::free(p);
}

template <class F> void timed(benchmark::State &st, size_t n, F f) {
  for (auto _ : st) {
    auto r = f();
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}

// Encodes env in one dialect into b, decodes it whole, lets check look at the
// decoded message and encodes that again: false unless it gives the same bytes.
template <class C> bool round_trip(const rts_msg &env, bool tlv, std::vector<uint8_t> &b, C check) {
  b.resize(tlv ? tlv_encode_rts_msg_0(&env, nullptr, nullptr, 0)
               : idr_encode_rts_msg_0(&env, nullptr, 0));
  if (tlv)
    tlv_encode_rts_msg_0(&env, nullptr, b.data(), uint32_t(b.size()));
  else
    idr_encode_rts_msg_0(&env, b.data(), uint32_t(b.size()));
  rts_msg d;
  rts_msg_mask dm;
  int32_t n = tlv ? tlv_decode_rts_msg_0(&d, &dm, b.data(), uint32_t(b.size()), alloc_cb, nullptr)
                  : idr_decode_rts_msg_0(&d, b.data(), uint32_t(b.size()), alloc_cb, nullptr);
  bool ok = n == int32_t(b.size()) && d.kind == env.kind && d.body && check(d);
  if (ok) {
    std::vector<uint8_t> again(b.size());
    uint32_t m = tlv ? tlv_encode_rts_msg_0(&d, &dm, again.data(), uint32_t(again.size()))
                     : idr_encode_rts_msg_0(&d, again.data(), uint32_t(again.size()));
    ok = m == b.size() && again == b;
  }
  if (n >= 0) {
    if (tlv)
      tlv_release_rts_msg_0(&d, &dm, free_cb, nullptr);
    else
      idr_release_rts_msg_0(&d, free_cb, nullptr);
  }
  return ok;
}

} // namespace envbench
