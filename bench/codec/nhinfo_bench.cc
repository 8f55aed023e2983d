// An enveloped header (kind 0) whose info list carries next-hop information:
// a 16-byte opaque block, four single values (u32, u16, u8, u64), a token list
// of two full pairs, tunnel parameters with two 4-byte strings and a VXLAN
// member with both records; timed by envelope_bench.h beside protobuf on the
// mirror of nhinfo.proto.
#include "nhinfo.pb.h"
#include "route.pb.h"

#include "envelope_bench.h"

namespace {

namespace pb = nhinfobench;

// Must equal the number of add calls in build, because the lambda there indexes the arrays without
// a bound check.
constexpr int kInfos = 8;

// Owns everything the record points to. The header's info list is an array of pointers, so info
// holds the elements and info_ptr holds their addresses. opaque has no initial value and is filled
// in build before use.
struct NhInfo {
  rts_msg env{};
  rts_base base{};
  rts_msg_info info[kInfos]{};
  rts_msg_info *info_ptr[kInfos]{};
  uint8_t opaque[16], t7[4] = {1, 2, 3, 4}, t9[4] = {5, 6, 7, 8}, v8[2] = {9, 10}, v9[2] = {11, 12};
  nh_token_pair pairs[2]{};
  pb::Envelope proto;
};

NhInfo &g = *new NhInfo; // built before main runs the benchmarks, kept to the end

// Each block below adds one info element and fills the union member that belongs to its type,
// together with the mirror. The order of the blocks is the order on the wire, and check depends on
// it.
void build() {
  g.proto.set_kind(0);
  envbench::fill_hdr(g.base.hdr, g.proto.mutable_hdr(), 0);
  // Takes the next free element, links it into the pointer list and returns it with its mirror.
  // The static counter survives the call to build, so a second run would start at index 8 and
  // write past both arrays.
  auto add = [](uint32_t type) {
    static int n = 0;
    rts_msg_info &i = g.info[n];
    g.info_ptr[n++] = &i;
    i.info_type = type;
    pb::Info *p = g.proto.add_info();
    p->set_type(type);
    return std::pair<rts_msg_info *, pb::Info *>(&i, p);
  };
  for (int k = 0; k < 16; k++)
    g.opaque[k] = uint8_t(0x40 + k);
  {
    auto [i, p] = add(0x02000001);
    // The record only borrows the 16 bytes, while set_opaque copies them, so g.opaque has to be
    // filled first and left alone afterwards.
    i->member.opaque_data.data = g.opaque;
    i->member.opaque_data.data_len = 16;
    p->set_opaque(g.opaque, 16);
  }
  {
    auto [i, p] = add(0x02000002);
    // The four single values differ in width in the record but share the mirror's one value field,
    // which therefore has to hold the 64-bit value set further down.
    p->set_value(i->member.rnhtlv_nhexpiry.value = 3600);
  }
  {
    auto [i, p] = add(0x02000015);
    p->set_value(i->member.rnhtlv_pfe_id.value = 7);
  }
  {
    auto [i, p] = add(0x0200000D);
    p->set_value(i->member.rnhtlv_nh_flags.value = 0x5a);
  }
  {
    auto [i, p] = add(0x02000005);
    p->set_value(i->member.rnhtlv_adders.value = 0x0102030405060708ull);
  }
  {
    auto [i, p] = add(0x0400000C);
    nh_comp_token_list_idl &t = i->member.nh_comp_token_list_idl;
    pb::TokenList *pt = p->mutable_tokens();
    pt->set_tag1(t.tag1_value = 2);
    // The pairs come out as 100, 200, 300 and 101, 201, 301. They are written in g.pairs, and the
    // list pointer and its count are attached after the loop.
    for (uint32_t k = 0; k < 2; k++) {
      pb::TokenPair *q = pt->add_pairs();
      q->set_tag1(g.pairs[k].tag1_rec.value = 100 + k);
      q->set_tag2(g.pairs[k].tag2_rec.value = 200 + k);
      q->set_tag3(g.pairs[k].tag3_rec.value = 300 + k);
    }
    t.tag2_list = g.pairs;
    t.tag2_count = 2;
  }
  {
    auto [i, p] = add(0x0400001B);
    nh_comp_tunnel_params_idl &t = i->member.nh_comp_tunnel_params_idl;
    pb::Tunnel *q = p->mutable_tunnel();
    q->set_tuntype(t.tuntype = 3), q->set_encapid(t.encapid = 10), q->set_decapid(t.decapid = 11);
    q->set_tag4(t.tag4_value = 4), q->set_flags(t.flags = 0x81);
    // Each string needs its pointer and its length set together, since the record carries no
    // terminator.
    t.tag7_bytes = g.t7, t.tag7_len = 4, q->set_tag7(g.t7, 4);
    t.tag9_bytes = g.t9, t.tag9_len = 4, q->set_tag9(g.t9, 4);
    q->set_tunid(t.tunid = 5000), q->set_anchor_id(t.anchor_id = 6000);
  }
  {
    auto [i, p] = add(0x04000017);
    nh_comp_vxlan_idl &v = i->member.nh_comp_vxlan_idl;
    pb::Vxlan *q = p->mutable_vxlan();
    uint32_t *u32s[] = {&v.tag1_value, &v.tag2_value, &v.tag3_value, &v.tag4_value, &v.tag5_value};
    // The five values go in as 1 to 5, and the mirror keeps them in one repeated field in tag
    // order.
    for (uint32_t k = 0; k < 5; k++)
      q->add_tag1_5(*u32s[k] = 1 + k);
    q->set_tag6(v.tag6_value = 6), q->set_tag7(v.tag7_value = 7), q->set_tag10(v.tag10_value = 10);
    // The records for tags 8 and 9 lie inside the VXLAN member itself, and only their two-byte
    // strings are reached through pointers.
    q->mutable_tag8()->set_tag1(v.tag8_rec.tag1_value = 8);
    v.tag8_rec.tag2_bytes = g.v8, v.tag8_rec.tag2_len = 2, q->mutable_tag8()->set_tag2(g.v8, 2);
    q->mutable_tag9()->set_tag1(v.tag9_rec.tag1_value = 9);
    v.tag9_rec.tag2_bytes = g.v9, v.tag9_rec.tag2_len = 2, q->mutable_tag9()->set_tag2(g.v9, 2);
  }
  // The empty list left by fill_hdr is replaced here; without both lines the elements would never
  // be encoded.
  g.base.hdr.rtsh_info = g.info_ptr;
  g.base.hdr.rtsh_info_len = kInfos;
  g.env.kind = 0;
  g.env.body = &g.base;
}

// The indexes follow the block order in build: 0 is the opaque block, 5 the token list and 7 the
// VXLAN member. Moving a block means changing them here. The length is compared first, so a
// shorter list is rejected before an element is read.
bool check(const void *body) {
  const rts_hdr &h = static_cast<const rts_base *>(body)->hdr;
  return h.rtsh_info_len == kInfos && h.rtsh_info[0]->member.opaque_data.data_len == 16 &&
         h.rtsh_info[5]->member.nh_comp_token_list_idl.tag2_count == 2 &&
         h.rtsh_info[7]->member.nh_comp_vxlan_idl.tag9_rec.tag2_len == 2;
}

} // namespace

// build comes first because add encodes the message during the call.
void nhinfo_bench_prepare() {
  build();
  envbench::add("nhinfo", &g.env, &g.proto, check);
}
