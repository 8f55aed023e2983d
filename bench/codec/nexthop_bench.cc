// An enveloped next-hop message (kind 10) with every scalar set, 3-byte
// strings in tags 20, 25 and 40, next-hop information of discriminant 2
// (router parameters), 128 distinct slots, one tagp and one msg_tagp element
// (with a policer), in TLV32 and IDR, beside memcpy of the same bytes and
// protobuf on the mirror of nexthop.proto.
#include "nexthop.pb.h"
#include "route.pb.h"

#include "envelope_bench.h"

#include <string>

namespace {

namespace pb = nexthopbench;

// Holds one next-hop message in both forms, the codec record and the protobuf mirror, with the
// storage that the record points into. The record keeps bare pointers to the strings, the tagp
// element and the policer, so the object must stay at one address for as long as the benchmarks
// encode from it. The empty braces zero the records, which leaves a field that build does not set
// at zero.
struct Nexthop {
  rts_msg env{};
  rnh_msg r{};
  uint8_t s20[3] = {1, 2, 3}, s25[3] = {4, 5, 6}, s40[3] = {7, 8, 9};
  tagp tp{};
  msg_tagp mtp{};
  msg_tag_nh_auto_policer pol{};
  pb::Envelope proto;
};

Nexthop &g = *new Nexthop; // built before main runs the benchmarks, kept to the end

// Fills both forms in step. Most lines pass an assignment to the mirror's setter, so the mirror
// receives the value as the record's field holds it after conversion. It is meant to run once,
// because a second run would append to the mirror's repeated fields again.
void build() {
  rnh_msg &r = g.r;
  pb::Nexthop *p = g.proto.mutable_body();
  g.proto.set_kind(10);
  rts_hdr &h = r.header;
  routebench::Hdr *ph = p->mutable_hdr();
  envbench::fill_hdr(h, ph, 10);
  p->set_tag2(r.tag2_value = 0x0102030405060708ull);
  p->set_tag3(r.idx.value = 3), p->set_tag4(r.ifidx.value = 4);
  p->set_tag5(r.tid = 5), p->set_af(r.af = 2);
  // The byte fields are listed in the order in which the mirror's tag7_17 takes them. The loop
  // stores 7 in type, 8 in lr_id, 9 in tag10_value and so on up to 16 in tag17_value.
  uint8_t *u8s[] = {&r.type,        &r.lr_id,       &r.tag10_value, &r.tag11_value, &r.tag12_value,
                    &r.tag13_value, &r.tag14_value, &r.tag15_value, &r.tag16_value, &r.tag17_value};
  for (int i = 0; i < 10; i++)
    p->add_tag7_17(*u8s[i] = uint8_t(7 + i));
  // flags becomes the eleventh element; 0x0808 would not fit the loop's uint8_t.
  p->add_tag7_17(r.flags = 0x0808);
  auto str = [](uint8_t *b, uint8_t **ptr, uint32_t *len, std::string *out) {
    *ptr = b, *len = 3;
    out->assign(reinterpret_cast<char *>(b), 3);
  };
  str(g.s20, &r.tag20_bytes, &r.tag20_len, p->mutable_tag20());
  str(g.s25, &r.tag25_bytes, &r.tag25_len, p->mutable_tag25());
  str(g.s40, &r.tag40_bytes, &r.tag40_len, p->mutable_tag40());
  // The discriminant and the union member written below have to agree, as the union itself does
  // not record which member is in use.
  r.nh_info.rnh_type = 2;
  rtr_parameters &rp = r.nh_info.u.rtr_parameters;
  pb::NhInfo *pn = p->mutable_nh_info();
  pn->set_type(2);
  pn->mutable_rtr()->set_tag1(rp.tag1_value = 0x2101);
  pn->mutable_rtr()->set_tag2(rp.tag2_value = 0x22);
  pn->mutable_rtr()->set_tag3(rp.tag3_value = 0x23);
  p->set_tag22(r.uflags = 22), p->set_tag23(r.filteridx = 23);
  // one tagp element: the tag record's bit-fields and its eight policers
  pb::Tagp *pt = p->add_tagp();
  // Bit-fields have no address, so a table of setter functions stands in for the pointer table
  // used for the bytes above. Index i stores i + 1, so label_0 gets 6 and tag13 gets 13. The
  // setters return nothing, so the mirror takes i + 1 directly, and a value too wide for its
  // bit-field would leave the two forms unequal.
  void (*const setters[])(tag_int *, uint32_t) = {
      tag_int_set_tag1_value,  tag_int_set_tag2_value,  tag_int_set_tag3_value,
      tag_int_set_tag4_value,  tag_int_set_tag5_value,  tag_int_set_label_0,
      tag_int_set_label_1,     tag_int_set_label_2,     tag_int_set_tag9_value,
      tag_int_set_tag10_value, tag_int_set_tag11_value, tag_int_set_tag12_value,
      tag_int_set_tag13_value};
  for (uint32_t i = 0; i < 13; i++) {
    setters[i](&g.tp.tag, i + 1);
    pt->add_tag(i + 1);
  }
  for (uint32_t k = 0; k < 8; k++) {
    tag_nh_auto_policer &pp = g.tp.policers[k];
    pb::Policer *q = pt->add_policers();
    q->set_tag1(pp.tag1_value = 100 + k), q->set_tag2(pp.tag2_value = uint8_t(k));
    q->set_tag3(pp.tag3_value = uint8_t(k + 1));
  }
  r.tag24_tagp = &g.tp;
  r.tag24_count = 1;
  // one msg_tagp element with one policer
  pb::MsgTagp *pm = p->add_msg_tagp();
  pm->set_flags(g.mtp.tag.flags = 0x11), pm->set_selfid(g.mtp.tag.selfid = 12);
  pm->set_parentid(g.mtp.tag.parentid = 13), pm->set_mtu(g.mtp.tag.mtu = 1500);
  pm->set_opcode(g.mtp.tag.opcode = 6), pm->set_offset(g.mtp.tag.offset = -2);
  pb::Policer *q = pm->add_policers();
  q->set_tag1(g.pol.tag1_value = 7), q->set_tag2(g.pol.tag2_value = 1);
  q->set_tag3(g.pol.tag3_value = 2), q->set_tag4(g.pol.tag4_value = 3);
  // A single object serves as an array of one, so the count must stay 1.
  g.mtp.policers = &g.pol;
  g.mtp.policer_count = 1;
  r.mpls = &g.mtp;
  r.mpls_count = 1;
  p->set_tag26(r.tag26_value = 26), p->set_tag27(r.tag27_value = 27);
  p->set_tag28(r.tag28_rec.value = 28), p->set_tag29(r.tag29_rec.value = 29);
  // Distinct values make a misplaced slot visible: slot 0 holds 0x10000 and slot 127 holds
  // 0x1007f, which check looks for.
  for (uint32_t k = 0; k < 128; k++)
    p->add_slots(r.mcrt[k].value = 0x10000 + k);
  // mcrt_count is filled as an ordinary scalar with 31, while all 128 slots above are set and
  // check expects the last of them back.
  p->set_tag31(r.mcrt_count = 31), p->set_tag32(r.tag32_rec.value = 32);
  p->set_tag33(r.tag33_rec.value = 33), p->set_tag34(r.tag34_value = 34);
  p->set_tag35(r.tag35_value = 35), p->set_tag36(r.tag36_value = 36);
  p->set_tag37(r.tag37_value = 37), p->set_tag38(r.tag38_value = 38);
  p->set_tag42(r.tag42_value = 42), p->set_tag41(r.tag41_value = 41);
  p->set_tag43(r.tag43_value = 43);
  g.env.kind = 10;
  g.env.body = &r;
}

// Samples the deepest parts of a decoded body: the last slot, the nested policer count and the
// union member. Full equality is left to the byte comparison in envbench::add. The element count
// is tested before mpls[0] is read, so an empty list fails without being dereferenced.
bool check(const void *body) {
  const rnh_msg *back = static_cast<const rnh_msg *>(body);
  return back->mcrt[127].value == 0x1007f && back->tag24_count == 1 && back->mpls_count == 1 &&
         back->mpls[0].policer_count == 1 && back->nh_info.u.rtr_parameters.tag3_value == 0x23;
}

} // namespace

// The record must be complete before add is called, since add encodes and checks it at once and
// keeps the two addresses for the timed runs.
void nexthop_bench_prepare() {
  build();
  envbench::add("nexthop", &g.env, &g.proto, check);
}
