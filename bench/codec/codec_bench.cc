// Encode and decode of the largest enveloped routing-socket message, in TLV32
// and IDR, beside memcpy of the same bytes and protobuf on a mirror message
// with the same leaf fields. Only the exported codec functions are used.
//
// The message: kind 0, its header with every field set and an info list
// holding one element of every info type built before the interface option
// families, and the four interface members with pointer fields and lists of
// union pointers (147, 185, 305, 320), each member filled completely (fixed
// arrays full, sequences of kSeq elements, strings of kString bytes). The
// protobuf message gets the same values in the same order.
#include "codec_bench.pb.h"

#include <quarn/rts_idl_test_gen.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

namespace pb = codecbench;

// Every variable-length list in the message gets this many elements, and the block arrays are
// sized from it. The discs tables in uppp and ppp_options are written out by hand for four
// entries, so a larger value here leaves zeros at their ends.
constexpr unsigned kSeq = 4;
constexpr unsigned kString = 16;

// Nonzero pseudo-random values of a given width; counts the leaves it fills.
struct Gen {
  // The running state of a 64-bit linear congruential generator. The start value is fixed, so each
  // run builds the same message and the sizes and timings of two runs can be compared.
  uint64_t s = 0x9e3779b97f4a7c15ull;
  // build copies this into Msg, and prepare compares it with pb_leaves. Each value a filler hands
  // to protobuf must therefore raise it by exactly one.
  unsigned leaves = 0;
  // Takes the upper half of the new state, which is better mixed than the low bits, and keeps the
  // lowest bits of that. With bits = 4 the mask is 0xf, so the result lies in 1 to 15.
  uint32_t operator()(unsigned bits) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    leaves++;
    // Shifting a 32-bit one by 32 is undefined, so the full width gets its mask written out.
    uint32_t m = bits >= 32 ? 0xffffffffu : (1u << bits) - 1;
    uint32_t v = uint32_t(s >> 32) & m;
    // A zero becomes 1. Protobuf does not list a zero scalar that has no field presence, so a zero
    // could make pb_leaves come out below the count kept here.
    return v ? v : 1;
  }
  // Fills p and gives protobuf a copy of the same n bytes. The whole run counts as one leaf
  // whatever its length, as pb_leaves counts a bytes field once.
  void bytes(uint8_t *p, size_t n, std::string *out) {
    for (size_t i = 0; i < n; i++) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      // Setting the low bit keeps every byte nonzero.
      p[i] = uint8_t(s >> 56) | 1;
    }
    out->assign(reinterpret_cast<const char *>(p), n);
    leaves++;
  }
};

// Must equal the number of rows in kRows. More rows than this do not compile; fewer leave zero
// rows at the end, which would be filled as S32 with info type 0.
constexpr unsigned kInfos = 33;

// The codec form of the message lives in these fixed blocks.
struct Blocks {
  // The root that the encoders are given. Its body points to base, whose header points to
  // info_ptr, whose entries point into info; build ties these together.
  rts_msg env;
  rts_base base;
  rts_msg_info info[kInfos];
  rts_msg_info *info_ptr[kInfos];
  // There is one block for each pointer-held value, so a slot that uses blocks can stand in kRows
  // only once. A second row with the same slot would overwrite the first one's values while
  // protobuf kept both sets, and the two forms would differ although their leaf counts still
  // agreed.
  aos_ioctl_data ioctl;
  aos_vpi_entry vpi_entries[kSeq];
  atm_options atm;
  red_profile reds[kSeq];
  iftlv_type_id_idx_idl tids[kSeq];
  msg_tag_label labels[kSeq];
  msg_tag_nh_auto_policer mpols[kSeq];
  uint8_t generic[kString];
  // the interface option members
  standbyd_lb_member lb_members[kSeq];
  lb_ha_info ha;
  lb_ha_many_to_one ha_m2o;
  lb_failure_opt fo;
  lb_failure_redis_traffic fo_redis;
  lb_failure_drop_traffic fo_drop;
  services_config_info svc[kSeq];
  // The codec form of this list is an array of pointers to elements, unlike lb_members, which is
  // used as an array of the elements themselves. The same holds for the two pointer arrays below.
  services_config_info *svc_ptr[kSeq];
  uppp_config_info uppp[kSeq];
  uppp_config_info *uppp_ptr[kSeq];
  ppp_options_info pppo[kSeq];
  ppp_options_info *pppo_ptr[kSeq];
  // A pool that str hands out in order, one row for each string. The message takes 14 of the 24
  // rows: 7 in svcs_lb, 2 in uppp and 5 in ppp_options.
  uint8_t strings[24][kString];
  unsigned nstrings;
};

// Keeps the plain C structs in a base of their own, so that build can zero them with memset
// without touching the protobuf object. The blocks point at one another, so a Msg must stay at its
// address once filled; a copy would still point into the old one.
struct Msg : Blocks {
  pb::Envelope proto;
  unsigned leaves = 0;
};

void trig(if_optics_trig &c, pb::Trig *p, Gen &g) {
  // The value of an assignment is what the field holds after the narrowing, so protobuf receives
  // exactly the codec's value. Most fillers below rely on this form, which also draws only once
  // for the two sides.
  p->set_v1(c.tag1_value = uint8_t(g(8)));
  p->set_v2(c.tag2_value = g(32));
}

void ber(if_optics_ber_trig &c, pb::BerTrig *p, Gen &g) {
  p->set_v1(c.tag1_value = uint8_t(g(8)));
  p->set_v2(c.tag2_value = g(32));
  p->set_v3(c.tag3_value = g(32));
}

// Fills 16 records of two values, 3 of three values (the 9th, 16th and 17th) and two scalars of
// its own: 32 + 9 + 2 = 43 leaves. It serves both the MISC slot and the record nested in optics,
// so it takes its target as a parameter and uses no shared block.
void misc(if_optics_misc &c, pb::OpticsMisc *p, Gen &g) {
  if_optics_tca &t = c.tag1_rec;
  pb::OpticsTca *q = p->mutable_tca();
  trig(t.tag1_rec, q->mutable_r1(), g);
  trig(t.tag2_rec, q->mutable_r2(), g);
  trig(t.tag3_rec, q->mutable_r3(), g);
  trig(t.tag4_rec, q->mutable_r4(), g);
  trig(t.tag5_rec, q->mutable_r5(), g);
  trig(t.tag6_rec, q->mutable_r6(), g);
  trig(t.tag7_rec, q->mutable_r7(), g);
  trig(t.tag8_rec, q->mutable_r8(), g);
  ber(t.tag9_rec, q->mutable_r9(), g);
  trig(t.tag10_rec, q->mutable_r10(), g);
  trig(t.tag11_rec, q->mutable_r11(), g);
  trig(t.tag12_rec, q->mutable_r12(), g);
  trig(t.tag13_rec, q->mutable_r13(), g);
  trig(t.tag14_rec, q->mutable_r14(), g);
  trig(t.tag15_rec, q->mutable_r15(), g);
  ber(t.tag16_rec, q->mutable_r16(), g);
  ber(t.tag17_rec, q->mutable_r17(), g);
  trig(t.tag18_rec, q->mutable_r18(), g);
  trig(t.tag19_rec, q->mutable_r19(), g);
  p->set_v2(c.tag2_value = g(32));
  p->set_v3(c.tag3_value = g(32));
}

// Nine scalars and the nested record give 9 + 43 = 52 leaves.
void optics(if_pfe_optics_options &c, pb::OpticsOptions *p, Gen &g) {
  p->set_v1(c.tag1_value = g(32));
  p->set_v2(c.tag2_value = uint16_t(g(16)));
  p->set_v3(c.tag3_value = uint16_t(g(16)));
  p->set_v4(c.tag4_value = uint8_t(g(8)));
  p->set_v5(c.tag5_value = g(32));
  p->set_v6(c.tag6_value = g(32));
  p->set_v7(c.tag7_value = g(32));
  p->set_v8(c.tag8_value = uint8_t(g(8)));
  p->set_v9(c.tag9_value = uint8_t(g(8)));
  misc(c.tag10_rec, p->mutable_misc(), g);
}

void tagp_fill(tagp &c, pb::Tagp *p, Gen &g) {
  tag_int &t = c.tag;
  pb::TagInt *q = p->mutable_tag();
  uint32_t v;
  // These fields are written through setter functions, so there is no assignment whose value could
  // be passed on, and v carries the draw to both sides. Protobuf gets v itself and not what the
  // setter stored, so the width given to g must fit the field or the two forms would disagree.
  tag_int_set_tag1_value(&t, v = g(8)), q->set_v1(v);
  tag_int_set_tag2_value(&t, v = g(4)), q->set_v2(v);
  tag_int_set_tag3_value(&t, v = g(4)), q->set_v3(v);
  tag_int_set_tag4_value(&t, v = g(8)), q->set_v4(v);
  tag_int_set_tag5_value(&t, v = g(8)), q->set_v5(v);
  tag_int_set_label_0(&t, v = g(20)), q->set_label0(v);
  tag_int_set_label_1(&t, v = g(20)), q->set_label1(v);
  tag_int_set_label_2(&t, v = g(20)), q->set_label2(v);
  tag_int_set_tag9_value(&t, v = g(4)), q->set_v9(v);
  tag_int_set_tag10_value(&t, v = g(32)), q->set_v10(v);
  tag_int_set_tag11_value(&t, v = g(32)), q->set_v11(v);
  tag_int_set_tag12_value(&t, v = g(32)), q->set_v12(v);
  tag_int_set_tag13_value(&t, v = g(32)), q->set_v13(v);
  // The policers lie inside the struct as a fixed array, so the loop fills however many it
  // declares and adds the same number to protobuf. No count is stored for them.
  for (tag_nh_auto_policer &e : c.policers) {
    pb::Policer *r = p->add_policers();
    // Declarators are evaluated from left to right, so the draws come in a fixed order. Drawing
    // inside the arguments of one call would leave that order to the compiler.
    uint32_t a = g(32), b = g(8), d = g(8);
    e.tag1_value = a, e.tag2_value = uint8_t(b), e.tag3_value = uint8_t(d);
    r->set_v1(a), r->set_v2(b), r->set_v3(d);
  }
}

// The variant of tagp_fill whose labels and policers are pointer and count pairs aimed at blocks
// of m. It adds 6 + 4 * 6 leaves for the tag and 4 * 4 for the policers, 46 in all.
void msg_tagp_fill(Msg &m, msg_tagp &c, pb::MsgTagp *p, Gen &g) {
  msg_tag_int &t = c.tag;
  pb::MsgTagInt *q = p->mutable_tag();
  q->set_flags(t.flags = g(32));
  q->set_selfid(t.selfid = g(32));
  q->set_parentid(t.parentid = g(32));
  q->set_mtu(t.mtu = g(32));
  t.labels = m.labels;
  t.label_count = kSeq;
  // Walks the array in m, since t.labels is a bare pointer that a range loop cannot walk. Both
  // name the same memory, so the elements fill in place.
  for (msg_tag_label &l : m.labels) {
    pb::Label *r = q->add_labels();
    uint32_t v;
    msg_tag_label_set_label_cos_action(&l, v = g(4)), r->set_cos_action(v);
    msg_tag_label_set_label_cos_value(&l, v = g(8)), r->set_cos_value(v);
    msg_tag_label_set_label(&l, v = g(20)), r->set_label(v);
    msg_tag_label_set_label_ttl_action(&l, v = g(3)), r->set_ttl_action(v);
    msg_tag_label_set_label_proto(&l, v = g(5)), r->set_proto(v);
    msg_tag_label_set_lb_attr(&l, v = g(5)), r->set_lb_attr(v);
  }
  q->set_opcode(t.opcode = uint8_t(g(8)));
  // The only signed field filled here. A draw of 200 is stored as -56, and protobuf is given -56
  // too, because the assignment yields the signed value.
  q->set_offset(t.offset = int8_t(g(8)));
  c.policers = m.mpols;
  c.policer_count = kSeq;
  for (msg_tag_nh_auto_policer &e : m.mpols) {
    pb::MsgPolicer *r = p->add_policers();
    uint32_t a = g(32), b = g(8), d = g(8), f = g(8);
    e.tag1_value = a, e.tag2_value = uint8_t(b), e.tag3_value = uint8_t(d);
    e.tag4_value = uint8_t(f);
    r->set_v1(a), r->set_v2(b), r->set_v3(d), r->set_v4(f);
  }
}

// A string of kString bytes from the message's own blocks.
void str(Msg &m, uint8_t *&p, uint32_t &len, std::string *out, Gen &g) {
  // Stops the program when the pool is used up, as the next row would lie past the end of strings.
  // Adding strings to the message, or raising kSeq, may call for more rows.
  if (m.nstrings == 24) std::abort();
  // p and len are references to the codec's own fields, so the caller's struct ends up pointing
  // into m.strings.
  p = m.strings[m.nstrings++];
  len = kString;
  g.bytes(p, kString, out);
}

// Fills a tree three levels deep: c points to ha, which points to ha_m2o, and c also points to fo,
// which points to fo_redis and fo_drop. Every optional pointer is set, so no branch of the member
// is left out. It adds 30 leaves, 16 of them from the four list members.
void svcs_lb(Msg &m, if_svcs_lb_options &c, pb::SvcsLb *p, Gen &g) {
  p->set_v1(c.tag1_value = uint8_t(g(8)));
  p->set_v2(c.tag2_value = uint8_t(g(8)));
  p->mutable_v3()->set_first(c.tag3_rec.first = g(32));
  p->mutable_v3()->set_second(c.tag3_rec.second = g(32));
  c.tag4_info.tag1_list = m.lb_members;
  c.tag4_info.tag1_count = kSeq;
  for (standbyd_lb_member &e : m.lb_members) {
    // mutable_v4 creates the submessage on the first pass and returns the same one afterwards, so
    // the four members land in one list.
    pb::LbMember *q = p->mutable_v4()->add_v1();
    q->set_v1(e.tag1_value = uint8_t(g(8)));
    str(m, e.tag2_bytes, e.tag2_len, q->mutable_v2(), g);
    q->set_v3(e.tag3_value = uint16_t(g(16)));
    q->set_v4(e.tag4_value = uint8_t(g(8)));
  }
  p->set_v5(c.tag5_value = g(32));
  c.tag6_ptr = &m.ha;
  pb::LbHaInfo *h = p->mutable_v6();
  h->set_v1(m.ha.tag1_value = uint8_t(g(8)));
  m.ha.tag2_ptr = &m.ha_m2o;
  h->mutable_v2()->set_v1(m.ha_m2o.tag1_value = uint8_t(g(8)));
  str(m, m.ha_m2o.tag2_bytes, m.ha_m2o.tag2_len, h->mutable_v2()->mutable_v2(), g);
  str(m, m.ha_m2o.tag3_bytes, m.ha_m2o.tag3_len, h->mutable_v2()->mutable_v3(), g);
  str(m, m.ha_m2o.tag4_bytes, m.ha_m2o.tag4_len, h->mutable_v2()->mutable_v4(), g);
  c.tag7_ptr = &m.fo;
  pb::LbFailure *f = p->mutable_v7();
  f->set_v1(m.fo.tag1_value = uint8_t(g(8)));
  m.fo.tag2_ptr = &m.fo_redis;
  f->mutable_v2()->set_v1(m.fo_redis.tag1_value = uint8_t(g(8)));
  m.fo.tag3_ptr = &m.fo_drop;
  f->mutable_v3()->set_v1(m.fo_drop.tag1_value = g(32));
  f->mutable_v3()->set_v2(m.fo_drop.tag2_value = uint8_t(g(8)));
}

// A union element's discriminant, a leaf of its own.
uint32_t disc(uint32_t v, Gen &g) {
  g.leaves++;
  return v;
}

// Adds 28 leaves: one scalar, four discriminants, and 2 + 2 + 6 + 13 for the four union arms.
void services(Msg &m, if_services_tlv &c, pb::Services *p, Gen &g) {
  p->set_v1(c.tag1_value = uint8_t(g(8)));
  for (unsigned i = 0; i < kSeq; i++) {
    services_config_info &e = m.svc[i];
    m.svc_ptr[i] = &e;
    pb::SvcConfig *q = p->add_v2();
    // With i from 0 to 3 this gives 1, 2, 3 and 4, so each arm of the switch is filled once and 4
    // goes to the default. The discriminant is stored before the switch reads it back.
    q->set_disc(e.disc = disc(1 + i % 4, g));
    switch (e.disc) {
    case 1:
      q->mutable_flags()->set_v1(e.u.services_ifl_flags.tag1_value = g(32));
      q->mutable_flags()->set_v2(e.u.services_ifl_flags.tag2_value = g(32));
      break;
    case 2: {
      uint64_t a = uint64_t(g(32)) << 32 | g(32), b = uint64_t(g(32)) << 32 | g(32);
      // The four draws above added 4 to the count, but only two 64-bit values reach the message.
      g.leaves -= 2; // two halves per value
      q->mutable_iff_flags()->set_v1(e.u.services_iff_flags.tag1_value = a);
      q->mutable_iff_flags()->set_v2(e.u.services_iff_flags.tag2_value = b);
      break;
    }
    case 3: {
      services_ifl_magic &x = e.u.services_ifl_magic;
      pb::SvcMagic *r = q->mutable_magic();
      r->set_v1(x.tag1_value = g(32));
      r->set_v2(x.tag2_value = g(32));
      r->set_v3(x.tag3_value = uint16_t(g(16)));
      r->set_v4(x.tag4_value = uint16_t(g(16)));
      r->set_v5(x.tag5_value = uint16_t(g(16)));
      r->set_v6(x.tag6_value = uint16_t(g(16)));
      break;
    }
    default: {
      services_ifl_l2tp_info &x = e.u.services_ifl_l2tp_info;
      pb::SvcL2tp *r = q->mutable_l2tp();
      r->set_v1(x.tag1_value = uint16_t(g(16)));
      r->set_v2(x.tag2_value = uint16_t(g(16)));
      r->set_v3(x.tag3_value = uint16_t(g(16)));
      r->set_v4(x.tag4_value = uint16_t(g(16)));
      r->set_v5(x.tag5_value = g(32));
      r->set_v6(x.tag6_value = g(32));
      r->set_v7(x.tag7_value = uint16_t(g(16)));
      r->set_v8(x.tag8_value = uint16_t(g(16)));
      r->set_v9(x.tag9_value = uint16_t(g(16)));
      r->set_v10(x.tag10_value = uint16_t(g(16)));
      r->set_v11(x.tag11_value = uint8_t(g(8)));
      r->set_v12(x.tag12_value = uint8_t(g(8)));
      r->set_v13(x.tag13_value = uint8_t(g(8)));
      break;
    }
    }
  }
  c.tag2_list = m.svc_ptr;
  c.tag2_count = kSeq;
}

// Adds 38 leaves: one scalar, four discriminants, and 9 + 7 + 8 + 9 for the union arms.
void uppp(Msg &m, if_uppp_tlv &c, pb::Uppp *p, Gen &g) {
  // One discriminant for each arm below, where the last branch takes whatever is not 1, 8 or 16.
  // If kSeq grew without new entries, the missing ones would be 0 and fall into that branch too.
  static const uint32_t discs[kSeq] = {1, 8, 16, 17};
  p->set_v1(c.tag1_value = uint8_t(g(8)));
  for (unsigned i = 0; i < kSeq; i++) {
    uppp_config_info &e = m.uppp[i];
    // The pointer list is filled along with the elements and attached to c after the loop.
    m.uppp_ptr[i] = &e;
    pb::UpppConfig *q = p->add_v2();
    q->set_disc(e.disc = disc(discs[i], g));
    if (e.disc == 1) {
      uppp_lcp_state &x = e.u.uppp_lcp_state;
      pb::LcpState *r = q->mutable_lcp();
      r->set_v1(x.tag1_value = uint8_t(g(8)));
      r->set_v2(x.tag2_value = uint8_t(g(8)));
      r->set_v3(x.tag3_value = uint16_t(g(16)));
      r->set_v4(x.tag4_value = uint16_t(g(16)));
      r->set_v5(x.tag5_value = uint8_t(g(8)));
      r->set_v6(x.tag6_value = uint8_t(g(8)));
      // The string is drawn between its neighbours, so the values follow field order here as well.
      str(m, x.tag7_bytes, x.tag7_len, r->mutable_v7(), g);
      r->set_v8(x.tag8_value = uint16_t(g(16)));
      r->set_v9(x.tag9_value = uint8_t(g(8)));
    } else if (e.disc == 8) {
      uppp_ncp_state &x = e.u.uppp_ncp_state;
      pb::NcpState *r = q->mutable_ncp();
      r->set_v1(x.tag1_value = uint8_t(g(8)));
      r->set_v2(x.tag2_value = uint8_t(g(8)));
      r->set_v3(x.tag3_value = uint16_t(g(16)));
      r->set_v4(x.tag4_value = uint16_t(g(16)));
      r->set_v5(x.tag5_value = uint8_t(g(8)));
      r->set_v6(x.tag6_value = uint8_t(g(8)));
      str(m, x.tag7_bytes, x.tag7_len, r->mutable_v7(), g);
    } else if (e.disc == 16) {
      uppp_comp_opt &x = e.u.uppp_comp_opt;
      pb::CompOpt *r = q->mutable_comp();
      r->set_v1(x.tag1_value = uint16_t(g(16)));
      r->set_v2(x.tag2_value = uint16_t(g(16)));
      r->set_v3(x.tag3_value = uint16_t(g(16)));
      r->set_v4(x.tag4_value = uint16_t(g(16)));
      r->set_v5(x.tag5_value = uint16_t(g(16)));
      r->set_v6(x.tag6_value = uint16_t(g(16)));
      r->mutable_v7()->set_v1(x.tag7_rec.tag1_value = uint16_t(g(16)));
      r->mutable_v7()->set_v2(x.tag7_rec.tag2_value = uint16_t(g(16)));
    } else {
      uppp_ifl_tunnel_state &x = e.u.uppp_ifl_tunnel_state;
      pb::Tunnel *r = q->mutable_tunnel();
      r->set_v1(x.tag1_value = uint8_t(g(8)));
      r->set_v2(x.tag2_value = g(32));
      r->set_v3(x.tag3_value = uint16_t(g(16)));
      r->set_v4(x.tag4_value = uint16_t(g(16)));
      r->set_v5(x.tag5_value = uint16_t(g(16)));
      r->set_v6(x.tag6_value = g(32));
      r->set_v7(x.tag7_value = uint16_t(g(16)));
      r->set_v8(x.tag8_value = uint16_t(g(16)));
      r->set_v9(x.tag9_value = uint16_t(g(16)));
    }
  }
  c.tag2_list = m.uppp_ptr;
  c.tag2_count = kSeq;
}

// Adds 23 leaves: one scalar, four discriminants, and 5 + 10 + 1 + 2 for the union arms.
void ppp_options(Msg &m, if_ppp_options &c, pb::PppOptions *p, Gen &g) {
  // The entry 4 comes first because check_body expects the decoded element 0 to have discriminant
  // 4 and compares one of its strings.
  static const uint32_t discs[kSeq] = {4, 5, 6, 1};
  p->set_v1(c.tag1_value = uint8_t(g(8)));
  for (unsigned i = 0; i < kSeq; i++) {
    ppp_options_info &e = m.pppo[i];
    m.pppo_ptr[i] = &e;
    pb::PppConfig *q = p->add_v2();
    q->set_disc(e.disc = disc(discs[i], g));
    if (e.disc == 4) {
      if_ppp_pap_options_msg &x = e.u.if_ppp_pap_options_msg;
      pb::Pap *r = q->mutable_pap();
      str(m, x.tag1_bytes, x.tag1_len, r->mutable_v1(), g);
      str(m, x.tag2_bytes, x.tag2_len, r->mutable_v2(), g);
      str(m, x.tag3_bytes, x.tag3_len, r->mutable_v3(), g);
      r->set_v4(x.tag4_value = uint8_t(g(8)));
      str(m, x.tag5_bytes, x.tag5_len, r->mutable_v5(), g);
    } else if (e.disc == 5) {
      uppp_common_options &x = e.u.uppp_common_options;
      pb::Common *r = q->mutable_common();
      r->set_v1(x.tag1_value = uint8_t(g(8)));
      r->set_v2(x.tag2_value = g(32));
      r->set_v3(x.tag3_value = g(32));
      r->set_v4(x.tag4_value = g(32));
      r->set_v5(x.tag5_value = g(32));
      r->set_v6(x.tag6_value = uint8_t(g(8)));
      r->set_v7(x.tag7_value = uint8_t(g(8)));
      r->set_v8(x.tag8_value = uint8_t(g(8)));
      r->set_v9(x.tag9_value = g(32));
      r->set_v10(x.tag10_value = g(32));
    } else if (e.disc == 6) {
      uppp_dynamic_profile_msg &x = e.u.uppp_dynamic_profile_msg;
      str(m, x.tag1_bytes, x.tag1_len, q->mutable_dyn()->mutable_v1(), g);
    } else {
      q->mutable_timers()->set_v1(e.u.uppp_restart_timers.tag1_value = uint16_t(g(16)));
      q->mutable_timers()->set_v2(e.u.uppp_restart_timers.tag2_value = uint16_t(g(16)));
    }
  }
  c.tag2_list = m.pppo_ptr;
  c.tag2_count = kSeq;
}

// Every row of the info union built before the interface option families, in
// table order, then the four option members.
enum Slot {
  S32,
  S16,
  IOCTL,
  ATM,
  PFE_ATM,
  RED,
  CRMODE,
  TID,
  TPID,
  OPTICS,
  ETHER,
  MISC,
  TAGP,
  MSG_TAGP,
  GENERIC,
  COL,
  CGA,
  ANYCAST,
  UPPP,
  PPPO,
  SVCS_LB,
  SERVICES
};
// The order is the order of the info list in both forms. check_body reads elements 1, 12, 30 and
// 31 by number and expects ATM, MISC, PPPO and SVCS_LB there, so a row added or moved ahead of
// them means changing those numbers.
const struct {
  uint32_t type;
  Slot slot;
} kRows[kInfos] = {
    {0x00000014, IOCTL},    {0x00000015, ATM},      {0x00000016, PFE_ATM}, {0x0000005e, S32},
    {0x00000065, RED},      {0x00000066, CRMODE},   {0x00000068, TID},     {0x0000006a, TPID},
    {0x000000d0, S16},      {0x00000103, OPTICS},   {0x00000117, S32},     {0x00000158, ETHER},
    {0x0000018b, MISC},     {0x00000196, S32},      {0x000001a6, ETHER},   {0x000001a7, ETHER},
    {0x02000004, S32},      {0x02000007, S32},      {0x0200000a, S32},     {0x02000018, S32},
    {0x04000007, TAGP},     {0x04000008, MSG_TAGP}, {0x04000011, S32},     {0x05000002, S32},
    {0x05000005, S32},      {0x070000ff, GENERIC},  {0x09000001, COL},     {0x09000002, CGA},
    {0x09000003, ANYCAST},  {0x00000093, UPPP},     {0x000000b9, PPPO},    {0x00000131, SVCS_LB},
    {0x00000140, SERVICES},
};

// Fills one info element and its protobuf twin. The type code is stored on both sides and counted
// by hand, as it is not drawn; the slot then picks the single union member to fill. The type and
// the slot must belong together, because the codec is given only the type.
void info_fill(Msg &m, rts_msg_info &c, pb::Info *p, uint32_t type, Slot slot, Gen &g) {
  c.info_type = type;
  p->set_info_type(type);
  g.leaves++;
  auto &u = c.member;
  switch (slot) {
  case S32:
    p->set_s32(u.s32 = g(32));
    break;
  case S16:
    p->set_s16(u.s16 = uint16_t(g(16)));
    break;
  case IOCTL: {
    // Here the union holds a pointer to the block, whereas RED and TID below keep a small struct
    // in the union that itself points to a list.
    u.aos_ioctl_data = &m.ioctl;
    pb::AosIoctl *q = p->mutable_aos_ioctl();
    q->set_v1(m.ioctl.tag1_value = uint8_t(g(8)));
    m.ioctl.tag2_value = m.vpi_entries;
    m.ioctl.tag2_count = kSeq;
    for (aos_vpi_entry &e : m.vpi_entries) {
      pb::VpiEntry *r = q->add_v2();
      r->set_v1(e.tag1_value = uint8_t(g(8)));
      r->set_v2(e.tag2_value = uint8_t(g(8)));
      r->set_v3(e.tag3_value = uint16_t(g(16)));
    }
    break;
  }
  case ATM: {
    u.atm_options = &m.atm;
    pb::AtmOptions *q = p->mutable_atm_options();
    q->set_v1(m.atm.tag1_value = uint8_t(g(8)));
    q->set_v2(m.atm.tag2_value = uint16_t(g(16)));
    // A fixed array inside the block, filled to its full declared length. check_body reads its
    // element 255, so it needs at least 256 elements.
    for (vpi &e : m.atm.tag3_value) {
      pb::Vpi *r = q->add_v3();
      r->set_v1(e.tag1_value = uint8_t(g(8)));
      r->set_v2(e.tag2_value = uint16_t(g(16)));
    }
    break;
  }
  case PFE_ATM: {
    pb::PfeAtm *q = p->mutable_pfe_atm();
    q->set_v1(u.if_pfe_atm_options.tag1_value = uint8_t(g(8)));
    q->set_v2(u.if_pfe_atm_options.tag2_value = uint8_t(g(8)));
    break;
  }
  case RED: {
    u.aos_red_list.tag1_value = m.reds;
    u.aos_red_list.tag1_count = kSeq;
    pb::RedList *q = p->mutable_red_list();
    for (red_profile &e : m.reds) {
      pb::RedProfile *r = q->add_v1();
      r->set_v1(e.tag1_value = uint8_t(g(8)));
      r->set_v2(e.tag2_value = uint8_t(g(8)));
      r->set_v3(e.tag3_value = uint16_t(g(16)));
      r->set_v4(e.tag4_value = uint8_t(g(8)));
      r->set_v5(e.tag5_value = uint8_t(g(8)));
      r->set_v6(e.tag6_value = uint8_t(g(8)));
      r->set_v7(e.tag7_value = uint8_t(g(8)));
    }
    break;
  }
  case CRMODE:
    p->mutable_crmode()->set_value(u.atm_crmode.value = uint8_t(g(8)));
    break;
  case TID: {
    u.iftlv_type_id_idx_seq.seq = m.tids;
    u.iftlv_type_id_idx_seq.seq_len = kSeq;
    pb::TypeIdIdxSeq *q = p->mutable_type_id_idx();
    for (iftlv_type_id_idx_idl &e : m.tids) {
      pb::TypeIdIdx *r = q->add_seq();
      r->set_type(e.type = g(32));
      r->set_id(e.id = g(32));
      r->set_idx(e.idx = g(32));
    }
    break;
  }
  case TPID: {
    pb::Tpid *q = p->mutable_tpid();
    // v is a reference, so the assignment inside add_value writes the codec's array as well. Each
    // element counts as one leaf, which is how pb_leaves treats a repeated scalar.
    for (uint16_t &v : u.esw_tpid_data.value)
      q->add_value(v = uint16_t(g(16)));
    break;
  }
  case OPTICS:
    optics(u.if_pfe_optics_options, p->mutable_optics_options(), g);
    break;
  case ETHER:
    // The bytes lie inside the union, so sizeof gives the real array length. The same call with a
    // pointer member, as in GENERIC, needs an explicit length.
    g.bytes(u.ether_addr.value, sizeof u.ether_addr.value, p->mutable_ether()->mutable_value());
    break;
  case MISC:
    misc(u.if_optics_misc, p->mutable_optics_misc(), g);
    break;
  case TAGP:
    tagp_fill(u.tagp, p->mutable_tagp(), g);
    break;
  case MSG_TAGP:
    msg_tagp_fill(m, u.msg_tagp, p->mutable_msg_tagp(), g);
    break;
  case GENERIC: {
    pb::Generic *q = p->mutable_generic();
    u.iftlv_generic.data = m.generic;
    u.iftlv_generic.len = kString;
    g.bytes(m.generic, kString, q->mutable_data());
    q->set_aux(u.iftlv_generic.aux = uint8_t(g(8)));
    break;
  }
  case COL:
    p->mutable_col()->set_value(u.ifatlv_col.value = uint8_t(g(8)));
    break;
  case CGA:
    g.bytes(u.ifatlv_cga_modifier.value, sizeof u.ifatlv_cga_modifier.value,
            p->mutable_cga()->mutable_value());
    break;
  case ANYCAST:
    p->mutable_sr_anycast()->set_value(u.ifatlv_sr_anycast.value = uint8_t(g(8)));
    break;
  case UPPP:
    uppp(m, u.if_uppp_tlv, p->mutable_uppp(), g);
    break;
  case PPPO:
    ppp_options(m, u.if_ppp_options, p->mutable_ppp_options(), g);
    break;
  case SVCS_LB:
    svcs_lb(m, u.if_svcs_lb_options, p->mutable_svcs_lb(), g);
    break;
  case SERVICES:
    services(m, u.if_services_tlv, p->mutable_services(), g);
    break;
  }
}

// Fills the header scalars, then the info elements, and links the blocks last. It returns a heap
// object because the blocks hold each other's addresses, which stay the same when only the
// unique_ptr moves.
std::unique_ptr<Msg> build() {
  auto m = std::make_unique<Msg>();
  // Clears just the Blocks part; the cast keeps memset off the protobuf object in the derived
  // struct. This also sets nstrings to 0, where str has to start.
  std::memset(static_cast<Blocks *>(m.get()), 0, sizeof(Blocks));
  Gen g;
  rts_hdr &h = m->base.hdr;
  pb::Hdr *p = m->proto.mutable_body();
  p->set_magic(h.rtsh_magic = g(32));
  p->set_version(h.rtsh_version = uint8_t(g(8)));
  p->set_type(h.rtsh_type = uint8_t(g(8)));
  p->set_op(h.rtsh_op = uint8_t(g(8)));
  p->set_flags(h.rtsh_flags = uint8_t(g(8)));
  // Just another random leaf; it does not hold the length of the encoded message.
  p->set_msglen(h.rtsh_msglen = g(32));
  p->set_seq(h.rtsh_seq = g(32));
  p->set_id(h.rtsh_id = g(32));
  p->set_hdrlen(h.rtsh_hdrlen = uint16_t(g(16)));
  p->set_spare(h.rtsh_spare = uint8_t(g(8)));
  for (unsigned i = 0; i < kInfos; i++) {
    info_fill(*m, m->info[i], p->add_info(), kRows[i].type, kRows[i].slot, g);
    m->info_ptr[i] = &m->info[i];
  }
  h.rtsh_info = m->info_ptr;
  h.rtsh_info_len = kInfos;
  // The kind is neither counted as a leaf nor set on the protobuf side, where choosing the body
  // stands for it.
  m->env.kind = 0;
  m->env.body = &m->base;
  m->leaves = g.leaves;
  return m;
}

// Leaves of a protobuf message: set scalars, bytes, and elements of repeated scalars.
size_t pb_leaves(const google::protobuf::Message &m) {
  const google::protobuf::Reflection *r = m.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor *> fields;
  r->ListFields(m, &fields);
  size_t n = 0;
  for (const auto *f : fields) {
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
      n += f->is_repeated() ? size_t(r->FieldSize(m, f)) : 1;
    else if (!f->is_repeated())
      n += pb_leaves(r->GetMessage(m, f));
    else
      for (int i = 0; i < r->FieldSize(m, f); i++)
        n += pb_leaves(r->GetRepeatedMessage(m, f, i));
  }
  return n;
}

// The allocator handed to the decoders, with an unused context argument. malloc may return null
// for size 0, so at least one byte is requested and null can only mean that the allocation failed.
void *alloc_cb(uint32_t n, void *) {
  return std::malloc(n ? n : 1);
}
void free_cb(void *p, void *) {
  std::free(p);
}

// Does not own the message; prepare holds it in a static. This and the buffers below are set
// before the benchmarks run, and the benchmark functions only read them.
Msg *g_msg;
std::vector<uint8_t> g_tlv, g_idr;
// the TLV16 payload (a test type: the first families in the dialect land later)
p_red g_red;
uint8_t g_red_s[16];
pb::PRed g_pred;
std::vector<uint8_t> g_tlv16;
std::string g_pb16;

// Builds a small fixed payload in both forms and checks that decoding and encoding it again gives
// the same bytes. It has 4 scalars, 64 elements of two values and one string, 4 + 128 + 1 = 133
// leaves; prepare prints that number as literal text, so it must be changed by hand along with the
// payload.
void prepare_tlv16() {
  // The struct keeps a pointer to g_red_s, so the array may be filled afterwards, as long as that
  // happens before the encode and before set_s copies it.
  g_red = p_red{0x1111, 0x2222, 0x3333, 0x4444, {}, g_red_s, sizeof g_red_s};
  g_pred.set_a(0x1111);
  g_pred.set_b(0x2222);
  g_pred.set_c(0x3333);
  g_pred.set_d(0x4444);
  for (uint32_t k = 0; k < 64; k++) {
    // The + 1 keeps both values nonzero: k = 0 gives 1 and 1, and k = 63 gives 64 and 498898.
    g_red.tab[k] = p_elem{uint16_t(k + 1), k * 7919u + 1};
    pb::PElem *e = g_pred.add_tab();
    e->set_a(k + 1);
    e->set_b(k * 7919u + 1);
  }
  for (uint8_t i = 0; i < sizeof g_red_s; i++)
    g_red_s[i] = uint8_t('a' + i);
  g_pred.set_s(g_red_s, sizeof g_red_s);
  // With a null buffer and length 0 the encoder only returns the size it needs; the second call
  // writes into a buffer of exactly that size.
  g_tlv16.resize(tlv_encode_p_red_0(&g_red, nullptr, nullptr, 0));
  tlv_encode_p_red_0(&g_red, nullptr, g_tlv16.data(), uint32_t(g_tlv16.size()));
  p_red d;
  std::vector<uint8_t> again(g_tlv16.size());
  // The order of the tests matters: d is encoded only if the decode consumed the whole input, and
  // the bytes are compared only if the length agrees.
  if (tlv_decode_p_red_0(&d, nullptr, g_tlv16.data(), uint32_t(g_tlv16.size()), alloc_cb,
                         nullptr) != int32_t(g_tlv16.size()) ||
      tlv_encode_p_red_0(&d, nullptr, again.data(), uint32_t(again.size())) != again.size() ||
      again != g_tlv16)
    std::fprintf(stderr, "codec_bench: TLV16 round trip differs\n"), std::exit(1);
  tlv_release_p_red_0(&d, nullptr, free_cb, nullptr);
  g_pb16 = g_pred.SerializeAsString();
}
std::string g_pb;

// Ends the process, so a failed check never leads on to timings. Being noreturn, it also lets the
// callers carry on after a check as if it had held.
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "codec_bench: %s\n", what);
  std::exit(1);
}

// Decoded body: every element back, deep values intact.
void check_body(const rts_msg &d) {
  if (d.kind != 0 || !d.body) fail("decoded envelope has no body");
  const rts_hdr &h = static_cast<const rts_base *>(d.body)->hdr;
  const rts_hdr &o = g_msg->base.hdr;
  if (h.rtsh_seq != o.rtsh_seq || h.rtsh_info_len != kInfos) fail("decoded header differs");
  const atm_options *a = h.rtsh_info[1]->member.atm_options;
  // The last value this check can reach in the array, so a decoder that stopped early in the list
  // would show up here.
  if (!a || a->tag3_value[255].tag2_value != g_msg->atm.tag3_value[255].tag2_value)
    fail("decoded atm_options differs");
  const if_optics_misc &mi = h.rtsh_info[12]->member.if_optics_misc;
  if (mi.tag3_value != g_msg->info[12].member.if_optics_misc.tag3_value)
    fail("decoded if_optics_misc differs");
  const if_svcs_lb_options &lb = h.rtsh_info[31]->member.if_svcs_lb_options;
  if (!lb.tag7_ptr || !lb.tag7_ptr->tag3_ptr ||
      lb.tag7_ptr->tag3_ptr->tag1_value != g_msg->fo_drop.tag1_value)
    fail("decoded if_svcs_lb_options differs");
  const if_ppp_options &po = h.rtsh_info[30]->member.if_ppp_options;
  // The count is tested before element 0 is read, and the discriminant before the union arm it
  // selects.
  if (po.tag2_count != kSeq || po.tag2_list[0]->disc != 4 ||
      memcmp(po.tag2_list[0]->u.if_ppp_pap_options_msg.tag5_bytes,
             g_msg->pppo[0].u.if_ppp_pap_options_msg.tag5_bytes, kString) != 0)
    fail("decoded if_ppp_options differs");
}

// Builds the message and its three encodings; each must decode and encode again
// to the same bytes, and both forms must carry the same number of leaves.
void prepare() {
  // Static, so the message outlives this call; the benchmarks reach it through g_msg until the
  // process ends.
  static std::unique_ptr<Msg> m = build();
  g_msg = m.get();
  size_t pl = pb_leaves(m->proto);
  // Compared before anything is encoded, because timings of two messages of different content
  // would say nothing about the formats.
  if (pl != m->leaves) {
    std::fprintf(stderr, "codec_bench: leaves codec=%u protobuf=%zu\n", m->leaves, pl);
    std::exit(1);
  }

  g_tlv.resize(tlv_encode_rts_msg_0(&m->env, nullptr, nullptr, 0));
  if (tlv_encode_rts_msg_0(&m->env, nullptr, g_tlv.data(), uint32_t(g_tlv.size())) != g_tlv.size())
    fail("TLV encode size differs from its query");
  rts_msg d;
  // Filled by the decode and passed on to the encode and the release of the same d. The original
  // message is encoded with a null mask instead.
  rts_msg_mask dm;
  if (tlv_decode_rts_msg_0(&d, &dm, g_tlv.data(), uint32_t(g_tlv.size()), alloc_cb, nullptr) !=
      int32_t(g_tlv.size()))
    fail("TLV decode failed");
  check_body(d);
  std::vector<uint8_t> again(g_tlv.size());
  if (tlv_encode_rts_msg_0(&d, &dm, again.data(), uint32_t(again.size())) != again.size() ||
      again != g_tlv)
    fail("TLV round trip differs");
  // What the decoder allocated is given back before d is used again for the IDR pass, which would
  // otherwise overwrite the only pointers to it.
  tlv_release_rts_msg_0(&d, &dm, free_cb, nullptr);

  g_idr.resize(idr_encode_rts_msg_0(&m->env, nullptr, 0));
  if (idr_encode_rts_msg_0(&m->env, g_idr.data(), uint32_t(g_idr.size())) != g_idr.size())
    fail("IDR encode size differs from its query");
  if (idr_decode_rts_msg_0(&d, g_idr.data(), uint32_t(g_idr.size()), alloc_cb, nullptr) !=
      int32_t(g_idr.size()))
    fail("IDR decode failed");
  check_body(d);
  // Clears the TLV bytes left from the first pass as well as setting the new length, so the
  // comparison sees only what the IDR encoder wrote.
  again.assign(g_idr.size(), 0);
  if (idr_encode_rts_msg_0(&d, again.data(), uint32_t(again.size())) != again.size() ||
      again != g_idr)
    fail("IDR round trip differs");
  idr_release_rts_msg_0(&d, free_cb, nullptr);

  if (!m->proto.SerializeToString(&g_pb)) fail("protobuf serialize failed");
  pb::Envelope back;
  if (!back.ParseFromString(g_pb) || back.SerializeAsString() != g_pb)
    fail("protobuf round trip differs");
  // Runs before the summary line is formatted, as that line prints the sizes of g_tlv16 and
  // g_pb16.
  prepare_tlv16();
  char line[192];
  std::snprintf(line, sizeof line,
                "leaves=%u tlv32=%zu idr=%zu protobuf=%zu bytes; tlv16 payload: leaves=133 "
                "tlv16=%zu protobuf=%zu bytes",
                m->leaves, g_tlv.size(), g_idr.size(), g_pb.size(), g_tlv16.size(), g_pb16.size());
  // Adds the summary to the context block that the library prints ahead of the results, so it has
  // to be registered before the benchmarks run.
  benchmark::AddCustomContext("message", line);
}

// Called after the timing loop, when iterations() holds the final count. The rate is based on each
// format's own size, so a compact format can show fewer bytes per second and still be faster per
// message; the bytes counter gives the size needed to compare them.
void bytes_counter(benchmark::State &st, size_t n) {
  st.SetBytesProcessed(int64_t(st.iterations() * n));
  st.counters["bytes"] = double(n);
}

// Times f(buf, len) writing into a buffer of the given size.
template <class F> void write_into(benchmark::State &st, size_t size, F f) {
  // Allocated once outside the loop, so only f is timed. The size comes from the earlier encoding,
  // so f finds exactly the room it needs.
  std::vector<uint8_t> buf(size);
  for (auto _ : st) {
    auto r = f(buf.data(), uint32_t(size));
    // Keeps the result in use, and ClobberMemory makes the compiler assume the written bytes are
    // read. For the memcpy cases r is the destination pointer itself, which exposes the buffer;
    // without that the copy could be removed.
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  bytes_counter(st, size);
}

void BM_tlv32_encode(benchmark::State &st) {
  write_into(st, g_tlv.size(), [](uint8_t *b, uint32_t l) {
    return tlv_encode_rts_msg_0(&g_msg->env, nullptr, b, l);
  });
}
void BM_idr_encode(benchmark::State &st) {
  write_into(st, g_idr.size(),
             [](uint8_t *b, uint32_t l) { return idr_encode_rts_msg_0(&g_msg->env, b, l); });
}
void BM_protobuf_serialize(benchmark::State &st) {
  // SerializeToArray works out the message size before it writes, so that pass is part of the
  // time, while the codec encoders here are simply given the known length.
  write_into(st, g_pb.size(),
             [](uint8_t *b, uint32_t l) { return g_msg->proto.SerializeToArray(b, int(l)); });
}
void BM_memcpy_tlv32(benchmark::State &st) {
  write_into(st, g_tlv.size(), [](uint8_t *b, uint32_t l) { return memcpy(b, g_tlv.data(), l); });
}
void BM_memcpy_idr(benchmark::State &st) {
  write_into(st, g_idr.size(), [](uint8_t *b, uint32_t l) { return memcpy(b, g_idr.data(), l); });
}

// A caller without a buffer of the right size: one walk into a growable buffer
// (from empty each time) against a size query, an allocation and the encode.
void BM_tlv32_encode_grow(benchmark::State &st) {
  for (auto _ : st) {
    // A fresh empty buffer for each iteration, so the cost of growing it is measured every time
    // and not only on the first pass.
    idl_growbuf g{};
    int32_t r = idl_encode_grow(&idl_dialect_tlv32, &idl_type_rts_msg, &g_msg->env, nullptr, &g);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
    // The grown buffer belongs to the caller, and freeing it inside the loop keeps memory use flat
    // and counts the free, as BM_tlv32_encode_query does.
    free(g.data);
  }
  bytes_counter(st, g_tlv.size());
}

void BM_tlv32_encode_query(benchmark::State &st) {
  for (auto _ : st) {
    // The message is walked twice per iteration, once for the size and once to write it. This is
    // the price of an exact allocation, to be set against the regrowing above.
    uint32_t n = tlv_encode_rts_msg_0(&g_msg->env, nullptr, nullptr, 0);
    uint8_t *b = static_cast<uint8_t *>(malloc(n));
    benchmark::DoNotOptimize(tlv_encode_rts_msg_0(&g_msg->env, nullptr, b, n));
    benchmark::ClobberMemory();
    free(b);
  }
  bytes_counter(st, g_tlv.size());
}

// Decoders release what they allocated each time; protobuf parses into a
// fresh message each time likewise.

void BM_tlv32_decode(benchmark::State &st) {
  for (auto _ : st) {
    rts_msg d;
    rts_msg_mask dm;
    int32_t n =
        tlv_decode_rts_msg_0(&d, &dm, g_tlv.data(), uint32_t(g_tlv.size()), alloc_cb, nullptr);
    // The result is only kept alive and not tested, since prepare has already decoded these same
    // bytes in full.
    benchmark::DoNotOptimize(n);
    tlv_release_rts_msg_0(&d, &dm, free_cb, nullptr);
  }
  bytes_counter(st, g_tlv.size());
}
void BM_idr_decode(benchmark::State &st) {
  for (auto _ : st) {
    rts_msg d;
    int32_t n = idr_decode_rts_msg_0(&d, g_idr.data(), uint32_t(g_idr.size()), alloc_cb, nullptr);
    benchmark::DoNotOptimize(n);
    idr_release_rts_msg_0(&d, free_cb, nullptr);
  }
  bytes_counter(st, g_idr.size());
}
void BM_protobuf_parse(benchmark::State &st) {
  for (auto _ : st) {
    // Constructed and destroyed inside the loop, so its allocations and frees are timed like the
    // decoders' allocate and release calls. Reusing one object would let protobuf keep its memory
    // between passes.
    pb::Envelope e;
    bool ok = e.ParseFromArray(g_pb.data(), int(g_pb.size()));
    benchmark::DoNotOptimize(ok);
  }
  bytes_counter(st, g_pb.size());
}

void BM_tlv16_encode(benchmark::State &st) {
  write_into(st, g_tlv16.size(),
             [](uint8_t *b, uint32_t l) { return tlv_encode_p_red_0(&g_red, nullptr, b, l); });
}
void BM_tlv16_decode(benchmark::State &st) {
  for (auto _ : st) {
    p_red d;
    // The mask argument is null here, in the release below and in prepare_tlv16, unlike the TLV32
    // decode, which fills a mask.
    benchmark::DoNotOptimize(tlv_decode_p_red_0(&d, nullptr, g_tlv16.data(),
                                                uint32_t(g_tlv16.size()), alloc_cb, nullptr));
    tlv_release_p_red_0(&d, nullptr, free_cb, nullptr);
  }
  bytes_counter(st, g_tlv16.size());
}
void BM_memcpy_tlv16(benchmark::State &st) {
  write_into(st, g_tlv16.size(),
             [](uint8_t *b, uint32_t l) { return memcpy(b, g_tlv16.data(), l); });
}
void BM_protobuf_serialize_tlv16(benchmark::State &st) {
  write_into(st, g_pb16.size(),
             [](uint8_t *b, uint32_t l) { return g_pred.SerializeToArray(b, int(l)); });
}
void BM_protobuf_parse_tlv16(benchmark::State &st) {
  for (auto _ : st) {
    pb::PRed r;
    benchmark::DoNotOptimize(r.ParseFromArray(g_pb16.data(), int(g_pb16.size())));
  }
  bytes_counter(st, g_pb16.size());
}

} // namespace

// These lines register the functions while static objects are initialised, before main and before
// any data exists. Nothing is timed until RunSpecifiedBenchmarks.
BENCHMARK(BM_tlv32_encode);
BENCHMARK(BM_tlv32_encode_grow);
BENCHMARK(BM_tlv32_encode_query);
BENCHMARK(BM_tlv32_decode);
BENCHMARK(BM_idr_encode);
BENCHMARK(BM_idr_decode);
BENCHMARK(BM_memcpy_tlv32);
BENCHMARK(BM_memcpy_idr);
BENCHMARK(BM_protobuf_serialize);
BENCHMARK(BM_protobuf_parse);
BENCHMARK(BM_tlv16_encode);
BENCHMARK(BM_tlv16_decode);
BENCHMARK(BM_memcpy_tlv16);
BENCHMARK(BM_protobuf_serialize_tlv16);
BENCHMARK(BM_protobuf_parse_tlv16);

// Declared by hand with no shared header, so a changed parameter list in one of those definitions
// shows up only when linking.
void route_bench_prepare();   // route_bench.cc
void iface_bench_prepare();   // iface_bench.cc
void nexthop_bench_prepare(); // nexthop_bench.cc
void nhinfo_bench_prepare();  // nhinfo_bench.cc

int main(int argc, char **argv) {
  // Removes the flags the library knows from argv, so whatever remains for the next call is a
  // mistake and ends the run with status 2 before any message is built.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  // All the preparation runs even when a filter selects a single benchmark, and it must come
  // before the run, because the benchmark functions read the globals it fills without checking
  // them.
  prepare();
  route_bench_prepare();
  iface_bench_prepare();
  nexthop_bench_prepare();
  nhinfo_bench_prepare();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
