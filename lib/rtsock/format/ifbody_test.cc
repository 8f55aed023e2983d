// Interface message bodies rendered through the frame from decoded records.
#include <quarn/rts_format.h>
#include <quarn/rts_format_if.h>
#include <quarn/rts_idl_gen.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// The header's info list: elements added in order, attached at the end.
struct Infos {
  // A deque keeps earlier elements in place when another is added at the end, so the pointers kept
  // in p and the references returned by add() stay valid. A vector of elements could move them.
  std::deque<rts_msg_info> e;
  std::vector<rts_msg_info *> p;
  // The new element is value-initialised, so a test sets just the members it cares about and may
  // rely on the rest being zero, as the zero ESI cases do.
  rts_msg_info &add(uint32_t type) {
    e.emplace_back();
    e.back().info_type = type;
    p.push_back(&e.back());
    return e.back();
  }
  // Hands the header a pointer into p, so call it after the last add(): a further add() may
  // reallocate p. This object must also outlive each use of the header.
  void attach(rts_hdr &h) {
    h.rtsh_info = p.data();
    h.rtsh_info_len = uint32_t(p.size());
  }
};

const uint8_t kEsi[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0xab};
constexpr const char kEsiText[] = "00:01:02:03:04:05:06:07:08:ab";

// Each test gets its own cookie, made with the fixture object and destroyed in TearDown().
struct IfBody : ::testing::Test {
  rtslib_cookie *h = rtslib_cookie_create();
  void TearDown() override { rtslib_cookie_destroy(h); }
  // The text after the brief header (35 characters) without the final newline.
  std::string body(const void *msg) {
    char buf[4096];
    EXPECT_EQ(rtslib_format_output(h, buf, sizeof buf, 0, msg), 0);
    std::string s = buf;
    // An EXPECT does not end the function, so the return below checks the size again before
    // cutting. For a text of 40 characters it takes the 4 from index 35 and leaves out the newline
    // at index 39.
    EXPECT_GT(s.size(), 36u) << s;
    EXPECT_EQ(s.back(), '\n');
    return s.size() > 36 ? s.substr(35, s.size() - 36) : s;
  }
  // Renders into buffers of every length up to the full text: each either
  // holds the whole text or fails, never writing past its end.
  void sweep(const void *msg) {
    // The text rendered into ample room is the reference for the loop. The ASSERT stops here on
    // failure, since the length taken from it would mean nothing.
    std::vector<char> full(4096);
    ASSERT_EQ(rtslib_format_output(h, full.data(), uint32_t(full.size()), 0, msg), 0);
    size_t n = strlen(full.data());
    // The text needs n characters and a terminator. With n = 10, lengths 1 to 10 must return -1
    // and length 11 must return 0 with the same text.
    for (size_t len = 1; len <= n + 1; len++) {
      std::vector<char> b(len); // heap-exact, so the sanitizer sees an overrun
      int rc = rtslib_format_output(h, b.data(), uint32_t(len), 0, msg);
      EXPECT_EQ(rc, len > n ? 0 : -1) << len;
      if (rc == 0) {
        EXPECT_STREQ(b.data(), full.data());
      }
    }
  }
};

TEST(IfBodyLists, FirewallBindings) {
  // The top bit of the bind type chooses Input or Output and the low bits choose the kind, so 0x82
  // is an output policer. The other two members are the number after the colon and the precedence.
  dfw_bind two[] = {{0x01, 5, 1}, {0x82, 7, 2}};
  // Covers unknown kinds in both directions (0x00, 0x0e and 0xff) next to the two service filter
  // kinds 0x0d and 0x8c. An unknown kind still prints its index and precedence.
  dfw_bind odd[] = {{0x00, 1, 0}, {0x0e, 2, 0}, {0xff, 3, 9}, {0x0d, 4, 0}, {0x8c, 5, 0}};
  struct Case {
    dfw_bind *binds;
    uint32_t count;
    const char *want;
  } cases[] = {
      {two, 2, " dfw_info[Input filter:5 - prec 1, Output policer:7 - prec 2]"},
      {two, 0, " dfw_info[]"},
      {nullptr, 3, " dfw_info[]"}, // a count without entries reads nothing
      {odd, 5,
       " dfw_info[Input (unknown bind type):1 - prec 0, Input (unknown bind type):2 - prec 0, "
       "Output (unknown bind type):3 - prec 9, Input service filter:4 - prec 0, "
       "Output service filter psf:5 - prec 0]"},
  };
  for (const Case &c : cases) {
    dfw_apply_info info{c.binds, c.count};
    char buf[512] = "";
    // The formatter moves cur and lowers rem as it appends, so the comparison reads from buf,
    // which keeps the start of the text.
    char *cur = buf;
    int32_t rem = sizeof buf;
    rtslib_format_dfw_info(&cur, &rem, &info);
    EXPECT_STREQ(buf, c.want);
  }
}

TEST(IfBodyLists, AggregatedMembersStayInsideTheTable) {
  // The table is shared by the cases because it is static, so fill() clears it before setting the
  // count and the members again.
  static if_ae_intf_options ae;                                          // 64 entries
  uint8_t ge0[] = {'g', 'e', '-', '0', 0}, ge1[] = {'g', 'e', '-', '1'}; // no NUL: length bounds
  // Here the NUL comes before the given length of 6: the name ends at the NUL and the 'z' behind
  // it must not show, giving xe-9.
  uint8_t xe[] = {'x', 'e', '-', '9', 0, 'z'};
  auto fill = [&](uint16_t count) {
    ae = {};
    ae.count = count;
    ae.members[0] = {ge0, sizeof ge0, 1, 10};
    ae.members[1] = {nullptr, 0, 2, 20}; // no name: not in use
    ae.members[2] = {ge1, sizeof ge1, 3, 30};
    ae.members[63] = {xe, sizeof xe, 63, 7};
  };
  // Count 2 covers the first member and the unnamed one, which leaves no trace. Count 3 adds ge-1.
  // The last member, at index 63, shows up when the count reaches the end of the table.
  struct Case {
    uint16_t count;
    const char *want;
  } cases[] = {
      {0, " AE_intf_info[ ]"},
      {2, " AE_intf_info[ link ge-0.1 weight 10 ]"},
      {3, " AE_intf_info[ link ge-0.1 weight 10 link ge-1.3 weight 30 ]"},
      // a count beyond the 64 entries held reads the 64
      {65535, " AE_intf_info[ link ge-0.1 weight 10 link ge-1.3 weight 30 link xe-9.63 weight 7 ]"},
  };
  for (const Case &c : cases) {
    fill(c.count);
    char buf[512] = "";
    char *cur = buf;
    int32_t rem = sizeof buf;
    rtslib_format_ae_intf_info(&cur, &rem, &ae);
    EXPECT_STREQ(buf, c.want) << c.count;
  }
}

TEST(IfBodyLists, NeighbourLookups) {
  // Values are read with the lowest byte first: the first four bytes of id give 0x44332211 and the
  // fifth is ignored, while the two bytes of vc are widened to 0x105. The bytes of a4 give
  // 0x0100000a.
  uint8_t id[] = {0x11, 0x22, 0x33, 0x44, 0x55}, vc[] = {0x05, 0x01}, a3[] = {1, 2, 3},
          a4[] = {10, 0, 0, 1};
  // Type 1 carries the neighbour, 2 the circuit and 11 the address. The first match wins, so the
  // later type 1 entry must not replace id, and the address search has to pass the entry of length
  // 3 to reach a4.
  rts_opaque_info subs[] = {{7, 0, id, 5}, {1, 0, id, 5},  {11, 0, a3, 3},
                            {2, 0, vc, 2}, {11, 0, a4, 4}, {1, 0, vc, 2}};
  rts_opaque_info other[] = {{1, 0, vc, 2}, {11, 0, id, 4}};
  struct Case {
    rts_opaque_info *first;
    uint32_t first_n;
    bool second; // a later element 0x07000001 is never read
    int vc_found, addr_found;
    // A single neighbour or circuit entry is enough for a result of 1, and the one that is absent
    // reads 0: subs + 3 gives circuit 0x105 with neighbour 0. A null list with count 4 counts as
    // empty.
    uint32_t nbr, vcid, addr;
  } cases[] = {
      {subs, 6, true, 1, 1, 0x44332211, 0x105, 0x0100000a},
      {subs, 2, true, 1, 0, 0x44332211, 0, 0},
      {subs + 3, 1, true, 1, 0, 0, 0x105, 0},
      {subs + 2, 1, true, 0, 0, 0, 0, 0}, // type 11 of length 3 is no address
      {nullptr, 4, true, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    rts_hdr hd{};
    Infos in;
    in.add(7).member.s32 = 1; // another class
    in.add(0x07000001).member.opaquetlv_block = {c.first, c.first_n};
    if (c.second) in.add(0x07000001).member.opaquetlv_block = {other, 2};
    in.attach(hd);
    // The outputs start at 9 so that the checks can tell a value cleared to 0 from one left alone.
    uint32_t nbr = 9, v = 9, addr = 9;
    EXPECT_EQ(rtslib_get_nbr_vc(&hd, &nbr, &v), c.vc_found);
    EXPECT_EQ(nbr, c.nbr);
    EXPECT_EQ(v, c.vcid);
    EXPECT_EQ(rtslib_get_nbr_addr(&hd, &addr), c.addr_found);
    // The address output is compared just when the lookup succeeded. The test sets no rule for its
    // value after a failure.
    if (c.addr_found) {
      EXPECT_EQ(addr, c.addr);
    }
  }
  // A header without elements still clears both outputs, and a null header with null outputs
  // returns 0.
  rts_hdr none{};
  uint32_t nbr = 9, v = 9;
  EXPECT_EQ(rtslib_get_nbr_vc(&none, &nbr, &v), 0);
  EXPECT_EQ(nbr + v, 0u);
  EXPECT_EQ(rtslib_get_nbr_vc(nullptr, nullptr, nullptr), 0);
}

TEST_F(IfBody, DeviceSummaryReadsTheMediaRecord) {
  ifdev_msg m{};
  // The message type picks the body: 5 gives the device text here, and the later tests use 6, 7
  // and 8 for logical interface, family and address.
  m.header.rtsh_type = 5;
  uint8_t name[] = {'x', 'e', '-', '1', '/', '0', '/', '0'};
  m.name = name;
  m.name_len = sizeof name;
  m.ifdm_index = 130;
  m.ifdm_devflags = 0x8001;
  m.ifdm_flags = 0x10;
  m.sflags = 0x20;
  m.ifdm_generation = 7;
  // This value is above the signed 32-bit range, so a signed conversion would show up as a
  // negative number.
  m.ifdm_snmp_id.value = 4000000000u;
  // Without a media record the fields that come from it, such as mtu, i2c-id and l2-count, print
  // as 0 rather than being left out.
  EXPECT_EQ(body(&m), "xe-1/0/0 mtu=0 dflags=0x8001 flags=0x10 sflags=0x20 idx=130, gen=7, "
                      "i2c-id=0, ifm-hw-qs=0, ifm-use-max-qs=0, ifm-flags=0, linkflags 0, "
                      "priv_flags 0  snmpid=4000000000, hier-levels=0, l2-count=0");
  ifmedia md{};
  md.mtu = 1514;
  md.i2c_id = 12;
  md.cos_info.ifm_hw_qs = 8;
  md.cos_info.ifm_use_max_qs = 1;
  md.cos_info.ifm_flags = 3;
  // linkflags and priv_flags print in hexadecimal without a 0x prefix, so 0xab must appear as
  // "ab".
  md.linkflags = 0xab;
  md.priv_flags = 0x4;
  md.hier_levels = 2;
  md.l2_count = 5;
  m.media = &md;
  m.media_count = 1;
  EXPECT_EQ(body(&m), "xe-1/0/0 mtu=1514 dflags=0x8001 flags=0x10 sflags=0x20 idx=130, gen=7, "
                      "i2c-id=12, ifm-hw-qs=8, ifm-use-max-qs=1, ifm-flags=3, linkflags ab, "
                      "priv_flags 4  snmpid=4000000000, hier-levels=2, l2-count=5");
  sweep(&m);
}

TEST_F(IfBody, DeviceInfoElementsInOrder) {
  ifdev_msg m{};
  m.header.rtsh_type = 5;
  Infos in;
  // Five bytes include the terminator, so this anchor name ends by itself. The next element has
  // none and must be bounded by its array.
  memcpy(in.add(326).member.if_pfe_ps_options.tag1_value, "ap-7", 5);
  memset(in.add(326).member.if_pfe_ps_options.tag1_value, 'a', 60); // fills its 60 bytes
  in.add(378).member.ifd_fpc_i2c_id.fpc_i2c_id_type = 0x1f;
  in.add(379).member.ifd_vcp_resync_ready.is_ready = 1;
  in.add(385); // all-zero ESI: nothing
  if_ether_esi_info &s = in.add(385).member.if_ether_esi_info;
  memcpy(s.esi, kEsi, 10);
  s.esi_mode = 9; // above 3: invalid
  const uint8_t bmac[6] = {0, 0x1b, 0xc0, 0xde, 0x0f, 0xff};
  memcpy(s.src_bmac, bmac, 6);
  s.df_type = 2;
  s.df_pref = 65535;
  s.no_preempt = 1;
  // Only the last of the ten bytes is set, which shows that an ESI is skipped when it is zero
  // throughout and not when it merely starts with zeros. With no_preempt unset, nothing but a
  // space stands in its place.
  if_ether_esi_info &s2 = in.add(385).member.if_ether_esi_info;
  s2.esi[9] = 1;
  s2.esi_mode = 2;
  in.add(427).member.pfe_fib_ready.fib_ready = 1;
  in.add(428).member.if_core_isolation_state.cis_flags = 0x81;
  // 0x181 is 385, so the low part equals a known type while the high byte differs. The whole
  // number has to match for the element to print.
  in.add(0x01000181).member.if_ether_esi_info.esi[0] = 1; // another class: nothing
  in.add(389).member.if_ifl_esi_info.esi[0] = 1;          // not a device element
  in.attach(m.header);
  std::string got = body(&m);
  // Cuts off the summary line, which the previous test checks, and keeps what follows its last
  // field.
  std::string tail = got.substr(got.find("l2-count=0") + 10);
  EXPECT_EQ(tail, " anchor-point ap-7 anchor-point " + std::string(60, 'a') +
                      " fpc_i2c_id_type 0x1f is_ready 0x1 ESI " + kEsiText +
                      " mode:invalid-mode source_bmac:00:1b:c0:de:0f:ff df-type: 2 pref:65535 "
                      "no-preempt ESI 00:00:00:00:00:00:00:00:00:01 mode:all-active "
                      "source_bmac:00:00:00:00:00:00 df-type: 0 pref:0  fib-ready 1 "
                      "cis_flags 0x81");
  sweep(&m);
}

TEST_F(IfBody, LogicalInterfaceLineAndElements) {
  ifl_msg m{};
  m.header.rtsh_type = 6;
  uint8_t name[] = {'g', 'e', '-', '0', '/', '0', '/', '1', 0};
  m.name = name;
  // The length counts the trailing NUL, which must not reach the text between the name and ".100".
  m.name_len = sizeof name;
  m.subunit = 100;
  m.flags = 0xc000;
  m.idx.value = 333;
  m.gen = 9;
  m.lr = 1;
  // This differs from pifd on purpose: the expected line shows 140 and has no place for 138.
  m.devindex = 138;
  m.pifd = 140;
  m.uidx.value = 4;
  m.privf = 0x2;
  m.snmpid.value = 600;
  m.iflsetidx = 12;
  Infos in;
  // Types 189 and 420 read the same member but print different labels, copy_tos and
  // copy_tos_transit.
  in.add(189).member.if_tos.value = 0x1c;
  in.add(299).member.gre_ka_oam_info.oam_flags = 0x3;
  in.add(389); // zero ESI
  if_ifl_esi_info &a = in.add(389).member.if_ifl_esi_info;
  memcpy(a.esi, kEsi, 10);
  a.mode = 1;
  a.df_type = 1;
  a.df_pref = 100;
  in.add(390); // zero ESI
  if_ifl_esi_df_info &d = in.add(390).member.if_ifl_esi_df_info;
  memcpy(d.esi, kEsi, 10);
  d.sh_label = 299776;
  // Role 0, left unset in the element before, prints as designated-forwarder. Role 4 here prints
  // as backup-forwarder, as role 1 does in the family test.
  if_ifl_esi_df_info &d2 = in.add(390).member.if_ifl_esi_df_info;
  d2.esi[0] = 0xff;
  d2.df_role = 4;
  in.add(420).member.if_tos.value = 0xa0;
  if_ifl_esi_evi_info &ev = in.add(425).member.if_ifl_esi_evi_info;
  memcpy(ev.esi, kEsi, 10);
  memset(ev.peer_evi, 'e', sizeof ev.peer_evi); // no NUL in its 128 bytes
  ev.min_isid = 5000;
  in.add(425); // zero ESI
  if_ifl_esi_info &v = in.add(430).member.if_ifl_esi_info;
  v.esi[4] = 0x10;
  v.mode = 3;
  in.add(430);
  // The element holds a pointer to this record, not a copy, so the record has to live until the
  // last rendering in the test.
  if_ae_intf_options ae{};
  uint8_t ge[] = {'g', 'e', '-', '2', 0};
  ae.count = 1;
  ae.members[0] = {ge, sizeof ge, 0, 1};
  in.add(298).member.if_ae_intf_options = &ae;
  in.add(298); // no record behind it
  // With no bindings set the element still prints its empty brackets, unlike the type 298 element
  // without a record, which prints nothing.
  in.add(245);
  in.attach(m.header);
  EXPECT_EQ(body(&m),
            std::string("ge-0/0/1.100 flags=0xc000 idx=333, gen=9 lr=1, pifd=140, uidx=4, "
                        "privf=0x2 snmpid=600, iflsetidx=12 copy_tos=0x1c  oam_flags=0x3  esi ") +
                kEsiText + " mode:single-active df-type: 1 pref:100  esi " + kEsiText +
                " esi-df-role=designated-forwarder esi-sh-label=299776  esi "
                "ff:00:00:00:00:00:00:00:00:00 esi-df-role=backup-forwarder esi-sh-label=0  "
                "copy_tos_transit=0xa0  esi=" +
                kEsiText + " peer evi=" + std::string(128, 'e') +
                " and minimum isid = 5000  virtual esi 00:00:00:00:10:00:00:00:00:00 "
                "mode:invalid-mode AE_intf_info[ link ge-2.0 weight 1 ] dfw_info[]");
  sweep(&m);
}

// The filter-application blob: lists 1 2 / 255, input precedences 1 2 3.
const uint8_t kBlob[] = {0x00, 0x01, 0x00, 0x08, 0, 0,    0, 1, 0, 0,  0, 2, 0x00, 0x03,
                         0x00, 0x04, 0,    0,    0, 0xff, 0, 5, 0, 3,  1, 2, 3,    0,
                         0x00, 0x07, 0x00, 0x00, 0, 9,    0, 0, 0, 11, 0, 0};
// Both precedence lists, an output list of its own.
const uint8_t kBlobBoth[] = {0, 3, 0, 8, 0, 0, 0, 4, 0, 0, 0, 6, 0, 5,
                             0, 1, 7, 0, 0, 0, 0, 7, 0, 2, 8, 9, 0, 0};
// Tag 1 twice: the second fails once the first attached its storage.
const uint8_t kBlobTwice[] = {0, 1, 0, 4, 0, 0, 0, 9, 0, 1, 0, 4, 0, 0, 0, 8};

// The same message is rendered with different blobs. A decoding error becomes part of the text and
// the call still returns 0, as body() checks; what was decoded before the error is printed too.
TEST_F(IfBody, FamilyFilterApplicationBlob) {
  iff_msg m{};
  m.header.rtsh_type = 7;
  m.af = 2;
  m.mtu = 1500;
  // The value needs more than 32 bits, so a narrowed conversion would lose its leading digits.
  m.flags = 0x1234567890ull;
  m.iflidx.value = 77;
  m.subunit = 3;
  m.gen = 4;
  m.tbl = 5;
  m.filter.iffi_in = 10;
  m.filter.iffi_out = 11;
  m.filter.iffi_iq = 12;
  const std::string head = "inet mtu=1500 flags=0x1234567890 iflidx=77 subunit=3, gen=4 tbl=5";
  struct Case {
    uint8_t present;
    const uint8_t *blob;
    uint32_t len;
    const char *want;
  } cases[] = {
      {0, kBlob, sizeof kBlob, ""}, // no filter record
      {1, nullptr, 0, " iffi_in 10 iffi_out 11 iffi_iq 12 implicit-in [] implicit-out []"},
      {1, kBlob, sizeof kBlob,
       " iffi_in 10 iffi_out 11 iffi_iq 12 implicit-in [1 2  ] implicit-prec-in [1 2 3 ] "
       "implicit-out [255 ]"},
      {1, kBlobBoth, sizeof kBlobBoth,
       " iffi_in 10 iffi_out 11 iffi_iq 12 implicit-in [ ] implicit-prec-in [7 ] "
       "implicit-out [4 6  ] implicit-prec-out [8 9 ]"},
      {1, kBlobTwice, sizeof kBlobTwice,
       "Error -1 decoding iffi_apply_info_blob.\n iffi_in 10 iffi_out 11 iffi_iq 12 "
       "implicit-in [9 ] implicit-out []"},
  };
  for (const Case &c : cases) {
    m.filter_present = c.present;
    // The field is not const but the arrays are, so the formatter may do no more than read through
    // this pointer.
    m.filter.iffi_apply_info_blob = const_cast<uint8_t *>(c.blob);
    m.filter.iffi_apply_info_blob_len = c.len;
    EXPECT_EQ(body(&m), head + c.want); // the sanitizer run sees a blob left unfreed
  }
  // The loop leaves the failing blob in place. The sweep needs the one that decodes, so that the
  // cut falls inside each of its lists in turn.
  m.filter_present = 1;
  m.filter.iffi_apply_info_blob = const_cast<uint8_t *>(kBlob);
  m.filter.iffi_apply_info_blob_len = sizeof kBlob;
  sweep(&m);
}

// Unlike the device and logical interface bodies, this one prints in a fixed order, whatever the
// order of the elements. For a repeated type the first usable element counts.
TEST_F(IfBody, FamilyElements) {
  iff_msg m{};
  m.header.rtsh_type = 7;
  m.af = 28;
  m.iflidx.value = 77;
  // Read lowest byte first, these give 0xa, 0x2a and 0x4030201. The circuit prints in decimal,
  // hence 42.
  uint8_t id[] = {0x0a, 0, 0, 0}, vc[] = {0x2a, 0, 0, 0}, ad[] = {1, 2, 3, 4};
  rts_opaque_info subs[] = {{1, 0, id, 4}, {2, 0, vc, 4}, {11, 0, ad, 4}};
  iff_mcnh_list mc[] = {{100, 200}, {101, 201}};
  Infos in;
  // The sixteen bits print unsigned, as 65534 and not -2. The second element of type 208 further
  // down must not replace this value.
  in.add(208).member.s16 = 0xfffe;
  in.add(386); // zero ESI: the next one is the first
  ifftlv_viff_esi_info &s = in.add(386).member.ifftlv_viff_esi_info;
  memcpy(s.esi, kEsi, 10);
  s.mode = 2;
  s.df_role = 1;
  s.sh_label = 16;
  in.add(386).member.ifftlv_viff_esi_info.esi[0] = 1;
  // Each pair of the list prints as its own group, and each group repeats the interface index 77
  // from the message. The second list, of type 4, is ignored.
  in.add(426).member.ifftlv_viff_mcnh_info = {3, mc, 2};
  in.add(426).member.ifftlv_viff_mcnh_info = {4, mc, 1};
  in.add(190).member.ifftlv_nh_info.nh_idx.value = 1048577;
  in.add(190).member.ifftlv_nh_info.nh_idx.value = 5;
  in.add(208).member.s16 = 1;
  in.add(0x07000001).member.opaquetlv_block = {subs, 3};
  in.attach(m.header);
  EXPECT_EQ(body(&m), std::string("inet6 mtu=0 nbr-id=0xa vc-id=42 nbr-addr=0x4030201 flags=0x0 "
                                  "iflidx=77 subunit=0, gen=0 tbl=0iff nh idx = 1048577 esi=") +
                          kEsiText +
                          " mode=all-active df-role=backup-forwarder sh-label=16 ifl_idx=77 "
                          "mcnh_type=3 im nh_idx=100 sh nh_idx=200 ifl_idx=77 mcnh_type=3 "
                          "im nh_idx=101 sh nh_idx=201 mg-id 65534 ");
  sweep(&m);
}

TEST_F(IfBody, AddressPrefixesAndElements) {
  ifa_msg m{};
  m.header.rtsh_type = 8;
  // The family decides how the same bytes are read. For 28 they are the start of a 16-byte
  // address, 0x0a01 and 0x0203 followed by zeros, so a01:203::. The prefix length of 24 is not
  // printed and does not mask the local address.
  uint8_t loc[] = {10, 1, 2, 3}, dst[] = {10, 1, 2, 0};
  m.local = {24, loc, 4};
  m.dest = {24, dst, 4};
  m.idx.value = 9;
  m.gen = 2;
  m.flag = 0x41;
  Infos in;
  if_subnet_proxy_msg &p = in.add(401).member.if_subnet_proxy_msg;
  p.status = 1;
  // These MAC addresses print without leading zeros, so 0x0a becomes "a", in contrast to the
  // two-digit form of the device test.
  const uint8_t mac[6] = {0, 0x0a, 0xb, 0xc0, 0xd, 0xff};
  memcpy(p.mac, mac, 6);
  if_subnet_pref_src_mac_msg &q = in.add(402).member.if_subnet_pref_src_mac_msg;
  q.status = 2;
  memcpy(q.mac, mac, 6);
  if_subnet_pref_src_ip_msg &r = in.add(403).member.if_subnet_pref_src_ip_msg;
  r.status = 3;
  const uint8_t ip4[4] = {192, 0, 2, 7};
  // Copying bytes keeps the address in network order on any host. The IPv6 address is filled as
  // well, and the message family selects which one prints.
  memcpy(&r.ip, ip4, 4);
  r.ip6[0] = 0x20;
  r.ip6[1] = 0x01;
  r.ip6[15] = 0x09;
  memcpy(r.mac, mac, 6);
  in.attach(m.header);
  const std::string proxy = " SUBNET_PROXY TLV, status: 1, MAC: 0:a:b:c0:d:ff SUBNET_PREF_SRC_MAC "
                            "TLV, status: 2, MAC: 0:a:b:c0:d:ff";
  struct Case {
    uint8_t af;
    std::string want;
  } cases[] = {
      {2, "inet local=10.1.2.3 dest=10.1.2.0 idx=9, gen=2, flag=0x41" + proxy +
              " SUBNET_PREF_SRC_IP TLV, status: 3, IP: 192.0.2.7, MAC: 0:a:b:c0:d:ff"},
      {28, "inet6 local=a01:203:: dest=a01:200:: idx=9, gen=2, flag=0x41" + proxy +
               " SUBNET_PREF_SRC_IP TLV, status: 3, IP: 2001::9, MAC: 0:a:b:c0:d:ff"},
      {18, ""}, // no source-IP text for another family
  };
  for (const Case &c : cases) {
    m.af = c.af;
    std::string got = body(&m);
    if (c.want.empty()) {
      EXPECT_EQ(got.find("SUBNET_PREF_SRC_IP"), std::string::npos) << got;
      EXPECT_EQ(got.substr(got.size() - proxy.size()), proxy) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // The last case left family 18 behind. Family 28 brings the source address text back, so the
  // sweep covers it too.
  m.af = 28;
  sweep(&m);
}

} // namespace
