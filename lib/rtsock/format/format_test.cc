/*
 * Checks the formatter's text byte by byte, for decoded records as well as raw messages. Most
 * tests fill a zeroed record or byte buffer by hand, send it through Fmt::render and compare the
 * whole line or a telling part of it; others call one text helper directly. Each case loop changes
 * one or a few inputs around a limit, so that both sides of it are pinned. Reports from the
 * library land in a shared list that is emptied before each test, while the resolver and host-name
 * hooks outlive a test and have to be put back by the one that sets them.
 */
#include <quarn/rts_format.h>
#include <quarn/rts_idl_gen.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Filled by on_report as "level:text". It is a global because the callback is a plain function
// that is given no pointer to the fixture; SetUp empties it so that a count belongs to one test.
std::vector<std::string> g_reports;
void on_report(rtslib_cookie *, void *, uint32_t level, const char *text) {
  g_reports.push_back(std::to_string(level) + ":" + text);
}

// The test framework builds a new fixture for each test, so the cookie and the buffer are never
// shared between tests. SetUp installs the callback before the first render, and TearDown gives
// the cookie back.
struct Fmt : ::testing::Test {
  rtslib_cookie *h = rtslib_cookie_create();
  char buf[2048];
  void SetUp() override {
    h->err_cb = on_report;
    g_reports.clear();
  }
  void TearDown() override { rtslib_cookie_destroy(h); }
  // Renders with mode 0 and returns buf up to its terminator, so the formatter has to leave a
  // terminated text even when it fails. len must not exceed the size of buf. The return code is
  // dropped unless the caller passes rc.
  std::string render(const void *msg, uint32_t len = sizeof(buf), int *rc = nullptr) {
    int r = rtslib_format_output(h, buf, len, 0, msg);
    if (rc) *rc = r;
    return buf;
  }
};

TEST_F(Fmt, AppendPrimitiveTreatsAnExactFillAsTruncated) {
  // room counts the terminator: "abcde" needs 6 bytes, so 6 fits, while 5 and 3 leave the cursor
  // null. The empty text needs just the one byte for its terminator.
  struct Case {
    int32_t room;
    const char *text;
    bool fits;
  } cases[] = {{6, "abcde", true}, {5, "abcde", false}, {3, "abcde", false}, {1, "", true}};
  for (const Case &c : cases) {
    char b[16];
    // With every byte set to 'x', a zero found later must have been written by the append.
    memset(b, 'x', sizeof b);
    char *cur = b;
    int32_t rem = c.room;
    rtslib_fill_format_buf(&cur, &rem, "%s", c.text);
    EXPECT_EQ(cur != nullptr, c.fits) << c.room << " " << c.text;
    if (c.fits) {
      EXPECT_EQ(cur, b + strlen(c.text));
    }
    // Where the terminator belongs: after the text when it fits, else in the last byte of the
    // room. For "abcde" that is index 5 with room 6, index 4 with room 5 and index 2 with room 3.
    size_t end = strlen(c.text) < size_t(c.room) ? strlen(c.text) : size_t(c.room - 1);
    EXPECT_EQ(b[end], 0);
  }
  char *cur = nullptr;
  int32_t rem = 10;
  rtslib_fill_format_buf(&cur, &rem, "x"); // a null cursor stays null and untouched
  EXPECT_EQ(rem, 10);
}

TEST_F(Fmt, RouteBodyHidesFlagsOfUnnamedTypesAboveThirtyFive) {
  rt_msg m{};
  m.hdr.rtsh_type = 2;
  m.hdr.rtsh_flags = 0x02;
  m.hdr.rtsh_msglen = 200;
  m.af = 2;
  m.type = 15;
  m.nhflags = 5;
  m.filtidx = 9;
  uint8_t addr[4] = {10, 1, 2, 0};
  // The record only points at the address bytes, so addr has to live as long as the renders below.
  m.prefix.addr = addr;
  m.prefix.addr_len = 4;
  m.prefix.plen = 24;
  // 40 and 35 both have no name, but only 40 lies above the limit and prints its flags as 0x0
  // although nhflags stays 5. 31 has a name and keeps the flags.
  struct Case {
    uint8_t nh;
    const char *want;
  } cases[] = {
      {40, "nh=unknown nhflags=0x0 "}, {35, "nh=unknown nhflags=0x5 "}, {31, "nh=le nhflags=0x5 "}};
  for (const Case &c : cases) {
    m.nh = c.nh;
    std::string s = render(&m);
    EXPECT_NE(s.find(c.want), std::string::npos) << s;
    // The filter index follows the same rule as the flags: the stored 9 is printed as 0 for type
    // 40 alone.
    EXPECT_NE(s.find(c.nh == 40 ? "filtidx=0 " : "filtidx=9 "), std::string::npos) << s;
    EXPECT_NE(s.find("inet 10.1.2.0 tid=0 plen=24 type=unknown"), std::string::npos) << s;
    EXPECT_NE(s.find("  req_ack  rt_mcast_nhiflist=0\n"), std::string::npos) << s;
  }
}

TEST_F(Fmt, RouteInfoElementsAndRpfText) {
  rt_msg m{};
  m.hdr.rtsh_type = 2;
  m.hdr.rtsh_msglen = 200;
  m.rpf_len = 2;
  m.rt_nhiflist.value = 7;
  rts_msg_info e8{}, e8z{};
  e8.info_type = 8;
  uint32_t oam = 44;
  // member holds a different kind of value for each info type, so the number is placed in its
  // first four bytes directly.
  memcpy(&e8.member, &oam, 4);
  e8z.info_type = 8;            // a zero OAM id prints nothing
  if_pfe_sonet_options sonet{}; // its value begins with the SG id
  // The two values sit next to each other and are read as one little-endian number: 0x2a is the
  // low byte and 0x01 the next, which gives 0x012a, or 298.
  sonet.tag1_value = 0x2a;
  sonet.tag2_value = 0x01;
  rts_msg_info e10{};
  e10.info_type = 10;
  e10.member.if_pfe_sonet_options = &sonet;
  rts_msg_info *list[] = {&e8, &e8z, &e10};
  m.hdr.rtsh_info = list;
  m.hdr.rtsh_info_len = 3;
  std::string s = render(&m);
  // A single oam-id may appear: the text runs from 44 straight into the sgid line, which proves
  // that the zero element between them added nothing.
  EXPECT_NE(s.find(" rpf:len=2 idx=7 rt_mcast_nhiflist=0 oam-id 44\n sgid = 298\n\n"),
            std::string::npos)
      << s;
}

TEST_F(Fmt, RttableImplicitFiltersEndAtTheFirstZero) {
  rtb_msg m{};
  m.hdr.rtsh_type = 1;
  m.af = 28;
  uint8_t name[] = {'t', '1'};
  m.name = name;
  m.name_len = 2;
  // The count is 4, yet the expected list is [3 9 ]: the zero in third place ends it and the 4
  // behind it is not printed.
  uint32_t f[] = {3, 9, 0, 4};
  m.impl_i_ftf = f;
  m.impl_i_ftf_count = 4;
  rttable_tlvs t[2]{};
  // The element of type 12 has no text in the expected line, which goes from the filter list
  // directly to the RPF part of type 30.
  t[0].tlv_type = 12;
  t[1].tlv_type = 30;
  t[1].u.rtb_rpf_info.rpf_chk = 1;
  t[1].u.rtb_rpf_info.mode = 2;
  t[1].u.rtb_rpf_info.fltrid = 77;
  m.tlvs = t;
  m.tlv_count = 2;
  std::string s = render(&m);
  EXPECT_NE(s.find("inet6 name=t1 tid=0 lrname= lrid=0 prflags 0x0 i-ftf [0,0] o-ftf [0,0] "
                   "impl-i-ftf [3 9 ] "
                   "RPF:[rpf_chk 1 mode 2 fltrid 77]\n"),
            std::string::npos)
      << s;
  // The counts stay at 4 and 2 while the pointers go, so this also checks that a null array is not
  // read however large its count is.
  m.impl_i_ftf = nullptr;
  m.tlvs = nullptr;
  s = render(&m);
  EXPECT_NE(s.find("impl-i-ftf [none]\n"), std::string::npos) << s;
}

TEST_F(Fmt, NotificationEntriesByType) {
  notify_nh_sid_content sid[] = {{4, 40}, {5, 50}};
  notify_nh_vid_content vid[] = {{6, 60}};
  // Type 5 has no entry list, so its expected body is empty and the line ends right after the
  // header columns.
  struct Case {
    uint32_t type;
    const char *body;
  } cases[] = {{2, "nh entries = 2\nnh_idx = 4 oam id = 40\nnh_idx = 5 oam id = 50\n"},
               {3, "nh entries = 1\nnh_idx = 6 version-id = 60\n"},
               {5, ""}};
  for (const Case &c : cases) {
    // A fresh zeroed message for each case keeps the list pointer and count of the case before out
    // of the union.
    notify_msg m{};
    m.hdr.rtsh_type = 98;
    m.type_index.type = c.type;
    if (c.type == 2) m.type_index.u.sid_change = {sid, 2};
    if (c.type == 3) m.type_index.u.vid = {vid, 1};
    EXPECT_EQ(render(&m), std::string("unknown    P    notify msg nop     ") + c.body + "\n");
  }
}

TEST_F(Fmt, MulticastGroupPrefix) {
  mgr_msg m{};
  m.hdr.rtsh_type = 13;
  m.af = 2;
  m.tid = 5;
  m.nhidx = 7;
  uint8_t g[] = {224, 1, 0, 0};
  m.group = g;
  m.group_len = 4;
  m.group_plen = 16;
  EXPECT_EQ(render(&m), "unknown    P    mgroup     nop     af 2 tid 5 group 224.1.0.0 nhidx 7\n");
  m.group_plen = 200; // longer than the bytes held: clamped, never read past them
  EXPECT_NE(render(&m).find("group 224.1.0.0 nhidx 7"), std::string::npos) << buf;
}

// Kind 19 is a decoded res_msg_zeno: its family is the record's, not a byte
// of the header's info pointer.
TEST_F(Fmt, InterfaceMismatchRendersFromTheDecodedRecord) {
  res_msg_zeno m{};
  rts_msg_info *none[1] = {nullptr};
  m.hdr.rtsh_type = 19;
  m.hdr.rtsh_info = none;
  m.af = 2;
  // Three different numbers, so that ifidx=5 in the text shows which of the fields was taken.
  m.tag4_rec.value = 4;
  m.tag5_rec.value = 5;
  m.tag6_rec.value = 6;
  uint8_t a[] = {10, 1};
  m.prefix.addr = a;
  m.prefix.addr_len = 2;
  m.prefix.plen = 16;
  EXPECT_EQ(render(&m),
            "unknown    P    ifmismatch nop     inet ifidx=5 plen=0x10 prefix=0x0a01/16\n");
  // The plen= field shows the stored value, 200 as 0xc8, while the length after the slash is cut
  // to the two bytes held, 2 * 8 = 16.
  m.prefix.plen = 200; // more bits than the bytes held: only those are read
  EXPECT_EQ(render(&m),
            "unknown    P    ifmismatch nop     inet ifidx=5 plen=0xc8 prefix=0x0a01/16\n");
  // With no address bytes the text after prefix= is empty and does not even show a /0.
  m.prefix = prefix{};
  EXPECT_EQ(render(&m), "unknown    P    ifmismatch nop     inet ifidx=5 plen=0x0 prefix=\n");
}

// The interface and instance print when the name-length field is not 0,
// whatever the name's bytes hold.
TEST_F(Fmt, StpInterfaceFollowsTheNameLengthField) {
  // The third case has a length of 4 but an empty name, so "if" and "instance" still appear with
  // two blanks between them. The last one offers 19 characters, of which 16 are expected in the
  // text.
  struct Case {
    uint16_t name_len;
    const char *name;
    const char *want;
  } cases[] = {
      {0, "ge-0/0/1", "STP idx=7,"},
      {8, "ge-0/0/1", "if ge-0/0/1 instance 3 STP idx=7,"},
      {4, "", "if  instance 3 STP idx=7,"},
      {16, "0123456789abcdefXYZ", "if 0123456789abcdef instance 3 STP idx=7,"},
  };
  for (const Case &c : cases) {
    stp_msg m{};
    m.header.rtsh_type = 82;
    m.stp_idx = 7;
    m.tag5_value = c.name_len;
    m.if_inst.instance = 3;
    // The copy takes at most the size of the field and adds no terminator, so a full field tests
    // that the renderer stops at its end.
    memcpy(m.if_inst.ifname, c.name, std::min(strlen(c.name), sizeof m.if_inst.ifname));
    std::string s = render(&m);
    // Compared at the start of the body, not searched for: "STP idx=7," would also be found behind
    // an unwanted "if ..." in the case with length 0.
    EXPECT_EQ(s.substr(std::string("unknown    P    stp        nop     ").size(), strlen(c.want)),
              c.want)
        << s;
  }
}

TEST_F(Fmt, FirewallNamePrintsOnlyPastOffsetEleven) {
  dfw_msg m{};
  m.header.rtsh_type = 14;
  uint8_t data[16] = {0};
  memcpy(data + 11, "abcde", 5); // no terminator in the stored bytes
  m.filter = data;
  // The name is what lies between offset 11 and filter_len: 16 - 11 gives the 5 characters
  // "abcde", 13 - 11 gives "ab", and 11 leaves nothing, so name= itself must be missing.
  struct Case {
    uint32_t len;
    const char *want;
  } cases[] = {{16, "name=abcde af=0"}, {13, "name=ab af=0"}, {11, ""}};
  for (const Case &c : cases) {
    m.filter_len = c.len;
    std::string s = render(&m);
    if (*c.want)
      EXPECT_NE(s.find(c.want), std::string::npos) << s;
    else
      EXPECT_EQ(s.find("name="), std::string::npos) << s;
  }
}

// Knows just the addresses that start with 10. For the others it returns -1, which makes the
// formatter fall back to the numeric text.
int stub_resolve(const uint8_t a[4], char *name, uint32_t size) {
  if (a[0] != 10) return -1;
  snprintf(name, size, "r1.lab.example.net");
  return 0;
}
// The domain is in mixed case, whereas the resolver returns it in lower case, so the trimming to
// "r1" works only if the comparison ignores case.
int stub_host(char *name, uint32_t size) {
  snprintf(name, size, "me.Lab.Example.NET");
  return 0;
}

TEST_F(Fmt, SocketAddressTextsThroughTheHooks) {
  // Both hooks are set without a cookie and so apply to the whole process. The EXPECT checks do
  // not leave the function on a failure, so the resets at its end are still reached.
  rtslib_format_set_resolver(stub_resolve);
  rtslib_format_set_hostname(stub_host);
  char t[RTSLIB_FMT_TEXT_LEN];
  // Byte 0 is the length, byte 1 the family, and the address begins at byte 4. The last argument
  // set to 1 leaves the text empty.
  uint8_t in4[8] = {8, 2, 0, 0, 10, 0, 0, 1};
  EXPECT_STREQ(rtslib_format_sockaddr(t, in4, 8, 0), "r1");
  EXPECT_STREQ(rtslib_format_sockaddr(t, in4, 8, 1), "");
  in4[4] = 192;
  EXPECT_STREQ(rtslib_format_sockaddr(t, in4, 8, 0), "192.0.0.1");
  uint8_t tnp[8] = {8, 41, 0, 0, 0x10, 0, 0, 0};
  EXPECT_STREQ(rtslib_format_sockaddr(t, tnp, 8, 0), "0x10/8");
  // For a family without its own text the bytes after the length and the family are dumped in
  // pairs: five bytes give two pairs and a single one.
  uint8_t other[7] = {7, 18, 0xab, 0xcd, 0xef, 0x01, 0x99};
  EXPECT_STREQ(rtslib_format_sockaddr(t, other, 7, 0), " af=0x12 abcd ef01 99");
  // a length byte beyond the stored bytes dumps only those
  uint8_t lying[4] = {200, 18, 1, 2};
  EXPECT_STREQ(rtslib_format_sockaddr(t, lying, 4, 0), " af=0x12 0102");
  // Just the local domain goes, not everything behind the first dot, so "a.b" keeps its second
  // label and a name from another domain is unchanged.
  char n1[] = "a.b.lab.example.net", n2[] = "x.other.net";
  rtslib_trim_local_domain(n1);
  rtslib_trim_local_domain(n2);
  EXPECT_STREQ(n1, "a.b");
  EXPECT_STREQ(n2, "x.other.net");
  rtslib_format_set_resolver(nullptr);
  rtslib_format_set_hostname(nullptr);
}

TEST_F(Fmt, PrefixFamiliesAndLengthChecks) {
  struct Case {
    uint8_t family, mode;
    uint32_t plen;
    std::vector<uint8_t> b;
    const char *want;
  } cases[] = {
      {2, 0, 64, {10, 0, 0, 1, 224, 1, 1, 1}, "10.0.0.1,224.1.1.1"},
      {2, 0, 64, {10, 0, 0, 1}, "10.0.0.1"}, // plen clamped to the bytes held
      {39, 0, 32, {0, 0, 0x12, 0x34}, "4660"},
      {39, 0, 8, {5}, "5/8"},
      {63, 0, 32, {0, 0, 1, 0}, "256"},
      {73, 0, 48, {0, 1, 10, 0, 0, 2}, "1, 10.0.0.2"},
      {73, 0, 20, {0, 1, 0xab}, "1, 160.0.0.0"},
      {73, 0, 16, {0, 1}, "1, *"},
      {75, 0, 80, {0, 0, 0, 7, 0, 1, 0, 0, 0, 9}, "7, 9"},
      {75, 0, 80, {0, 0, 0, 7, 0, 2, 0, 0, 0, 9}, ""},
      {85,
       0,
       96,
       {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 10, 0, 0, 1, 0, 5},
       "5/aa:bb:cc:dd:ee:ff/10.0.0.1"},
      {89, 0, 48, {0, 3, 0x80, 1, 2, 0xff}, "3, 80, 01:02:ff"},
      {93, 0, 64, {0, 0, 0, 1, 0, 0, 0, 2}, "1:2"},
      {18, 2, 12, {0xff, 0xf0}, "0xfff0/12"},
      {18, 0, 0, {1}, ""},
  };
  char t[RTSLIB_FMT_TEXT_LEN];
  for (const Case &c : cases)
    EXPECT_STREQ(rtslib_format_prefix_n(t, sizeof t, c.b.data(), uint32_t(c.b.size()), c.plen,
                                        c.family, c.mode),
                 c.want)
        << int(c.family) << "/" << c.plen;
  char small[6];
  EXPECT_STREQ(
      rtslib_format_prefix(small, sizeof small, std::vector<uint8_t>{1, 2, 3, 4}.data(), 32, 18, 1),
      "1.2.3");
}

TEST_F(Fmt, OpaqueNextHopRecords) {
  // The last field starts at offset 29 and takes 4 bytes, so the record ends at 33, the length
  // stored in it. A value of 36 bytes holds it and one of 30 does not. Copying with memcpy is
  // needed as offset 29 is not aligned for a 32-bit number.
  uint8_t v[40] = {0};
  uint16_t type = 11, len = 33, kind = 12;
  uint32_t rtb = 5, vid = 300;
  memcpy(v, &type, 2);
  memcpy(v + 2, &len, 2);
  memcpy(v + 4, &rtb, 4);
  memcpy(v + 8, &kind, 2);
  v[12] = 10, v[15] = 1;
  v[16] = 0xa0;
  v[28] = 2;
  memcpy(v + 29, &vid, 4);
  char t[2048];
  rnh_decode_opaque_tlv(v, 36, t, 5);
  EXPECT_STREQ(t, "protod-tlv: indr for BUM Traffic with SH Label, rtb-id 5, esi "
                  "a0:00:00:00:00:00:00:00:00:00, "
                  "isid 300, peer-id 10.0.0.1 ");
  // t still holds the text of the call before, so an empty result shows that the decoder clears
  // the buffer even when it prints nothing.
  rnh_decode_opaque_tlv(v, 36, t, 2);
  EXPECT_STREQ(t, "");
  rnh_decode_opaque_tlv(v, 30, t, 5); // the record runs past the value
  EXPECT_STREQ(t, "");
}

TEST_F(Fmt, ClassOfServiceAndMacsecTexts) {
  char t[64];
  cos_parent p[2]{};
  p[0].index = 5;
  p[1].index = 7;
  EXPECT_STREQ(rtslib_format_cos_parent_list(t, sizeof t, p, 2), "5 7 ");
  EXPECT_STREQ(rtslib_format_cos_parent_list(t, sizeof t, p, 0), "NA ");
  cos_pps_rate_s r[2]{};
  r[0].priority = 1, r[0].rate = 1000;
  // The largest 64-bit number must come out unsigned, and the priority 9, which has no name, must
  // not lose its rate.
  r[1].priority = 9, r[1].rate = 18446744073709551615ull;
  EXPECT_STREQ(rtslib_format_cos_pps_rates(t, sizeof t, r, 2),
               "(gm:1000,unknown:18446744073709551615)");
  EXPECT_STREQ(rtslib_format_cos_pps_rates(t, sizeof t, r, 0), "()");
  // Five bytes hold "(gm:" and the terminator. The number that no longer fits is left out.
  EXPECT_STREQ(rtslib_format_cos_pps_rates(t, 5, r, 2), "(gm:");
  EXPECT_STREQ(rtslib_format_cos_oh_level(t, sizeof t, 0x60), "(rem,level-2)");
  EXPECT_STREQ(rtslib_format_cos_oh_level(t, sizeof t, 0), "(level-3)");
  // The SCI text drops leading zeros in the first six bytes (3:4:5), while the salt pads each of
  // its twelve bytes to two digits. The SSCI text uses the first four bytes.
  const uint8_t b[12] = {0, 0x1b, 0xfe, 3, 4, 5, 0, 1, 0x80, 9, 10, 11};
  EXPECT_STREQ(rtslib_format_macsec_sci(b), "0:1b:fe:3:4:5/01");
  EXPECT_STREQ(rtslib_format_macsec_salt(b), "00:1b:fe:03:04:05:00:01:80:09:0a:0b");
  EXPECT_STREQ(rtslib_format_macsec_ssci(b), "00:1b:fe:03");
  // The same four bytes read as a signed big-endian number, -2, for type 4 and as hex for type 3.
  // An unknown type or a null value gives an empty text.
  const uint8_t neg[4] = {0xff, 0xff, 0xff, 0xfe};
  EXPECT_STREQ(rtslib_format_macsec_filter_value(4, neg), "-2");
  EXPECT_STREQ(rtslib_format_macsec_filter_value(3, neg), "0xfffffffe");
  EXPECT_STREQ(rtslib_format_macsec_filter_value(9, neg), "");
  EXPECT_STREQ(rtslib_format_macsec_filter_value(1, nullptr), "");
}

// Every raw type over messages cut short, each in a heap block of exactly its
// total length (so that a read past it is an ASan error), with header lengths
// and counts that point past the end.
TEST_F(Fmt, ShortRawMessagesOfEveryRawTypeStayWithinTheirLength) {
  const uint8_t types[] = {16, 20, 26, 31, 32, 34, 36, 37, 38, 39, 41, 43, 53, 71};
  for (uint8_t type : types)
    for (uint32_t len : {24u, 25u, 33u, 44u, 90u, 280u})
      for (uint8_t fill : {0x00, 0xff}) {
        std::vector<uint8_t> m(len, fill);
        m[5] = type;
        memcpy(m.data() + 8, &len, 4);
        // Leaves two bytes behind the stated header, so nearly every fixed-offset read of a body
        // would run off the end. The smallest message, 24 bytes, still holds the field at 20 that
        // this is written to.
        uint16_t hdrlen = uint16_t(len - 2);
        memcpy(m.data() + 20, &hdrlen, 2);
        int rc;
        std::string s = render(m.data(), sizeof buf, &rc);
        // A short message is no error: the fields it lacks must not make the call fail.
        EXPECT_EQ(rc, 0) << int(type) << "/" << len;
        EXPECT_LT(s.size(), sizeof buf);
      }
  // a total length above 16384 is capped (the block holds all of it)
  std::vector<uint8_t> big(20000, 0);
  big[5] = 20;
  uint32_t len = 20000;
  memcpy(big.data() + 8, &len, 4);
  // The name starts at 16380, so the cap at 16384 leaves 4 of the 3620 letters in the block:
  // "aaaa".
  uint16_t at = 16380, named = 1;
  memcpy(big.data() + 20, &at, 2);
  memcpy(big.data() + 36, &named, 2);
  memset(big.data() + 16380, 'a', 20000 - 16380);
  EXPECT_NE(render(big.data()).find("name=aaaa idx="), std::string::npos);
}

TEST_F(Fmt, PacketInjectLongFormNeedsTheArpShape) {
  pktinject_msg m{};
  m.hdr.rtsh_type = 96;
  m.hdr.rtsh_id = 26;
  m.hdr.rtsh_seq = 7;
  uint8_t pkt[42] = {0};
  const uint8_t arp[20] = {0,    1,    2,    3,    4, 0xaa, 10, 0, 0, 1,
                           0xde, 0xad, 0xbe, 0xef, 0, 9,    10, 0, 0, 2};
  // The 20 bytes are the two hardware and protocol address pairs of an ARP packet. They start at
  // 22, behind 14 bytes of Ethernet header and 8 bytes of fixed ARP fields, and end exactly at the
  // packet's 42 bytes.
  memcpy(pkt + 22, arp, 20);
  // Two little-endian words, 14 and 20, which come out as l2= and l3= in the long form.
  uint8_t data[12] = {14, 0, 0, 0, 20, 0, 0, 0};
  m.packet = pkt;
  m.packet_len = sizeof pkt;
  m.data = data;
  m.data_len = 12;
  // The second and third case each miss one condition by one, the id or the data length. Their
  // expected text has the newline directly behind dlen, so extra fields would fail the search.
  struct Case {
    uint32_t id, dlen;
    const char *want;
  } cases[] = {
      {26, 12,
       "pkt inject nop     proto=0 id=26 seq-no=7 plen=42 dlen=12 l2=14 l3=20 sip=10.0.0.1 "
       "smac=00:01:02:03:04:aa "
       "tip=10.0.0.2 tmac=de:ad:be:ef:00:09\n"},
      {25, 12, "pkt inject nop     proto=0 id=25 seq-no=7 plen=42 dlen=12\n"},
      {26, 11, "pkt inject nop     proto=0 id=26 seq-no=7 plen=42 dlen=11\n"},
  };
  for (const Case &c : cases) {
    m.hdr.rtsh_id = c.id;
    m.data_len = c.dlen;
    std::string s = render(&m);
    EXPECT_NE(s.find(c.want), std::string::npos) << s;
  }
}

TEST_F(Fmt, PrintToFileWritesTheTextAsData) {
  vlan_msg m{};
  m.header.rtsh_type = 84;
  m.inst = 1;
  // The stream sets out and len by the time it is closed, so the text is read after fclose; the
  // block then belongs to the test, which frees it.
  char *out = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&out, &len);
  rtslib_print_msg_to_file(h, f, 0, &m);
  fclose(f);
  EXPECT_STREQ(out, "unknown    P    vlan       nop     Vlan Inst=1 Index=0, Tag=0, HW Token=0\n");
  free(out);
  // a name with conversions in it stays text; one too long for the 2048-byte
  // line gives the error line instead
  ntbl_msg t{};
  t.hdr.rtsh_type = 28;
  std::vector<uint8_t> name(3000, 'a');
  // Copies the four characters without a terminator, so name_len alone ends the name in the first
  // case.
  memcpy(name.data(), "%s%n", 4);
  t.name = name.data();
  struct Case {
    uint32_t len;
    const char *want;
  } cases[] = {{4, "unknown    P    rt class   nop     name=%s%n table_id=0 class_id=0 flags=0\n"},
               {3000, "rtslib_format_output error: Unknown error -1\n"}};
  for (const Case &c : cases) {
    t.name_len = c.len;
    f = open_memstream(&out, &len);
    rtslib_print_msg_to_file(h, f, 0, &t);
    fclose(f);
    EXPECT_STREQ(out, c.want);
    free(out);
  }
  // Of the three prints in this test just the one with the 3000-byte name may report something.
  EXPECT_EQ(g_reports.size(), 1u);
}

} // namespace
