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
  static std::set<void *> live;
  static uint64_t allocs;
  static void *alloc(uint32_t size, void *) {
    void *p = malloc(size ? size : 1);
    live.insert(p);
    allocs++;
    return p;
  }
  static void release(void *p, void *) {
    EXPECT_EQ(live.erase(p), 1u) << "a block freed twice or never allocated";
    free(p);
  }
  Counting() {
    live.clear();
    allocs = 0;
    quarn::rtsfmt::gencfg_set_allocator(alloc, release);
  }
  ~Counting() { quarn::rtsfmt::gencfg_set_allocator(nullptr, nullptr); }
};
std::set<void *> Counting::live;
uint64_t Counting::allocs;

// A gencfg_msg as a decoder leaves it, with the byte strings given in hex.
struct Msg {
  gencfg_msg m{};
  std::vector<uint8_t> blob, extra;
  Msg(uint16_t major, uint16_t minor, const char *blob_hex = "", const char *extra_hex = "") {
    m.hdr.rtsh_type = 72;
    m.hdr.rtsh_id = 200;
    m.major_type = major;
    m.minor_type = minor;
    EXPECT_TRUE(parse_hex(blob_hex, &blob));
    EXPECT_TRUE(parse_hex(extra_hex, &extra));
    m.blob = blob.empty() ? nullptr : blob.data();
    m.blob_len = uint32_t(blob.size());
    m.blob_extra = extra.empty() ? nullptr : extra.data();
    m.blob_extra_len = uint32_t(extra.size());
  }
  // The text after the first line.
  std::string payload(int32_t room = 4096) const {
    std::string line = body(room);
    size_t at = line.find(" kid=");
    at = line.find_first_not_of("0123456789-", at + 5);
    return at == std::string::npos ? "" : line.substr(at);
  }
  std::string body(int32_t room = 4096) const {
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
  for (uint32_t major = 0; major < 0x10000; major++)
    ASSERT_NE(rtslib_gencfg_format_majortype(major), nullptr) << major;
}

TEST(GencfgNames, UspIpsecL2tokenAndOiuTypes) {
  struct Case {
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
    std::string blob, extra;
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
    char text[RTSLIB_GENCFG_USP_TEXT_LEN] = "";
    EXPECT_EQ(rtslib_gencfg_format_usptype_blobinfo(c.minor, &m.m, text), c.ret) << c.minor;
    EXPECT_STREQ(text, c.text) << c.minor;
  }
}

TEST(GencfgUsp, NamesEndAtTheBlobAndTheTextStaysBounded) {
  // IDS with a name that runs to the end of a 300-byte blob and no NUL
  std::string blob = "00000001";
  for (int i = 0; i < 296; i++)
    blob += "41";
  Msg m(2, 7, blob.c_str());
  char text[RTSLIB_GENCFG_USP_TEXT_LEN + 8];
  memset(text, 'z', sizeof text);
  ASSERT_EQ(rtslib_gencfg_format_usptype_blobinfo(7, &m.m, text), 1);
  EXPECT_EQ(strlen(text), size_t(RTSLIB_GENCFG_USP_TEXT_LEN - 1));
  EXPECT_EQ(text[RTSLIB_GENCFG_USP_TEXT_LEN], 'z');
  // rendering twice gives the same text
  std::string first = m.payload();
  EXPECT_EQ(m.payload(), first);
  EXPECT_EQ(first.substr(0, 20), " Type IDS name AAAAA");
}

TEST(GencfgDispatch, FirstLineAndWhenThePayloadIsRendered) {
  struct Case {
    uint16_t major, minor;
    const char *blob;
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
    m.m.hdr.rtsh_seq = c.seq;
    m.m.kid = c.kid;
    EXPECT_EQ(m.body(), c.text) << c.major << "/" << c.minor;
  }
}

TEST(GencfgDispatch, FormatterRendersTypeSeventyTwo) {
  Msg m(2, 200, "00000000");
  m.m.hdr.rtsh_seq = 7;
  m.m.kid = 9;
  rtslib_cookie *h = rtslib_cookie_create();
  char buf[256];
  ASSERT_EQ(rtslib_format_output(h, buf, sizeof buf, 0, &m.m), 0);
  EXPECT_STREQ(buf,
               "unknown    P    gencfg     nop     major type=\"USP Blob\" minor type=200 seq 7 "
               "kid=9 kernel id=9\n");
  // a text that does not fit is the formatter's truncation
  EXPECT_EQ(rtslib_format_output(h, buf, 60, 0, &m.m), -1);
  EXPECT_EQ(strlen(buf), 59u);
  rtslib_cookie_destroy(h);
}

TEST(GencfgDecode, ReleasesAndFreesOnEveryPath) {
  using namespace quarn::rtsfmt;
  struct Case {
    const char *hex;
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
    std::string seen = "(not called)";
    int32_t r = gencfg_decode(View{b.data(), uint32_t(b.size())}, tlv_decode_pdesc_definition_msg_0,
                              tlv_release_pdesc_definition_msg_0,
                              [&](const pdesc_definition_msg &d, int32_t rr) {
                                EXPECT_EQ(rr, c.result);
                                auto *s = reinterpret_cast<const char *>(d.name);
                                seen.assign(s ? s : "", s ? strnlen(s, d.name_len) : 0);
                              });
    EXPECT_EQ(r, c.result) << c.hex;
    EXPECT_EQ(seen, c.name) << c.hex;
    EXPECT_GE(Counting::allocs, 1u);
    EXPECT_TRUE(Counting::live.empty()) << c.hex;
  }
}

} // namespace
