// The routing-table message (kind 1), its option union and the options.
#include "idl_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace idltest;
using quarn::idl::Heap;

namespace {

// The 12-byte union header of an option element: 0, member length, type.
Bytes opt_hdr(uint32_t type, uint32_t len) {
  return cat({le(0, 4), le(len, 4), le(type, 4)});
}

// Each row is a single TLV with an 8-byte header (tag, length) and a value padded to a multiple of
// four. It is decoded on its own and then checked through its IDR form, so one loop can cover
// records of different structs.
TEST(RttableOptions, TlvDecoding) {
  struct Case {
    const char *what;
    const idl_type *t;
    Bytes in;
    // Bytes consumed, padding included, or -1 when the input is refused. A 3-byte value therefore
    // counts 8 + 4 = 12.
    int32_t res;
    // Null in the rows that must fail, which is why the loop leaves before comparing it.
    const char *idr; // the decoded record in IDR
  };
  // Width rules differ by type. pbbn_id keeps the low 16 bits of a 4- or 8-byte value (0x00012345
  // becomes 0x2345) and reads 0 from other widths. An address takes what fits, zero-filled or cut
  // at 16 bytes. The remaining failing rows are values too short for a type that insists on its
  // width.
  const Case cases[] = {
      {"ml_reached", &idl_type_rtb_ml_reached, tlv(1, le(7, 1)), 12, "07 00 00 00"},
      {"pbbn_id of 4 bytes, cut to 16 bits", &idl_type_rtb_pbbn_id, tlv(1, le(0x00012345, 4)), 12,
       "45 23 00 00"},
      {"pbbn_id of 8 bytes", &idl_type_rtb_pbbn_id, tlv(1, le(0x7766554433abcdull, 8)), 16,
       "cd ab 00 00"},
      {"pbbn_id of 3 bytes: 0", &idl_type_rtb_pbbn_id, tlv(1, hex("010203")), 12, "00 00 00 00"},
      {"pbbn_id of 0 bytes: 0", &idl_type_rtb_pbbn_id, tlv(1, {}), 8, "00 00 00 00"},
      {"seq of 1 byte", &idl_type_rtb_seq, tlv(1, hex("01")), -1, nullptr},
      {"address of 4 bytes", &idl_type_rtb_address, tlv(1, hex("0a000001")), 12,
       "0a 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"address of 20 bytes: the first 16", &idl_type_rtb_address, tlv(1, seq_bytes(20, 1)), 28,
       "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 00 00 00 00"},
      {"address tag 2 of 0 bytes", &idl_type_rtb_address, tlv(2, {}), -1, nullptr},
      {"fpc bitmap of 4 bytes", &idl_type_rtb_localization_fpc_bitmap, tlv(1, le(1, 4)), -1,
       nullptr},
      {"fpc bitmap of 8 bytes", &idl_type_rtb_localization_fpc_bitmap,
       tlv(1, le(0x0102030405060708ull, 8)), 16, "08 07 06 05 04 03 02 01"},
      {"rpf info fltrid of 2 bytes", &idl_type_rtb_rpf_info, tlv(3, le(1, 2)), -1, nullptr},
  };
  for (const Case &c : cases) {
    Heap h;
    // Sized from the type's own description, since the loop does not know which struct it is
    // handling.
    Bytes rec(c.t->size), mask(c.t->mask_size);
    int32_t r = idl_tlv_decode(c.t, rec.data(), mask.data(), c.in.data(), uint32_t(c.in.size()),
                               Heap::alloc_cb, &h);
    EXPECT_EQ(r, c.res) << c.what;
    EXPECT_EQ(h.allocs, 0u) << c.what; // no option allocates
    if (r < 0) continue;
    EXPECT_EQ(tohex(enc_idr(c.t, rec.data())), c.idr) << c.what;
    EXPECT_NE(mask[0], 0) << c.what; // even a value of no valid width sets the bit
  }
}

TEST(RttableOptions, Encodings) {
  rtb_ml_reached ml{7};
  // The length word holds the true size, 1, while the value is still padded, so the whole TLV is
  // 12 bytes.
  EXPECT_EQ(tohex(enc_tlv(&idl_type_rtb_ml_reached, &ml, nullptr)),
            "01 00 00 00 01 00 00 00 07 00 00 00");
  Bytes i = enc_idr(&idl_type_rtb_ml_reached, &ml);
  EXPECT_EQ(tohex(i), "07 00 00 00");
  rtb_ml_reached back{};
  // In IDR the one-byte value occupies a full four-byte word, so one byte of input is refused even
  // though it holds the value itself. No allocator is needed because the record owns no memory.
  EXPECT_EQ(idl_idr_decode(&idl_type_rtb_ml_reached, &back, i.data(), 1, nullptr, nullptr), -1);
  EXPECT_EQ(idl_idr_decode(&idl_type_rtb_ml_reached, &back, i.data(), 4, nullptr, nullptr), 4);
  EXPECT_EQ(back.value, 7);
  // statistics with a mask of bits 0 and 9: tags 1 and 10 only
  route_table_stats st{};
  st.stat1 = 1;
  st.stat10 = 10;
  // Set although its mask bit stays clear: the mask decides what is written, not whether the value
  // is nonzero. Bit n stands for tag n + 1 here.
  st.stat5 = 5;
  route_table_stats_mask sm{(1u << 0) | (1u << 9)};
  Bytes s = enc_tlv(&idl_type_route_table_stats, &st, &sm);
  EXPECT_EQ(tohex(s), "01 00 00 00 04 00 00 00 01 00 00 00 0a 00 00 00 04 00 00 00 0a 00 00 00");
  // the VXLAN settings: byte fields packed at 16 and 17, the 16-bit one at 24
  rtb_def_bd_vxlan_cfg vx{1, 2, 3, 4, 5, 6, 7, 8};
  // The initializer fills the members in declaration order. 1 to 4 become words at 0 to 12, 7
  // lands at 20 after two bytes of padding, and the 16-bit 8 is padded to end the record at 28.
  EXPECT_EQ(tohex(enc_idr(&idl_type_rtb_def_bd_vxlan_cfg, &vx)),
            "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 06 00 00 07 00 00 00 08 00 00 00");
}

// Each row is one option element; a row without a built member takes the
// unknown path (the union header alone).
TEST(RttableTlvs, Rows) {
  struct Case {
    const char *what;
    uint32_t type;
    // The same element in both dialects. The second header word is the member's length in that
    // dialect, so it differs: pbbn_id takes 12 bytes as a TLV (8 + 4) but 4 in IDR, and an address
    // 36 (24 + 12) against 20.
    const char *tlv, *idr;
  };
  const Case cases[] = {
      {"no member: 0", 0, "00 00 00 00 00 00 00 00 00 00 00 00",
       "00 00 00 00 00 00 00 00 00 00 00 00"},
      {"no member: 40", 40, "00 00 00 00 00 00 00 00 28 00 00 00",
       "00 00 00 00 00 00 00 00 28 00 00 00"},
      // the layer-2 family's VLAN tag, a zeroed record
      {"bridge_vtag", 2,
       "00 00 00 00 18 00 00 00 02 00 00 00 01 00 00 00 04 00 00 00 00 00 00 00 02 00 00 00 04 00 "
       "00 00 00 00 00 00",
       "00 00 00 00 08 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00"},
      {"pbbn_id", 15, "00 00 00 00 0c 00 00 00 0f 00 00 00 01 00 00 00 02 00 00 00 34 12 00 00",
       "00 00 00 00 04 00 00 00 0f 00 00 00 34 12 00 00"},
      {"first address", 31,
       "00 00 00 00 24 00 00 00 1f 00 00 00 01 00 00 00 10 00 00 00 aa 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00 bb 02 00 00 00 01 00 00 00 05 00 00 00",
       "00 00 00 00 14 00 00 00 1f 00 00 00 aa 00 00 00 00 00 00 00 00 00 00 00 00 00 00 bb 05 00 "
       "00 00"},
      {"second address", 32,
       "00 00 00 00 24 00 00 00 20 00 00 00 01 00 00 00 10 00 00 00 aa 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00 bb 02 00 00 00 01 00 00 00 05 00 00 00",
       "00 00 00 00 14 00 00 00 20 00 00 00 aa 00 00 00 00 00 00 00 00 00 00 00 00 00 00 bb 05 00 "
       "00 00"},
  };
  for (const Case &c : cases) {
    rttable_tlvs e{};
    e.tlv_type = c.type;
    if (c.type == 15) e.u.rtb_pbbn_id.value = 0x1234;
    rtb_address &a = c.type == 31 ? e.u.addr1 : e.u.addr2;
    // Type 40 enters here too, so its union holds address bytes while its expected output is still
    // a bare header with length 0. This shows that the type alone decides whether a member is
    // written.
    if (c.type >= 31) {
      a.addr[0] = 0xAA;
      a.addr[15] = 0xBB;
      a.tag2_value = 5;
    }
    for (bool t : {true, false}) {
      const idl_type *u = &idl_type_rttable_tlvs;
      Bytes b = enc_in(u, &e, t);
      EXPECT_EQ(tohex(b), t ? c.tlv : c.idr) << c.what;
      rttable_tlvs d;
      memset(&d, 0x5C, sizeof d); // what decoding must not touch for a row without a member
      rttable_tlvs_mask m{};
      int32_t r = dec_in(u, &d, &m, b, t, nullptr);
      ASSERT_EQ(r, int32_t(b.size())) << c.what;
      EXPECT_EQ(d.tlv_type, c.type) << c.what;
      // Nothing was decoded into the union, so its first byte must still be the fill pattern, and
      // there is no member to encode again.
      if (c.type == 0 || c.type == 40) {
        EXPECT_EQ(reinterpret_cast<uint8_t *>(&d.u)[0], 0x5C) << c.what;
        continue;
      }
      // Because the record was filled with 0x5C beforehand, a member field that decoding failed to
      // set would show up in these bytes.
      Bytes again = enc_in(u, &d, t);
      EXPECT_EQ(tohex(again), tohex(b)) << c.what;
    }
  }
  // an element of a type without a member is consumed whole, bytes and all
  Bytes unknown = cat({opt_hdr(40, 8), le(0x11111111, 4), le(0x22222222, 4)});
  rttable_tlvs d{};
  rttable_tlvs_mask m{};
  // 20 is the 12-byte header plus the stated member length of 8. The header has the same shape in
  // both dialects, so the same bytes serve for the IDR call below.
  EXPECT_EQ(idl_tlv_decode(&idl_type_rttable_tlvs, &d, &m, unknown.data(), 20, nullptr, nullptr),
            20);
  EXPECT_EQ(idl_idr_decode(&idl_type_rttable_tlvs, &d, unknown.data(), 20, nullptr, nullptr), 20);
  EXPECT_EQ(d.tlv_type, 40u);
  // IDR: a member length below the member's size, or past the input
  Bytes short_member = cat({opt_hdr(31, 4), le(1, 4)});
  // Type 31 needs 20 bytes in IDR, and the header grants only 4.
  EXPECT_EQ(idl_idr_decode(&idl_type_rttable_tlvs, &d, short_member.data(), 16, nullptr, nullptr),
            -1);
  // alone, an element claiming more than the input holds takes nothing (in a
  // message the element's shortfall fails the whole message)
  Bytes past = cat({opt_hdr(5, 8), le(7, 4)});
  // The header claims 12 + 8 = 20 bytes and 16 are present. The four that follow would be enough
  // for the type 5 member, so it is the stated length that counts. The result is 0 rather than -1,
  // and the type is left at 0xFFFFFFFF instead of 5.
  EXPECT_EQ(idl_idr_decode(&idl_type_rttable_tlvs, &d, past.data(), 16, nullptr, nullptr), 0);
  EXPECT_EQ(d.tlv_type, 0xFFFFFFFFu);
}

using Rtb = Tlv<rtb_msg, rtb_msg_mask>;

TEST(RtbMsg, FlexibleAndStrictTags) {
  struct Case {
    const char *what;
    Bytes in;
    int32_t res;
    uint64_t tag2;
    // The last two are whole words of the presence mask. They are compared for equality, so a
    // stray bit for another tag in the same word also fails the row.
    uint32_t prflags, i_ftf_0, impl_count, w3, w5;
  };
  // Tags 2 and 8 live in w3, tags 15 and 19 in w5. b8 and b19 have the same value but belong to
  // different words.
  const uint32_t b2 = 1u << 0, b8 = 1u << 7, b15 = 1u << 3, b19 = 1u << 7;
  // Tags 2, 8 and 15 accept several widths, and an unsupported one, such as 3 bytes for tag 8,
  // reads as 0 but still counts as present. Tags 3 and 32 reject a short value. Tag 19 is an array
  // of 4-byte values: 6 bytes give 6 / 4 = 1 element, and the rest is consumed along with the
  // padding.
  const Case cases[] = {
      {"tag8 of 1 byte", tlv(8, le(0x7f, 1)), 12, 0, 0x7f, 0, 0, b8, 0},
      {"tag8 of 2 bytes", tlv(8, le(0x1234, 2)), 12, 0, 0x1234, 0, 0, b8, 0},
      {"tag8 of 4 bytes", tlv(8, le(0x12345678, 4)), 12, 0, 0x12345678, 0, 0, b8, 0},
      {"tag8 of 8 bytes: the first four", tlv(8, le(0x1122334455667788ull, 8)), 16, 0, 0x55667788,
       0, 0, b8, 0},
      {"tag8 of 3 bytes: 0, bit set", tlv(8, hex("010203")), 12, 0, 0, 0, 0, b8, 0},
      {"tag8 of 0 bytes: 0, bit set", tlv(8, {}), 8, 0, 0, 0, 0, b8, 0},
      {"tag2 of 8 bytes", tlv(2, le(0x0102030405060708ull, 8)), 16, 0x0102030405060708ull, 0, 0, 0,
       b2, 0},
      {"tag2 of 4 bytes", tlv(2, le(0x89abcdef, 4)), 12, 0x89abcdef, 0, 0, 0, b2, 0},
      {"tag15 of 2 bytes", tlv(15, le(0x4321, 2)), 12, 0, 0, 0x4321, 0, 0, b15},
      {"tag3 of 1 byte", tlv(3, hex("01")), -1, 0, 0, 0, 0, 0, 0},
      {"tag32 of 4 bytes", tlv(32, le(1, 4)), -1, 0, 0, 0, 0, 0, 0},
      {"tag19 of 6 bytes: one element", tlv(19, seq_bytes(6, 1)), 16, 0, 0, 0, 1, 0, b19},
      {"tag19 of 0 bytes: empty, bit set", tlv(19, {}), 8, 0, 0, 0, 0, 0, b19},
  };
  for (const Case &c : cases) {
    Rtb d(&idl_type_rtb_msg, c.in);
    EXPECT_EQ(d.res, c.res) << c.what;
    if (c.res < 0) continue;
    EXPECT_EQ(d.r.tag2_value, c.tag2) << c.what;
    EXPECT_EQ(d.r.prflags, c.prflags) << c.what;
    EXPECT_EQ(d.r.i_ftf_0, c.i_ftf_0) << c.what;
    EXPECT_EQ(d.r.impl_i_ftf_count, c.impl_count) << c.what;
    // An empty array must be a null pointer, even when its tag was present and its bit is set.
    EXPECT_EQ(d.r.impl_i_ftf != nullptr, c.impl_count != 0) << c.what;
    EXPECT_EQ(d.m.w3, c.w3) << c.what;
    EXPECT_EQ(d.m.w5, c.w5) << c.what;
    EXPECT_EQ(d.r.tlvs, nullptr) << c.what; // no tag 28: no options
  }
}

// A message with names, implicit filter values and options.
struct Filled {
  // The terminating zero is part of this name and counted in its length of 7, while the
  // logical-router name below has no terminator. Together they cover a string that needs padding
  // and one that is directly followed by another byte.
  uint8_t name[7] = {'i', 'n', 'e', 't', '.', '0', 0};
  uint8_t lrname[3] = {'l', 'r', '1'};
  uint32_t impl[2] = {0x11, 0x22};
  rttable_tlvs opts[2] = {};
  // Points into the arrays above once the constructor has run, so a copied Filled would still
  // refer to the original object's storage.
  rtb_msg r{};
  Filled() {
    r.hdr.rtsh_type = 1;
    r.tid = 0xffff;
    // Picked so that the mapping shows: 39 is written as 37 (0x25) in TLV form and unchanged in
    // IDR.
    r.af = 39;
    r.tag5_value = 5;
    r.tag31_value = 31;
    r.flags = 0x8;
    r.prflags = 0x100;
    r.impl_i_ftf = impl;
    r.impl_i_ftf_count = 2;
    r.tag20_rec.value = 20;
    r.stats.stat10 = 10;
    r.name = name;
    r.name_len = 7;
    r.lrname = lrname;
    r.lrname_len = 3;
    r.tag27_value = 0x27;
    opts[0].tlv_type = 5;
    opts[0].u.rtb_ml_reached.value = 7;
    opts[1].tlv_type = 32;
    opts[1].u.addr2.tag2_value = 9;
    r.tlvs = opts;
    // Both options are filled in but only the first is counted. A test that wants the second
    // raises the count to 2.
    r.tlv_count = 1;
    r.tag29_value = 0x29;
    r.tag30_rec.value = 30;
    r.tag32_value = 0x3232323232323232ull;
    r.tag33_value = 33;
  }
};

TEST(RtbMsg, TagOrderAddressFamilyAndAnyOrder) {
  Filled f;
  f.r.tlv_count = 2;
  Bytes t = enc_tlv(&idl_type_rtb_msg, &f.r, nullptr);
  std::vector<uint32_t> want;
  // Tag 31 is written straight after tag 5, not in numeric order. With no mask every tag is
  // written, including those whose fields are zero.
  for (uint32_t k : {1, 2, 3, 4, 5, 31})
    want.push_back(k);
  for (uint32_t k = 6; k <= 27; k++)
    want.push_back(k);
  for (uint32_t k : {28, 28, 29, 30, 32, 33})
    want.push_back(k);
  EXPECT_EQ(tags_of(t), want);
  // One entry per TLV, so index 3 is tag 4, and nine bytes are its header plus one value byte.
  std::vector<Bytes> items = items_of(t);
  // af: mapped in TLV only
  EXPECT_EQ(tohex(items[3].data(), 9), "04 00 00 00 01 00 00 00 25");
  Bytes i = enc_idr(&idl_type_rtb_msg, &f.r);
  EXPECT_EQ(i[38], 39);
  Idr<rtb_msg> di(&idl_type_rtb_msg, i);
  ASSERT_EQ(di.res, int32_t(i.size()));
  EXPECT_EQ(di.r.af, 39);
  Bytes rev;
  // Walks backwards; the test happens before the decrement, so the unsigned index never wraps
  // inside the body. The two option TLVs are appended in their original order as a pair, because
  // reversing them would reverse the options and the final comparison would fail.
  for (size_t k = items.size(); k-- > 0;) {
    if (k > 0 && tags_of(items[k]) == tags_of(items[k - 1])) { // a run stays one run
      rev.insert(rev.end(), items[k - 1].begin(), items[k - 1].end());
      rev.insert(rev.end(), items[k].begin(), items[k].end());
      k--;
      continue;
    }
    rev.insert(rev.end(), items[k].begin(), items[k].end());
  }
  // in reverse order the TLVs decode to the same message
  Rtb d(&idl_type_rtb_msg, rev);
  ASSERT_EQ(d.res, int32_t(rev.size()));
  EXPECT_EQ(d.r.af, 39);
  // Encoding follows the fixed tag order, not the order of arrival, so the original bytes come
  // back.
  EXPECT_EQ(tohex(enc_tlv(&idl_type_rtb_msg, &d.r, nullptr)), tohex(t));
  // no options: no tag 28
  f.r.tlv_count = 0;
  // The options pointer is still set; the count of 0 alone suppresses the tag.
  std::vector<uint32_t> none = tags_of(enc_tlv(&idl_type_rtb_msg, &f.r, nullptr));
  EXPECT_EQ(std::count(none.begin(), none.end(), 28u), 0);
}

TEST(RtbMsg, IdrLayout) {
  Filled f;
  Bytes b = enc_idr(&idl_type_rtb_msg, &f.r);
  // 32 bytes more than an all-zero message of 180: 8 for the implicit values, 8 for the padded
  // name and 16 for the option. The 3-byte logical-router name adds nothing, as it takes the place
  // of the padding around tag27_value.
  ASSERT_EQ(b.size(), 212u);
  // From offset 28: tid at 36, af at 38 with tag5_value beside it at 39, tag31_value at 40, flags
  // at 44 and prflags at 48.
  EXPECT_EQ(tohex(b.data() + 28, 24), "00 00 00 00 00 00 00 00 ff ff 27 05 1f 00 00 00 08 00 00 00 "
                                      "00 01 00 00");
  // implicit values at 84, then Q = 96: the records, statistics, the name
  // padded to 164, the logical-router name with tag27_value right after it,
  // one option element, then the tail
  EXPECT_EQ(tohex(b.data() + 84, 12), "02 00 00 00 11 00 00 00 22 00 00 00");
  EXPECT_EQ(tohex(b.data() + 96, 4), "14 00 00 00");
  EXPECT_EQ(tohex(b.data() + 148, 64),
            "0a 00 00 00 07 00 00 00 69 6e 65 74 2e 30 00 00 03 00 00 00 6c 72 31 27 01 00 00 00 "
            "00 00 00 00 04 00 00 00 05 00 00 00 07 00 00 00 29 00 00 00 1e 00 00 00 32 32 32 32 "
            "32 32 32 32 21 00 00 00");
  Idr<rtb_msg> d(&idl_type_rtb_msg, b);
  ASSERT_EQ(d.res, 212);
  // Compared by length, since the byte after the name is tag27_value and not a terminator.
  EXPECT_EQ(Bytes(d.r.lrname, d.r.lrname + d.r.lrname_len), Bytes(f.lrname, f.lrname + 3));
  EXPECT_EQ(d.r.tag27_value, 0x27);
  ASSERT_EQ(d.r.tlv_count, 1u);
  EXPECT_EQ(d.r.tlvs[0].u.rtb_ml_reached.value, 7);
  EXPECT_EQ(tohex(enc_idr(&idl_type_rtb_msg, &d.r)), tohex(b));
}

// Counts that claim more than the input holds are refused before anything is
// allocated; an option element running past the input fails the message.
TEST(RtbMsg, IdrCountsBeyondTheInput) {
  rtb_msg z{};
  Bytes zero = enc_idr(&idl_type_rtb_msg, &z);
  // The patch offsets below rely on this layout: with nothing variable present, the implicit count
  // sits at 84 and the option count at 156.
  ASSERT_EQ(zero.size(), 180u);
  Filled f;
  Bytes one = enc_idr(&idl_type_rtb_msg, &f.r);
  struct Case {
    const char *what;
    Bytes in;
    size_t at;
    uint32_t word;
  };
  // The large counts probe the size arithmetic: 2^30 values of 4 bytes come to 2^32, which is 0 in
  // 32 bits. Seven options need at least 7 * 12 = 84 bytes, far more than remain. Offset 180 in
  // the filled message is the member length of its only option.
  const Case cases[] = {
      {"option count 2^28", zero, 156, 0x10000000},
      {"option count 2^32 - 1", zero, 156, 0xffffffff},
      {"option count 7 in 24 bytes", zero, 156, 7},
      {"implicit count 2^30", zero, 84, 0x40000000},
      {"option member length past the input", one, 180, 0x100},
  };
  for (const Case &c : cases) {
    Bytes in = c.in;
    memcpy(&in[c.at], &c.word, 4);
    Idr<rtb_msg> d(&idl_type_rtb_msg, in);
    EXPECT_EQ(d.res, -1) << c.what;
    // Only the count rows must fail before allocating. In the member-length row the counts are
    // valid, so memory may already have been obtained by the time the bad option is reached.
    if (c.at == 156 || c.at == 84) {
      EXPECT_EQ(d.heap.allocs, 0u) << c.what;
    }
  }
}

} // namespace
