// One enveloped message timed in TLV32 and IDR, encode and decode, beside
// memcpy of the same bytes and protobuf serialize/parse of its mirror; the
// benchmarks are registered as BM_<name>_tlv32_encode ... BM_<name>_protobuf_parse.
#pragma once

#include <quarn/rts_idl_gen.h>
#include <quarn/rtslib_idl.h>

#include <google/protobuf/arena.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace envbench {

inline void *alloc_cb(uint32_t n, void *) {
  return std::malloc(n ? n : 1);
}
inline void free_cb(void *p, void *) {
  std::free(p);
}
[[noreturn]] inline void fail(const std::string &name, const char *what) {
  std::fprintf(stderr, "%s bench: %s\n", name.c_str(), what);
  std::exit(1);
}

// The common header both ways: the codec's record and the mirror's message.
template <class PbHdr> void fill_hdr(rts_hdr &h, PbHdr *ph, uint8_t type) {
  ph->set_magic(h.rtsh_magic = 0x1234), ph->set_version(h.rtsh_version = 98);
  ph->set_type(h.rtsh_type = type), ph->set_op(h.rtsh_op = 1), ph->set_flags(h.rtsh_flags = 3);
  ph->set_msglen(h.rtsh_msglen = 700), ph->set_seq(h.rtsh_seq = 77), ph->set_id(h.rtsh_id = 9);
  ph->set_hdrlen(h.rtsh_hdrlen = 24), ph->set_spare(h.rtsh_spare = 1);
}

template <class F> void timed(benchmark::State &st, size_t n, F f) {
  for (auto _ : st) {
    auto r = f();
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}

// Checks that each encoding of env decodes (and `check` accepts the body) and
// encodes again to the same bytes, and that the protobuf mirror round-trips;
// then registers the eight benchmarks. env and proto live to the end.
template <class Proto>
void add(const std::string &name, const rts_msg *env, const Proto *proto,
         bool (*check)(const void *body)) {
  struct Enc {
    std::vector<uint8_t> tlv, idr;
    std::string pb;
  };
  auto *e = new Enc; // kept to the end, as the benchmarks use it
  for (bool tlv : {true, false}) {
    std::vector<uint8_t> &b = tlv ? e->tlv : e->idr;
    b.resize(tlv ? tlv_encode_rts_msg_0(env, nullptr, nullptr, 0)
                 : idr_encode_rts_msg_0(env, nullptr, 0));
    if (tlv)
      tlv_encode_rts_msg_0(env, nullptr, b.data(), uint32_t(b.size()));
    else
      idr_encode_rts_msg_0(env, b.data(), uint32_t(b.size()));
    rts_msg d;
    rts_msg_mask dm;
    int32_t n = tlv ? tlv_decode_rts_msg_0(&d, &dm, b.data(), uint32_t(b.size()), alloc_cb, nullptr)
                    : idr_decode_rts_msg_0(&d, b.data(), uint32_t(b.size()), alloc_cb, nullptr);
    if (n != int32_t(b.size()) || d.kind != env->kind || !d.body) fail(name, "decode failed");
    if (!check(d.body)) fail(name, "decoded message differs");
    std::vector<uint8_t> again(b.size());
    uint32_t m = tlv ? tlv_encode_rts_msg_0(&d, &dm, again.data(), uint32_t(again.size()))
                     : idr_encode_rts_msg_0(&d, again.data(), uint32_t(again.size()));
    if (m != b.size() || again != b) fail(name, "round trip differs");
    if (tlv)
      tlv_release_rts_msg_0(&d, &dm, free_cb, nullptr);
    else
      idr_release_rts_msg_0(&d, free_cb, nullptr);
  }
  e->pb = proto->SerializeAsString();
  Proto back;
  if (!back.ParseFromString(e->pb) || back.SerializeAsString() != e->pb)
    fail(name, "protobuf round trip differs");
  char line[128];
  std::snprintf(line, sizeof line, "tlv32=%zu idr=%zu protobuf=%zu bytes", e->tlv.size(),
                e->idr.size(), e->pb.size());
  benchmark::AddCustomContext(name, line);

  auto reg = [&](const char *what, auto fn) {
    benchmark::RegisterBenchmark(("BM_" + name + "_" + what).c_str(), fn);
  };
  reg("tlv32_encode", [env, e](benchmark::State &st) {
    std::vector<uint8_t> buf(e->tlv.size());
    timed(st, buf.size(),
          [&] { return tlv_encode_rts_msg_0(env, nullptr, buf.data(), uint32_t(buf.size())); });
  });
  reg("tlv32_decode", [e](benchmark::State &st) {
    timed(st, e->tlv.size(), [&] {
      rts_msg d;
      rts_msg_mask dm;
      int32_t n =
          tlv_decode_rts_msg_0(&d, &dm, e->tlv.data(), uint32_t(e->tlv.size()), alloc_cb, nullptr);
      tlv_release_rts_msg_0(&d, &dm, free_cb, nullptr);
      return n;
    });
  });
  reg("idr_encode", [env, e](benchmark::State &st) {
    std::vector<uint8_t> buf(e->idr.size());
    timed(st, buf.size(),
          [&] { return idr_encode_rts_msg_0(env, buf.data(), uint32_t(buf.size())); });
  });
  reg("idr_decode", [e](benchmark::State &st) {
    timed(st, e->idr.size(), [&] {
      rts_msg d;
      int32_t n =
          idr_decode_rts_msg_0(&d, e->idr.data(), uint32_t(e->idr.size()), alloc_cb, nullptr);
      idr_release_rts_msg_0(&d, free_cb, nullptr);
      return n;
    });
  });
  // The same decodes into a caller's block through the routing-socket
  // client's arena (rtslib_arena_alloc), the block taken again for each
  // message and nothing released one by one, as the client decodes; beside
  // protobuf parsing into an arena on a block of its own.
  struct Block {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(16384);
    rtslib_idl_arena take() { return {bytes.data(), uint32_t(bytes.size()), 0}; }
  };
  reg("tlv32_decode_arena", [e](benchmark::State &st) {
    Block b;
    timed(st, e->tlv.size(), [&] {
      rts_msg d;
      rts_msg_mask dm;
      rtslib_idl_arena a = b.take();
      return tlv_decode_rts_msg_0(&d, &dm, e->tlv.data(), uint32_t(e->tlv.size()),
                                  rtslib_arena_alloc, &a);
    });
  });
  reg("idr_decode_arena", [e](benchmark::State &st) {
    Block b;
    timed(st, e->idr.size(), [&] {
      rts_msg d;
      rtslib_idl_arena a = b.take();
      return idr_decode_rts_msg_0(&d, e->idr.data(), uint32_t(e->idr.size()), rtslib_arena_alloc,
                                  &a);
    });
  });
  reg("protobuf_parse_arena", [e](benchmark::State &st) {
    std::vector<char> block(16384);
    timed(st, e->pb.size(), [&] {
      google::protobuf::Arena arena(block.data(), block.size());
      Proto *m = google::protobuf::Arena::CreateMessage<Proto>(&arena);
      return m->ParseFromArray(e->pb.data(), int(e->pb.size()));
    });
  });
  for (bool tlv : {true, false})
    reg(tlv ? "memcpy_tlv32" : "memcpy_idr", [e, tlv](benchmark::State &st) {
      const std::vector<uint8_t> &src = tlv ? e->tlv : e->idr;
      std::vector<uint8_t> buf(src.size());
      timed(st, buf.size(), [&] { return memcpy(buf.data(), src.data(), buf.size()); });
    });
  reg("protobuf_serialize", [proto, e](benchmark::State &st) {
    std::vector<uint8_t> buf(e->pb.size());
    timed(st, buf.size(), [&] { return proto->SerializeToArray(buf.data(), int(buf.size())); });
  });
  reg("protobuf_parse", [e](benchmark::State &st) {
    timed(st, e->pb.size(), [&] {
      Proto m;
      return m.ParseFromArray(e->pb.data(), int(e->pb.size()));
    });
  });
}

} // namespace envbench
