/*
 * Checks the gencfg formatter from its name tables up to whole rendered messages, and that
 * decoding gives back what it allocates. Inputs are written as hex: item builds TLV data, Fixed
 * builds records with fields at set offsets, and Msg turns both into a gencfg_msg. Msg::body
 * renders the message and Msg::payload cuts off the first line, which is what expect_renders
 * compares with a table. The Counting statics are shared, so a case builds its own Counting and
 * checks live before that object ends.
 */
#include "gencfg_decode.h"

#include <quarn/idl_reflect.h>
#include <quarn/rts_format_gencfg.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using quarn::idl::parse_hex;

// Counts what the renderers take from their allocator.
struct Counting {
  // Holding addresses instead of a number lets release recognise a pointer that was freed before
  // or never handed out.
  static std::set<void *> live;
  // Grows with each allocation and never shrinks, so a test can tell that the decoder really used
  // this allocator.
  static uint64_t allocs;
  static void *alloc(uint32_t size, void *) {
    // A request for 0 bytes still gets a block, so its address is distinct and can be tracked.
    void *p = malloc(size ? size : 1);
    live.insert(p);
    allocs++;
    return p;
  }
  static void release(void *p, void *) {
    // erase returns how many entries it removed, so 0 means the address was not live.
    EXPECT_EQ(live.erase(p), 1u) << "a block freed twice or never allocated";
    free(p);
  }
  Counting() {
    // Blocks left by an earlier case are dropped here, so one leak is reported for the case that
    // caused it and not again for those after it.
    live.clear();
    allocs = 0;
    quarn::rtsfmt::gencfg_set_allocator(alloc, release);
  }
  ~Counting() { quarn::rtsfmt::gencfg_set_allocator(nullptr, nullptr); }
};
std::set<void *> Counting::live;
uint64_t Counting::allocs;

// Hex of one TLV16 item: big-endian tag and length, the value, zero padding.
std::string item(uint16_t tag, const std::string &value_hex) {
  // Four digits of tag, four of length and the terminator.
  char h[9];
  // The length is in bytes, half the hex digits, and excludes the padding. The mask keeps it to
  // four digits so that it fits h. For example item(3, "6e3100") gives 00030003 6e310000.
  snprintf(h, sizeof h, "%04x%04x", tag, unsigned(value_hex.size() / 2) & 0xffff);
  std::string out = h + value_hex;
  // Eight digits are four bytes. The header is already eight digits, so an empty value gets no
  // padding.
  while (out.size() % 8)
    out += "00";
  return out;
}

// A fixed binary record: fields placed at offsets, in host order or big-endian.
struct Fixed {
  std::vector<uint8_t> b;
  // Zero-filled, so fields a test does not set read as 0 and texts shorter than their field are
  // terminated.
  explicit Fixed(size_t n) : b(n, 0) {}
  // Writes the low byte first, which is host order on a little-endian machine, or last when be is
  // set: 0x0102 of width 2 becomes 02 01, or 01 02 with be. The width may be at most 8, the size
  // of v, and at() throws for an offset outside the record.
  Fixed &num(size_t off, uint64_t v, size_t width, bool be = false) {
    for (size_t i = 0; i < width; i++)
      b.at(off + (be ? width - 1 - i : i)) = uint8_t(v >> (8 * i));
    return *this;
  }
  Fixed &text(size_t off, const std::string &t) {
    // No terminator is written. at() checks the first byte alone, so the caller must leave room
    // for the rest of the text.
    memcpy(&b.at(off), t.data(), t.size());
    return *this;
  }
  std::string hex() const {
    std::string h;
    char two[3];
    for (uint8_t c : b) {
      snprintf(two, sizeof two, "%02x", c);
      h += two;
    }
    return h;
  }
};

// A gencfg_msg as a decoder leaves it, with the byte strings given in hex.
struct Msg {
  gencfg_msg m{};
  // m points into these two vectors, so a copied Msg would still refer to the original's bytes.
  // The tests build each Msg in place and use it there.
  std::vector<uint8_t> blob, extra;
  Msg(uint16_t major, uint16_t minor, const std::string &blob_hex = "",
      const std::string &extra_hex = "") {
    m.hdr.rtsh_type = 72;
    m.hdr.rtsh_id = 200;
    m.major_type = major;
    m.minor_type = minor;
    EXPECT_TRUE(parse_hex(blob_hex, &blob));
    EXPECT_TRUE(parse_hex(extra_hex, &extra));
    // An empty string becomes a null pointer with length 0, for the blob and the extra bytes
    // alike.
    m.blob = blob.empty() ? nullptr : blob.data();
    m.blob_len = uint32_t(blob.size());
    m.blob_extra = extra.empty() ? nullptr : extra.data();
    m.blob_extra_len = uint32_t(extra.size());
  }
  // The text after the first line.
  std::string payload(int32_t room = 4096) const {
    std::string line = body(room);
    // The first line has no newline and ends in " kid=" and a number, so the payload starts after
    // those five characters and the digits or minus that follow: "... kid=9 kernel id=9" yields "
    // kernel id=9". A payload that itself began with a digit or minus would lose it, so expected
    // texts must not start with one.
    size_t at = line.find(" kid=");
    at = line.find_first_not_of("0123456789-", at + 5);
    return at == std::string::npos ? "" : line.substr(at);
  }
  std::string body(int32_t room = 4096) const {
    // One zero byte more than the room told to the formatter, so the result is terminated whatever
    // the formatter writes within its room.
    std::vector<char> buf(size_t(room) + 1, 0);
    char *cur = buf.data();
    int32_t rem = room;
    rtslib_format_gencfg_blob(&m, &cur, &rem);
    return buf.data();
  }
};

TEST(GencfgNames, MajorTypes) {
  struct Case {
    uint32_t major;
    const char *name;
  } cases[] = {{0, "Unknown"},
               {1, "Proxy gencfg "},
               {2, "USP Blob"},
               {8, "COS BLOB"},
               {40, "Multicast filter blob"},
               {56, "MEDGE Blob"},
               {74, "OIU blob"},
               {91, "Blob for ISIS"},
               {78, "Unknown"}, // empty slots
               {84, "Unknown"},
               {88, "Unknown"},
               {92, "Unknown"},
               {93, "Unknown"}, // the SDK slot is reached only through bit 0x8000
               {100, "Unknown"},
               {0x7fff, "Unknown"},
               {0x8000, "SDK"},
               {0x8002, "SDK"},
               {0xffff, "SDK"}};
  for (const Case &c : cases)
    EXPECT_STREQ(rtslib_gencfg_format_majortype(c.major), c.name) << c.major;
  // Covers the whole range of the 16-bit major_type field. The counter has to be wider than that,
  // or it would wrap before reaching the limit.
  for (uint32_t major = 0; major < 0x10000; major++)
    ASSERT_NE(rtslib_gencfg_format_majortype(major), nullptr) << major;
}

TEST(GencfgNames, UspIpsecL2tokenAndOiuTypes) {
  struct Case {
    // The four name functions share this signature but treat unknown values differently: the USP
    // one returns null for gaps and for values past its table, the others return a fallback text.
    // The rows with the top bit set would look negative to a signed range check.
    const char *(*fn)(uint32_t);
    uint32_t v;
    const char *name; // NULL: no name
  } cases[] = {
      {rtslib_gencfg_format_usptype, 0, "UNUSED"},
      {rtslib_gencfg_format_usptype, 53, "FLOW_BRIDGE"},
      {rtslib_gencfg_format_usptype, 54, nullptr},
      {rtslib_gencfg_format_usptype, 55, "DVPN_SAS"},
      {rtslib_gencfg_format_usptype, 97, "LSYS_SECURITY_PROFILE_RESOURCES"},
      {rtslib_gencfg_format_usptype, 126, "IDS_TRAP"},
      {rtslib_gencfg_format_usptype, 127, nullptr},
      {rtslib_gencfg_format_usptype, 147, nullptr},
      {rtslib_gencfg_format_usptype, 148, nullptr},
      {rtslib_gencfg_format_usptype, 0xffffffff, nullptr},
      {rtslib_gencfg_format_ipsectype, 0, "sa_cfg"},
      {rtslib_gencfg_format_ipsectype, 6, "cold-sync"},
      {rtslib_gencfg_format_ipsectype, 7, "not_support"},
      {rtslib_gencfg_format_ipsectype, 1000, "not_support"},
      {rtslib_gencfg_format_l2token_type, 0, "Unknown"},
      {rtslib_gencfg_format_l2token_type, 3, "mmrp"},
      {rtslib_gencfg_format_l2token_type, 4, "Invalid"},
      {rtslib_gencfg_format_oiu_type, 0, "CoS Classifier DSCP"},
      {rtslib_gencfg_format_oiu_type, 15, "Firewall any (L2) filter"},
      {rtslib_gencfg_format_oiu_type, 33, "AdvSvc Service-set"},
      {rtslib_gencfg_format_oiu_type, 34, "OIU type invalid"},
      {rtslib_gencfg_format_oiu_type, 35, "OIU type unkown"},
      {rtslib_gencfg_format_oiu_type, 0x80000000, "OIU type unkown"},
  };
  for (const Case &c : cases) {
    const char *got = c.fn(c.v);
    // got is streamed in the failure message below, which is evaluated only when got is not null.
    if (c.name)
      EXPECT_STREQ(got, c.name) << c.v;
    else
      EXPECT_EQ(got, nullptr) << c.v << " " << got;
  }
}

TEST(GencfgUsp, RowRenderersReadBigEndianRecordsInsideTheBlob) {
  // ZONE: name at 4, u16 id at 36
  std::string zone = "00000000"
                     "7a6f6e6531000000"
                     "0000000000000000"
                     "0000000000000000"
                     "0000000000000000"
                     "002a";
  struct Case {
    uint32_t minor;
    // Rows place fields by offset. For minor 26 the id 9 is at byte 8, the zone 3 at 12 and the
    // name at 20, where the blob ends without a terminator.
    std::string blob, extra;
    // 1 when a text was written, the "No ... data." answers to an empty blob included; 0 for a
    // minor type that has no renderer.
    int ret;
    const char *text;
  } cases[] = {
      {2, zone, "", 1, "name zone1, id 42"},
      {2, "", "", 1, "No zone data."},
      // IDS: id u32 at 0, name at 4, lsys id at 160; the blob ends after 8 bytes
      {7,
       "00000005"
       "6964730000000000",
       "", 1, "name ids, id 5, lsys id 0"},
      {7, "", "", 1, "No screen data."},
      {26,
       "000000000000000000000009"
       "0003"
       "000000000000"
       "67652d30",
       "", 1, "name ge-0, id 9, zone_id 3"},
      {26, "", "", 1, "No Ifl ext data."},
      {27, "000000000004", "", 1, "zone_id 4"},
      {27, "", "", 1, "No Ifl ext all data."},
      // SSL profiles: the key is blob_extra's host-order u32 only when it is 4 bytes
      {88, "", "07000000", 1, "key 7, no profile data."},
      {89, "", "0700000000", 1, "key 0, no profile data."},
      {102, "000000000000000000000011", "07000000", 1, "key 7, profile , id 17"},
      {91, "", "", 1, "No cert data."},
      {95, "", "", 1, "No lsys data."},
      {112, "00000000", "", 1, "off"},
      {112, "00000100", "", 1, "on"},
      {112, "", "", 1, "No flow_ipa data."},
      // a blob too short for a field reads it as 0
      {112, "01", "", 1, "off"},
      {3, "00000000", "", 0, ""},
      {147, "00000000", "", 0, ""},
      {200, "00000000", "", 0, ""},
  };
  for (const Case &c : cases) {
    Msg m(2, uint16_t(c.minor), c.blob.c_str(), c.extra.c_str());
    // Starts out empty so that the rows returning 0 also show that nothing was written.
    char text[RTSLIB_GENCFG_USP_TEXT_LEN] = "";
    EXPECT_EQ(rtslib_gencfg_format_usptype_blobinfo(c.minor, &m.m, text), c.ret) << c.minor;
    EXPECT_STREQ(text, c.text) << c.minor;
  }
}

TEST(GencfgUsp, NamesEndAtTheBlobAndTheTextStaysBounded) {
  // IDS with a name that runs to the end of a 300-byte blob and no NUL
  std::string blob = "00000001";
  // With the four bytes of the id this makes 300.
  for (int i = 0; i < 296; i++)
    blob += "41";
  Msg m(2, 7, blob.c_str());
  // Eight bytes beyond the promised size, filled with a marker, reveal a write past the limit.
  char text[RTSLIB_GENCFG_USP_TEXT_LEN + 8];
  memset(text, 'z', sizeof text);
  ASSERT_EQ(rtslib_gencfg_format_usptype_blobinfo(7, &m.m, text), 1);
  // The terminator takes the last byte of the allowed length.
  EXPECT_EQ(strlen(text), size_t(RTSLIB_GENCFG_USP_TEXT_LEN - 1));
  EXPECT_EQ(text[RTSLIB_GENCFG_USP_TEXT_LEN], 'z');
  // rendering twice gives the same text
  std::string first = m.payload();
  EXPECT_EQ(m.payload(), first);
  // In a full message the record's text follows " Type " and the name of the minor type; these are
  // its first 20 characters.
  EXPECT_EQ(first.substr(0, 20), " Type IDS name AAAAA");
}

TEST(GencfgDispatch, FirstLineAndWhenThePayloadIsRendered) {
  struct Case {
    uint16_t major, minor;
    const char *blob;
    // Unsigned in the message but printed signed, so 0xffffffff appears as -1 and 0xfffffffe as
    // -2.
    uint32_t seq, kid;
    const char *text;
  } cases[] = {
      {0x8000, 1, "", 7, 3, "major type=\"SDK\" minor type=1 seq 7 kid=3"},
      {100, 65535, "", 0xffffffff, 0xfffffffe,
       "major type=\"Unknown\" minor type=65535 seq -1 kid=-2"},
      // an empty blob stops after the first line, as does a major above 90
      {2, 200, "", 0, 9, "major type=\"USP Blob\" minor type=200 seq 0 kid=9"},
      {2, 200, "00", 0, 9, "major type=\"USP Blob\" minor type=200 seq 0 kid=9 kernel id=9"},
      {0x8002, 200, "00", 0, 9, "major type=\"SDK\" minor type=200 seq 0 kid=9"},
      {2, 130, "00", 0, 0, "major type=\"USP Blob\" minor type=130 seq 0 kid=0 Type (null) "},
      // a major without a renderer adds nothing
      {1, 0, "00000000", 0, 0, "major type=\"Proxy gencfg \" minor type=0 seq 0 kid=0"},
  };
  for (const Case &c : cases) {
    Msg m(c.major, c.minor, c.blob);
    // Msg leaves these two at 0, so they are set after construction.
    m.m.hdr.rtsh_seq = c.seq;
    m.m.kid = c.kid;
    // Compares body and not payload, because the first line is itself under test. Major 0x8002
    // shares its low bits with USP, yet gets the SDK name and no payload.
    EXPECT_EQ(m.body(), c.text) << c.major << "/" << c.minor;
  }
}

TEST(GencfgDispatch, FormatterRendersTypeSeventyTwo) {
  Msg m(2, 200, "00000000");
  m.m.hdr.rtsh_seq = 7;
  m.m.kid = 9;
  rtslib_cookie *h = rtslib_cookie_create();
  char buf[256];
  // Goes through the general message formatter, which puts its own columns in front of the gencfg
  // text and a newline after it. It returns 0 when all of it fits.
  ASSERT_EQ(rtslib_format_output(h, buf, sizeof buf, 0, &m.m), 0);
  EXPECT_STREQ(buf,
               "unknown    P    gencfg     nop     major type=\"USP Blob\" minor type=200 seq 7 "
               "kid=9 kernel id=9\n");
  // a text that does not fit is the formatter's truncation
  EXPECT_EQ(rtslib_format_output(h, buf, 60, 0, &m.m), -1);
  // 59 characters and the terminator fill the 60 bytes, so truncated output is still a valid
  // string.
  EXPECT_EQ(strlen(buf), 59u);
  rtslib_cookie_destroy(h);
}

TEST(GencfgDecode, ReleasesAndFreesOnEveryPath) {
  using namespace quarn::rtsfmt;
  struct Case {
    const char *hex;
    // Bytes consumed, or -1 on failure. The first row has two items of a 4-byte header and a
    // 4-byte value each, hence 16.
    int32_t result;
    const char *name; // as the callback saw it
  } cases[] = {
      {"00010004000000070003000461626300", 16, "abc"},
      // the name is allocated, then a second name tag without a mask fails
      {"00010004000000070003000261620000000300026364", -1, "ab"},
      {"", 0, ""},
      {"000100020000", -1, ""},
  };
  for (const Case &c : cases) {
    Counting heap;
    std::vector<uint8_t> b;
    ASSERT_TRUE(parse_hex(c.hex, &b));
    // Tells a callback that never ran from one that saw an empty name, which two of the rows
    // expect.
    std::string seen = "(not called)";
    // The callback also runs for a failed decode and sees what was decoded until then. The result
    // it receives is the one gencfg_decode returns.
    int32_t r = gencfg_decode(View{b.data(), uint32_t(b.size())}, tlv_decode_pdesc_definition_msg_0,
                              tlv_release_pdesc_definition_msg_0,
                              [&](const pdesc_definition_msg &d, int32_t rr) {
                                EXPECT_EQ(rr, c.result);
                                auto *s = reinterpret_cast<const char *>(d.name);
                                // The text is copied inside the callback because the record is
                                // released by the time gencfg_decode returns. The name may lack a
                                // terminator, as "ab" does, so name_len bounds it; "abc" stores
                                // one, and strnlen stops there.
                                seen.assign(s ? s : "", s ? strnlen(s, d.name_len) : 0);
                              });
    EXPECT_EQ(r, c.result) << c.hex;
    EXPECT_EQ(seen, c.name) << c.hex;
    // Even the empty blob takes a block, so finding live empty below proves a release and not just
    // the absence of allocations.
    EXPECT_GE(Counting::allocs, 1u);
    EXPECT_TRUE(Counting::live.empty()) << c.hex;
  }
}

// One major type's cases: minor, operation, blob and blob_extra in hex, and
// the text after the first line.
struct Case {
  uint16_t minor;
  std::string blob, extra, text;
  // Placed last with a default so that rows where the operation does not matter can leave it out.
  uint8_t op = 0;
};
// Renders each row under a fresh Counting, compares the text after the first line and then
// requires that no block is left. The message has to be built with the blob non-empty for a
// payload to appear at all.
void expect_renders(uint16_t major, const std::vector<Case> &cases, int32_t room = 4096) {
  for (const Case &c : cases) {
    Counting heap;
    Msg m(major, c.minor, c.blob, c.extra);
    m.m.hdr.rtsh_op = c.op;
    EXPECT_EQ(m.payload(room), c.text)
        << major << "/" << c.minor << " blob " << c.blob << " extra " << c.extra;
    EXPECT_TRUE(Counting::live.empty()) << major << "/" << c.minor;
  }
}

TEST(GencfgRender, Ipsec) {
  // The ids come from blob_extra, and the blob merely has to be non-empty. They are two host-order
  // u32 printed in hex, so 10000000 reads as 10. Extra data of 4 or 9 bytes instead of 8 gives 0
  // for both.
  expect_renders(6,
                 {
                     {0, "00000000", "1000000020000000", " Type sa_cfg tunnel id 10 spi 20"},
                     {0, "00000000", "01000000", " Type sa_cfg tunnel id 0 spi 0"},
                     {5, "00000000", "ffffffff0000000000", " Type active-peer tunnel id 0 spi 0"},
                     {9, "00", "efbeadde01000000", " Type not_support tunnel id deadbeef spi 1"},
                 });
}

TEST(GencfgRender, L2tpCosSessionIsHostOrderAndBounded) {
  Fixed full(500);
  // The chained calls give offset, value and width. The values differ in most fields, so a swapped
  // offset would change the text.
  full.num(0, 1, 2).num(2, 2, 2).num(24, 24, 4).num(28, 5, 4).num(32, 7, 4).num(36, 8, 4);
  // 0xfe in the single byte at 49 is printed as a signed number, -2.
  full.num(40, 9, 4).num(44, 11, 2).num(46, 12, 2).num(48, 1, 1).num(49, 0xfe, 1);
  // The first two names have 65 bytes each: 306 + 65 = 371 and 371 + 65 = 436.
  full.text(306, "prof").text(371, "cos2").text(436, "ge-1/0/0");
  // a profile name filling its 65 bytes stops where the next name starts
  Fixed packed = full;
  // Fills bytes 306 to 370 without a terminator, directly before the "cos2" at 371, so a reader
  // not bounded by the field would run the two together.
  packed.text(306, std::string(65, 'P'));
  // The 438-byte row ends right after "ge" at 436 and 437, so that name is ended by the blob
  // instead of a terminator.
  expect_renders(7, {
                        {0, full.hex(), "",
                         ", Ses 1/2 tnl grp 12, ifl ge-1/0/0.5 24 devindex 11, cos prof 7 8 9 cos2 "
                         "encap -2 cell 1"},
                        {0, packed.hex(), "",
                         ", Ses 1/2 tnl grp 12, ifl ge-1/0/0.5 24 devindex 11, cos " +
                             std::string(65, 'P') + " 7 8 9 cos2 encap -2 cell 1"},
                        // a short blob: fields beyond it are 0, texts beyond it empty
                        {0, "01000200", "",
                         ", Ses 1/2 tnl grp 0, ifl .0 0 devindex 0, cos  0 0 0  encap 0 cell 0"},
                        {0, Fixed(438).text(436, "ge").hex(), "",
                         ", Ses 0/0 tnl grp 0, ifl ge.0 0 devindex 0, cos  0 0 0  encap 0 cell 0"},
                    });
}

TEST(GencfgRender, L2tpPolicerIsBigEndianWithA64BitRate) {
  Fixed p(64);
  // The rate is 4886718345 in decimal, more than 32 bits can hold, so dropping the upper half
  // would show.
  p.num(0, 1, 2, true).num(2, 2, 2, true).num(32, 0x123456789ull, 8, true).num(40, 7, 4, true);
  // The byte at 54 is signed and prints as -1. The numbers before it are big-endian, unlike those
  // of the session record.
  p.num(44, 8, 4, true).num(48, 9, 4, true).num(54, 0xff, 1).num(55, 3, 1).text(56, "f1");
  Fixed top(64);
  // The largest value must print as 18446744073709551615 and not as -1.
  top.num(32, 0xffffffffffffffffull, 8, true);
  expect_renders(11, {
                         {0, p.hex(), "",
                          ", Ses 1/2, ifl 7 , filter f1, rate 4886718345, exclude rate 8, "
                          "burst-size 9, encap -1, cell 3"},
                         {0, top.hex(), "",
                          ", Ses 0/0, ifl 0 , filter , rate 18446744073709551615, exclude rate 0, "
                          "burst-size 0, encap 0, cell 0"},
                         {0, "0001", "",
                          ", Ses 1/0, ifl 0 , filter , rate 0, exclude rate 0, burst-size 0, "
                          "encap 0, cell 0"},
                     });
}

TEST(GencfgRender, L2token) {
  Fixed t(14);
  // Two bytes at offset 6 are skipped so that the index starts at 8. The second row's blob ends at
  // 6, right after the type, so index and rtt read as 0.
  t.num(0, 0xab, 4).num(4, 2, 2).num(8, 77, 4).num(12, 5, 2);
  expect_renders(
      13, {
              {0, t.hex(), "", " token: 0xab, type: ethoam, iflidx: 77, rtt: 5"},
              {0, Fixed(6).num(4, 9, 2).hex(), "", " token: 0x0, type: Invalid, iflidx: 0, rtt: 0"},
          });
}

TEST(GencfgRender, Issu) {
  Fixed err(20);
  // The u32 at 8 is a flag telling that an error text follows at 12.
  err.num(0, 2, 4).num(4, 5, 4).num(8, 1, 4).text(12, "oops");
  Fixed none(12);
  // State 9 has no name and prints as UNKNOWN. The flag stays 0, so the error text is (null),
  // whereas a set flag with the text missing gives an empty one.
  none.num(0, 9, 4).num(4, 1, 4);
  // With operation 3 the title alone is printed, even for a complete record. A one-byte blob is
  // too short for the state and reads as 0, which is IDLE.
  expect_renders(
      16, {
              {0, err.hex(), "", " ISSU Daemon state  <READY> wait 5 errstr oops"},
              {0, none.hex(), "", " ISSU Daemon state  <UNKNOWN> wait 1 errstr (null)"},
              // the error text flag set, the text beyond the blob: empty
              {0, Fixed(12).num(8, 1, 4).hex(), "", " ISSU Daemon state  <IDLE> wait 0 errstr "},
              {0, err.hex(), "", " ISSU Daemon state ", 3},
              {1, "04000000", "", " ISSU Hulld state  Hulld State <FRU_ISSU_DONE>"},
              {1, "04", "", " ISSU Hulld state  Hulld State <IDLE>"},
              {1, "04000000", "", " ISSU Hulld state ", 3},
              {2, "04000000", "", ""},
          });
}

TEST(GencfgRender, MulticastFilters) {
  // The key, passed as blob_extra, while the data is in the blob. Both are decoded separately, and
  // a failure in either leaves just the title.
  std::string k34 = item(1, "00000003") + item(2, "00000004");
  // One item can hold a whole list: length 8 is the two indexes 10 and 11. Repeating the item, as
  // two + two does, is an error and not a longer list.
  std::string two = item(2, "0000000a0000000b");
  // An index list of length 0 is valid and prints "iflidx=" with nothing after it. Minor type 7
  // prints from the key alone, so its blob need not be a proper record.
  expect_renders(
      40,
      {
          {1, item(1, "00000005"), k34, " mc_idx filter chipid=3 coremcindex=4 internalmcindex=5 "},
          {2, "00020000", "00010004000000030002000400000004",
           " srcmod filter chipid=3 srcmod=4, iflidx="},
          {2, two, k34, " srcmod filter chipid=3 srcmod=4, iflidx=10, 11, "},
          {3, item(2, "00000001"), item(2, "00000009"), " rep-key filter rep_key=9, iflidx=1, "},
          {4, item(1, "00000005"), k34, " edge srcmod filter chipid=3 srcmod=4 chosenineid=5 "},
          {5, two, k34, " edge ine-to-ifls filter chipid=3 ine_id=4 iflcnt=2, iflidx=10, 11, "},
          {6, two, k34, " edge ck-to-ifls filter chipid=3 ck=4, ifl_cnt=2, iflidx=10, 11, "},
          {7, "00000000", k34, " lag filter pfeid=3 trunkid=4 "},
          // a key or data that fails, or decodes nothing, prints the title alone
          {2, two, item(1, "0003"), " srcmod filter "},
          {2, two, "", " srcmod filter "},
          {2, two + two, k34, " srcmod filter "},
          {1, "0001", k34, " mc_idx filter "},
          {7, "00000000", "00", " lag filter "},
          {0, two, k34, ""},
          {8, two, k34, ""},
      });
}

TEST(GencfgRender, PacketDescriptions) {
  // Strings print with or without a stored terminator and as (null) when absent. A second name
  // item makes the decode fail, and then nothing is printed.
  expect_renders(
      43, {
              {0, item(1, "00000007") + item(3, "6e3100") + item(5, "6400"), "",
               "pdesc id = 7 pdesc name = n1pdesc data= d\n"},
              {0, item(1, "00000007"), "", "pdesc id = 7 pdesc name = (null)pdesc data= (null)\n"},
              {0, item(3, "6e31") + item(3, "6e32"), "", ""},
          });
  // An argument is an item wrapping its own name and value items. Repeating tag 4 adds arguments,
  // so arg_a and arg_b give a count of 2.
  std::string arg_a = item(4, item(2, "6100") + item(3, "00000005"));
  std::string arg_b = item(4, item(2, "62") + item(3, "00000006"));
  // In the last row the value inside the argument has one byte instead of four, and this nested
  // error discards the whole text.
  expect_renders(44, {
                         {0, item(1, "00000001") + item(2, "00000002") + arg_a + arg_b, "",
                          "pdesc-instance id = 1 pdesc-id = 2pdesc-num-args = 2\n arg-name a, "
                          "arg-val 5\narg-name b, arg-val 6\n"},
                         {0, item(1, "00000001"), "",
                          "pdesc-instance id = 1 pdesc-id = 0pdesc-num-args = 0\n "},
                         {0, item(1, "00000001") + item(4, item(3, "01")), "", ""},
                     });
  std::string fields;
  // Match fields are told apart by position, not by a tag: index, two addresses, two ports,
  // protocol and tos, with widths 4, 4, 4, 2, 2, 1 and 1.
  for (const char *v : {"00000009", "0a000001", "0a000002", "0050", "1f90", "06", "10"})
    fields += item(5, item(1, "00000000") + item(3, v));
  std::string flow_head = "minor type = pdesc fpb flow api item action"
                          "pdesc-instance id = 1 fpb flow table name = t1 \n";
  // In the row with "09" in front, the seven fields move one place along. The one-byte 09 is too
  // short for the index and gives 0, the source port takes 0a00 from 0a000002 and prints 2560, and
  // the protocol takes 1f from 1f90 and prints 31. The eighth field is not printed.
  expect_renders(
      45,
      {
          {0, item(1, "00000001") + item(3, "7400") + item(5, "6900") + item(7, "61"), "",
           "pdesc-instance id = 1 fpb table/tree name = t fpb item index = ifpb item action "
           "tag = a\n"},
          {2, item(1, "00000001") + item(3, "743100") + fields + item(7, "64726f7000"), "",
           flow_head +
               "flow match fields item-index 9 src-addr a000001 dst-addr a000002 src-port 80 "
               "dst-port 8080 protocol 6  tos 16\npdesc flow item action drop\n"},
          // fewer than seven match fields: no match line
          {2, item(1, "00000001") + item(3, "743100") + item(5, item(3, "00000009")), "",
           flow_head + "pdesc flow item action (null)\n"},
          // a value shorter than its field's width reads as 0, a longer one by its
          // leading bytes
          {2, item(1, "00000001") + item(3, "743100") + item(5, item(3, "09")) + fields, "",
           flow_head + "flow match fields item-index 0 src-addr 9 dst-addr a000001 src-port 2560 "
                       "dst-port 80 protocol 31  tos 6\npdesc flow item action (null)\n"},
          {1, item(1, "00000001"), "", ""},
          {3, item(1, "00000001"), "", ""},
      });
  // An item of length 0 is too short even for the one-byte direction, so the second row prints
  // nothing.
  expect_renders(
      46,
      {
          {0, item(1, "00000001") + item(2, "00000002") + item(3, "00000003") + item(4, "04"), "",
           "pdesc-instance id = 1 pdesc-bind-type = 2 pdesc-bind-index = 3 "
           "pdesc-bind-direction = 4\n"},
          {0, item(4, ""), "", ""},
      });
}

TEST(GencfgRender, SdbPpmLldpdVbfAndOiu) {
  // The name comes from blob_extra and ends at its first zero byte or at the end of the data, so
  // the ffff after the terminator is not shown.
  expect_renders(54, {
                         {0, "00", "67652d302f302f3000ffff", " interface name ge-0/0/0"},
                         {0, "00", "6162", " interface name ab"},
                         {0, "00", "", " interface name "},
                     });
  // The two sources differ in byte order: the next-hop index is a big-endian 64-bit number in the
  // blob, the key fields are host-order u32 in blob_extra. Key fields beyond the data read as 0.
  expect_renders(69, {
                         {0, "000000000000002a", "07000000",
                          " PPM minor type = BFD, Key(discriminator) 7, NH-Index 42"},
                         {1, "000000000000002a", "010000000200000003000000",
                          " PPM minor type = VRRP, Key(IFL:Group:IP-Ver) 1::2::3, NH-Index 42"},
                         {1, "00", "01000000",
                          " PPM minor type = VRRP, Key(IFL:Group:IP-Ver) 1::0::0, NH-Index 0"},
                         {2, "00", "", "\nPPM minor type 2 [UNKNOWN ?!]"},
                     });
  expect_renders(72, {{3, "00", "", "format_lldpd_gencfg_output minor 3 "}});
  std::vector<Case> vbf = {
      {1, "00", "0500000006000000", " flow  bbe_index 5 gen_num 6 seq_num 7 flags 0x10"},
      {5, "00", "05000000", " ifd  bbe_index 5 gen_num 0 seq_num 7 flags 0x10"},
      {0, "00", "", " bbe_index 0 gen_num 0 seq_num 7 flags 0x10"},
      {6, "00", "", " bbe_index 0 gen_num 0 seq_num 7 flags 0x10"},
  };
  // Does not go through expect_renders because the text also shows seq_num and flags of the
  // message, which have to be set first.
  for (const Case &c : vbf) {
    Msg m(73, c.minor, c.blob, c.extra);
    m.m.seq_num = 7;
    m.m.flags = 0x10;
    EXPECT_EQ(m.payload(), c.text) << c.minor;
  }
  std::string x250(500, '7'); // 250 bytes of 'x' (0x78)
  for (size_t i = 0; i < x250.size(); i += 2)
    x250[i] = '7', x250[i + 1] = '8';
  // Instance and type are big-endian: 00000022 is 34, the type with the "invalid" name, and
  // 00000064 is beyond the table. The instance is signed, and a name of 250 bytes is cut to 199
  // characters.
  expect_renders(
      74, {
              {1, "00", "000000030000000d6e616d6500",
               " app: dfw producer instance 3 type Firewall IPv4 filter name name "},
              {4, "00", "0000000300000022",
               " app: adv-svc producer instance 3 type OIU type invalid name  "},
              {3, "00", "ffffffff00000064", " producer instance -1 type OIU type unkown name  "},
              {0, "00", "0000000000000000" + x250,
               " app: cos producer instance 0 type CoS Classifier DSCP name " +
                   std::string(199, 'x') + " "},
          });
}

TEST(GencfgRender, MobileEdge) {
  // Tariff entries go on lines of their own, indented by 51 blanks in all; the index and value
  // follow this text.
  std::string entry = "\n  " + std::string(49, ' ') + "tariff_time:";
  // The number of tariff entries is taken from the length of tag 4, and without that item nothing
  // is printed. For minor 9 the count in tag 3 decides instead: it is 2, so the third index sent,
  // 12, is not shown.
  std::vector<Case> cases = {
      {0, item(1, "00000005") + item(2, "0003") + item(4, "0000000a0000000b"), "",
       "Tariff Prof: id=3, gw_id=5, num_tariff_entries=2" + entry + "0=10" + entry + "1=11"},
      {0, item(1, "00000005") + item(2, "0003"), "", ""},
      {2,
       item(1, "0001") + item(2, "0002") + item(3, "00000003") + item(4, "00000004") +
           item(5, "0000000500000006"),
       "", " Quota Prof: id=1, tariff_prof_id=2, gw_id: 3, time=4, vol=5"},
      {6, item(1, "0001") + item(2, "00000002"), "", " PFE<->GW Mapping: id=1,gw_id=2"},
      {7, item(1, "00000001") + item(2, "00000002") + item(3, "00000003"), "",
       " APN MIF<->GW Mapping: apn_id=1, mif_ifl_idx = 2, gw_mif_subunit=3"},
      {9,
       item(1, "0001") + item(2, "0002") + item(5, "00000005") + item(3, "00000002") +
           item(4, "0000000a0000000b0000000c") + item(6, "06") + item(7, "0007"),
       "",
       " TDF Domain info: v4_rtt=1 v6_rtt=2 mif_ifl_idx=5 access_ifl_cnt=2 subs_type = "
       "6access_vrf=7access_ifl_index[0]=10 access_ifl_index[1]=11 "},
      {9, item(1, "00"), "", ""},
      {1, "00000000", "", "GENCFG_MEDGE: wrong minor type: 1"},
      {4, "00000000", "", "GENCFG_MEDGE: wrong minor type: 4"},
      {8, "00000000", "", "GENCFG_MEDGE: wrong minor type: 8"},
      {10, "00000000", "", "GENCFG_MEDGE: wrong minor type: 10"},
  };
  expect_renders(56, cases);
  // a count above the 512 slots the record holds prints the 512
  Msg m(56, 9, item(3, "000003e8"));
  // The 512 entries take at least 22 characters each, over 11,000 in all, which the usual room of
  // 4096 would cut off.
  std::string text = m.payload(1 << 16);
  size_t n = 0;
  for (size_t at = text.find("access_ifl_index["); at != std::string::npos;
       at = text.find("access_ifl_index[", at + 1))
    n++;
  // The search text includes the opening bracket, so the access_ifl_cnt field is not counted.
  EXPECT_EQ(n, 512u);
  // The count is printed as received, 0x3e8 or 1000, even though fewer entries follow. No index
  // item was sent, so the last slot, 511, shows 0.
  EXPECT_NE(text.find("access_ifl_cnt=1000 "), std::string::npos);
  EXPECT_NE(text.find("access_ifl_index[511]=0 "), std::string::npos);
}

TEST(GencfgRender, SatelliteAndEvpn) {
  std::string head = "\nRedundancy Group Name:    ";
  // The second row sends 65 bytes, 64 of "f" and one more, and the last one is dropped. A group id
  // of two bytes fails the decode and prints nothing.
  expect_renders(80,
                 {
                     {0, item(1, "7267310000") + item(2, "00000009") + item(3, "001122334455"), "",
                      head + "rg1\nRedundancy Group ID:      9\nSystem MAC address:       "
                             "00:11:22:33:44:55"},
                     // a name filling its 64 bytes ends there
                     {0, item(1, std::string(128, '6') + "61"), "",
                      head + std::string(64, 'f') +
                          "\nRedundancy Group ID:      0\nSystem MAC address:       "
                          "00:00:00:00:00:00"},
                     {0, item(2, "0009"), "", ""},
                 });
  // Here a failed decode still prints its line, with 0 in all three fields and not the version
  // decoded before the error. Minor type 2 prints the same zeros for a well-formed blob.
  expect_renders(83, {
                         {1, item(1, "0002") + item(2, "0003") + item(3, "00000004"), "",
                          " version 2 lsys_id 3 label 4"},
                         {2, item(1, "0002") + item(2, "0003") + item(3, "00000004"), "",
                          " version 0 lsys_id 0 label 0"},
                         {1, item(1, "0002") + item(3, "0004"), "", " version 0 lsys_id 0 label 0"},
                     });
}

// Every major and minor type, with payloads cut at every length into blocks
// of exactly that size: nothing is read past them (under ASan) and nothing
// decoded is left allocated.
TEST(GencfgRender, CutPayloadsLeaveNothingAllocated) {
  // Tag 1, 2 and 3 numbers, lists, nested items and a fixed record. Each is tried with every major
  // and minor type of the loops, so most renderers also meet data laid out for another one.
  std::vector<std::string> payloads = {
      item(1, "00000003") + item(2, "00000004") + item(3, "00000005"),
      item(2, "0000000a0000000b") + item(4, item(2, "6100") + item(3, "00000005")),
      item(1, "00000001") + item(3, "743100") + item(5, item(3, "00000009")) + item(7, "6400"),
      item(1, "0001") + item(4, "0000000a0000000b") + item(6, "06"),
      Fixed(480).text(436, "ge-0").text(306, "p").num(8, 1, 4).text(12, "e").hex(),
  };
  uint64_t decoded = 0;
  for (uint16_t major = 0; major <= 91; major++)
    for (uint16_t minor = 0; minor <= 10; minor++)
      for (const std::string &hex : payloads) {
        std::vector<uint8_t> full;
        ASSERT_TRUE(parse_hex(hex, &full));
        // Starts at 1 because an empty blob ends after the first line. Up to 48 bytes every length
        // is tried, where headers and short items end; beyond that, steps of 37 keep the number of
        // runs down.
        for (size_t cut = 1; cut <= full.size(); cut += cut < 48 ? 1 : 37) {
          Counting heap;
          std::vector<uint8_t> b(full.begin(), full.begin() + long(cut));
          gencfg_msg m{};
          m.hdr.rtsh_type = 72;
          m.major_type = major;
          m.minor_type = minor;
          // heap blocks of exactly the cut size so that ASan sees any over-read
          auto *blob = static_cast<uint8_t *>(malloc(cut));
          // The same bytes serve as blob_extra because some families decode their key from there
          // and others ignore it.
          auto *extra = static_cast<uint8_t *>(malloc(cut));
          memcpy(blob, b.data(), cut);
          memcpy(extra, b.data(), cut);
          m.blob = blob;
          m.blob_len = uint32_t(cut);
          m.blob_extra = extra;
          m.blob_extra_len = uint32_t(cut);
          char buf[4096];
          char *cur = buf;
          int32_t rem = sizeof buf;
          rtslib_format_gencfg_blob(&m, &cur, &rem);
          // These two blocks come from malloc directly and are not in the Counting set. They are
          // freed before the assertion, which leaves the test at once when it fails.
          free(blob);
          free(extra);
          // Has to be added up here, since the next Counting sets allocs back to 0.
          decoded += Counting::allocs;
          ASSERT_TRUE(Counting::live.empty()) << major << "/" << minor << " cut " << cut;
        }
      }
  // Without this the test would also pass if no renderer ever reached the decoder.
  EXPECT_GT(decoded, 0u);
}

} // namespace
