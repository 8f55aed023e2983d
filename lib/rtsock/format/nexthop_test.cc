// Next-hop (10) and composite next-hop (83) bodies of decoded records.
#include <quarn/rts_format.h>
#include <quarn/rts_idl_gen.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Messages passed to the error callback, each stored as "level:text", so one comparison checks
// both severity and wording. It outlives the fixture, hence the clear in SetUp.
std::vector<std::string> g_said;
void said(rtslib_cookie *, void *, uint32_t level, const char *text) {
  g_said.push_back(std::to_string(level) + ":" + text);
}

struct NhFmt : ::testing::Test {
  rtslib_cookie *h = rtslib_cookie_create();
  char buf[4096];
  // Result of the latest render call; check it before rendering again.
  int rc = 0;
  void SetUp() override {
    h->err_cb = said;
    g_said.clear();
  }
  void TearDown() override { rtslib_cookie_destroy(h); }
  // A len below 4096 makes the formatter see a smaller buffer, which is how overflow is provoked.
  // It must not exceed the size of buf. The text is returned as a copy, so a later render leaves
  // it unchanged.
  std::string render(const void *msg, uint32_t mode = 0, uint32_t len = 4096) {
    rc = rtslib_format_output(h, buf, len, mode, msg);
    return buf;
  }
};

rts_msg_info info(uint32_t type) {
  // Value-initialised, so members a case does not set read as zero.
  rts_msg_info e{};
  e.info_type = type;
  return e;
}

// A resolver that reports failure for every address, so that gateways appear in numeric form and
// the expected text does not depend on name lookup.
int no_name(const uint8_t *, char *, uint32_t) {
  return -1;
}

TEST_F(NhFmt, NextHopLineGatewayAndMulticastRouteEntries) {
  rtslib_format_set_resolver(no_name);
  rnh_msg m{};
  m.header.rtsh_type = 10;
  m.header.rtsh_flags = 0x02;
  m.af = 2, m.type = 2, m.flags = 0x21, m.uflags = 0x40;
  m.idx.value = 7, m.ifidx.value = 9, m.filteridx = 3, m.tid = 4, m.lr_id = 1;
  uint8_t tnp[8] = {8, 41, 0, 0, 0x10, 0, 0, 0};
  uint8_t in4[8] = {8, 2, 0, 0, 192, 0, 2, 1};
  uint8_t unset[8] = {0, 2, 0, 0, 192, 0, 2, 1}; // length byte 0: no gateway
  sockaddr_idl gw{};
  m.gateway = &gw;
  m.gateway_count = 1;
  // Slot 1 stays 0, which gives the single space between the first two entries. Slots 2 and 3 are
  // both set to show that neighbours run together.
  m.mcrt[0].value = 5, m.mcrt[2].value = 7, m.mcrt[3].value = 8;
  // Ends in one space, and the " req_ack" that follows brings its own, hence the double space in
  // the output.
  const char *line = " nh=ucst flags=0x21 uflags=0x40 idx=7 ifidx=9 filteridx=3 tid=4 lr_id=1 ";
  // The cases cover a numeric gateway, one whose text mode 4 leaves empty while its separating
  // space stays, a null address and one with length byte 0. With count 1000, the 128 slots less
  // the first four leave 124 zero entries, one space each.
  struct Case {
    uint8_t *sa;
    uint32_t mode, count;
    std::string want;
  } cases[] = {
      {tnp, 0, 3, std::string("inet 0x10/8") + line + " req_ack mcrtc=5 mcrtc=7\n"},
      {in4, 4, 4, std::string("inet ") + line + " req_ack mcrtc=5 mcrtc=7mcrtc=8\n"},
      {in4, 0, 0, std::string("inet 192.0.2.1") + line + " req_ack \n"},
      {nullptr, 0, 1, std::string("inet") + line + " req_ack mcrtc=5\n"},
      {unset, 0, 1, std::string("inet") + line + " req_ack mcrtc=5\n"},
      // a count past the table stops at its 128 slots
      {nullptr, 0, 1000,
       std::string("inet") + line + " req_ack mcrtc=5 mcrtc=7mcrtc=8" + std::string(124, ' ') +
           "\n"},
  };
  for (const Case &c : cases) {
    gw.sa = c.sa;
    gw.sa_len = c.sa ? 8 : 0;
    m.mcrt_count = c.count;
    std::string s = render(&m, c.mode);
    EXPECT_EQ(rc, 0);
    // The 19 skipped characters are the length of the searched name and command columns, so the
    // comparison covers the body through the final newline.
    EXPECT_EQ(s.substr(s.find("nexthop    nop     ") + 19), c.want) << c.count;
  }
  // The resolver is set without a cookie, so destroying the fixture's cookie would not undo it; it
  // is reset here for the tests that follow.
  rtslib_format_set_resolver(nullptr);
}

TEST_F(NhFmt, MulticastRouteTextThatOverflowsFailsTheRendering) {
  rnh_msg m{};
  m.header.rtsh_type = 10;
  for (auto &slot : m.mcrt)
    slot.value = 0x80000000u; // "mcrtc=-2147483648": 128 of them pass 2048 bytes
  m.mcrt_count = 128;
  render(&m);
  // The failure surfaces as -1 with a level 2 warning, the same report as for an output buffer
  // that is too small, though here it is the local route text that overflows.
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(g_said, std::vector<std::string>{
                        "2:rtslib: WARNING output brief buffer too small for format!\n"});
  // 120 entries of 17 characters leave 8 bytes of the 2048 free, enough for the terminator; a
  // 121st would not fit.
  m.mcrt_count = 120; // 2040 bytes fit
  std::string s = render(&m);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(s.find("mcrtc=-2147483648\n"), std::string::npos);
}

TEST_F(NhFmt, RpfListOnlyForInterfaceListNextHops) {
  rnh_msg m{};
  m.header.rtsh_type = 10;
  m.nh_info.rnh_type = 16;
  mcast_rpf_element_info el[2]{};
  el[0].tag1_rec.value = 11;
  // Discriminant 1 selects the MPLS label pair, input label first. The tag8 discriminant below,
  // also 1, selects the policer whose value prints as minrate.
  el[0].tag2_union.disc = 1;
  el[0].tag2_union.u.mpls_data = {100, 200};
  el[0].tag3_value = 3, el[0].tag4_value = 0x10, el[0].tag5_value = 5, el[0].tag6_value = 6;
  el[0].tag7_value = 7, el[0].tag9_value = 9, el[0].tag10_value = 10;
  el[0].tag8_union.disc = 1;
  el[0].tag8_union.u.inverse_policer.tag1_value = 500;
  // Both discriminants stay 0 in this element, so its labels and minimum rate are expected as
  // zeros.
  el[1].tag1_rec.value = 12;
  // A reference into m, so the length set for each case below changes the record being rendered.
  mcast_rpf_element_list &l = m.nh_info.u.mcast_rpf_element_list;
  l.tag2_list = el;
  l.tag2_count = 2;
  const char *rpf = " RPF info  type=16 len=4 num-elems=2\n"
                    "{ifidx=11 ilbl=100 olbl=200 wt=3 flags=0x10 session id=5 type=6 gen_num=7 "
                    "status=9 ref=10 minrate=500}\n"
                    "{ifidx=12 ilbl=0 olbl=0 wt=0 flags=0x0 session id=0 type=0 gen_num=0 "
                    "status=0 ref=0 minrate=0}\n";
  // The first case meets all three conditions, and each of the others breaks exactly one: the
  // next-hop type, the length, then the discriminant. The list data stays in place throughout, so
  // only the conditions can hide it.
  struct Case {
    uint8_t nh;
    uint32_t disc, len;
    bool shown;
  } cases[] = {{19, 16, 4, true}, {2, 16, 4, false}, {19, 16, 0, false}, {19, 15, 4, false}};
  for (const Case &c : cases) {
    m.type = c.nh;
    m.nh_info.rnh_type = c.disc;
    l.tag1_value = c.len;
    std::string s = render(&m);
    EXPECT_EQ(s.find(rpf) != std::string::npos, c.shown) << s;
    // The bare word is searched too, so a partly printed list cannot pass as a hidden one.
    EXPECT_EQ(s.find("RPF") != std::string::npos, c.shown) << s;
  }
}

TEST_F(NhFmt, NextHopInfoElementsInOrder) {
  rnh_msg m{};
  m.header.rtsh_type = 10;
  m.type = 5; // indr: opaque records render, MPLS data does not
  std::vector<rts_msg_info> e;
  uint8_t opq[36] = {0};
  uint16_t t = 10, len = 33;
  memcpy(opq, &t, 2), memcpy(opq + 2, &len, 2);
  opq[12] = 10, opq[15] = 2;
  e.push_back(info(0x02000001));
  e.back().member.opaque_data = {opq, sizeof opq};
  e.push_back(info(0x02000003));
  e.back().member.af_fixup.af = 28;
  e.push_back(info(0x02000004));
  e.back().member.s32 = uint32_t(-3);
  e.push_back(info(0x02000005));
  e.back().member.rnhtlv_adders.value = 0xabc;
  // The zero in the middle must vanish from the child_nh text. The child_ifl element reuses the
  // array with a count of 1, so only the 4 appears there.
  idl_u32_rec kids[3] = {{4}, {0}, {6}};
  e.push_back(info(0x02000008));
  e.back().member.rnhtlv_cont_cnh_indices = {kids, 3};
  e.push_back(info(0x02000009));
  e.back().member.rnhtlv_cont_cifl_indices = {kids, 1};
  e.push_back(info(0x02000006)); // the same member type, not rendered
  e.back().member.opaque_data = {opq, sizeof opq};
  e.push_back(info(0x02000014)); // a zero OAM id prints nothing
  e.push_back(info(0x02000014));
  e.back().member.rnhtlv_oam_session_id.oam_id = 77;
  e.push_back(info(0x02000019));
  e.back().member.rnhtlv_version_id.value = 8;
  e.push_back(info(0x0200001c));
  e.back().member.rnhtlv_stats_id_group_id.value = 9;
  std::vector<rts_msg_info *> list;
  // Pointers are collected only after the last push_back, since growth of the vector may move its
  // elements.
  for (auto &x : e)
    list.push_back(&x);
  m.header.rtsh_info = list.data();
  m.header.rtsh_info_len = uint32_t(list.size());
  msg_tagp mpls{};
  // Opcode 1 would be printed for another next-hop type, so its absence from the output comes from
  // type 5 alone.
  mpls.tag.opcode = 1;
  m.mpls = &mpls;
  m.mpls_count = 1;
  std::string s = render(&m);
  EXPECT_EQ(rc, 0);
  std::string want = "protod-tlv: Error: indr for Unknown TLV type =0, rtb-id 0, esi "
                     "00:00:00:00:00:00:00:00:00:00, vlan 0, peer-id 10.0.0.2 "
                     " af_fixup=inet6 iflidx_fixup = -3 nh_adders=0x0000000000000abc"
                     "child_nh=4 6 child_ifl=4  oam-id = 77 nh-version id = 8\n sgid = 9\n\n";
  // Stops here on short output, because the unsigned subtraction below would wrap and make substr
  // throw.
  ASSERT_GE(s.size(), want.size());
  // Comparing the tail also proves that nothing, MPLS data in particular, comes after the last
  // element.
  EXPECT_EQ(s.substr(s.size() - want.size()), want);
}

TEST_F(NhFmt, NextHopMplsData) {
  rnh_msg m{};
  m.header.rtsh_type = 10;
  msg_tag_label lbl[2]{};
  // 0xfffff fills all 20 bits of an MPLS label and must come back as 1048575, unmixed with the
  // protocol and attribute set beside it.
  msg_tag_label_set_label(&lbl[0], 0xfffff);
  msg_tag_label_set_label_proto(&lbl[0], 3);
  msg_tag_label_set_lb_attr(&lbl[0], 1);
  msg_tag_label_set_label(&lbl[1], 16);
  msg_tagp d{};
  d.tag = {0x8, 1, 2, 1500, lbl, 2, 0, 0};
  d.policer_count = 4;
  m.mpls = &d;
  m.mpls_count = 1;
  std::string tail =
      std::string(", flags=0x8, selfid=1, parentid=2, mtu=1500, "
                  "lbl_count=2, policer_count=4 label[0]: label=1048575, proto=3, lb_attr=") +
      rtslib_format_lb_attr(1) +
      " label[1]: label=16, proto=0, lb_attr=" + rtslib_format_lb_attr(0) + " \n";
  // Opcodes 1 and 13 are the edges of the printed range, with 0 and 14 just outside it. The last
  // case has a valid opcode but the excluded type 5.
  struct Case {
    uint8_t nh, opcode;
    bool shown;
  } cases[] = {{2, 1, true}, {2, 13, true}, {2, 0, false}, {2, 14, false}, {5, 1, false}};
  for (const Case &c : cases) {
    m.type = c.nh;
    d.tag.opcode = c.opcode;
    std::string s = render(&m);
    std::string want = "MPLS Data: opcode=" + std::to_string(c.opcode) + tail;
    EXPECT_EQ(s.find(want) != std::string::npos, c.shown) << s;
    EXPECT_EQ(s.find("MPLS") != std::string::npos, c.shown) << s;
  }
  m.type = 2;
  d.tag.opcode = 1;
  render(&m, 0, 200); // the label list stops when the buffer is full
  EXPECT_EQ(rc, -1);
  // Just one message in total: the earlier renders report nothing, and the overflow is reported
  // once rather than once per label.
  EXPECT_EQ(g_said.size(), 1u);
}

struct Comp {
  rnhc_msg m{};
  std::vector<rts_msg_info> e;
  std::vector<rts_msg_info *> list;
  Comp() {
    m.header.rtsh_type = 83;
    e.reserve(16); // add() hands out references into e
  }
  rts_msg_info &add(uint32_t type) {
    e.push_back(info(type));
    return e.back();
  }
  // Rebuilds the pointer list from the current elements, so call it again after adding one. The
  // result points into this object and must not outlive it. With no elements the list is null and
  // its length 0.
  const rnhc_msg *msg() {
    list.clear();
    for (auto &x : e)
      list.push_back(&x);
    m.header.rtsh_info = list.empty() ? nullptr : list.data();
    m.header.rtsh_info_len = uint32_t(list.size());
    return &m;
  }
};

std::string body(const std::string &s) {
  // Drops everything up to the end of the 19-character name and command columns. If they are not
  // found the full text comes back, so a failed comparison shows what was printed.
  size_t at = s.find("NH-comp    nop     ");
  return at == std::string::npos ? s : s.substr(at + 19);
}

TEST_F(NhFmt, CompositeFunctionsAndTunnels) {
  uint8_t gre[12] = {0x2a, 0, 0, 0, 0x01, 0x02, 0, 0x0a, 0x05, 0x06, 0, 0x0a}; // key, dst, src
  // Functions 24 and 25 sit on either side of the end of the name table, while 7 hits an unnamed
  // position inside it. The tunnel cases vary type, flag 4 and data length. The expected
  // addresses, such as 0xa000201 from bytes 01 02 00 0a, assume a little-endian host.
  struct Case {
    uint16_t fn;
    uint8_t tuntype;
    uint32_t flags, datalen;
    const char *want;
  } cases[] = {
      {7, 0, 0, 0, "fn=??? \n"},
      {0, 0, 0, 0, "fn=??? \n"},
      {25, 0, 0, 0, "fn=??? \n"},
      {24, 0, 0, 0, "fn=PBB Multicast Encapsulation NH \n"},
      {13, 1, 0, 12, "fn=Load Balance \n"}, // a tunnel prints only for function 19
      {19, 2, 4, 12,
       "fn=Tunnel tuntype GRE-V6 encapid 3  decapid 4 tunid 5  flags 0x4 anchor_id 6 \n"},
      {19, 1, 4, 12,
       "fn=Tunnel tuntype GRE-V4 encapid 3  decapid 4 tunid 5  flags 0x4 anchor_id 6 srcip "
       "0xa000605 "
       "destip 0xa000201 grekey 42 antispoof 0x2a \n"},
      {19, 1, 0, 12,
       "fn=Tunnel tuntype GRE-V4 encapid 3  decapid 4 tunid 5  flags 0x0 anchor_id 6 srcip "
       "0xa000605 "
       "destip 0xa000201 antispoof 0x2a \n"},
      {19, 1, 0, 0,
       "fn=Tunnel tuntype GRE-V4 encapid 3  decapid 4 tunid 5  flags 0x0 anchor_id 6 \n"},
      {19, 5, 0, 4,
       "fn=Tunnel tuntype IPv4-over-IPv6 encapid 3  decapid 4 tunid 5  flags 0x0 anchor_id 6 "
       "antispoof 0x2a \n"},
      {19, 9, 0, 12, "fn=Tunnel tuntype ? encapid 3  decapid 4 tunid 5  flags 0x0 anchor_id 6 \n"},
  };
  for (const Case &c : cases) {
    Comp k;
    k.add(0x04000002).member.nh_comp_func.value = c.fn;
    // This reference stays valid although elements live in a vector, because Comp reserves room
    // for 16 up front.
    nh_comp_tunnel_params_idl &t = k.add(0x0400001b).member.nh_comp_tunnel_params_idl;
    t.tuntype = c.tuntype, t.encapid = 3, t.decapid = 4, t.tunid = 5, t.anchor_id = 6;
    t.flags = c.flags;
    t.tag7_bytes = c.datalen ? gre : nullptr;
    t.tag7_len = c.datalen;
    k.m.idx.value = 12, k.m.refcnt = 2, k.m.tid = 3, k.m.hw_token = 99;
    k.m.af2 = 28; // the first family byte is 0
    std::string s = render(k.msg());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(body(s),
              std::string("nh=comp idx=12 refcnt=2, af=inet6, tid=3 hw_token=99 ") + c.want);
  }
}

TEST_F(NhFmt, CompositeListsFilterAndLabels) {
  Comp k;
  // With both family fields set the first must win, so inet is expected and not inet6.
  k.m.af = 2;
  k.m.af2 = 28;
  uint16_t dl[3] = {7, 8, 9};
  nh_comp_dlnh_params_idl &d = k.add(0x0400001d).member.nh_comp_dlnh_params_idl;
  d = {0x3, dl, 3};
  idl_u32_rec comp[2] = {{101}, {102}}, many[40];
  for (uint32_t i = 0; i < 40; i++)
    many[i].value = 1000000 + i; // 8 bytes each: 15 fit in 128
  k.add(0x04000001).member.nh_comp_nh_list_idl = {comp, 2};
  k.add(0x04000003).member.nh_comp_derived_nh_list_idl = {many, 40};
  k.add(0x04000001).member.nh_comp_nh_list_idl = {many, 40}; // only the first of a type counts
  k.add(0x04000005).member.nh_comp_filter_idx.value = 17;
  msg_tag_label lbl{};
  msg_tag_label_set_label(&lbl, 3);
  msg_tag_label_set_label_cos_action(&lbl, 2);
  msg_tag_label_set_label_cos_value(&lbl, 5);
  msg_tag_label_set_label_ttl_action(&lbl, 1);
  msg_tag_label_set_label_proto(&lbl, 4);
  msg_tagp &mp = k.add(0x04000008).member.msg_tagp;
  mp.tag = {0x1, 2, 3, 1, &lbl, 1, 6, -1}; // one label just fits in 200 bytes
  std::string derv;
  // Fifteen entries of 8 characters make 120. A sixteenth would bring the text to 128 and leave no
  // room for the terminator, so the other 25 are dropped.
  for (uint32_t i = 0; i < 15; i++)
    derv += std::to_string(1000000 + i) + ",";
  std::string s = render(k.msg());
  EXPECT_EQ(rc, 0);
  // Sections appear in the formatter's fixed order. The second comp element leaves no trace, and
  // the offset of -1 is shown as 4294967295.
  EXPECT_EQ(body(s),
            "nh=comp idx=0 refcnt=0, af=inet, tid=0 hw_token=0 dlnh_flags 0x3 dlnh_list_len 3 "
            "dlnh-list=7 8 9  comp=101,102, derv=" +
                derv +
                " filter 17 comp label: opcode=6, offset=4294967295, flags=0x1, selfid=2, "
                "parentid=3, mtu=1, label_count=1, policer_count=0 label_proto=4, "
                "label_cos_action=2, label_cos_value=5, label=3, label_ttl_action=1, lb_attr=" +
                rtslib_format_lb_attr(0) + "  \n");
  // the 200-byte label text ends where a label no longer fits
  msg_tag_label labels[4] = {lbl, lbl, lbl, lbl};
  // mp still refers to the element inside k, so the next msg() call renders the longer label
  // array.
  mp.tag.labels = labels;
  mp.tag.label_count = 4;
  s = render(k.msg());
  size_t at = s.find("comp label: ");
  ASSERT_NE(at, std::string::npos);
  // 199 is the 200-byte label text less its terminator, so the text is filled to the last byte and
  // cut inside a label. The space and newline after it are still printed, as this does not fail
  // the rendering.
  EXPECT_EQ(s.size() - at, strlen("comp label: ") + 199 + strlen(" \n"));
}

TEST_F(NhFmt, CompositeInfoListCountOfZeroModulo65536IsRejected) {
  Comp k;
  const rnhc_msg *m = k.msg();
  // An absent list succeeds with just the main line, in contrast to the non-empty list below whose
  // count wraps to zero.
  EXPECT_EQ(body(render(m)), "nh=comp idx=0 refcnt=0, af=unspec, tid=0 hw_token=0 \n");
  EXPECT_EQ(rc, 0);
  rts_msg_info e = info(0x04000002);
  // All 65536 slots point to one element, so the list really is as long as its header says when
  // the count is rejected.
  std::vector<rts_msg_info *> list(65536, &e);
  k.m.header.rtsh_info = list.data();
  k.m.header.rtsh_info_len = 65536;
  render(&k.m);
  EXPECT_EQ(rc, -1);
  // Level 3 and this wording come from the element count check, which sets it apart from the level
  // 2 warning for lack of space.
  EXPECT_EQ(g_said, std::vector<std::string>{"3:rtslib: ERROR Failed to parse TLVs on composite-NH "
                                             "msg: Invalid argument\n"});
  k.m.header.rtsh_info_len = 65537; // the low 16 bits: one element
  EXPECT_EQ(body(render(&k.m)), "nh=comp idx=0 refcnt=0, af=unspec, tid=0 hw_token=0 fn=??? \n");
  EXPECT_EQ(rc, 0);
}

TEST_F(NhFmt, CompositeHeaderThatDoesNotFitFails) {
  Comp k;
  k.add(0x04000002).member.nh_comp_func.value = 1;
  // Sixty bytes are too few for the main line. The composite body itself returns 0 in that case,
  // so the -1 and the warning come from the failed cursor.
  render(k.msg(), 0, 60);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(g_said, std::vector<std::string>{
                        "2:rtslib: WARNING output brief buffer too small for format!\n"});
}

} // namespace
