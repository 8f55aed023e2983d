// The route-side small messages (routing-table class, resolve, route match,
// the records no message nests) and the AS-path message.
#include "idl_test_util.h"

#include <gtest/gtest.h>

using namespace idltest;
using quarn::idl::Heap;

namespace {

// The shorthands are the allocation and release callbacks that the direct decode and release calls
// take; the `Heap` passed after them as context records the blocks.
constexpr auto A = Heap::alloc_cb;
constexpr auto F = Heap::free_cb;

// Builds the wire form of a one-value record: inner tag 1, length 4 and the value, 12 bytes in
// all. Put under an outer tag it makes 20 bytes, which is why two such records decode to 40
// further down.
Bytes u32rec(uint32_t v) {
  return tlv(1, le(v, 4));
}

using Ntbl = Tlv<ntbl_msg, ntbl_msg_mask>;

// Tag 2 takes a value of whatever length arrives, while tags 3 and 8 demand their exact width and
// otherwise fail the whole decode with -1.
TEST(NtblMsg, FlexibleTag2StrictTag8) {
  struct Case {
    const char *what;
    Bytes in;
    int32_t res;
    uint64_t tag2, tag8;
    uint32_t w3;
  };
  // `res` counts the bytes consumed, padding included: a 2-byte value gives 8 + 2, rounded up to
  // 12. A 3-byte tag 2 is no usable width, so it is stored as 0 yet still marked present in `w3`.
  // The mask bit is the tag minus 2, hence bit 0 for tag 2 and bit 6 for tag 8.
  const Case cases[] = {
      {"tag2 of 2 bytes", tlv(2, le(0x1234, 2)), 12, 0x1234, 0, 1},
      {"tag2 of 3 bytes", tlv(2, hex("010203")), 12, 0, 0, 1},
      {"tag2 of 0 bytes", tlv(2, {}), 8, 0, 0, 1},
      {"tag2 of 8 bytes", tlv(2, le(0x0102030405060708ull, 8)), 16, 0x0102030405060708ull, 0, 1},
      {"tag8 of 8 bytes", tlv(8, le(0x1122334455667788ull, 8)), 16, 0, 0x1122334455667788ull,
       1u << 6},
      {"tag8 of 4 bytes", tlv(8, le(1, 4)), -1, 0, 0, 0},
      {"class_id of 1 byte", tlv(3, hex("01")), -1, 0, 0, 0},
  };
  for (const Case &c : cases) {
    Ntbl d(&idl_type_ntbl_msg, c.in);
    EXPECT_EQ(d.res, c.res) << c.what;
    // A failed decode promises nothing about the fields, so only the result is compared.
    if (c.res < 0) continue;
    EXPECT_EQ(d.r.tag2_value, c.tag2) << c.what;
    EXPECT_EQ(d.r.tag8_value, c.tag8) << c.what;
    EXPECT_EQ(d.m.w3, c.w3) << c.what;
  }
}

// Positional encoding has no tags, so each offset depends on the lengths before it. The test pins
// where padding goes after variable-length bytes, then decodes the same message and a damaged
// copy.
TEST(NtblMsg, IdrStringsAndFlags) {
  uint8_t name[] = {'i', 'n', 'e', 't', '6'};
  uint8_t data[] = {0xAA, 0xBB, 0xCC};
  ntbl_msg r{};
  r.class_id = 0x0102;
  r.table_id = 9;
  r.name = name;
  r.name_len = 5;
  r.flags = 0x5A;
  r.tag8_value = 0x1122334455667788ull;
  // name padded to 8, a zero count word, then flags directly
  Bytes b = enc_idr(&idl_type_ntbl_msg, &r);
  ASSERT_EQ(b.size(), 68u);
  // From byte 36: two 2-byte ids, the name count 5, the name with 3 bytes of padding, the zero
  // count at 52, and `flags` at 56 with 3 more bytes so that the 8-byte value starts at 60.
  EXPECT_EQ(tohex(b.data() + 36, 24),
            "02 01 09 00 05 00 00 00 69 6e 65 74 36 00 00 00 00 00 00 00 5a 00 00 00");
  EXPECT_EQ(tohex(b.data() + 60, 8), "88 77 66 55 44 33 22 11");
  // three carried bytes: flags follows them without padding
  r.tag6_data = data;
  // The total stays 68: the count, 3 data bytes and 1 byte of `flags` fill the same 8 bytes that
  // the zero count and the padded `flags` took before.
  r.tag6_data_len = 3;
  b = enc_idr(&idl_type_ntbl_msg, &r);
  ASSERT_EQ(b.size(), 68u);
  EXPECT_EQ(tohex(b.data() + 52, 8), "03 00 00 00 aa bb cc 5a");
  Idr<ntbl_msg> d(&idl_type_ntbl_msg, b);
  ASSERT_EQ(d.res, int32_t(b.size()));
  EXPECT_EQ(Bytes(d.r.name, d.r.name + d.r.name_len), Bytes(name, name + 5));
  EXPECT_EQ(Bytes(d.r.tag6_data, d.r.tag6_data + d.r.tag6_data_len), Bytes(data, data + 3));
  EXPECT_EQ(d.r.flags, 0x5A);
  EXPECT_EQ(d.r.tag8_value, 0x1122334455667788ull);
  // a name count beyond the input is refused before its block is taken
  Bytes lying = b;
  // Byte 40 is the low byte of the name count, so 5 becomes 255 while only 24 bytes follow the
  // count.
  lying[40] = 0xFF;
  Idr<ntbl_msg> bad(&idl_type_ntbl_msg, lying);
  EXPECT_EQ(bad.res, -1);
}

using Zeno = Tlv<res_msg_zeno, res_msg_zeno_mask>;

TEST(ResMsgZeno, TagOrderAndAddressFamily) {
  res_msg_zeno r{};
  r.af = 39;
  r.tag7_value = 0x0708;
  uint8_t addr[] = {10, 1, 2};
  r.prefix.plen = 24;
  r.prefix.addr = addr;
  r.prefix.addr_len = 3;
  Bytes t = enc_tlv(&idl_type_res_msg_zeno, &r, nullptr);
  // tags 1-6, then the prefix under 8 before tag7_value; af 39 travels as 37
  EXPECT_EQ(tags_of(t), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 8, 7}));
  // Index 2 is the third item, tag 3, and byte 8 is the first value byte after its 8-byte header.
  EXPECT_EQ(items_of(t)[2][8], 37);
  Bytes i = enc_idr(&idl_type_res_msg_zeno, &r);
  // The positional form carries the host number unmapped, so 39 stays 39.
  EXPECT_EQ(i[29], 39);
  // The prefix is its length 24 padded to 4 bytes, the count 3 and the three address bytes; one
  // zero byte then aligns the 2-byte `tag7_value`.
  EXPECT_EQ(tohex(i.data() + 44, 14), "18 00 00 00 03 00 00 00 0a 01 02 00 08 07");
  for (bool tlvform : {true, false}) {
    Heap heap;
    res_msg_zeno d{};
    res_msg_zeno_mask m{};
    const Bytes &b = tlvform ? t : i;
    EXPECT_EQ(dec_in(&idl_type_res_msg_zeno, &d, &m, b, tlvform, &heap), int32_t(b.size()))
        << tlvform;
    EXPECT_EQ(d.af, 39) << tlvform;
    EXPECT_EQ(d.tag7_value, 0x0708) << tlvform;
    EXPECT_EQ(d.prefix.plen, 24) << tlvform;
    ASSERT_EQ(d.prefix.addr_len, 3u) << tlvform;
    EXPECT_EQ(memcmp(d.prefix.addr, addr, 3), 0) << tlvform;
    // The release must use the same dialect and mask as the decode, and must run while `heap` is
    // still alive.
    rel_in(&idl_type_res_msg_zeno, &d, &m, tlvform, &heap);
  }
}

TEST(ResMsgZeno, DecodingInAnyOrderAndRepeatedRecords) {
  struct Case {
    const char *what;
    Bytes in;
    int32_t res;
    uint32_t v4, v5;
    uint16_t v7;
  };
  // The first input is 12 + 20 = 32 bytes, and tag 5, which is absent, stays 0. In the third, 4
  // bytes remain after the inner record, too few for another 8-byte header, and the decode fails
  // instead of ignoring them.
  const Case cases[] = {
      {"7 before 4", cat({tlv(7, le(3, 2)), tlv(4, u32rec(1))}), 32, 1, 0, 3},
      {"inner value of 2 bytes", tlv(4, tlv(1, le(1, 2))), -1, 0, 0, 0},
      {"inner tag unused bytes", tlv(4, cat({u32rec(1), hex("00000000")})), -1, 0, 0, 0},
      {"af of 0 bytes", tlv(3, {}), -1, 0, 0, 0},
  };
  for (const Case &c : cases) {
    Zeno d(&idl_type_res_msg_zeno, c.in);
    EXPECT_EQ(d.res, c.res) << c.what;
    if (c.res < 0) continue;
    EXPECT_EQ(d.r.tag4_rec.value, c.v4) << c.what;
    EXPECT_EQ(d.r.tag5_rec.value, c.v5) << c.what;
    EXPECT_EQ(d.r.tag7_value, c.v7) << c.what;
  }
  // without a mask a repeated one-value record overwrites the earlier value
  Bytes two = cat({tlv(5, u32rec(1)), tlv(5, u32rec(2))});
  Heap heap;
  res_msg_zeno d{};
  ASSERT_EQ(idl_tlv_decode(&idl_type_res_msg_zeno, &d, nullptr, two.data(), uint32_t(two.size()), A,
                           &heap),
            40);
  EXPECT_EQ(d.tag5_rec.value, 2u);
  idl_tlv_release(&idl_type_res_msg_zeno, &d, nullptr, F, &heap);
}

TEST(SmallRecords, UnnestedRecords) {
  // igmp_data: tag 2 of any length fills what fits of its six bytes
  struct Case {
    const char *what;
    Bytes in;
    const char *bytes;
  };
  // Shorter input leaves the remaining bytes zero, and longer input is cut at six without an
  // error. The whole item is consumed either way, so 6 bytes of value still count as 16 with
  // header and padding.
  const Case cases[] = {
      {"4 bytes", tlv(2, hex("01020304")), "01 02 03 04 00 00"},
      {"8 bytes", tlv(2, hex("0102030405060708")), "01 02 03 04 05 06"},
      {"6 bytes", tlv(2, hex("aabbccddeeff")), "aa bb cc dd ee ff"},
  };
  for (const Case &c : cases) {
    Tlv<igmp_data, igmp_data_mask> d(&idl_type_igmp_data, c.in);
    EXPECT_EQ(d.res, int32_t(c.in.size())) << c.what;
    EXPECT_EQ(tohex(d.r.tag2_bytes, 6), c.bytes) << c.what;
  }
  igmp_data g{};
  g.tag1_value = 0x0102;
  memcpy(g.tag2_bytes, "\x0a\x0b\x0c\x0d\x0e\x0f", 6);
  g.tag3_rec.value = 0x11223344;
  g.tag4_value = 0x55667788;
  // The 2-byte value and the six bytes add up to 8, so the following words are already aligned and
  // no padding appears.
  EXPECT_EQ(tohex(enc_idr(&idl_type_igmp_data, &g)),
            "02 01 0a 0b 0c 0d 0e 0f 44 33 22 11 88 77 66 55");
  arp_data a{};
  a.tag1_rec.value = 1;
  a.tag2_rec.value = 2;
  a.tag3_value = 3;
  // Positionally a one-value record is just its bare word; in TLV it keeps an inner tag 1, unlike
  // the plain `tag3_value`.
  EXPECT_EQ(tohex(enc_idr(&idl_type_arp_data, &a)), "01 00 00 00 02 00 00 00 03 00 00 00");
  EXPECT_EQ(tohex(enc_tlv(&idl_type_arp_data, &a, nullptr)),
            tohex(cat({tlv(1, u32rec(1)), tlv(2, u32rec(2)), tlv(3, le(3, 4))})));
  // rt_ifmulti_msg: the header's encoding plus 8 bytes
  rt_ifmulti_msg mm{};
  mm.tag2_rec.value = 0xAABBCCDD;
  mm.tag3_value = 0x0102;
  rts_hdr h{};
  // Measuring a zeroed header gives the offset of the message's own fields, so the check does not
  // depend on the header's size. Those fields are a word, a 2-byte value and 2 bytes of padding.
  Bytes hb = enc_idr(&idl_type_rts_hdr, &h);
  Bytes mb = enc_idr(&idl_type_rt_ifmulti_msg, &mm);
  ASSERT_EQ(mb.size(), hb.size() + 8);
  EXPECT_EQ(tohex(mb.data() + hb.size(), 8), "dd cc bb aa 02 01 00 00");
}

using Rtm = Tlv<rtm_msg, rtm_msg_mask>;

TEST(RtmMsg, EdgeCases) {
  rtm_msg r{};
  r.af = 39;
  r.tag5_rec.value = 5;
  // af mapped in TLV, host number in IDR; both decode to the host number
  rtm_msg_mask m{};
  // Bit 1 selects tag 3 alone, so `tag5_rec` is left out of the TLV form although it holds 5. The
  // positional encoder takes no mask and writes it.
  m.w3 = 1u << 1;
  Bytes t = enc_tlv(&idl_type_rtm_msg, &r, &m);
  EXPECT_EQ(tohex(t), tohex(tlv(3, le(37, 1))));
  Rtm dt(&idl_type_rtm_msg, t);
  EXPECT_EQ(dt.res, 12);
  EXPECT_EQ(dt.r.af, 39);
  Bytes i = enc_idr(&idl_type_rtm_msg, &r);
  ASSERT_EQ(i.size(), 44u);
  EXPECT_EQ(i[30], 39);
  // an empty prefix ends with its length, two zero bytes and a zero count
  EXPECT_EQ(tohex(i.data() + 32, 12), "05 00 00 00 00 00 00 00 00 00 00 00");
  Idr<rtm_msg> di(&idl_type_rtm_msg, i);
  EXPECT_EQ(di.res, 44);
  EXPECT_EQ(di.r.af, 39);
  EXPECT_EQ(di.r.tag5_rec.value, 5u);
  // tag5_rec selected without its value: an empty tag 5, marked when decoded
  m = {};
  m.w3 = 1u << 3;
  t = enc_tlv(&idl_type_rtm_msg, &r, &m);
  EXPECT_EQ(tohex(t), "05 00 00 00 00 00 00 00");
  Rtm de(&idl_type_rtm_msg, t);
  EXPECT_EQ(de.res, 8);
  EXPECT_EQ(de.m.w3, 1u << 3);
  EXPECT_EQ(de.r.tag5_rec.value, 0u);
  // two tag-5 records without a mask: the second remains
  Bytes two = cat({tlv(5, u32rec(1)), tlv(5, u32rec(2))});
  Heap heap;
  rtm_msg d{};
  ASSERT_EQ(
      idl_tlv_decode(&idl_type_rtm_msg, &d, nullptr, two.data(), uint32_t(two.size()), A, &heap),
      40);
  EXPECT_EQ(d.tag5_rec.value, 2u);
  idl_tlv_release(&idl_type_rtm_msg, &d, nullptr, F, &heap);
}

// ---- AS-path message ----

using Aspath = Tlv<rr_aspath_msg, rr_aspath_msg_mask>;

TEST(Aspath, NestedTypesEdgeCases) {
  // With no mask, zero values are still written: a zeroed record takes 24 bytes in TLV and 8
  // positionally.
  rr_as_local_record_idl loc{};
  EXPECT_EQ(enc_tlv(&idl_type_rr_as_local_record_idl, &loc, nullptr).size(), 24u);
  EXPECT_EQ(enc_idr(&idl_type_rr_as_local_record_idl, &loc).size(), 8u);
  // a segment without AS numbers still carries an empty tag 2
  rr_as_seg_idl seg{};
  seg.seg_type = 2;
  Bytes t = enc_tlv(&idl_type_rr_as_seg_idl, &seg, nullptr);
  EXPECT_EQ(tohex(t), tohex(cat({tlv(1, le(2, 2)), tlv(2, {})})));
  struct Case {
    const char *what;
    Bytes in;
    uint32_t count;
  };
  // The count is the value's length divided by 4, rounded down: 10 bytes give two numbers and the
  // last two bytes are dropped, while 3 bytes give none. A count of 0 goes with a null list.
  const Case cases[] = {
      {"empty list", t, 0},
      {"10 bytes: two numbers", tlv(2, hex("01000000020000000304")), 2},
      {"3 bytes", tlv(2, hex("010203")), 0},
  };
  for (const Case &c : cases) {
    Tlv<rr_as_seg_idl, rr_as_seg_idl_mask> d(&idl_type_rr_as_seg_idl, c.in);
    EXPECT_EQ(d.res, int32_t(c.in.size())) << c.what;
    EXPECT_EQ(d.r.as_count, c.count) << c.what;
    EXPECT_EQ(d.r.as_list == nullptr, c.count == 0) << c.what;
    if (c.count == 2) {
      EXPECT_EQ(d.r.as_list[1], 2u) << c.what;
    }
  }
  // a discriminant without a member: the union header alone, member untouched
  aspath_record u{};
  u.record_type = 5;
  EXPECT_EQ(tohex(enc_idr(&idl_type_aspath_record, &u)), "00 00 00 00 00 00 00 00 05 00 00 00");
  Bytes ut = enc_tlv(&idl_type_aspath_record, &u, nullptr);
  Heap heap;
  aspath_record d{};
  aspath_record_mask dm{};
  // This marker shows whether decoding writes to the union's storage when the discriminant selects
  // no member.
  d.u.local.tag1_value = 0x77;
  ASSERT_EQ(
      idl_tlv_decode(&idl_type_aspath_record, &d, &dm, ut.data(), uint32_t(ut.size()), A, &heap),
      int32_t(ut.size()));
  EXPECT_EQ(d.record_type, 5u);
  EXPECT_EQ(d.u.local.tag1_value, 0x77u);
  idl_tlv_release(&idl_type_aspath_record, &d, &dm, F, &heap);
}

TEST(Aspath, RemoteRecordRoundTripsInBothDialects) {
  uint32_t as1[] = {65001, 65002, 65003};
  uint32_t as2[] = {7};
  rr_as_seg_idl segs[2] = {};
  segs[0].seg_type = 2;
  segs[0].as_list = as1;
  segs[0].as_count = 3;
  segs[1].seg_type = 1;
  segs[1].as_list = as2;
  segs[1].as_count = 1;
  uint8_t gen[3][4] = {{4, 2, 0, 1}, {4, 2, 0, 2}, {4, 2, 0, 3}};
  sockaddr_idl addrs[3] = {};
  // Only the coded form is filled in and `sa` stays null, so the encoder works from these bytes.
  // The first byte is the address's own length, 4, and the last differs so that the order can be
  // checked.
  for (int k = 0; k < 3; k++) {
    addrs[k].sa_int.u.gen.sa_bytes = gen[k];
    addrs[k].sa_int.u.gen.sa_bytes_len = 4;
  }
  rr_aspath_msg r{};
  r.tag2_value = 0x01020304;
  r.tag4_value = 4;
  r.tag7_value = 7;
  r.aspath.record_type = 1;
  r.aspath.u.remote.tag1_value = 99;
  r.aspath.u.remote.segs = segs;
  r.aspath.u.remote.seg_count = 2;
  r.addrs = addrs;
  r.addr_count = 3;
  Bytes i = enc_idr(&idl_type_rr_aspath_msg, &r);
  // an empty byte string ends the message with its count 0
  ASSERT_GE(i.size(), 4u);
  EXPECT_EQ(tohex(i.data() + i.size() - 4, 4), "00 00 00 00");
  // `tag4_value` sits at byte 40 and `tag7_value` at byte 43, within one word.
  EXPECT_EQ(tohex(i.data() + 40, 4), "04 00 00 07");
  for (bool tlvform : {true, false}) {
    Bytes b = tlvform ? enc_tlv(&idl_type_rr_aspath_msg, &r, nullptr) : i;
    Heap heap;
    rr_aspath_msg d{};
    rr_aspath_msg_mask m{};
    int32_t n = dec_in(&idl_type_rr_aspath_msg, &d, &m, b, tlvform, &heap);
    ASSERT_EQ(n, int32_t(b.size())) << tlvform;
    EXPECT_EQ(d.tag2_value, 0x01020304u);
    // The discriminant has to be confirmed before `u.remote` is read, because the members share
    // storage.
    ASSERT_EQ(d.aspath.record_type, 1u);
    const rr_as_remote_record_idl &rem = d.aspath.u.remote;
    EXPECT_EQ(rem.tag1_value, 99u);
    ASSERT_EQ(rem.seg_count, 2u);
    ASSERT_EQ(rem.segs[0].as_count, 3u);
    EXPECT_EQ(rem.segs[0].as_list[2], 65003u);
    EXPECT_EQ(rem.segs[1].seg_type, 1u);
    EXPECT_EQ(rem.segs[1].as_list[0], 7u);
    ASSERT_EQ(d.addr_count, 3u);
    EXPECT_EQ(tohex(d.addrs[2].sa_int.u.gen.sa_bytes, 4), "04 02 00 03");
    rel_in(&idl_type_rr_aspath_msg, &d, &m, tlvform, &heap);
    // An empty `live` shows that the release reached the nested blocks too: the segments, their
    // number lists and the address bytes.
    EXPECT_EQ(heap.live.size(), 0u) << tlvform;
  }
  // a segment count that claims more than the input holds: -1, nothing taken
  Bytes lying = i;
  // Changing the low byte turns the count of 2 into 255.
  lying[60] = 0xFF; // seg_count of the remote record
  Idr<rr_aspath_msg> bad(&idl_type_rr_aspath_msg, lying);
  EXPECT_EQ(bad.res, -1);
}

// A list travels as consecutive items with the same tag. Here tag 10 splits the addresses, and the
// outcome depends on the mask: without one the decode fails, with one the input is consumed but
// the later address is not added.
TEST(Aspath, InterruptedAddressRun) {
  uint8_t gen[] = {4, 2, 0, 1};
  sockaddr_idl sa{};
  sa.sa_int.u.gen.sa_bytes = gen;
  sa.sa_int.u.gen.sa_bytes_len = 4;
  Bytes addr = tlv(9, enc_tlv(&idl_type_sockaddr_idl, &sa, nullptr));
  Bytes in = cat({addr, tlv(10, hex("aa")), addr});
  Heap heap;
  rr_aspath_msg d{};
  EXPECT_EQ(idl_tlv_decode(&idl_type_rr_aspath_msg, &d, nullptr, in.data(), uint32_t(in.size()), A,
                           &heap),
            -1);
  // The first address was decoded before the failure, so the record is released even though the
  // result was -1.
  idl_tlv_release(&idl_type_rr_aspath_msg, &d, nullptr, F, &heap);
  Aspath m(&idl_type_rr_aspath_msg, in);
  EXPECT_EQ(m.res, int32_t(in.size()));
  EXPECT_EQ(m.r.addr_count, 1u);
  EXPECT_EQ(m.r.tag10_len, 1u);
}

} // namespace
