// An enveloped route message with every top-level field set, timed by
// envelope_bench.h beside protobuf on the mirror of route.proto: four scalar
// info elements, a 4-byte prefix, next-hop type 14, two IPv4
// addresses, 16-byte strings in tags 28, 29, 32 and 40, two rewrites and
// three rpf values.
#include "route.pb.h"

#include "envelope_bench.h"

#include <string>

namespace {

namespace pb = routebench;

// Keeps the route in both forms along with the arrays its pointers lead to, so it must not move
// once build has run. Each address starts with 16, the same value as its sa_len, and the two
// differ only in the byte at index 7, which check uses to tell them apart. The four tag strings
// start out unset and are filled by build.
struct Route {
  rts_msg env{};
  rt_msg r{};
  rts_msg_info info[4]{};
  rts_msg_info *info_ptr[4]{};
  uint8_t prefix[4] = {10, 1, 2, 0};
  uint8_t addr[2][16] = {{16, 2, 0, 0, 10, 0, 0, 1}, {16, 2, 0, 0, 10, 0, 0, 2}};
  sockaddr_idl addrs[2]{};
  uint8_t s28[16], s29[16], s32[16], s40[16];
  rt_cos_uinfo_rewrites rewrites[2] = {{0x1111, 2, 3}, {0x2222, 4, 5}};
  uint32_t rpf[3] = {101, 102, 103};
  pb::Envelope proto;
};

Route &g = *new Route; // built before main runs the benchmarks, kept to the end

// Sets each value in the record and the mirror together and links the pointer fields to the arrays
// in g. It has to run exactly once, as the mirror's repeated fields grow with each run.
void build() {
  rt_msg &r = g.r;
  pb::Route *p = g.proto.mutable_body();
  g.proto.set_kind(2);
  rts_hdr &h = r.hdr;
  pb::Hdr *ph = p->mutable_hdr();
  envbench::fill_hdr(h, ph, 2);
  // The type 0x5e occurs twice on purpose of position, not value: elements 0 and 3 carry 1000 and
  // 1003.
  const uint32_t types[4] = {0x5e, 0x117, 0x196, 0x5e};
  for (int i = 0; i < 4; i++) {
    g.info[i].info_type = types[i];
    g.info[i].member.s32 = 1000u + i;
    g.info_ptr[i] = &g.info[i];
    pb::Info *pi = ph->add_info();
    pi->set_type(types[i]);
    pi->set_value(1000u + i);
  }
  h.rtsh_info = g.info_ptr;
  h.rtsh_info_len = 4;
  p->set_tag2(r.tag2_value = 0x0102030405060708ull);
  p->set_tid(r.tid = 5), p->set_af(r.af = 2), p->set_type(r.type = 1), p->set_nh(r.nh = 2);
  p->set_nhflags(r.nhflags = 0x11), p->set_lr_id(r.lr_id = 3), p->set_tag10(r.tag10_value = 10);
  p->set_tag11(r.tag11_value = 11), p->set_tag12(r.tag12_value = 12);
  p->set_tag13(r.tag13_value = 13), p->set_tag14(r.tag14_value = 14);
  p->set_tag15(r.tag15_rec.value = 15), p->set_nhidx(r.nhidx.value = 1600);
  p->set_rt_nhiflist(r.rt_nhiflist.value = 17),
      p->set_rt_mcast_nhiflist(r.rt_mcast_nhiflist.value = 41);
  p->set_rtm_idx(r.rtm_idx.tag1_rec.value = 18), p->set_flags(r.flags = 0x80000001u);
  p->set_tag20(r.tag20_value = 20), p->set_filtidx(r.filtidx = 21);
  r.prefix.plen = 24;
  r.prefix.addr = g.prefix;
  r.prefix.addr_len = 4;
  p->mutable_prefix()->set_plen(24);
  p->mutable_prefix()->set_addr(g.prefix, 4);
  // Only the discriminant is set. The rest of the next-hop information stays zero from the
  // initializer, and the mirror has just the type to match.
  p->set_nh_info_type(r.nh_info.rnh_type = 14);
  p->set_tag24(r.tag24_value = 24), p->set_tag25(r.tag25_value = 25);
  p->set_tag26(r.tag26_value = 26);
  // Each element borrows its 16 bytes from g.addr, where the bytes after the eighth are zero.
  for (int i = 0; i < 2; i++) {
    g.addrs[i].sa = g.addr[i];
    g.addrs[i].sa_len = 16;
    p->add_addrs(g.addr[i], 16);
  }
  r.tag27_value = g.addrs;
  r.tag27_count = 2;
  // Fills the buffer with 16 rising bytes before the mirror copies it, so the two forms agree. For
  // tag 28 they run from 0x28 to 0x37. The record keeps the pointer, not a copy.
  auto str = [](uint8_t *b, uint8_t from, uint8_t **ptr, uint32_t *len, std::string *out) {
    for (int i = 0; i < 16; i++)
      b[i] = uint8_t(from + i);
    *ptr = b, *len = 16;
    out->assign(reinterpret_cast<char *>(b), 16);
  };
  str(g.s28, 0x28, &r.tag28_value, &r.tag28_len, p->mutable_tag28());
  str(g.s29, 0x29, &r.tag29_value, &r.tag29_len, p->mutable_tag29());
  str(g.s32, 0x32, &r.tag32_value, &r.tag32_len, p->mutable_tag32());
  str(g.s40, 0x40, &r.tag40_value, &r.tag40_len, p->mutable_tag40());
  pb::CosUinfo *pc = p->mutable_cos_uinfo();
  pc->set_tag1(r.cos_uinfo.tag1_value = 1), pc->set_tag2(r.cos_uinfo.tag2_value = 2);
  pc->set_tag3(r.cos_uinfo.tag3_value = 3);
  r.cos_uinfo.rewrites = g.rewrites;
  r.cos_uinfo.rewrite_count = 2;
  // The mirror is read from the array the record points to, so changing the initial values in
  // Route changes both forms.
  for (const auto &w : g.rewrites) {
    pb::Rewrite *pw = pc->add_rewrites();
    pw->set_tag1(w.tag1_value), pw->set_tag2(w.tag2_value), pw->set_tag3(w.tag3_value);
  }
  r.rpf = g.rpf;
  r.rpf_len = 3;
  for (uint32_t v : g.rpf)
    p->add_rpf(v);
  p->set_tag33(r.tag33_value = 33), p->set_af2(r.af2 = 28);
  p->set_altfwdnhidx(r.altfwdnhidx.value = 35), p->set_tag36(r.tag36_value = 36);
  p->set_tag37(r.tag37_value = 37), p->set_tag38(r.tag38_value = 38);
  p->set_featureid(r.featureid = 42), p->set_tag43(r.tag43_value = 43);
  g.env.kind = 2;
  g.env.body = &r;
}

// Looks at the parts of a decoded route that sit behind pointers. The count and the pointer are
// tested before sa[7] is read, and the value 2 there shows that the second address arrived in
// second place. The remaining fields are covered when add encodes the route again and compares the
// bytes.
bool check(const void *body) {
  const rt_msg *back = static_cast<const rt_msg *>(body);
  return back->tag27_count == 2 && back->tag27_value[1].sa && back->tag27_value[1].sa[7] == 2 &&
         back->rpf_len == 3 && back->cos_uinfo.rewrite_count == 2;
}

} // namespace

// The message has to be built before add, which encodes it immediately and registers benchmarks
// that read it later.
void route_bench_prepare() {
  build();
  envbench::add("route", &g.env, &g.proto, check);
}
