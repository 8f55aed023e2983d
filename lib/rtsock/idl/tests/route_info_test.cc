// Route and forwarding-engine info members and their place in the info union.
#include "idl_test_util.h"

#include <gtest/gtest.h>

using namespace idltest;
using quarn::idl::Heap;

namespace {

// A is what lets a decode store variable-length or pointed-to members. F must be its counterpart,
// because release hands back through F what A gave out.
constexpr auto A = Heap::alloc_cb;
constexpr auto F = Heap::free_cb;

// Decodes one TLV buffer in the constructor and releases the record in the destructor, so pointers
// read out of the record are good only while the Dec lives. Don't copy a Dec: both copies would
// release the same pointers.
struct Dec {
  const idl_type *t;
  Heap heap;
  // Both vectors start zeroed at the sizes given by the type, so a member absent from the input
  // reads as 0 with its mask bit clear.
  std::vector<uint8_t> rec, mask;
  int32_t res;
  // With with_alloc false the decoder gets a null allocator, which is how the -2 result is
  // provoked.
  Dec(const idl_type *type, const Bytes &b, bool with_alloc = true)
      : t(type), rec(type->size), mask(type->mask_size) {
    res = idl_tlv_decode(t, rec.data(), mask.data(), b.data(), uint32_t(b.size()),
                         with_alloc ? A : nullptr, &heap);
  }
  // Runs after failed decodes too, so release has to cope with a partly filled record.
  ~Dec() { idl_tlv_release(t, rec.data(), mask.data(), F, &heap); }
  // Unchecked cast: T must be the C struct that t describes.
  template <class T> T &as() { return *reinterpret_cast<T *>(rec.data()); }
};

TEST(RouteInfo, DecodingEdgeCases) {
  struct Case {
    const char *what;
    const idl_type *t;
    Bytes in;
    // Bytes consumed, header and padding included, or a negative error. A 1-byte value gives 8 + 4
    // = 12, and a 5-byte value 8 + 8 = 16.
    int32_t res;
  };
  // An unknown tag is skipped yet still counted as consumed, while a value too short for its
  // scalar gives -1. In the last case the inner item uses 12 of 16 bytes, and the 4 left over
  // cannot hold an 8-byte header.
  const Case cases[] = {
      {"af_fixup mapped", &idl_type_af_fixup, tlv(1, le(37, 1)), 12},
      {"af_fixup of 0 bytes", &idl_type_af_fixup, tlv(1, {}), -1},
      {"af_fixup of 4 bytes", &idl_type_af_fixup, tlv(1, le(0xffffff25, 4)), 12},
      {"ifaddr of 0 bytes", &idl_type_rt_tlv_ifaddr, tlv(0, {}), 8},
      {"vrrp tag 2 skipped", &idl_type_rt_tlv_arpnh_vrrp_info, tlv(2, le(9, 1)), 12},
      {"vrrp tag 0", &idl_type_rt_tlv_arpnh_vrrp_info, tlv(0, le(5, 1)), 12},
      {"ifaddr tag 1 skipped", &idl_type_rt_tlv_ifaddr, tlv(1, hex("0a000001")), 12},
      {"ifaddr bytes", &idl_type_rt_tlv_ifaddr, tlv(0, hex("0a000001ff")), 16},
      {"oam session word of 3 bytes", &idl_type_rt_tlv_oam_session_id, tlv(1, hex("010203")), -1},
      {"fe_prop of 1 byte", &idl_type_fe_prop, tlv(1, hex("01")), -1},
      {"af_fe tag5 of 4 bytes", &idl_type_af_fe, tlv(5, le(1, 4)), -1},
      {"p2mp inner unused bytes", &idl_type_rt_tlv_p2mp_nbr_info,
       tlv(1, cat({tlv(1, le(1, 4)), hex("00000000")})), -1},
  };
  for (const Case &c : cases) {
    Dec d(c.t, c.in);
    EXPECT_EQ(d.res, c.res) << c.what;
  }
  Dec fix(&idl_type_af_fixup, tlv(1, le(37, 1)));
  EXPECT_EQ(fix.as<af_fixup>().af, 39);
  Dec fix4(&idl_type_af_fixup, tlv(1, le(0xffffff25, 4))); // the first byte alone, mapped
  EXPECT_EQ(fix4.as<af_fixup>().af, 39);
  af_fixup fx{39};
  EXPECT_EQ(tohex(enc_idr(&idl_type_af_fixup, &fx)), "27 00 00 00"); // unmapped in IDR
  Dec ia0(&idl_type_rt_tlv_ifaddr, tlv(0, {}));
  EXPECT_EQ(ia0.as<rt_tlv_ifaddr>().addr, nullptr);
  EXPECT_EQ(ia0.as<rt_tlv_ifaddr>().addr_len, 0u);
  // An empty value still counts as present: the mask bit is set although the pointer is null.
  EXPECT_EQ(ia0.mask[0], 1);
  Dec vr(&idl_type_rt_tlv_arpnh_vrrp_info, tlv(2, le(9, 1)));
  EXPECT_EQ(vr.as<rt_tlv_arpnh_vrrp_info>().tag1_value, 0);
  EXPECT_EQ(vr.mask[0], 0);
  Dec ia(&idl_type_rt_tlv_ifaddr, tlv(0, hex("0a000001ff")));
  ASSERT_EQ(ia.as<rt_tlv_ifaddr>().addr_len, 5u);
  EXPECT_EQ(tohex(ia.as<rt_tlv_ifaddr>().addr, 5), "0a 00 00 01 ff");
  // address and key bytes need the allocator; none: -2
  Dec noalloc(&idl_type_rt_tlv_oam_key_id, tlv(1, hex("0102")), false);
  EXPECT_EQ(noalloc.res, -2);
  // a vector takes min(L, 32) bytes of its value, a part of a word included
  struct VecCase {
    size_t len;
    const char *words; // the 32 decoded bytes
  };
  const VecCase vecs[] = {
      {10, "01 02 03 04 05 06 07 08 09 0a 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
           "00 00 00"},
      {1, "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
          "00 00 00"},
      {40, "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d "
           "1e 1f 20"},
  };
  for (const VecCase &c : vecs) {
    Dec vec(&idl_type_fe_vector, tlv(1, seq_bytes(c.len, 1)));
    // The whole padded item is consumed even when the vector keeps less: 10 bytes give 8 + 12 =
    // 20, and 40 give 48 although 8 of them are dropped.
    EXPECT_EQ(vec.res, int32_t(8 + (c.len + 3) / 4 * 4)) << c.len;
    EXPECT_EQ(tohex(reinterpret_cast<const uint8_t *>(vec.as<fe_vector>().words), 32), c.words)
        << c.len;
    EXPECT_EQ(vec.mask[0], 1) << c.len;
  }
  fe_vector w{};
  w.words[0] = 0x04030201;
  w.words[7] = 0xaabbccdd;
  Bytes wi = enc_idr(&idl_type_fe_vector, &w);
  EXPECT_EQ(tohex(wi.data(), 4), "01 02 03 04");
  EXPECT_EQ(tohex(wi.data() + 28, 4), "dd cc bb aa");
}

TEST(RouteInfo, Encodings) {
  rt_tlv_arpnh_vrrp_info vr{5, 7};
  // A null mask selects every member, so both values are written as 12-byte items.
  EXPECT_EQ(tohex(enc_tlv(&idl_type_rt_tlv_arpnh_vrrp_info, &vr, nullptr)),
            "00 00 00 00 01 00 00 00 05 00 00 00 01 00 00 00 01 00 00 00 07 00 00 00");
  uint8_t addr[] = {10, 0, 0, 1, 0xff};
  rt_tlv_ifaddr ia{addr, 5};
  // The length word holds the true 5, and the three padding bytes are not counted.
  EXPECT_EQ(tohex(enc_tlv(&idl_type_rt_tlv_ifaddr, &ia, nullptr)),
            "00 00 00 00 05 00 00 00 0a 00 00 01 ff 00 00 00");
  EXPECT_EQ(tohex(enc_idr(&idl_type_rt_tlv_ifaddr, &ia)), "05 00 00 00 0a 00 00 01 ff 00 00 00");
  // the nested record selected without its value: an empty tag-1 item
  rt_tlv_p2mp_nbr_info p2{};
  p2.tag1_rec.value = 9;
  rt_tlv_p2mp_nbr_info_mask pm{};
  // Selects only the nested record. Its own mask stays 0, so the value 9 is left out.
  pm.w0 = 1;
  EXPECT_EQ(tohex(enc_tlv(&idl_type_rt_tlv_p2mp_nbr_info, &p2, &pm)), "01 00 00 00 00 00 00 00");
  pm.tag1_rec_mask.w0 = 1;
  // The inner item now adds 12 bytes to the outer 8-byte header.
  EXPECT_EQ(enc_tlv(&idl_type_rt_tlv_p2mp_nbr_info, &p2, &pm).size(), 20u);
}

TEST(RouteInfo, FixedArraysAlwaysTravelWhole) {
  af_fe fe{};
  fe.props[255].tag1_value = 0xBEEF;
  fe.tag4_value = 4;
  fe.tag5_value = 0x0102030405060708ull;
  Bytes t = enc_tlv(&idl_type_af_fe, &fe, nullptr);
  // Each of the 256 props costs 20 bytes, an outer header of 8 plus a 12-byte inner item, so they
  // make up 5120 of the total even when zero.
  EXPECT_EQ(t.size(), 5244u);
  Bytes i = enc_idr(&idl_type_af_fe, &fe);
  ASSERT_EQ(i.size(), 1100u);
  // The props start at offset 64 in IDR form and take 4 bytes each, ending at 1088.
  EXPECT_EQ(tohex(i.data() + 64 + 4 * 255, 4), "ef be 00 00");
  EXPECT_EQ(i[1088], 4);
  // The 64-bit value follows at 1092, so it is aligned to 4 bytes and not 8.
  EXPECT_EQ(tohex(i.data() + 1092, 8), "08 07 06 05 04 03 02 01");
  Dec d(&idl_type_af_fe, t);
  ASSERT_EQ(d.res, 5244);
  EXPECT_EQ(d.as<af_fe>().props[255].tag1_value, 0xBEEF);
  EXPECT_EQ(d.as<af_fe>().tag5_value, 0x0102030405060708ull);
  af_local_fpc_db db{};
  db.fpcs[63].vec.words[0] = 7;
  EXPECT_EQ(enc_tlv(&idl_type_af_local_fpc_db, &db, nullptr).size(), 5132u);
  Bytes di = enc_idr(&idl_type_af_local_fpc_db, &db);
  ASSERT_EQ(di.size(), 2564u);
  // Entries are 40 bytes after a 4-byte lead, and the vector sits 4 bytes into its entry: 4 + 2520
  // + 4 = 2528.
  EXPECT_EQ(di[4 + 40 * 63 + 4], 7);
  // 65 entries in a row: the first 64 fill the array, the 65th is skipped
  af_local_fpc one{};
  Bytes run;
  for (uint32_t k = 0; k < 65; k++) {
    one.tag1_value = k;
    run = cat({run, tlv(2, enc_tlv(&idl_type_af_local_fpc, &one, nullptr))});
  }
  Dec r65(&idl_type_af_local_fpc_db, run);
  ASSERT_EQ(r65.res, int32_t(run.size()));
  // Were the extra entry to overwrite the last slot, this would read 64.
  EXPECT_EQ(r65.as<af_local_fpc_db>().fpcs[63].tag1_value, 63u);
}

TEST(RouteInfo, InfoUnionReachesTheMembers) {
  struct Case {
    uint32_t info_type;
    const char *tlv_hex;
  };
  // The union header is 12 bytes: a zero word, the member's length and info_type. The length,
  // 0x0c, covers the member alone and not info_type. The value 39 goes out mapped, as 0x25.
  const Case cases[] = {
      {0x02000003, "00 00 00 00 0c 00 00 00 03 00 00 02 01 00 00 00 01 00 00 00 25 00 00 00"},
      {0x05000001, "00 00 00 00 0c 00 00 00 01 00 00 05 01 00 00 00 01 00 00 00 25 00 00 00"},
  };
  for (const Case &c : cases) {
    rts_msg_info e{};
    e.info_type = c.info_type;
    e.member.af_fixup.af = 39;
    EXPECT_EQ(tohex(enc_tlv(&idl_type_rts_msg_info, &e, nullptr)), c.tlv_hex) << c.info_type;
  }
  // the pointer form: the forwarding-engine record travels and comes back
  af_fe fe{};
  fe.tag4_value = 9;
  rts_msg_info e{};
  e.info_type = 0x1b6;
  // For this info_type the union holds a pointer, so fe must outlive the encode. On decode the
  // record behind the pointer comes from the allocator.
  e.member.af_fe = &fe;
  Bytes t = enc_tlv(&idl_type_rts_msg_info, &e, nullptr);
  EXPECT_EQ(t.size(), 12u + 5244);
  Dec d(&idl_type_rts_msg_info, t);
  ASSERT_EQ(d.res, int32_t(t.size()));
  ASSERT_NE(d.as<rts_msg_info>().member.af_fe, nullptr);
  EXPECT_EQ(d.as<rts_msg_info>().member.af_fe->tag4_value, 9);
}

} // namespace
