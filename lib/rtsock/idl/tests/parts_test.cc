// Address and label, media, Ethernet and ATM types: golden bytes and edge cases.
#include "idl_test_util.h"

#include <gtest/gtest.h>

using namespace idltest;
using quarn::idl::Heap;

namespace {

// Tests of types without variable parts pass nullptr in place of A, which shows that their
// decoding needs no block.
const auto A = Heap::alloc_cb;
const auto F = Heap::free_cb;

// ---- address, prefix and label types ----

TEST(AddressTypes, PrefixGoldenBytes) {
  uint8_t addr[] = {10, 1, 2};
  // The length of 24 bits and the byte count of 3 are separate fields. In IDR each takes a word
  // and the three bytes get one pad byte, 12 in all; in TLV the prefix length is a 2-byte value in
  // an item of its own.
  prefix p{24, addr, 3};
  EXPECT_EQ(tohex(enc_idr(&idl_type_prefix, &p)), "18 00 00 00 03 00 00 00 0a 01 02 00");
  EXPECT_EQ(tohex(enc_tlv(&idl_type_prefix, &p, nullptr)),
            "01 00 00 00 02 00 00 00 18 00 00 00 02 00 00 00 03 00 00 00 0a 01 02 00");
  Heap h;
  prefix d;
  Bytes in = hex("18000000 03000000 0a010200");
  ASSERT_EQ(idr_decode_prefix_0(&d, in.data(), 12, A, &h), 12);
  EXPECT_EQ(d.plen, 24);
  EXPECT_EQ(tohex(d.addr, d.addr_len), "0a 01 02");
  idr_release_prefix_0(&d, F, &h);
  // All three address bytes are there, so a block may have been taken before the missing pad byte
  // fails the decode; the release after it covers that.
  EXPECT_EQ(idr_decode_prefix_0(&d, in.data(), 11, A, &h), -1); // the final padding is missing
  idr_release_prefix_0(&d, F, &h);
  EXPECT_TRUE(h.live.empty());
}

TEST(AddressTypes, SmallRecords) {
  mesh_gidx_idl g{0x1234};
  EXPECT_EQ(tohex(enc_tlv(&idl_type_mesh_gidx_idl, &g, nullptr)),
            "01 00 00 00 02 00 00 00 34 12 00 00");
  EXPECT_EQ(tohex(enc_idr(&idl_type_mesh_gidx_idl, &g)), "34 12 00 00");
  in6_addr_idl a6{1, 2, 3, 4};
  EXPECT_EQ(tohex(enc_idr(&idl_type_in6_addr_idl, &a6)),
            "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00");
  idl_timeval tv{5, 6};
  EXPECT_EQ(idr_encode_timeval_0(&tv, nullptr, 0), 8u);
  // Each of the two words costs an 8-byte header in TLV, so 8 bytes of IDR become 2 * 12 = 24.
  EXPECT_EQ(tlv_encode_timeval_0(&tv, nullptr, nullptr, 0), 24u);
}

TEST(AddressTypes, LabelStraddlingAWord) {
  tag_int t{};
  // Three different 20-bit patterns, so that bits leaking from one label into the next change a
  // value. On the wire each label has a word of its own: 0xABCDE goes out as de bc 0a 00.
  tag_int_set_label_0(&t, 0x11111);
  tag_int_set_label_1(&t, 0xABCDE);
  tag_int_set_label_2(&t, 0x22222);
  Bytes idr = enc_idr(&idl_type_tag_int, &t);
  ASSERT_EQ(idr.size(), 40u);
  EXPECT_EQ(tohex(idr.data() + 8, 12), "11 11 01 00 de bc 0a 00 22 22 02 00");
  Bytes full = enc_tlv(&idl_type_tag_int, &t, nullptr);
  // tag 7 is the seventh TLV: five 12-byte byte TLVs, then the word TLVs
  EXPECT_EQ(tohex(full.data() + 72, 12), "07 00 00 00 04 00 00 00 de bc 0a 00");
  // decoding the label alone leaves its neighbours in the record's bits alone
  tag_int d{};
  tag_int_set_label_0(&d, 0xFFFFF);
  tag_int_set_label_2(&d, 0xFFFFF);
  tag_int_mask m;
  Bytes one = tlv(7, le(0xABCDE, 4));
  // a TLV decoder zeroes the record first, so set neighbours through a second TLV stream
  Bytes three = cat({tlv(6, le(0xFFFFF, 4)), one, tlv(8, le(0xFFFFF, 4))});
  // Tags 6, 7 and 8 fill the three labels one after the other, and the outer two are all ones:
  // storing the middle one must neither clear their bits nor pick any up.
  ASSERT_EQ(tlv_decode_tag_int_0(&d, &m, three.data(), 36, nullptr, nullptr), 36);
  EXPECT_EQ(tag_int_get_label_0(&d), 0xFFFFFu);
  EXPECT_EQ(tag_int_get_label_1(&d), 0xABCDEu);
  EXPECT_EQ(tag_int_get_label_2(&d), 0xFFFFFu);
  ASSERT_EQ(idr_decode_tag_int_0(&d, idr.data(), 40, nullptr, nullptr), 40);
  EXPECT_EQ(tag_int_get_label_1(&d), 0xABCDEu);
  EXPECT_EQ(tag_int_get_label_0(&d), 0x11111u);
  // a word-carried bit-field needs four bytes, a byte-carried one at least one
  Bytes short_word = tlv(7, hex("010203"));
  // The item is 12 bytes long with its padding, but its length says 3, and the pad byte may not
  // stand in for the fourth byte of the word.
  EXPECT_EQ(tlv_decode_tag_int_0(&d, nullptr, short_word.data(), 12, nullptr, nullptr), -1);
  Bytes long_byte = tlv(2, hex("ff00"));
  // Only the first byte, ff, is used, and the field keeps its low four bits, 0xF. The neighbouring
  // tag3_value must stay 0, so the other bits are dropped and do not spill over.
  ASSERT_EQ(tlv_decode_tag_int_0(&d, nullptr, long_byte.data(), 12, nullptr, nullptr), 12);
  EXPECT_EQ(tag_int_get_tag2_value(&d), 0xFu);
  EXPECT_EQ(tag_int_get_tag3_value(&d), 0u);
}

TEST(AddressTypes, LabelBitsKeepOnlyTheirWidth) {
  msg_tag_label l;
  // Tag 5 is stored first so that a spill from tag 4 would damage it. Tag 4 brings 0x0F for a
  // 3-bit field and leaves 7; tag 3 brings 32 ones for a 20-bit label and leaves 0xFFFFF.
  Bytes in = cat({tlv(5, le(0x1F, 1)), tlv(4, le(0x0F, 1)), tlv(3, le(0xFFFFFFFF, 4))});
  ASSERT_EQ(tlv_decode_msg_tag_label_0(&l, nullptr, in.data(), 36, nullptr, nullptr), 36);
  EXPECT_EQ(msg_tag_label_get_label_ttl_action(&l), 7u);
  EXPECT_EQ(msg_tag_label_get_label_proto(&l), 0x1Fu); // unchanged by tag 4
  EXPECT_EQ(msg_tag_label_get_label(&l), 0xFFFFFu);
  EXPECT_EQ(msg_tag_label_get_label_cos_value(&l), 0u);
  EXPECT_EQ(tohex(enc_idr(&idl_type_msg_tag_label, &l)), "00 00 00 00 ff ff 0f 00 07 1f 00 00");
}

TEST(AddressTypes, MessageLabelOperation) {
  msg_tag_int t{};
  // A negative value checks the sign: it travels as the single byte ff at offset 21 and must come
  // back as -1, not 255.
  t.offset = -1;
  Bytes idr = enc_idr(&idl_type_msg_tag_int, &t);
  EXPECT_EQ(tohex(idr), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ff 00 00");
  msg_tag_int d;
  ASSERT_EQ(idr_decode_msg_tag_int_0(&d, idr.data(), 24, nullptr, nullptr), 24);
  EXPECT_EQ(d.offset, -1);
  // with two labels the opcode moves to 20 + 12N
  msg_tag_label labels[2] = {};
  msg_tag_label_set_label(&labels[1], 0x12345);
  t.labels = labels;
  t.label_count = 2;
  t.opcode = 9;
  Bytes two = enc_idr(&idl_type_msg_tag_int, &t);
  // Two labels of 12 bytes are added to the 24 of the empty record. The count stays at byte 16,
  // and the opcode behind the labels moves from 20 to 20 + 24 = 44.
  ASSERT_EQ(two.size(), 48u);
  EXPECT_EQ(two[16], 2);
  EXPECT_EQ(two[44], 9);
  EXPECT_EQ(two[45], 0xff);
  Heap h;
  msg_tagp p{};
  // The copy shares the labels array with t, and both arrays are local, so p itself is not
  // released; only the decoded pd is.
  p.tag = t;
  msg_tag_nh_auto_policer pol[1] = {{7, 1, 2, 3}};
  p.policers = pol;
  p.policer_count = 1;
  Bytes pb = enc_idr(&idl_type_msg_tagp, &p);
  // The policers follow the 48 bytes of the label operation: a count of 1, then 8 bytes for the
  // one element, its last byte padding. That makes the 60 bytes decoded below.
  EXPECT_EQ(tohex(pb.data() + 48, 12), "01 00 00 00 07 00 00 00 01 02 03 00");
  msg_tagp pd;
  ASSERT_EQ(idr_decode_msg_tagp_0(&pd, pb.data(), uint32_t(pb.size()), A, &h), 60);
  EXPECT_EQ(msg_tag_label_get_label(&pd.tag.labels[1]), 0x12345u);
  EXPECT_EQ(pd.policers[0].tag3_value, 2);
  idr_release_msg_tagp_0(&pd, F, &h);
  // TLV with masks: the nested element masks are allocated and released
  Bytes tb = enc_tlv(&idl_type_msg_tagp, &p, nullptr);
  msg_tagp_mask m;
  ASSERT_EQ(tlv_decode_msg_tagp_0(&pd, &m, tb.data(), uint32_t(tb.size()), A, &h),
            int32_t(tb.size()));
  // Four blocks: the labels, the policers and one array of element masks for each. The count also
  // relies on the release above having emptied the heap.
  EXPECT_EQ(h.live.size(), 4u);
  // Encoding with the mask from the decode gives the input again, so each field that arrived was
  // marked, in the nested elements too.
  EXPECT_EQ(tohex(enc_tlv(&idl_type_msg_tagp, &pd, &m)), tohex(tb));
  tlv_release_msg_tagp_0(&pd, &m, F, &h);
  EXPECT_TRUE(h.live.empty());
}

TEST(AddressTypes, TagpAlwaysEightPolicers) {
  tagp t{};
  Bytes b = enc_tlv(&idl_type_tagp, &t, nullptr);
  int tag2 = 0;
  // The walk starts behind the first item, 8 bytes of header and a value of 156, and each policer
  // takes 8 + 36, the 36 being three items of 12 bytes.
  for (size_t off = 8 + 156; off < b.size(); off += 8 + 36)
    tag2 += b[off] == 2;
  EXPECT_EQ(tag2, 8);
  EXPECT_EQ(idr_encode_tagp_0(&t, nullptr, 0), 104u);
  Bytes pol = cat({tlv(1, le(0xAA, 4)), tlv(2, le(1, 1)), tlv(3, le(2, 1))});
  // 3 items leave five slots unused and 10 are two more than the array has. The surplus is dropped
  // but still counted as consumed, so the result is the input size both times.
  for (int n : {3, 10}) {
    Bytes in = tlv(1, {});
    for (int i = 0; i < n; i++)
      in = cat({in, tlv(2, pol)});
    tagp d;
    tagp_mask m;
    ASSERT_EQ(tlv_decode_tagp_0(&d, &m, in.data(), uint32_t(in.size()), nullptr, nullptr),
              int32_t(in.size()))
        << n;
    // As d and m start uninitialized, the zeros in the unused slots come from the decoder. A
    // filled slot has mask 7, the bits of tags 1, 2 and 3.
    for (int i = 0; i < 8; i++) {
      EXPECT_EQ(d.policers[i].tag1_value, i < n ? 0xAAu : 0u) << n << " " << i;
      EXPECT_EQ(m.policers_mask[i].w0, i < n ? 7u : 0u);
    }
  }
}

// ---- media options ----

TEST(Media, SizesAndOffsets) {
  ifmedia r{};
  EXPECT_EQ(tlv_encode_ifmedia_0(&r, nullptr, nullptr, 0), 900u);
  EXPECT_EQ(idr_encode_ifmedia_0(&r, nullptr, 0), 156u);
  r.cos_info.ifm_hw_qs = 0x0102;
  r.tag12_value = 0x1122334455667788ull;
  r.priv_flags = 0x5a;
  Bytes b = enc_idr(&idl_type_ifmedia, &r);
  // The 16-bit value lies at offset 84 in little-endian order; the two bytes before it are
  // included to show that they stay zero.
  EXPECT_EQ(tohex(b.data() + 82, 4), "00 00 02 01");
  EXPECT_EQ(tohex(b.data() + 24, 8), "88 77 66 55 44 33 22 11");
  EXPECT_EQ(b[152], 0x5a);
  ifmedia d;
  // The last value is the byte at 152, so 155 bytes lack only the final pad byte, and that is
  // enough to fail.
  EXPECT_EQ(idr_decode_ifmedia_0(&d, b.data(), 155, nullptr, nullptr), -1);
  ASSERT_EQ(idr_decode_ifmedia_0(&d, b.data(), 156, nullptr, nullptr), 156);
  EXPECT_EQ(d.cos_info.ifm_hw_qs, 0x0102);
}

TEST(Media, FlexibleWidthTagsAndOrder) {
  ifmedia d;
  ifmedia_mask m;
  Bytes eight = tlv(20, hex("0403020108070605"));
  ASSERT_EQ(tlv_decode_ifmedia_0(&d, &m, eight.data(), 16, nullptr, nullptr), 16);
  // A longer value is cut to its first four bytes, 04 03 02 01, and the other four are ignored.
  EXPECT_EQ(d.tag20_value, 0x01020304u);
  Bytes three = cat({tlv(21, hex("010203")), tlv(45, hex("00")), tlv(2, le(1500, 4))});
  ASSERT_EQ(tlv_decode_ifmedia_0(&d, &m, three.data(), 36, nullptr, nullptr), 36);
  EXPECT_EQ(d.tag21_value, 0u);
  // Tag n sets bit n - 1. Tag 21 is marked although its three bytes were too few to give a value,
  // so a set bit says that the tag was seen and not that it held a usable number.
  EXPECT_EQ(m.w0, (1u << 20) | (1u << 1)); // tag 21 marked, tag 45 skipped
  EXPECT_EQ(d.mtu, 1500u);
  Bytes mtu3 = tlv(2, hex("010203"));
  // mtu is strict: the three bytes that leave tag 21 at 0 make the whole decode fail here.
  EXPECT_EQ(tlv_decode_ifmedia_0(&d, nullptr, mtu3.data(), 12, nullptr, nullptr), -1);
  // the order of tags does not matter
  Bytes ab = cat({tlv(52, le(1, 1)), tlv(51, le(2, 1))}),
        ba = cat({tlv(51, le(2, 1)), tlv(52, le(1, 1))});
  ifmedia x, y;
  ASSERT_EQ(tlv_decode_ifmedia_0(&x, nullptr, ab.data(), 24, nullptr, nullptr), 24);
  ASSERT_EQ(tlv_decode_ifmedia_0(&y, nullptr, ba.data(), 24, nullptr, nullptr), 24);
  // The full IDR forms are compared, so this also catches any field that the decoder left
  // uninitialized in x or y.
  EXPECT_EQ(tohex(enc_idr(&idl_type_ifmedia, &x)), tohex(enc_idr(&idl_type_ifmedia, &y)));
  EXPECT_EQ(x.tag51_value, 2);
}

TEST(Media, NestedBitWithClearNestedMask) {
  ifmedia r{};
  ifmedia_mask m{};
  // The second mask word starts at tag 33, so bit 5 is tag 38, the 26 in the output. Its nested
  // mask is clear, so the item goes out with a length of 0.
  m.w1 = 1u << 5;
  EXPECT_EQ(tohex(enc_tlv(&idl_type_ifmedia, &r, &m)), "26 00 00 00 00 00 00 00");
  // full encoding carries the tags in declaration order
  Bytes full = enc_tlv(&idl_type_ifmedia, &r, nullptr);
  std::vector<uint32_t> tags;
  for (size_t off = 0; off < full.size();) {
    uint32_t tag, len;
    memcpy(&tag, &full[off], 4);
    memcpy(&len, &full[off + 4], 4);
    tags.push_back(tag);
    off += 8 + (len + 3) / 4 * 4;
  }
  // An ASSERT, because the checks below index up to 69. Tag 52 comes before 51, and tag 73 is last
  // although 75 is sent earlier.
  ASSERT_EQ(tags.size(), 70u);
  EXPECT_EQ(tags[49], 52u);
  EXPECT_EQ(tags[50], 51u);
  EXPECT_EQ(tags[57], 75u);
  EXPECT_EQ(tags[69], 73u);
}

// ---- Ethernet address and TPID ----

TEST(Ether, AddressLengths) {
  // A short value is filled up with zeros, a long one is cut to six bytes, and an empty one gives
  // all zeros. In each case the mask bit is set, as the tag was present.
  struct {
    Bytes value;
    const char *want;
  } cases[] = {
      {hex("0a0b0c0d"), "0a 0b 0c 0d 00 00"},
      {hex("0102030405060708090a"), "01 02 03 04 05 06"},
      {{}, "00 00 00 00 00 00"},
  };
  for (auto &c : cases) {
    Bytes in = tlv(1, c.value);
    idl_ether_addr e;
    idl_ether_addr_mask m;
    ASSERT_EQ(tlv_decode_ether_addr_0(&e, &m, in.data(), uint32_t(in.size()), nullptr, nullptr),
              int32_t(in.size()));
    EXPECT_EQ(tohex(e.value, 6), c.want);
    EXPECT_EQ(m.w0, 1u);
  }
  Bytes idr = hex("0a0b0c0d0e0f0000");
  idl_ether_addr e;
  // Six address bytes need two of padding in IDR, so neither 6 nor 7 bytes are enough.
  EXPECT_EQ(idr_decode_ether_addr_0(&e, idr.data(), 6, nullptr, nullptr), -1);
  EXPECT_EQ(idr_decode_ether_addr_0(&e, idr.data(), 7, nullptr, nullptr), -1);
  EXPECT_EQ(idr_decode_ether_addr_0(&e, idr.data(), 8, nullptr, nullptr), 8);
  // The value ends at byte 14. With a room of 14 or 15 the two pad bytes do not both fit, so
  // neither is written; the buffer itself has 16 bytes so that a write past the room would show.
  for (uint32_t room : {14u, 15u}) {
    Bytes b(16, 0xEE);
    EXPECT_EQ(tlv_encode_ether_addr_0(&e, nullptr, b.data(), room), 16u);
    EXPECT_EQ(tohex(b), "01 00 00 00 06 00 00 00 0a 0b 0c 0d 0e 0f ee ee");
  }
}

TEST(Ether, TpidWholeElements) {
  struct {
    size_t len;
    int filled;
  } cases[] = {{5, 2}, {40, 16}, {1, 0}};
  Bytes src;
  for (int i = 0; i < 20; i++)
    src = cat({src, le(0x8100 + i, 2)});
  for (auto &c : cases) {
    Bytes in = tlv(1, Bytes(src.begin(), src.begin() + c.len));
    esw_tpid_data t;
    esw_tpid_data_mask m;
    ASSERT_EQ(tlv_decode_esw_tpid_data_0(&t, &m, in.data(), uint32_t(in.size()), nullptr, nullptr),
              int32_t(in.size()));
    for (int i = 0; i < 16; i++)
      EXPECT_EQ(t.value[i], i < c.filled ? 0x8100 + i : 0) << c.len;
    EXPECT_EQ(m.w0, 1u);
  }
  esw_tpid_data t{};
  t.value[15] = 0x88a8;
  Bytes b = enc_idr(&idl_type_esw_tpid_data, &t);
  // Element 15 starts at byte 30, and 0x88a8 is sent low byte first. The form is 32 bytes long, so
  // 31 cut the last element in half.
  EXPECT_EQ(tohex(b.data() + 30, 2), "a8 88");
  EXPECT_EQ(idr_decode_esw_tpid_data_0(&t, b.data(), 31, nullptr, nullptr), -1);
}

// ---- ATM options ----

TEST(Atm, EmptySequences) {
  aos_ioctl_data a{};
  a.tag1_value = 3;
  // An empty sequence leaves no trace in TLV, while IDR always sends its count, here the second
  // word. A record with nothing but such a sequence is thus 0 bytes in TLV and 4 in IDR, and empty
  // IDR input fails for want of the count.
  EXPECT_EQ(tohex(enc_tlv(&idl_type_aos_ioctl_data, &a, nullptr)),
            "01 00 00 00 01 00 00 00 03 00 00 00");
  EXPECT_EQ(tohex(enc_idr(&idl_type_aos_ioctl_data, &a)), "03 00 00 00 00 00 00 00");
  aos_red_list r{};
  EXPECT_EQ(tlv_encode_aos_red_list_0(&r, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(tohex(enc_idr(&idl_type_aos_red_list, &r)), "00 00 00 00");
  aos_red_list d;
  EXPECT_EQ(idr_decode_aos_red_list_0(&d, nullptr, 0, nullptr, nullptr), -1);
  Bytes zero = hex("00000000");
  EXPECT_EQ(idr_decode_aos_red_list_0(&d, zero.data(), 4, nullptr, nullptr),
            4); // no allocator needed
}

TEST(Atm, SequencesOfElements) {
  Heap h;
  Bytes entry = cat({tlv(1, le(1, 1)), tlv(2, le(2, 1)), tlv(3, le(3, 2))});
  Bytes in = cat({tlv(1, le(9, 1)), tlv(2, entry), tlv(2, entry), tlv(2, entry)});
  // An entry is three items of 12 bytes in an 8-byte header, so 44, and the leading scalar item
  // adds 12.
  EXPECT_EQ(in.size(), 12u + 3 * 44);
  aos_ioctl_data a;
  aos_ioctl_data_mask m;
  ASSERT_EQ(tlv_decode_aos_ioctl_data_0(&a, &m, in.data(), uint32_t(in.size()), A, &h),
            int32_t(in.size()));
  EXPECT_EQ(a.tag2_count, 3u);
  EXPECT_EQ(a.tag2_value[2].tag3_value, 3);
  EXPECT_EQ(m.tag2_value_emask[2].w0, 7u);
  tlv_release_aos_ioctl_data_0(&a, &m, F, &h);
  EXPECT_TRUE(h.live.empty());
  // One array for the three elements and one for their masks: repeated items end up in a single
  // block each.
  EXPECT_EQ(h.frees, 2u);
  // IDR: a count of 2 with one element following
  Bytes red = hex("02000000 0102030004050607");
  aos_red_list r;
  EXPECT_EQ(idr_decode_aos_red_list_0(&r, red.data(), uint32_t(red.size()), A, &h), -1);
  idr_release_aos_red_list_0(&r, F, &h);
  EXPECT_TRUE(h.live.empty());
  // The same bytes with the count corrected to 1 now decode: 4 for the count and 8 for the
  // element. Before that, the second element had no bytes to read.
  red[0] = 1;
  ASSERT_EQ(idr_decode_aos_red_list_0(&r, red.data(), uint32_t(red.size()), A, &h), 12);
  EXPECT_EQ(r.tag1_value[0].tag3_value, 3);
  EXPECT_EQ(r.tag1_value[0].tag7_value, 7);
  idr_release_aos_red_list_0(&r, F, &h);
  EXPECT_TRUE(h.live.empty());
}

// Builds one element in its full encoding, tag 1 and then tag 2 inside an item with tag 3, 32
// bytes in all. The Atm tests below string these together into runs.
Bytes vpi_tlv(uint8_t a, uint16_t b) {
  return tlv(3, cat({tlv(1, le(a, 1)), tlv(2, le(b, 2))}));
}

TEST(Atm, FixedArrayOf256) {
  // 300 items overrun the array by 44, which are consumed but not stored; 3 items leave the rest
  // zero. Since uint8_t(i) wraps at 256, the checks look at the 16-bit value, i + 1.
  for (int n : {300, 3}) {
    Bytes in;
    for (int i = 0; i < n; i++)
      in = cat({in, vpi_tlv(uint8_t(i), uint16_t(i + 1))});
    atm_options o;
    atm_options_mask m;
    ASSERT_EQ(tlv_decode_atm_options_0(&o, &m, in.data(), uint32_t(in.size()), nullptr, nullptr),
              int32_t(in.size()));
    EXPECT_EQ(m.w0, 4u);
    int last = n < 256 ? n : 256;
    for (int i = 0; i < 256; i++) {
      EXPECT_EQ(o.tag3_value[i].tag2_value, i < last ? i + 1 : 0) << n << " " << i;
      EXPECT_EQ(m.tag3_value_mask[i].w0, i < last ? 3u : 0u);
    }
  }
  atm_options o{};
  atm_options_mask m{};
  // Bit 2 selects tag 3, the array, while the masks of its elements are all clear. Each of the 256
  // elements still sends its bare 8-byte header, 2048 bytes, the last at 2040.
  m.w0 = 4;
  Bytes b = enc_tlv(&idl_type_atm_options, &o, &m);
  EXPECT_EQ(b.size(), 2048u);
  EXPECT_EQ(tohex(b.data() + 2040, 8), "03 00 00 00 00 00 00 00");
  // a second run after another field: refills from element 0 without a mask, skipped with one
  Bytes in = cat({vpi_tlv(1, 1), vpi_tlv(2, 2), vpi_tlv(3, 3), tlv(1, le(7, 1)), vpi_tlv(9, 9)});
  ASSERT_EQ(tlv_decode_atm_options_0(&o, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
            int32_t(in.size()));
  EXPECT_EQ(o.tag3_value[0].tag1_value, 9);
  EXPECT_EQ(o.tag3_value[1].tag1_value, 2);
  // m still has the bit of tag 3 set from above. Element 0 comes out as 1 from the first run, so
  // the decoder must clear the mask before it starts, or that run would have been skipped as a
  // repeat.
  ASSERT_EQ(tlv_decode_atm_options_0(&o, &m, in.data(), uint32_t(in.size()), nullptr, nullptr),
            int32_t(in.size()));
  EXPECT_EQ(o.tag3_value[0].tag1_value, 1);
  EXPECT_EQ(o.tag1_value, 7);
  // IDR
  Bytes idr = enc_idr(&idl_type_atm_options, &o);
  ASSERT_EQ(idr.size(), 1028u);
  EXPECT_EQ(tohex(idr.data() + 4, 8), "01 00 01 00 02 00 02 00");
  vpi v;
  // An element takes 4 bytes in IDR with its pad byte, so three are not enough.
  EXPECT_EQ(idr_decode_vpi_0(&v, idr.data() + 4, 3, nullptr, nullptr), -1);
}

// A run of vpi items where some elements are not in their full encoding:
// those take the general path, the others the one-step path, in order.
TEST(Atm, RunMixesFullAndOtherEncodings) {
  // The same two fields with the tags swapped: the values and the mask must come out as they would
  // in the usual order.
  Bytes reversed = tlv(3, cat({tlv(2, le(5, 2)), tlv(1, le(4, 1))}));
  Bytes only2 = tlv(3, tlv(2, le(9, 2)));
  Bytes in = cat({vpi_tlv(1, 2), reversed, vpi_tlv(6, 7), only2, vpi_tlv(10, 11)});
  atm_options o;
  atm_options_mask m;
  ASSERT_EQ(tlv_decode_atm_options_0(&o, &m, in.data(), uint32_t(in.size()), nullptr, nullptr),
            int32_t(in.size()));
  // The columns are tag 1, tag 2 and the mask. The item with tag 2 alone gives 0, 9 and mask 2,
  // and the element after it must still land in the next slot.
  const int want[5][3] = {{1, 2, 3}, {4, 5, 3}, {6, 7, 3}, {0, 9, 2}, {10, 11, 3}};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(o.tag3_value[i].tag1_value, want[i][0]) << i;
    EXPECT_EQ(o.tag3_value[i].tag2_value, want[i][1]) << i;
    EXPECT_EQ(m.tag3_value_mask[i].w0, uint32_t(want[i][2])) << i;
  }
  EXPECT_EQ(m.tag3_value_mask[5].w0, 0u);
}

// atm_options is coded as a copy of its memory: what lies in the host padding
// (byte 1 of the record and of every vpi) never travels, and a decoded record
// holds zero there whatever the input's pad bytes were.
TEST(Atm, IdrPaddingNeverTravels) {
  auto fill = [](atm_options &o) {
    o.tag1_value = 0x11;
    o.tag2_value = 0x2233;
    for (int i = 0; i < 256; i++) { // field by field: a struct copy may carry padding
      o.tag3_value[i].tag1_value = uint8_t(i);
      o.tag3_value[i].tag2_value = uint16_t(0x100 + i);
    }
  };
  atm_options clean, dirty;
  // The two records hold the same values and differ only in their padding, 0 against 0xA5, so any
  // difference between their encodings would be padding that got out.
  memset(&clean, 0, sizeof clean);
  memset(&dirty, 0xA5, sizeof dirty);
  fill(clean);
  fill(dirty);
  Bytes want = enc_idr(&idl_type_atm_options, &clean);
  ASSERT_EQ(want.size(), 1028u);
  EXPECT_EQ(tohex(want.data(), 12), "11 00 33 22 00 00 00 01 01 00 01 01");
  EXPECT_EQ(tohex(enc_idr(&idl_type_atm_options, &dirty)), tohex(want));
  // 1026 bytes end just before the 16-bit value of the last element, and 5 bytes hold the header
  // and one byte of element 0. Both cuts fall between values, so the output must be an exact
  // prefix of the full form.
  for (uint32_t len : {1026u, 5u}) { // short buffers: the values that fit, the full size
    Bytes b(len, 0xEE);
    EXPECT_EQ(idr_encode_atm_options_0(&dirty, b.data(), len), 1028u);
    EXPECT_EQ(tohex(b), tohex(want.data(), len)) << len;
  }
  Bytes in = want;
  for (size_t k = 1; k < in.size(); k += 4)
    in[k] = 0xFF; // the pad byte of the header and of every element
  atm_options d;
  // Filling d first makes stale padding visible: memcmp below compares the pad bytes too, so they
  // must have been set to zero by the decoder and not taken from the input's 0xFF.
  memset(&d, 0x5A, sizeof d);
  ASSERT_EQ(idr_decode_atm_options_0(&d, in.data(), uint32_t(in.size()), nullptr, nullptr), 1028);
  EXPECT_EQ(memcmp(&d, &clean, sizeof d), 0);
  EXPECT_EQ(idr_decode_atm_options_0(&d, in.data(), 1027, nullptr, nullptr), -1);
}

} // namespace
