// The route message, the next-hop union, the address-family maps and socket
// addresses with the kernel's link-level layout.
#include "idl_test_util.h"

#include <quarn/rts_af.h>
#include <quarn/rts_sdl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace idltest;
using quarn::idl::Heap;

namespace {

constexpr auto A = Heap::alloc_cb;
constexpr auto F = Heap::free_cb;

// ---- address-family maps ----

TEST(AfMaps, Tables) {
  struct Case {
    uint32_t in, dec, enc;
  };
  const Case cases[] = {
      {0, 0, 0},     {2, 2, 2},    {18, 18, 18},  {20, 20, 20},    {21, 21, 0},  {22, 22, 0},
      {28, 28, 28},  {36, 36, 36}, {37, 39, 0},   {38, 41, 0},     {39, 43, 37}, {40, 45, 0},
      {41, 47, 38},  {42, 0, 0},   {43, 49, 39},  {47, 57, 41},    {49, 61, 43}, {88, 139, 0},
      {89, 141, 63}, {300, 51, 0}, {0x100, 0, 0}, {0x112, 18, 18},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(rts_decode_af(c.in), c.dec) << c.in;
    EXPECT_EQ(rts_encode_af(c.in), c.enc) << c.in;
  }
  // every host family that the encoder maps comes back through the decoder
  for (uint32_t h = 0; h < 140; h++) {
    uint32_t w = rts_encode_af(h);
    if (w) {
      EXPECT_EQ(rts_decode_af(w), h) << h;
    }
  }
  EXPECT_EQ(rts_encode_af(139), 88u);
}

TEST(AfMaps, BeyondTheTableIsLoggedAndReturned) {
  char dir[] = "/tmp/afmapXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string log = std::string(dir) + "/log";
  setenv("QUARN_SYSLOG_FILE", log.c_str(), 1);
  EXPECT_EQ(rts_encode_af(141), 141u); // what 89 decodes to
  EXPECT_EQ(rts_decode_af(90), 90u);
  EXPECT_EQ(rts_decode_af(89), 141u); // in the table: not logged
  unsetenv("QUARN_SYSLOG_FILE");
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "2|rts_encode_af: Invalid address family 141\n"
                     "2|rts_decode_af: Invalid address family 90\n");
  unlink(log.c_str());
  rmdir(dir);
}

// ---- route message ----

TEST(RouteMsg, ZeroedSizesAndTagOrder) {
  rt_msg r{};
  r.nh_info.rnh_type = 14;
  EXPECT_EQ(tlv_encode_rt_msg_0(&r, nullptr, nullptr, 0), 692u);
  EXPECT_EQ(idr_encode_rt_msg_0(&r, nullptr, 0), 192u);
  Bytes t = enc_tlv(&idl_type_rt_msg, &r, nullptr);
  std::vector<uint32_t> want = {1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 13, 14,
                                15, 16, 17, 41, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                                28, 29, 30, 32, 33, 34, 35, 36, 37, 38, 40, 42, 43};
  EXPECT_EQ(tags_of(t), want);
  // the single-word records: outer header and the inner TLV of 12 bytes
  size_t off = 0;
  for (size_t k = 0; off < t.size(); k++) {
    uint32_t tag, len;
    memcpy(&tag, &t[off], 4);
    memcpy(&len, &t[off + 4], 4);
    if (tag == 15 || tag == 16 || tag == 17 || tag == 41 || tag == 35) {
      EXPECT_EQ(len, 12u) << tag;
    }
    off += 8 + (len + 3) / 4 * 4;
  }
}

struct Decoded {
  Heap heap;
  rt_msg r{};
  rt_msg_mask m{};
  int32_t res;
  Decoded(const Bytes &b, bool mask = true) {
    res = tlv_decode_rt_msg_0(&r, mask ? &m : nullptr, b.data(), uint32_t(b.size()), A, &heap);
  }
  ~Decoded() { tlv_release_rt_msg_0(&r, &m, F, &heap); }
};

TEST(RouteMsg, FlexibleWidthAndStrictScalars) {
  struct Case {
    const char *what;
    Bytes in;
    int32_t res;
    uint64_t flags, tag2;
  };
  const Case cases[] = {
      {"flags of 1 byte", tlv(19, hex("81")), 12, 0x81, 0},
      {"flags of 3 bytes", tlv(19, hex("010203")), 12, 0, 0},
      {"flags of 8 bytes", tlv(19, hex("0403020108070605")), 16, 0x01020304, 0},
      {"flags of 0 bytes", tlv(19, {}), 8, 0, 0},
      {"tag2 of 8 bytes", tlv(2, le(0x1122334455667788ull, 8)), 16, 0, 0x1122334455667788ull},
      {"tag2 of 2 bytes", tlv(2, le(0x0102, 2)), 12, 0, 0x0102},
      {"tid of 1 byte", tlv(3, hex("01")), -1, 0, 0},
      {"tag38 of 4 bytes", tlv(38, le(1, 4)), -1, 0, 0},
      {"af2 of 1 byte", tlv(34, hex("02")), -1, 0, 0},
      {"tag 8 skipped", tlv(8, hex("0102030405")), 16, 0, 0},
  };
  for (const Case &c : cases) {
    Decoded d(c.in);
    EXPECT_EQ(d.res, c.res) << c.what;
    if (c.res < 0) continue;
    EXPECT_EQ(d.r.flags, c.flags) << c.what;
    EXPECT_EQ(d.r.tag2_value, c.tag2) << c.what;
  }
  Decoded three(tlv(19, hex("010203")));
  EXPECT_EQ(three.m.w14 & 1u, 1u); // stored 0 and marked present
  Decoded skipped(tlv(8, hex("0102030405")));
  EXPECT_EQ(skipped.m.w3 | skipped.m.w14 | skipped.m.w30, 0u);
}

TEST(RouteMsg, AddressFamiliesMappedInTlvOnly) {
  rt_msg r{};
  r.af = 39;
  r.af2 = 0x0102;
  rt_msg_mask m{};
  m.w3 = 1u << 2;
  m.w30 = 1u << 1;
  EXPECT_EQ(tohex(enc_tlv(&idl_type_rt_msg, &r, &m)),
            tohex(cat({tlv(4, le(37, 1)), tlv(34, le(2, 2))})));
  r.nh_info.rnh_type = 14;
  Bytes idr = enc_idr(&idl_type_rt_msg, &r);
  EXPECT_EQ(idr[38], 39);
  EXPECT_EQ(tohex(idr.data() + 152, 2), "02 01");
  Decoded d(enc_tlv(&idl_type_rt_msg, &r, &m));
  ASSERT_GT(d.res, 0);
  EXPECT_EQ(d.r.af, 39u);
  EXPECT_EQ(d.r.af2, 2u); // the high byte does not travel
  // a wider af value: only its first byte is the family
  Decoded w(cat({tlv(4, le(0x2525, 2)), tlv(34, le(0xFF25, 4))}));
  ASSERT_EQ(w.res, 24);
  EXPECT_EQ(w.r.af, 39u);
  EXPECT_EQ(w.r.af2, 39u);
}

TEST(RouteMsg, NestedWordsPrefixAndLists) {
  rt_msg r{};
  rt_msg_mask m{};
  m.w5 = 1; // nhidx without its record mask
  EXPECT_EQ(tohex(enc_tlv(&idl_type_rt_msg, &r, &m)), "10 00 00 00 00 00 00 00");
  Decoded e(hex("10000000 00000000"));
  ASSERT_EQ(e.res, 8);
  EXPECT_EQ(e.m.w5, 1u);
  EXPECT_EQ(e.m.nhidx_mask.w0, 0u);
  EXPECT_EQ(e.r.nhidx.value, 0u);
  // a single-word record: inner tag 1 needs 4 bytes and must end the value
  EXPECT_EQ(Decoded(tlv(16, tlv(1, hex("0102")))).res, -1);
  EXPECT_EQ(Decoded(tlv(16, cat({tlv(1, le(5, 4)), hex("00")}), false)).res, -1);
  Decoded nh(tlv(16, cat({tlv(9, le(1, 4)), tlv(1, le(77, 4))})));
  EXPECT_EQ(nh.r.nhidx.value, 77u);
  // two prefixes: the second fails when the first brought bytes, else it wins
  Bytes p1 = tlv(22, cat({tlv(1, le(24, 2)), tlv(2, hex("0a0000"))}));
  Bytes p2 = tlv(22, tlv(1, le(16, 2))), p3 = tlv(22, tlv(1, le(8, 2)));
  EXPECT_EQ(Decoded(cat({p1, p2}), false).res, -1);
  Decoded two(cat({p2, p3}), false);
  ASSERT_GT(two.res, 0);
  EXPECT_EQ(two.r.prefix.plen, 8u);
  // rpf: one 20-byte TLV per value; decoding allocates the values and their mask words
  uint32_t rpf[3] = {7, 8, 9};
  r = rt_msg{};
  r.rpf = rpf;
  r.rpf_len = 3;
  rt_msg_mask only{};
  only.w26 = 1;
  Bytes rb = enc_tlv(&idl_type_rt_msg, &r, &only);
  ASSERT_EQ(tags_of(rb), (std::vector<uint32_t>{31, 31, 31}));
  ASSERT_EQ(rb.size(), 3u * 20);
  Decoded rd(rb);
  ASSERT_EQ(rd.res, 60);
  ASSERT_EQ(rd.r.rpf_len, 3u);
  EXPECT_EQ(rd.r.rpf[2], 9u);
  EXPECT_EQ(rd.heap.allocs, 2u);
  EXPECT_EQ(rd.m.rpf_emask[1], 1u);
}

TEST(RouteMsg, FeatureIdFollowsTheTag40Bytes) {
  rt_msg r{};
  r.nh_info.rnh_type = 14;
  uint8_t b40[5] = {1, 2, 3, 4, 5};
  r.tag40_value = b40;
  r.tag40_len = 5;
  r.featureid = 0x77;
  r.tag43_value = 0x0102030405060708ull;
  Bytes b = enc_idr(&idl_type_rt_msg, &r);
  ASSERT_EQ(b.size(), 196u);
  EXPECT_EQ(tohex(b.data() + 176, 20),
            "05 00 00 00 01 02 03 04 05 77 00 00 08 07 06 05 04 03 02 01");
  Heap h;
  rt_msg d;
  ASSERT_EQ(idr_decode_rt_msg_0(&d, b.data(), uint32_t(b.size()), A, &h), 196);
  EXPECT_EQ(d.featureid, 0x77);
  EXPECT_EQ(d.tag43_value, r.tag43_value);
  idr_release_rt_msg_0(&d, F, &h);
  EXPECT_EQ(idr_decode_rt_msg_0(&d, b.data(), 195, A, &h), -1);
  idr_release_rt_msg_0(&d, F, &h);
  EXPECT_TRUE(h.live.empty());
}

// A route with addresses in both kernel forms round-trips in both dialects.
TEST(RouteMsg, AddressListRoundTrips) {
  Bytes v4 = hex("10020000 0a000001 00000000 00000000");
  Bytes ll = hex("14120000 07000000 06030500 6765300a 0b0c0d0e");
  sockaddr_idl addrs[2] = {};
  addrs[0].sa = v4.data();
  addrs[1].sa = ll.data();
  rt_msg r{};
  r.nh_info.rnh_type = 14;
  r.tag27_value = addrs;
  r.tag27_count = 2;
  for (bool tlv : {true, false}) {
    Bytes b = tlv ? enc_tlv(&idl_type_rt_msg, &r, nullptr) : enc_idr(&idl_type_rt_msg, &r);
    Heap h;
    rt_msg d;
    rt_msg_mask m;
    int32_t res = tlv ? tlv_decode_rt_msg_0(&d, &m, b.data(), uint32_t(b.size()), A, &h)
                      : idr_decode_rt_msg_0(&d, b.data(), uint32_t(b.size()), A, &h);
    ASSERT_EQ(res, int32_t(b.size()));
    ASSERT_EQ(d.tag27_count, 2u);
    EXPECT_EQ(tohex(d.tag27_value[0].sa, 16), tohex(v4));
    EXPECT_EQ(tohex(d.tag27_value[1].sa, 20), tohex(ll));
    EXPECT_EQ(d.tag27_value[1].sa_int.u.dl.sdl_data_len, 8u);
    Bytes again = tlv ? enc_tlv(&idl_type_rt_msg, &d, &m) : enc_idr(&idl_type_rt_msg, &d);
    EXPECT_EQ(tohex(again), tohex(b));
    if (tlv)
      tlv_release_rt_msg_0(&d, &m, F, &h);
    else
      idr_release_rt_msg_0(&d, F, &h);
    EXPECT_TRUE(h.live.empty());
    EXPECT_EQ(h.bad_frees, 0u);
  }
}

// Tags a decoder finds through the type's tag index: one in a gap, one just
// past the index and the largest are unknown items, skipped; a known one
// after them still lands in its field.
TEST(RouteMsg, TagsOutsideTheIndexAreSkipped) {
  ASSERT_NE(idl_type_rt_msg.tag_ix, nullptr);
  uint32_t past = idl_type_rt_msg.ntag_ix;
  for (uint32_t tag : {0u, 8u, past, past + 1, 0xFFFFu, 0xFFFFFFFFu}) {
    Bytes in = cat({tlv(tag, le(0x55, 4)), tlv(3, le(0x1234, 2)), tlv(tag, Bytes{})});
    Heap h;
    rt_msg d;
    rt_msg_mask m;
    ASSERT_EQ(tlv_decode_rt_msg_0(&d, &m, in.data(), uint32_t(in.size()), A, &h),
              int32_t(in.size()))
        << tag;
    EXPECT_EQ(d.tid, 0x1234u) << tag;
    EXPECT_EQ(tohex(enc_tlv(&idl_type_rt_msg, &d, &m)), tohex(tlv(3, le(0x1234, 2)))) << tag;
    tlv_release_rt_msg_0(&d, &m, F, &h);
    EXPECT_TRUE(h.live.empty());
  }
}

// ---- next-hop union ----

TEST(RnhInfo, TypesWithoutABuiltMember) {
  struct Case {
    const char *in;
    int32_t res;
    uint32_t type;
  };
  const Case cases[] = {
      {"00000000 08000000 0e000000 00000000 00000000", 20, 14},
      {"00000000 00000000 63000000", 12, 99},
      {"00000000 04000000 63000000 01000000", 16, 99}, // member bytes of an unknown type: skipped
      {"00000000 04000000 00000000 01000000", -1, 0},  // a generic member cut short
      {"00000000 f4ffffff 0e000000", -1, 14},          // 12 + L past 32 bits
      {"00000000 08000000 0e000000", 0, 0xFFFFFFFF},   // fewer than 12 + L bytes
      {"00000000 08000000", 0, 0xFFFFFFFF},
  };
  for (const Case &c : cases) {
    for (bool tlv : {true, false}) {
      Bytes b = hex(c.in);
      rnh_info u{};
      rnh_info_mask m{};
      int32_t r = tlv ? tlv_decode_rnh_info_0(&u, &m, b.data(), uint32_t(b.size()), A, nullptr)
                      : idr_decode_rnh_info_0(&u, b.data(), uint32_t(b.size()), A, nullptr);
      EXPECT_EQ(r, c.res) << c.in;
      if (c.res != -1) {
        EXPECT_EQ(u.rnh_type, c.type) << c.in;
      }
    }
  }
  rnh_info u{};
  u.rnh_type = 99;
  EXPECT_EQ(tohex(enc_tlv(&idl_type_rnh_info, &u, nullptr)), "00 00 00 00 00 00 00 00 63 00 00 00");
  u.rnh_type = 10;
  EXPECT_EQ(tohex(enc_idr(&idl_type_rnh_info, &u)), "00 00 00 00 00 00 00 00 0a 00 00 00");
}

// ---- link-level option records ----

TEST(SdlInfo, RecordsWithoutATravellingMember) {
  for (uint32_t type : {5u, 40u, 13u}) {
    sdl_info r{};
    r.opt_type = type;
    std::string want = tohex(cat({le(0, 4), le(0, 4), le(type, 4)}));
    EXPECT_EQ(tohex(enc_tlv(&idl_type_sdl_info, &r, nullptr)), want);
    EXPECT_EQ(tohex(enc_idr(&idl_type_sdl_info, &r)), want);
  }
  struct Case {
    const char *in;
    int32_t res;
    uint32_t type;
  };
  const Case cases[] = {
      {"00000000 00000000 05000000", 12, 5},
      {"00000000 08000000 28000000 01020304 05060708", 20, 40}, // member bytes skipped
      {"00000000 00000000 0500", 0, 0xFFFFFFFF},
      {"00000000 f8ffffff 05000000", -1, 0},
  };
  for (const Case &c : cases) {
    Bytes b = hex(c.in);
    for (bool tlv : {true, false}) {
      sdl_info r;
      memset(&r, 0x5a, sizeof r);
      sdl_info_mask m;
      int32_t res = tlv ? tlv_decode_sdl_info_0(&r, &m, b.data(), uint32_t(b.size()), A, nullptr)
                        : idr_decode_sdl_info_0(&r, b.data(), uint32_t(b.size()), A, nullptr);
      EXPECT_EQ(res, c.res) << c.in;
      if (c.res > 0) {
        EXPECT_EQ(r.opt_type, c.type) << c.in;
        EXPECT_EQ(reinterpret_cast<uint8_t *>(&r.u)[0], 0x5a) << c.in; // storage untouched
      }
    }
  }
  // in a link-level address a 10-byte record fails the address
  Bytes dl = cat({tlv(8, hex("00000000 00000000 0500"))});
  idl_sockaddr_dl d;
  Heap h;
  EXPECT_EQ(tlv_decode_idl_sockaddr_dl_0(&d, nullptr, dl.data(), uint32_t(dl.size()), A, &h), -1);
  tlv_release_idl_sockaddr_dl_0(&d, nullptr, F, &h);
  EXPECT_TRUE(h.live.empty());
  EXPECT_EQ(sdl_block_size(9), 95u);
  EXPECT_EQ(sdl_block_size(6), 18u);
  EXPECT_EQ(sdl_block_size(18), 8u);
  EXPECT_EQ(sdl_block_size(40), 0u);
}

// ---- socket addresses ----

struct Sa {
  Heap heap;
  sockaddr_idl r{};
  sockaddr_idl_mask m{};
  bool tlv;
  int32_t res;
  Bytes enc;
  // encodes the kernel form `sa` and decodes the result
  Sa(const Bytes &sa, bool tlv_, idl_alloc_fn alloc = A) : tlv(tlv_) {
    sockaddr_idl in{};
    in.sa = const_cast<uint8_t *>(sa.data());
    in.sa_len = uint32_t(sa.size());
    enc =
        tlv ? enc_tlv(&idl_type_sockaddr_idl, &in, nullptr) : enc_idr(&idl_type_sockaddr_idl, &in);
    res = tlv ? tlv_decode_sockaddr_idl_0(&r, &m, enc.data(), uint32_t(enc.size()), alloc, &heap)
              : idr_decode_sockaddr_idl_0(&r, enc.data(), uint32_t(enc.size()), alloc, &heap);
  }
  ~Sa() {
    if (tlv)
      tlv_release_sockaddr_idl_0(&r, &m, F, &heap);
    else
      idr_release_sockaddr_idl_0(&r, F, &heap);
    EXPECT_TRUE(heap.live.empty());
    EXPECT_EQ(heap.bad_frees, 0u);
  }
  std::string rebuilt() const { return r.sa ? tohex(r.sa, r.sa_len) : "NULL"; }
};

Bytes dl_addr(uint8_t opt, uint8_t type, uint8_t nlen, uint8_t alen, uint8_t slen,
              const Bytes &data) {
  Bytes b = {0, 18, opt, 0, 7, 0, 0, 0, type, nlen, alen, slen};
  b.insert(b.end(), data.begin(), data.end());
  b[0] = uint8_t(b.size());
  return b;
}

TEST(Sockaddr, KernelFormsRoundTrip) {
  Bytes name = hex("6765300a0b0c0d0e"); // "ge0" and a 5-byte address
  struct Case {
    const char *what;
    Bytes sa;
    uint32_t kind, data_len, slen;
    std::vector<uint32_t> discs;
  };
  // host padding never travels: those bytes of a block are zero here
  Bytes b15 = seq_bytes(172, 3), b18 = seq_bytes(184, 9);
  b15[88 + 74] = b15[88 + 75] = 0; // lacp_port_options
  b18[24 + 18] = b18[24 + 19] = 0; // vpci_shape_1
  const Case cases[] = {
      {"IPv4", hex("10020000 0a000001 00000000 00000000"), 0, 0, 0, {}},
      {"link, no option", dl_addr(0, 6, 3, 5, 0, name), 1, 8, 0, {}},
      {"link, option 1", dl_addr(1, 6, 3, 5, 4, cat({name, hex("01020304")})), 1, 8, 0, {1}},
      {"link, option 9", dl_addr(9, 6, 3, 5, 0, cat({name, seq_bytes(95, 1)})), 1, 8, 0, {9}},
      // the last 8 bytes of type 15 (a byte string's pointer and length) are not carried
      {"link, option 15", dl_addr(15, 6, 3, 5, 0, cat({name, b15, Bytes(8, 0)})), 1, 8, 0, {15}},
      {"link, option 18", dl_addr(18, 6, 3, 5, 0, cat({name, b18})), 1, 8, 0, {11, 18, 18, 18}},
      {"link, option 6, two map entries",
       dl_addr(6, 6, 3, 18 + 16 + 5, 0, cat({seq_bytes(18 + 16, 0x40), name, seq_bytes(20, 0)})),
       1,
       28,
       0,
       {6}},
  };
  for (const Case &c : cases) {
    if (c.kind == 1) { // in memory the conversion gives back every byte
      uint8_t scratch[1024];
      sdl_scratch sc{scratch, sizeof scratch, 0};
      idl_sockaddr_dl dl;
      sdl_host_to_idl(c.sa.data(), uint32_t(c.sa.size()), &dl, &sc);
      Bytes back(sdl_idl_to_host(&dl, nullptr));
      sdl_idl_to_host(&dl, back.data());
      EXPECT_EQ(tohex(back), tohex(c.sa)) << c.what;
    }
    for (bool tlv : {true, false}) {
      Sa s(c.sa, tlv);
      ASSERT_EQ(s.res, int32_t(s.enc.size())) << c.what;
      EXPECT_EQ(s.r.sa_int.sa_kind, c.kind) << c.what;
      // across the wire every option block travels in its coded form and comes back whole
      ASSERT_EQ(s.r.sa_len, c.sa.size()) << c.what;
      EXPECT_EQ(tohex(s.r.sa, s.r.sa_len), tohex(c.sa)) << c.what << (tlv ? " tlv" : " idr");
      if (c.kind != 1) continue;
      const idl_sockaddr_dl &dl = s.r.sa_int.u.dl;
      EXPECT_EQ(dl.sdl_data_len, c.data_len) << c.what;
      EXPECT_EQ(dl.sdl_slen, c.slen) << c.what;
      EXPECT_EQ(dl.sdl_index.value, 7u);
      std::vector<uint32_t> discs;
      for (uint32_t i = 0; i < dl.sdl_info_count; i++)
        discs.push_back(dl.sdl_info_list[i].opt_type);
      EXPECT_EQ(discs, c.discs) << c.what;
    }
  }
}

// What the conversion makes of the coded form: the options stay in memory.
TEST(Sockaddr, ConversionInMemory) {
  uint8_t scratch[1024];
  Bytes name = hex("6765300a0b0c0d0e");
  Bytes vlan = dl_addr(6, 6, 3, 18 + 16 + 5, 0,
                       cat({hex("0100 0200 0300 0400 0500 0600 0700 0800 0900"),
                            hex("0a0b0c0d 0e000f00 1112131415001600"), name}));
  sdl_scratch s{scratch, sizeof scratch, 0};
  idl_sockaddr_dl dl;
  sdl_host_to_idl(vlan.data(), uint32_t(vlan.size()), &dl, &s);
  ASSERT_EQ(dl.sdl_info_count, 1u);
  const auto *v = reinterpret_cast<const vlan_tag_map_idl *>(&dl.sdl_info_list[0].u);
  EXPECT_EQ(v->tag.tag1_count, 2u);
  EXPECT_EQ(v->tag.tag1_values[1], 2);
  EXPECT_EQ(v->tag.tag4_value, 5);
  EXPECT_EQ(v->tag.tag5_values[0], 6);
  EXPECT_EQ(v->tag.tag7_value, 9);
  ASSERT_EQ(v->map_count, 2u);
  EXPECT_EQ(v->maps[1].tag1_value, 0x11);
  EXPECT_EQ(v->maps[1].tag6_value, 0x16);
  EXPECT_EQ(dl.sdl_alen, 5);
  EXPECT_EQ(tohex(dl.sdl_data, dl.sdl_data_len), tohex(name));
  Bytes back(sdl_idl_to_host(&dl, nullptr));
  ASSERT_EQ(back.size(), 62u); // a VLAN address is at least 62 bytes long
  sdl_idl_to_host(&dl, back.data());
  Bytes want = vlan;
  want.resize(62);
  want[0] = 62;
  EXPECT_EQ(tohex(back), tohex(want));
  // type 135 without options comes back 62 bytes long with address length 18
  Bytes bare = dl_addr(0, 135, 3, 5, 0, name);
  s.used = 0;
  sdl_host_to_idl(bare.data(), uint32_t(bare.size()), &dl, &s);
  ASSERT_EQ(sdl_idl_to_host(&dl, nullptr), 62u);
  // type 15: the kernel's last 8 bytes are never taken for the byte string
  Bytes lacp = dl_addr(15, 6, 3, 5, 0, cat({name, seq_bytes(180, 0x41)}));
  s.used = 0;
  sdl_host_to_idl(lacp.data(), uint32_t(lacp.size()), &dl, &s);
  ASSERT_EQ(dl.sdl_info_count, 1u);
  const auto *ae = reinterpret_cast<const sdl_ae_lacp_opt *>(&dl.sdl_info_list[0].u);
  EXPECT_EQ(ae->agg.tag1_value[0], 0x41);
  EXPECT_EQ(ae->lacp.tag34_value, 0xecebeae9u); // block bytes 168-171
  EXPECT_EQ(ae->lacp.tag36_bytes, nullptr);
  EXPECT_EQ(ae->lacp.tag36_len, 0u);
  Bytes lacpback(sdl_idl_to_host(&dl, nullptr));
  sdl_idl_to_host(&dl, lacpback.data());
  Bytes lacpwant = lacp;
  std::fill(lacpwant.end() - 8, lacpwant.end(), 0);
  EXPECT_EQ(tohex(lacpback), tohex(lacpwant));
  // an option type without a member: its bytes are data, byte 2 comes back 0
  Bytes odd = dl_addr(5, 6, 3, 5, 0, cat({name, hex("01020304")}));
  s.used = 0;
  sdl_host_to_idl(odd.data(), uint32_t(odd.size()), &dl, &s);
  EXPECT_EQ(dl.sdl_info_count, 0u);
  EXPECT_EQ(dl.sdl_data_len, 12u);
  Bytes oddback(sdl_idl_to_host(&dl, nullptr));
  sdl_idl_to_host(&dl, oddback.data());
  odd[2] = 0;
  EXPECT_EQ(tohex(oddback), tohex(odd));
}

// Addresses shorter than their option block, or whose length byte claims more
// than is there: the conversion reads only what the address holds (ASan).
TEST(Sockaddr, ShortAndLyingAddresses) {
  struct Case {
    const char *what;
    Bytes sa;
    uint32_t data_len, records;
  };
  Bytes claims = dl_addr(0, 6, 3, 5, 0, hex("6765300a"));
  claims[0] = 200;                                              // says 200, holds 16
  Bytes vlan_short = dl_addr(6, 6, 0, 10, 0, seq_bytes(20, 1)); // address length under 18
  Bytes vlan_lies = dl_addr(6, 6, 0, 250, 0, seq_bytes(26, 1)); // 29 entries claimed, 1 there
  const Case cases[] = {
      {"option 15 in 16 bytes", dl_addr(15, 6, 3, 1, 0, hex("61620102")), 4, 0},
      {"option 18 in 40 bytes", dl_addr(18, 6, 0, 0, 0, seq_bytes(28, 0)), 28, 0},
      {"length byte past the block", claims, 4, 0},
      {"vlan with address length 10", vlan_short, 20, 0},
      {"vlan with entries that are not there", vlan_lies, 0, 1},
      {"fixed part cut short", hex("0812000007000000"), 0, 0},
  };
  for (const Case &c : cases) {
    Bytes exact(c.sa.begin(), c.sa.end()); // a block of exactly its bytes
    sockaddr_idl in{};
    in.sa = exact.data();
    in.sa_len = uint32_t(exact.size());
    for (bool tlv : {true, false}) {
      Bytes b = tlv ? enc_tlv(&idl_type_sockaddr_idl, &in, nullptr)
                    : enc_idr(&idl_type_sockaddr_idl, &in);
      Heap h;
      sockaddr_idl d;
      int32_t r = tlv ? tlv_decode_sockaddr_idl_0(&d, nullptr, b.data(), uint32_t(b.size()), A, &h)
                      : idr_decode_sockaddr_idl_0(&d, b.data(), uint32_t(b.size()), A, &h);
      ASSERT_EQ(r, int32_t(b.size())) << c.what;
      ASSERT_EQ(d.sa_int.sa_kind, 1u) << c.what;
      EXPECT_EQ(d.sa_int.u.dl.sdl_data_len, c.data_len) << c.what;
      EXPECT_EQ(d.sa_int.u.dl.sdl_info_count, c.records) << c.what;
      if (tlv)
        tlv_release_sockaddr_idl_0(&d, nullptr, F, &h);
      else
        idr_release_sockaddr_idl_0(&d, F, &h);
      EXPECT_TRUE(h.live.empty()) << c.what;
    }
  }
}

TEST(Sockaddr, EdgesOfDecoding) {
  // positionally an address whose coded form is cut short is garbled, not empty
  for (const char *in : {"00000000 08000000 01000000 12000000", "00000000 0000"}) {
    Bytes b = hex(in);
    sockaddr_idl d;
    Heap h;
    EXPECT_EQ(idr_decode_sockaddr_idl_0(&d, b.data(), uint32_t(b.size()), A, &h), -1) << in;
    idr_release_sockaddr_idl_0(&d, F, &h);
    EXPECT_TRUE(h.live.empty());
  }
  // length byte 0: an empty generic form, and no kernel form after decoding
  Bytes zero = hex("00020000");
  Sa z(zero, true);
  ASSERT_EQ(z.res, 20);
  EXPECT_EQ(z.r.sa_int.sa_kind, 0u);
  EXPECT_EQ(z.r.sa, nullptr);
  // a link-level member needs the allocator for its kernel form
  Bytes ll = hex("14120000 07000000 06030500 6765300a 0b0c0d0e");
  for (bool tlv : {true, false}) {
    Sa none(ll, tlv, nullptr);
    EXPECT_EQ(none.res, -2);
  }
  // the record's own coded form when sa is NULL; another kind keeps sa NULL
  sockaddr_idl r{};
  r.sa_int.sa_kind = 7;
  EXPECT_EQ(tohex(enc_idr(&idl_type_sockaddr_idl, &r)), "00 00 00 00 00 00 00 00 07 00 00 00");
  Bytes b = enc_tlv(&idl_type_sockaddr_idl, &r, nullptr);
  sockaddr_idl d;
  ASSERT_EQ(tlv_decode_sockaddr_idl_0(&d, nullptr, b.data(), 12, A, nullptr), 12);
  EXPECT_EQ(d.sa, nullptr);
  // a kernel form over 255 bytes: byte 0 keeps the low 8 bits, sa_len the size
  Bytes big = dl_addr(15, 6, 0, 0, 0, cat({seq_bytes(250, 0), seq_bytes(180, 1)}));
  sockaddr_idl in{};
  in.sa = big.data();
  in.sa_len = uint32_t(big.size()); // byte 0 alone would say 186
  big[0] = uint8_t(big.size());
  Bytes e = enc_idr(&idl_type_sockaddr_idl, &in);
  Heap h;
  ASSERT_EQ(idr_decode_sockaddr_idl_0(&d, e.data(), uint32_t(e.size()), A, &h), int32_t(e.size()));
  EXPECT_EQ(d.sa_int.u.dl.sdl_data_len, 186u - 12);
  idr_release_sockaddr_idl_0(&d, F, &h);
  idl_sockaddr_dl dl{};
  dl.sdl_family = 18;
  uint8_t data[250] = {};
  dl.sdl_data = data;
  dl.sdl_data_len = sizeof data;
  EXPECT_EQ(sdl_idl_to_host(&dl, nullptr), 262u);
  Bytes out(262);
  sdl_idl_to_host(&dl, out.data());
  EXPECT_EQ(out[0], 262 & 0xFF);
}

// A decoded address encodes back as received: a link-level form of another
// family has no kernel form, and a generic form whose length byte differs from
// its byte count keeps all its bytes.
TEST(Sockaddr, DecodedFormsEncodeBackAsReceived) {
  uint8_t data[] = {1, 2, 3};
  uint8_t short_len[] = {2, 0x21, 0x1d, 0xfd}; // length byte below the byte count
  uint8_t long_len[] = {9, 0x21, 0x1d};        // and above it
  struct Case {
    const char *what;
    uint32_t kind;
    uint8_t *bytes;
    uint32_t n;
    bool has_sa;
  };
  const Case cases[] = {
      {"link level of family 0xAF", 1, data, 3, false},
      {"generic, length byte 2 of 4 bytes", 0, short_len, 4, true},
      {"generic, length byte 9 of 3 bytes", 0, long_len, 3, true},
  };
  for (const Case &c : cases) {
    sockaddr_idl r{};
    r.sa_int.sa_kind = c.kind;
    if (c.kind == 1) {
      r.sa_int.u.dl.sdl_family = 0xAF;
      r.sa_int.u.dl.sdl_data = c.bytes;
      r.sa_int.u.dl.sdl_data_len = c.n;
    } else {
      r.sa_int.u.gen.sa_bytes = c.bytes;
      r.sa_int.u.gen.sa_bytes_len = c.n;
    }
    for (bool tlvform : {true, false}) {
      const idl_type *t = &idl_type_sockaddr_idl;
      Bytes b = enc_in(t, &r, tlvform);
      Heap heap;
      sockaddr_idl d{};
      sockaddr_idl_mask m{};
      ASSERT_EQ(dec_in(t, &d, &m, b, tlvform, &heap), int32_t(b.size())) << c.what << tlvform;
      EXPECT_EQ(d.sa != nullptr, c.has_sa) << c.what << tlvform;
      EXPECT_EQ(tohex(enc_in(t, &d, tlvform)), tohex(b)) << c.what << tlvform;
      rel_in(t, &d, &m, tlvform, &heap);
      EXPECT_TRUE(heap.live.empty()) << c.what;
    }
  }
}

// Positional: fewer bytes than the union's 12-byte header are garbled, so a
// list of addresses cut inside an element never gains invented ones; TLV
// keeps an empty value as an element without a member.
TEST(Sockaddr, CutInsideTheHeader) {
  sockaddr_idl z{};
  Bytes e = enc_idr(&idl_type_sockaddr_idl, &z);
  for (uint32_t n = 0; n < 12; n++) {
    sockaddr_idl d;
    EXPECT_EQ(idr_decode_sockaddr_idl_0(&d, e.data(), n, A, nullptr), -1) << n << " bytes";
  }
  ifdev_msg m{};
  sockaddr_idl two[2] = {};
  m.addr = two;
  m.addr_count = 2;
  Bytes msg = enc_idr(&idl_type_ifdev_msg, &m);
  for (size_t cut = msg.size() - 4; cut > 92; cut -= 4) {
    Heap h;
    ifdev_msg d;
    EXPECT_EQ(idr_decode_ifdev_msg_0(&d, msg.data(), uint32_t(cut), A, &h), -1) << cut;
    idr_release_ifdev_msg_0(&d, F, &h);
    EXPECT_TRUE(h.live.empty());
  }
  sockaddr_idl d;
  EXPECT_EQ(tlv_decode_sockaddr_idl_0(&d, nullptr, nullptr, 0, A, nullptr), 0);
  EXPECT_EQ(d.sa_int.sa_kind, 0xFFFFFFFFu);
}

} // namespace
