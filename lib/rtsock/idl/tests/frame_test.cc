// The message frame: envelope, common header, core info members, the info
// union over the info type table, and the optics options.
#include "idl_test_util.h"

#include <gtest/gtest.h>

using namespace idltest;
using quarn::idl::Heap;

namespace {

// Checks encoding, decoding and release of message records in two wire forms, TLV and IDR, by
// comparing bytes, return values and heap counts. A typical case builds a record, encodes it
// through its type descriptor, decodes the bytes into an uninitialised record and releases that
// record against a counting Heap. A TLV call may carry a mask telling which fields are present;
// IDR has none. Decoders return the bytes used, 0 when an element or message is cut short, -1 for
// malformed input, -2 for a failed allocation and -3 for a wrong magic. Release also follows a
// failed decode that may have allocated, because partial results stay with the caller.
const auto A = Heap::alloc_cb;
const auto F = Heap::free_cb;

// The 12-byte header of a union element or an envelope.
Bytes head(uint32_t w0, uint32_t len, uint32_t disc) {
  // The length counts only what follows these 12 bytes, and it is taken as given rather than
  // measured, so a test can announce a length that its payload does not have. The first word is 0
  // for a union element and the magic for an envelope.
  return cat({le(w0, 4), le(len, 4), le(disc, 4)});
}

// ---- common header ----

TEST(RtsHdr, ZeroedHeaderInBothDialects) {
  // Ten scalar fields take 8 bytes of tag and length plus 4 of padded value, so TLV needs 10 * 12
  // = 120 bytes. IDR has 24 fixed bytes and a 4-byte element count, 28 in all. The decode target
  // starts uninitialised, so the decoder itself has to set the list pointer to NULL and its length
  // to 0.
  rts_hdr h{};
  Bytes t = enc_tlv(&idl_type_rts_hdr, &h, nullptr);
  Bytes i = enc_idr(&idl_type_rts_hdr, &h);
  EXPECT_EQ(t.size(), 120u);
  EXPECT_EQ(tohex(i), tohex(Bytes(28, 0)));
  Heap heap;
  rts_hdr d;
  rts_hdr_mask m;
  ASSERT_EQ(tlv_decode_rts_hdr_0(&d, &m, t.data(), 120, A, &heap), 120);
  EXPECT_EQ(d.rtsh_info, nullptr);
  EXPECT_EQ(d.rtsh_info_len, 0u);
  EXPECT_EQ(m.w0, 0x3FFu); // fields 1 to 10; no element, so no bit 10
  ASSERT_EQ(idr_decode_rts_hdr_0(&d, i.data(), 28, A, &heap), 28);
  EXPECT_EQ(d.rtsh_info, nullptr);
  EXPECT_EQ(heap.allocs, 0u);
}

TEST(RtsHdr, IdrFixedPartMustBeWhole) {
  Bytes in(28, 0);
  in[22] = 0x5A; // rtsh_spare
  rts_hdr d;
  Heap h;
  EXPECT_EQ(idr_decode_rts_hdr_0(&d, in.data(), 27, A, &h), -1);
  ASSERT_EQ(idr_decode_rts_hdr_0(&d, in.data(), 28, A, &h), 28);
  EXPECT_EQ(d.rtsh_spare, 0x5A);
  // Bytes 24 to 27 are the little-endian element count, so this makes it 1 while the buffer ends
  // right behind it.
  in[24] = 1; // one element announced, none present: nothing is allocated
  EXPECT_EQ(idr_decode_rts_hdr_0(&d, in.data(), 28, A, &h), -1);
  EXPECT_EQ(h.allocs, 0u);
}

// The list holds addresses of this object's own elements, so an instance has to be used in place:
// a copy would still point into the original. Copying only the header, as the envelope test does,
// shares the list and needs this object to outlive the copy.
struct TwoElements {
  rts_msg_info e1{}, e2{};
  rts_msg_info *list[3] = {&e1, nullptr, &e2};
  rts_hdr h{};
  TwoElements() {
    e1.info_type = 0x5e;
    e1.member.s32 = 0x11223344;
    e2.info_type = 0x09000001;
    e2.member.ifatlv_col.value = 7;
    h.rtsh_seq = 42;
    h.rtsh_info = list;
    h.rtsh_info_len = 3;
  }
};

// Each present element is a 12-byte header and a 12-byte TLV, 24 bytes, and gets 8 more for its
// own tag 11 wrapper: 120 + 32 + 32 = 184. The decoded list therefore has two entries, and the
// second input element after the NULL moves from index 2 to index 1.
TEST(RtsHdr, NullElementIsLeftOutOfTlv) {
  TwoElements x;
  Bytes t = enc_tlv(&idl_type_rts_hdr, &x.h, nullptr);
  Bytes el1 = cat({head(0, 12, 0x5e), tlv(1, le(0x11223344, 4))});
  Bytes el2 = cat({head(0, 12, 0x09000001), tlv(1, le(7, 1))});
  ASSERT_EQ(t.size(), 120u + 8 + el1.size() + 8 + el2.size());
  EXPECT_EQ(tohex(t.data() + 120, t.size() - 120), tohex(cat({tlv(11, el1), tlv(11, el2)})));
  Heap heap;
  rts_hdr d;
  rts_hdr_mask m;
  ASSERT_EQ(tlv_decode_rts_hdr_0(&d, &m, t.data(), uint32_t(t.size()), A, &heap),
            int32_t(t.size()));
  ASSERT_EQ(d.rtsh_info_len, 2u);
  EXPECT_EQ(d.rtsh_seq, 42u);
  EXPECT_EQ(d.rtsh_info[0]->member.s32, 0x11223344u);
  EXPECT_EQ(d.rtsh_info[1]->member.ifatlv_col.value, 7u);
  EXPECT_EQ(m.rtsh_info_emask[0].member.s32, 1u);
  tlv_release_rts_hdr_0(&d, &m, F, &heap);
  EXPECT_TRUE(heap.live.empty());
  EXPECT_EQ(heap.bad_frees, 0u);
  // IDR has no absence: the NULL element travels as an empty one
  Bytes i = enc_idr(&idl_type_rts_hdr, &x.h);
  // The count in IDR keeps all three slots, so the last element is still found at index 2 here.
  EXPECT_EQ(tohex(i.data() + 24, 4), "03 00 00 00");
  ASSERT_EQ(idr_decode_rts_hdr_0(&d, i.data(), uint32_t(i.size()), A, &heap), int32_t(i.size()));
  EXPECT_EQ(d.rtsh_info[2]->member.ifatlv_col.value, 7u);
  idr_release_rts_hdr_0(&d, F, &heap);
  EXPECT_TRUE(heap.live.empty());
}

// Tag n has bit n - 1, so bit 10 selects the list under tag 11 and leaves out the ten scalars. The
// element masks in sel stay null, and the elements are then written whole: two wrappers of 8 bytes
// and two elements of 24 make 64.
TEST(RtsHdr, MaskOfTheListAlone) {
  TwoElements x;
  rts_hdr_mask sel{};
  sel.w0 = 1u << 10;
  Bytes t = enc_tlv(&idl_type_rts_hdr, &x.h, &sel);
  EXPECT_EQ(t.size(), 2 * 8 + 24u + 24u);
  Heap heap;
  rts_hdr d;
  rts_hdr_mask m;
  ASSERT_EQ(tlv_decode_rts_hdr_0(&d, &m, t.data(), uint32_t(t.size()), A, &heap),
            int32_t(t.size()));
  EXPECT_EQ(m.w0, 1u << 10);
  EXPECT_EQ(d.rtsh_info_len, 2u);
  tlv_release_rts_hdr_0(&d, &m, F, &heap);
  EXPECT_TRUE(heap.live.empty());
}

// Tag 7 between two tag 11 entries splits the list into two runs. Without a mask this is
// malformed; with one the decode succeeds and the list has one element, not two. Both runs hold
// the same bytes, so the test does not say which of them is kept.
TEST(RtsHdr, SecondRunOfTheList) {
  Bytes el = cat({head(0, 12, 0x5e), tlv(1, le(1, 4))});
  Bytes in = cat({tlv(11, el), tlv(7, le(5, 4)), tlv(11, el)});
  Heap heap;
  rts_hdr d;
  rts_hdr_mask m;
  EXPECT_EQ(tlv_decode_rts_hdr_0(&d, nullptr, in.data(), uint32_t(in.size()), A, &heap), -1);
  tlv_release_rts_hdr_0(&d, nullptr, F, &heap);
  ASSERT_EQ(tlv_decode_rts_hdr_0(&d, &m, in.data(), uint32_t(in.size()), A, &heap),
            int32_t(in.size()));
  EXPECT_EQ(d.rtsh_info_len, 1u);
  EXPECT_EQ(d.rtsh_seq, 5u);
  tlv_release_rts_hdr_0(&d, &m, F, &heap);
  EXPECT_TRUE(heap.live.empty());
}

// No bytes at all is a valid TLV body in which every field is absent, so 0 here means success with
// an empty mask. IDR has no way to leave out the fixed part and fails. Encoding with a clear mask
// gives back the same empty body.
TEST(RtsBase, EmptyBody) {
  rts_base b;
  rts_base_mask m;
  Heap heap;
  EXPECT_EQ(tlv_decode_rts_base_0(&b, &m, nullptr, 0, A, &heap), 0);
  EXPECT_EQ(m.w0, 0u);
  EXPECT_EQ(idr_decode_rts_base_0(&b, nullptr, 0, A, &heap), -1);
  rts_base_mask none{};
  EXPECT_EQ(tlv_encode_rts_base_0(&b, &none, nullptr, 0), 0u);
}

// ---- core info members ----

TEST(CoreMembers, EdgeCases) {
  Heap heap;
  ifatlv_cga_modifier cga;
  // Twenty bytes for a 16-byte value: TLV takes the first 16 and still counts the whole 8 + 20 =
  // 28 as used. The IDR form has no length of its own, and 15 bytes are too few.
  Bytes v20 = hex("000102030405060708090a0b0c0d0e0f10111213");
  Bytes in = tlv(1, v20);
  ASSERT_EQ(tlv_decode_ifatlv_cga_modifier_0(&cga, nullptr, in.data(), 28, A, &heap), 28);
  EXPECT_EQ(tohex(cga.value, 16), tohex(v20.data(), 16));
  EXPECT_EQ(idr_decode_ifatlv_cga_modifier_0(&cga, v20.data(), 15, A, &heap), -1);

  ifatlv_col col;
  // A tag whose value is empty is an error, unlike a tag that is missing. In IDR the value takes
  // its padding with it, so 3 bytes are refused.
  Bytes empty = tlv(1, {});
  EXPECT_EQ(tlv_decode_ifatlv_col_0(&col, nullptr, empty.data(), 8, A, &heap), -1);
  EXPECT_EQ(idr_decode_ifatlv_col_0(&col, hex("01020304").data(), 3, A, &heap), -1);

  // The byte string may be empty and is still written as tag 1 with length 0. In IDR a 4-byte
  // length comes first, then the bytes, then aux directly behind them: with no bytes aux sits at
  // offset 4, and padding brings the total to 8.
  iftlv_generic g{nullptr, 0, 0};
  EXPECT_EQ(tohex(enc_tlv(&idl_type_iftlv_generic, &g, nullptr)),
            "01 00 00 00 00 00 00 00 02 00 00 00 01 00 00 00 00 00 00 00");
  g.aux = 7;
  Bytes gi = enc_idr(&idl_type_iftlv_generic, &g);
  EXPECT_EQ(tohex(gi), "00 00 00 00 07 00 00 00");
  iftlv_generic gd;
  ASSERT_EQ(idr_decode_iftlv_generic_0(&gd, gi.data(), 8, A, &heap), 8);
  EXPECT_EQ(gd.data, nullptr);
  EXPECT_EQ(gd.aux, 7);
  Bytes t2 = tlv(2, {});
  EXPECT_EQ(tlv_decode_iftlv_generic_0(&gd, nullptr, t2.data(), 8, A, &heap), -1);
  // IDR bytes, then aux, then padding: all must lie in the buffer
  Bytes gb = hex("03000000 aabbcc 09");
  // Length 4 + data 3 + aux 1 = 8, so aux is the last byte and no padding is needed. With 7 bytes
  // the data is complete but aux is missing; the decode fails, and release is called because the
  // data may already have been allocated.
  ASSERT_EQ(idr_decode_iftlv_generic_0(&gd, gb.data(), 8, A, &heap), 8);
  EXPECT_EQ(tohex(gd.data, gd.len), "aa bb cc");
  EXPECT_EQ(gd.aux, 9);
  idr_release_iftlv_generic_0(&gd, F, &heap);
  EXPECT_EQ(idr_decode_iftlv_generic_0(&gd, gb.data(), 7, A, &heap), -1);
  idr_release_iftlv_generic_0(&gd, F, &heap);

  iftlv_type_id_idx_idl tii;
  // Zero is an ordinary tag for this type, not an end marker.
  Bytes t0 = tlv(0, le(0xAB, 4));
  ASSERT_EQ(tlv_decode_iftlv_type_id_idx_idl_0(&tii, nullptr, t0.data(), 12, A, &heap), 12);
  EXPECT_EQ(tii.type, 0xABu);

  iftlv_type_id_idx_seq seq;
  ASSERT_EQ(idr_decode_iftlv_type_id_idx_seq_0(&seq, hex("00000000").data(), 4, A, &heap), 4);
  EXPECT_EQ(seq.seq, nullptr);
  EXPECT_TRUE(heap.live.empty());
}

// Encoders return the full size whatever the room, and write only pieces that fit whole. With room
// 10 the 8-byte TLV header and the 2-byte value go out but the 2 padding bytes do not, while the
// result is still 12. With room 11 a 4-byte value does not fit, and not even its header is
// written.
TEST(CoreMembers, ScalarEncodersWriteWhatFits) {
  uint16_t v16 = 0xBEEF;
  uint32_t v32 = 0x11223344, clear = 0;
  Bytes b(16, 0xEE);
  EXPECT_EQ(tlv_encode_scalar16_member(&v16, nullptr, b.data(), 10), 12u);
  EXPECT_EQ(tohex(b.data(), 12), "01 00 00 00 02 00 00 00 ef be ee ee");
  b.assign(16, 0xEE);
  EXPECT_EQ(tlv_encode_scalar16_member(&v16, nullptr, b.data(), 12), 12u);
  EXPECT_EQ(tohex(b.data(), 12), "01 00 00 00 02 00 00 00 ef be 00 00");
  b.assign(16, 0xEE);
  EXPECT_EQ(tlv_encode_scalar32_member(&v32, nullptr, b.data(), 11), 12u);
  EXPECT_EQ(b[0], 0xEE);
  // A mask word of 0 marks the value as absent, so there is nothing to write and the size is 0.
  // The buffer keeps its 0xEE fill for the checks below.
  EXPECT_EQ(tlv_encode_scalar32_member(&v32, &clear, b.data(), 16), 0u);
  EXPECT_EQ(idr_encode_scalar16_member(&v16, b.data(), 2), 4u);
  EXPECT_EQ(tohex(b.data(), 4), "ef be ee ee");
  EXPECT_EQ(idr_encode_scalar32_member(&v32, b.data(), 4), 4u);
  EXPECT_EQ(tohex(b.data(), 4), "44 33 22 11");
}

// ---- info union ----

const idl_row *row_of(uint32_t type) {
  for (uint32_t i = 0; i < idl_type_rts_msg_info.nrows; i++)
    if (idl_type_rts_msg_info.rows[i].disc == type) return &idl_type_rts_msg_info.rows[i];
  return nullptr;
}

// Unknown: not in the table (the gaps of each class, classes without types),
// or a member whose family is not built yet.
void expect_unknown(uint32_t type) {
  Bytes in = cat({head(0, 8, type), hex("0102030405060708")});
  for (bool tlv : {true, false}) {
    Heap heap;
    rts_msg_info e;
    // The fill shows whether the decoder touches the member. It also guards release: if an unknown
    // type were taken for a pointer member, the 0x5C bytes would be freed as an address, and the
    // check for zero frees would fail.
    memset(&e, 0x5C, sizeof e);
    rts_msg_info_mask m;
    memset(&m, 0x5C, sizeof m);
    int32_t r = tlv ? tlv_decode_rts_msg_info_0(&e, &m, in.data(), 20, A, &heap)
                    : idr_decode_rts_msg_info_0(&e, in.data(), 20, A, &heap);
    ASSERT_EQ(r, 20) << std::hex << type;
    EXPECT_EQ(e.info_type, type);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&e.member)[0], 0x5C) << "member left as it was";
    if (tlv)
      tlv_release_rts_msg_info_0(&e, &m, F, &heap);
    else
      idr_release_rts_msg_info_0(&e, F, &heap);
    EXPECT_EQ(heap.frees, 0u);
    rts_msg_info u{};
    u.info_type = type;
    Bytes out =
        tlv ? enc_tlv(&idl_type_rts_msg_info, &u, nullptr) : enc_idr(&idl_type_rts_msg_info, &u);
    EXPECT_EQ(tohex(out), tohex(head(0, 0, type)));
  }
}

TEST(InfoUnion, UnknownTypes) {
  for (uint32_t type :
       {0x0u, 0x5u, 0x1bdu, 0x0200001bu, 0x02000021u, 0x04000006u, 0x0500000eu, 0x070000feu,
        0x08000006u, 0x0a000002u, 0x03000001u, 0x06000001u, 0x0b000001u, 0xff000001u}) {
    EXPECT_EQ(row_of(type), nullptr) << std::hex << type;
    expect_unknown(type);
  }
  // a row declared but not built takes the unknown path too
  for (uint32_t i = 0; i < idl_type_rts_msg_info.nrows; i++)
    if (!idl_type_rts_msg_info.rows[i].built) expect_unknown(idl_type_rts_msg_info.rows[i].disc);
}

TEST(InfoUnion, LengthsAndShortBuffers) {
  rts_msg_info e;
  Heap heap;
  // 12 + 0xFFFFFFF4 is exactly 2^32 and would wrap to 0, so it is malformed. One less gives
  // 0xFFFFFFFF, which still fits; that element is merely incomplete and returns 0.
  Bytes over = head(0, 0xFFFFFFF4u, 0x5e); // 12 + L passes 32 bits
  EXPECT_EQ(tlv_decode_rts_msg_info_0(&e, nullptr, over.data(), 12, A, &heap), -1);
  EXPECT_EQ(idr_decode_rts_msg_info_0(&e, over.data(), 12, A, &heap), -1);
  Bytes big = head(0, 0xFFFFFFF3u, 0x5e);
  EXPECT_EQ(idr_decode_rts_msg_info_0(&e, big.data(), 12, A, &heap), 0);
  EXPECT_EQ(idr_decode_rts_msg_info_0(&e, big.data(), 11, A, &heap), 0);
  // After an incomplete header the type reads as all ones, so the caller does not see a leftover
  // type in the uninitialised record.
  EXPECT_EQ(e.info_type, 0xFFFFFFFFu);
  // encoding with less than 12 bytes of room writes nothing; with 12 the header alone
  e = {};
  e.info_type = 0x09000002;
  Bytes b(40, 0xEE);
  // The size is 12 for the header plus 8 + 16 for the member's TLV, 36. With room for the header
  // alone, its length field still says 24, the full member length, and the byte after it stays
  // untouched.
  EXPECT_EQ(idl_tlv_encode(&idl_type_rts_msg_info, &e, nullptr, b.data(), 11), 36u);
  EXPECT_EQ(b[0], 0xEE);
  EXPECT_EQ(idl_tlv_encode(&idl_type_rts_msg_info, &e, nullptr, b.data(), 12), 36u);
  EXPECT_EQ(tohex(b.data(), 13), tohex(cat({head(0, 24, 0x09000002), {0xEE}})));
  // an inline member whose mask selects nothing is still an element, of length 0
  rts_msg_info_mask none{};
  EXPECT_EQ(tohex(enc_tlv(&idl_type_rts_msg_info, &e, &none)), tohex(head(0, 0, 0x09000002)));
  // an empty member: the member decoder decides
  Bytes empty = head(0, 0, 0x09000002);
  rts_msg_info_mask m;
  // A TLV member of no bytes is one with no field present, so its mask word is 0. The IDR form of
  // the same member needs its 16 fixed bytes and fails.
  ASSERT_EQ(tlv_decode_rts_msg_info_0(&e, &m, empty.data(), 12, A, &heap), 12);
  EXPECT_EQ(m.member.ifatlv_cga_modifier.w0, 0u);
  EXPECT_EQ(idr_decode_rts_msg_info_0(&e, empty.data(), 12, A, &heap), -1);
}

// An IDR scalar member has to be exactly 4 bytes long, with a 16-bit value padded to that size: L
// 2 and L 8 both fail. A TLV value may be longer than needed, and the low bytes are taken: 01 02
// 03 04 of the 8-byte value read as 0x04030201, using 12 + 8 + 8 = 28 bytes. A value that is too
// short fails, and so does a stray half header at the end.
TEST(InfoUnion, ScalarMembers) {
  struct Case {
    const char *what;
    bool tlv;
    uint32_t type;
    Bytes member;
    int32_t result;
    uint32_t value;
  } cases[] = {
      {"idr 16-bit, L 2", false, 0xd0, hex("3412"), -1, 0},
      {"idr 16-bit, L 4", false, 0xd0, hex("3412aaaa"), 16, 0x1234},
      {"idr 32-bit, L 8", false, 0x5e, hex("0102030405060708"), -1, 0},
      {"tlv 32-bit, 2-byte value", true, 0x5e, tlv(1, hex("0102")), -1, 0},
      {"tlv 32-bit, 8-byte value", true, 0x5e, tlv(1, hex("0102030405060708")), 28, 0x04030201},
      {"tlv 16-bit, 1-byte value", true, 0xd0, tlv(1, hex("01")), -1, 0},
      {"tlv unknown tag skipped", true, 0x02000004, cat({tlv(9, hex("ff")), tlv(1, le(6, 4))}), 36,
       6},
      {"tlv incomplete at the end", true, 0x5e, cat({tlv(1, le(6, 4)), hex("01000000")}), -1, 0},
  };
  for (auto &c : cases) {
    Bytes in = cat({head(0, uint32_t(c.member.size()), c.type), c.member});
    rts_msg_info e;
    rts_msg_info_mask m;
    int32_t r = c.tlv
                    ? tlv_decode_rts_msg_info_0(&e, &m, in.data(), uint32_t(in.size()), A, nullptr)
                    : idr_decode_rts_msg_info_0(&e, in.data(), uint32_t(in.size()), A, nullptr);
    EXPECT_EQ(r, c.result) << c.what;
    if (r > 0) {
      // The members share storage, and only the one that fits the type has been set. Reading s32
      // after a 16-bit decode would take in two undefined bytes.
      EXPECT_EQ(c.type == 0xd0 ? e.member.s16 : e.member.s32, c.value) << c.what;
    }
  }
  rts_msg_info e{};
  e.info_type = 0xd0;
  e.member.s16 = 0xBEEF;
  // The element length includes padding in both forms: 4 for the IDR value, and 12 for the TLV
  // whose own length says 2.
  EXPECT_EQ(tohex(enc_idr(&idl_type_rts_msg_info, &e)),
            tohex(cat({head(0, 4, 0xd0), hex("efbe0000")})));
  EXPECT_EQ(tohex(enc_tlv(&idl_type_rts_msg_info, &e, nullptr)),
            tohex(cat({head(0, 12, 0xd0), tlv(1, hex("efbe"))})));
}

// The decoded record has to keep the info type itself, since three types lead to the same member
// and the member cannot tell them apart.
TEST(InfoUnion, OneMemberTypeForSeveralInfoTypes) {
  for (uint32_t type : {0x158u, 0x1a6u, 0x1a7u}) {
    ASSERT_NE(row_of(type), nullptr);
    EXPECT_STREQ(row_of(type)->type_name, "ether_addr");
    Bytes in = cat({head(0, 16, type), tlv(1, hex("0a0b0c0d0e0f"))});
    rts_msg_info e;
    ASSERT_EQ(tlv_decode_rts_msg_info_0(&e, nullptr, in.data(), 28, A, nullptr), 28);
    EXPECT_EQ(e.info_type, type);
    EXPECT_EQ(e.member.ether_addr.value[5], 0x0f);
  }
}

TEST(InfoUnion, PointerMembers) {
  // a NULL pointer member is an element of length 0
  rts_msg_info e{};
  e.info_type = 0x15;
  EXPECT_EQ(tohex(enc_tlv(&idl_type_rts_msg_info, &e, nullptr)), tohex(head(0, 0, 0x15)));
  EXPECT_EQ(tohex(enc_idr(&idl_type_rts_msg_info, &e)), tohex(head(0, 0, 0x15)));
  // the member's mask cannot be had: -2, and the record stays to be freed once
  atm_options rec{};
  e.member.atm_options = &rec;
  Bytes in = enc_tlv(&idl_type_rts_msg_info, &e, nullptr);
  Heap heap;
  // Allocations count from 0: number 0 is the record and number 1 is its mask. The failure leaves
  // a record without a mask, and release has to cope with that pair.
  heap.fail_at = 1;
  rts_msg_info d;
  rts_msg_info_mask m;
  EXPECT_EQ(tlv_decode_rts_msg_info_0(&d, &m, in.data(), uint32_t(in.size()), A, &heap), -2);
  ASSERT_NE(d.member.atm_options, nullptr);
  EXPECT_EQ(m.member.atm_options, nullptr);
  tlv_release_rts_msg_info_0(&d, &m, F, &heap);
  EXPECT_EQ(heap.frees, 1u);
  EXPECT_TRUE(heap.live.empty());
  EXPECT_EQ(heap.bad_frees, 0u);
  // no allocator at all
  EXPECT_EQ(tlv_decode_rts_msg_info_0(&d, &m, in.data(), uint32_t(in.size()), nullptr, nullptr),
            -2);
  // The pointer from the released decode above must not survive here, or a later release would
  // free it a second time.
  EXPECT_EQ(d.member.atm_options, nullptr);
  // record and mask, each freed once
  Heap h2;
  ASSERT_EQ(tlv_decode_rts_msg_info_0(&d, &m, in.data(), uint32_t(in.size()), A, &h2),
            int32_t(in.size()));
  EXPECT_EQ(h2.live.size(), 2u);
  tlv_release_rts_msg_info_0(&d, &m, F, &h2);
  EXPECT_TRUE(h2.live.empty());
  Bytes idr = enc_idr(&idl_type_rts_msg_info, &e);
  ASSERT_EQ(idr_decode_rts_msg_info_0(&d, idr.data(), uint32_t(idr.size()), A, &h2),
            int32_t(idr.size()));
  idr_release_rts_msg_info_0(&d, F, &h2);
  EXPECT_TRUE(h2.live.empty());
}

TEST(InfoUnion, TableAsDescribed) {
  // The loop counts any form that is neither inline nor pointer as scalar, which covers both the
  // 16-bit and the 32-bit one. The three totals add up to the row count: 307 + 19 + 11 = 337.
  unsigned inl = 0, ptr = 0, scalar = 0;
  uint32_t last = 0;
  for (uint32_t i = 0; i < idl_type_rts_msg_info.nrows; i++) {
    const idl_row &r = idl_type_rts_msg_info.rows[i];
    EXPECT_TRUE(i == 0 || r.disc > last) << "sorted, each type once";
    last = r.disc;
    (r.form == IDL_M_INLINE ? inl : r.form == IDL_M_POINTER ? ptr : scalar)++;
    // The top byte of an info type is its class and the low 24 bits its number within the class,
    // so 0x09000002 is number 2 of class 9. Classes 3 and 6 have no rows, and number 0 is not
    // used.
    uint32_t cls = r.disc >> 24;
    EXPECT_TRUE(cls <= 10 && cls != 3 && cls != 6) << std::hex << r.disc;
    EXPECT_NE(r.disc & 0xFFFFFF, 0u);
  }
  EXPECT_EQ(idl_type_rts_msg_info.nrows, 337u);
  EXPECT_EQ(inl, 307u);
  EXPECT_EQ(ptr, 19u);
  EXPECT_EQ(scalar, 11u);
  EXPECT_EQ(row_of(0xd0)->form, IDL_M_SCALAR16);
  EXPECT_EQ(row_of(0x103)->built, 1);
  EXPECT_STREQ(row_of(0x18b)->type_name, "if_optics_misc");
}

// A member decoder may answer -4 (invalid choice): the info union and the
// envelope count it as the whole member used. No described type produces it, so
// a hand-written member stands in.
struct Choice {
  uint32_t v;
};
// Answers without reading the input or writing the record, so the code that calls it has only the
// return value to go by.
int32_t choice_tlv_dec(void *, void *, const uint8_t *, uint32_t, idl_alloc_fn, void *) {
  return IDL_ERR_CHOICE;
}
int32_t choice_idr_dec(void *, const uint8_t *, uint32_t, idl_alloc_fn, void *) {
  return IDL_ERR_CHOICE;
}
// The entries are positional: encode, decode and release for TLV, then the same three for IDR. The
// release functions do nothing because a Choice owns no memory; the record that holds it is freed
// by the code that allocated it.
const idl_codec kChoiceCodec = {
    [](const void *, const void *, uint8_t *, uint32_t) -> uint32_t { return 0; },
    choice_tlv_dec,
    [](void *, void *, idl_free_fn, void *) {},
    [](const void *, uint8_t *, uint32_t) -> uint32_t { return 0; },
    choice_idr_dec,
    [](void *, idl_free_fn, void *) {},
};
const idl_type kChoice = {
    "choice", 0, 0, 4,       4, 4, nullptr, 0,       nullptr, 0, 0,
    0,        4, 0, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, &kChoiceCodec};
struct ChoiceUnion {
  uint32_t disc;
  Choice c;
};
const idl_member kChoiceMembers[] = {{1, IDL_M_INLINE, &kChoice}};
const idl_type kChoiceUnion = {"choice_union",
                               1,
                               0,
                               sizeof(ChoiceUnion),
                               4,
                               12,
                               nullptr,
                               0,
                               kChoiceMembers,
                               1,
                               offsetof(ChoiceUnion, disc),
                               offsetof(ChoiceUnion, c),
                               12,
                               12,
                               "disc",
                               0,
                               0,
                               nullptr,
                               "c",
                               nullptr,
                               0,
                               nullptr};
struct ChoiceEnv {
  uint32_t kind;
  void *body;
};
const idl_member kChoiceBodies[] = {{4, IDL_M_POINTER, &kChoice}};
// The same member reached through a pointer, so that the record is allocated before its decoder
// answers -4. The two magics match those of the real envelope, 0x5011 for TLV and 0x5022 for IDR.
const idl_type kChoiceEnv = {"choice_env",
                             1,
                             1,
                             sizeof(ChoiceEnv),
                             sizeof(void *),
                             12,
                             nullptr,
                             0,
                             kChoiceBodies,
                             1,
                             offsetof(ChoiceEnv, kind),
                             offsetof(ChoiceEnv, body),
                             12,
                             12,
                             "kind",
                             0x5011,
                             0x5022,
                             nullptr,
                             "body",
                             nullptr,
                             0,
                             nullptr};

// The -4 stays inside: the outer decoder reports 12 + 8 = 20 bytes used, as if the member had been
// read to its end. In the pointer form the body is kept and not dropped as after an error, so it
// still has to be released.
TEST(InfoUnion, InvalidChoiceFromAMemberCountsAsTheWholeMember) {
  Bytes u = cat({head(0, 8, 1), Bytes(8, 0)});
  ChoiceUnion cu;
  EXPECT_EQ(idl_tlv_decode(&kChoiceUnion, &cu, nullptr, u.data(), 20, A, nullptr), 20);
  EXPECT_EQ(idl_idr_decode(&kChoiceUnion, &cu, u.data(), 20, A, nullptr), 20);
  for (bool tlv : {true, false}) {
    Heap heap;
    Bytes e = cat({le(tlv ? 0x5011 : 0x5022, 4), le(8, 4), le(4, 4), Bytes(8, 0)});
    ChoiceEnv env;
    void *mask = nullptr;
    EXPECT_EQ(tlv ? idl_tlv_decode(&kChoiceEnv, &env, &mask, e.data(), 20, A, &heap)
                  : idl_idr_decode(&kChoiceEnv, &env, e.data(), 20, A, &heap),
              20);
    EXPECT_NE(env.body, nullptr);
    if (tlv)
      idl_tlv_release(&kChoiceEnv, &env, &mask, F, &heap);
    else
      idl_idr_release(&kChoiceEnv, &env, F, &heap);
    EXPECT_TRUE(heap.live.empty());
  }
}

// ---- envelope ----

TEST(Envelope, HeaderAndSkippedKinds) {
  Heap heap;
  rts_msg env;
  rts_msg_mask em;
  Bytes hdr = cat({le(0x5022, 4), le(8, 4), le(3, 4), Bytes(8, 0)});
  // Fewer than 12 bytes cannot give a kind, so it reads as all ones. With 19 bytes the header is
  // whole but the 8-byte body lacks one byte, which is again incomplete and not malformed.
  EXPECT_EQ(idr_decode_rts_msg_0(&env, hdr.data(), 11, A, &heap), 0);
  EXPECT_EQ(env.kind, 0xFFFFFFFFu);
  EXPECT_EQ(idr_decode_rts_msg_0(&env, hdr.data(), 19, A, &heap), 0);
  ASSERT_EQ(idr_decode_rts_msg_0(&env, hdr.data(), 20, A, &heap), 20);
  // Kind 3 is stepped over by its length: the kind is reported, the body is NULL and no memory is
  // requested.
  EXPECT_EQ(env.kind, 3u);
  EXPECT_EQ(env.body, nullptr);
  Bytes over = cat({le(0x5011, 4), le(0xFFFFFFF4u, 4), le(0, 4)});
  EXPECT_EQ(tlv_decode_rts_msg_0(&env, &em, over.data(), 12, A, &heap), -1);
  // each decoder takes only its own magic
  EXPECT_EQ(tlv_decode_rts_msg_0(&env, &em, hdr.data(), 20, A, &heap), -3);
  Bytes t = cat({le(0x5011, 4), le(0, 4), le(200, 4)});
  EXPECT_EQ(idr_decode_rts_msg_0(&env, t.data(), 12, A, &heap), -3);
  ASSERT_EQ(tlv_decode_rts_msg_0(&env, &em, t.data(), 12, A, &heap), 12);
  EXPECT_EQ(env.kind, 200u);
  EXPECT_EQ(em.body, nullptr);
  tlv_release_rts_msg_0(&env, &em, F, &heap);
  EXPECT_EQ(heap.allocs, 0u);
  // kinds 11 and 19 name one body type
  const idl_row *r11 = nullptr, *r19 = nullptr;
  for (uint32_t i = 0; i < idl_type_rts_msg.nrows; i++) {
    if (idl_type_rts_msg.rows[i].disc == 11) r11 = &idl_type_rts_msg.rows[i];
    if (idl_type_rts_msg.rows[i].disc == 19) r19 = &idl_type_rts_msg.rows[i];
  }
  ASSERT_TRUE(r11 && r19);
  EXPECT_STREQ(r11->type_name, r19->type_name);
}

// Both encoders write a NULL body as length 0, but only TLV can read that back. Its decoder
// allocates a body and clears it, so the sequence number is 0; the IDR decoder misses the fixed
// part and fails.
TEST(Envelope, NullBody) {
  rts_msg env{0, nullptr};
  Bytes t = enc_tlv(&idl_type_rts_msg, &env, nullptr);
  Bytes i = enc_idr(&idl_type_rts_msg, &env);
  EXPECT_EQ(tohex(t), "11 50 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(tohex(i), "22 50 00 00 00 00 00 00 00 00 00 00");
  Heap heap;
  rts_msg d;
  rts_msg_mask m;
  EXPECT_EQ(idr_decode_rts_msg_0(&d, i.data(), 12, A, &heap), -1);
  idr_release_rts_msg_0(&d, F, &heap);
  ASSERT_EQ(tlv_decode_rts_msg_0(&d, &m, t.data(), 12, A, &heap), 12);
  ASSERT_NE(d.body, nullptr);
  EXPECT_EQ(static_cast<rts_base *>(d.body)->hdr.rtsh_seq, 0u);
  tlv_release_rts_msg_0(&d, &m, F, &heap);
  EXPECT_TRUE(heap.live.empty());
  EXPECT_EQ(heap.bad_frees, 0u);
}

TEST(Envelope, BodyRoundTripAndTruncation) {
  TwoElements x;
  rts_base base{x.h};
  rts_msg env{0, &base};
  Bytes t = enc_tlv(&idl_type_rts_msg, &env, nullptr);
  Bytes b(t.size(), 0xEE);
  // With room for 12 bytes only the header goes out, yet the result is the full size, so a caller
  // can learn the size it needs from a buffer that is too small.
  EXPECT_EQ(idl_tlv_encode(&idl_type_rts_msg, &env, nullptr, b.data(), 12), t.size());
  EXPECT_EQ(tohex(b.data(), 13), tohex(cat({Bytes(t.begin(), t.begin() + 12), {0xEE}})));
  for (uint32_t room = 0; room < 12; room++)
    EXPECT_EQ(idl_tlv_encode(&idl_type_rts_msg, &env, nullptr, b.data(), room), t.size());
  Heap heap;
  rts_msg d;
  rts_msg_mask m;
  ASSERT_EQ(tlv_decode_rts_msg_0(&d, &m, t.data(), uint32_t(t.size()), A, &heap),
            int32_t(t.size()));
  ASSERT_NE(m.body, nullptr);
  auto *db = static_cast<rts_base *>(d.body);
  EXPECT_EQ(db->hdr.rtsh_seq, 42u);
  EXPECT_EQ(db->hdr.rtsh_info_len, 2u);
  // Encoding the decoded body with the decoded mask gives the same bytes. This holds although the
  // source list had a NULL element, because that element was already gone from t.
  EXPECT_EQ(tohex(enc_tlv(&idl_type_rts_msg, &d, &m)), tohex(t));
  tlv_release_rts_msg_0(&d, &m, F, &heap);
  EXPECT_TRUE(heap.live.empty());
  // the body must use exactly the length the header gives
  Bytes i = enc_idr(&idl_type_rts_msg, &env);
  Bytes longer = i;
  longer.insert(longer.end(), 4, 0);
  // The header length is raised together with the buffer, so the envelope is consistent in itself.
  // Only the body, which stops 4 bytes early, reveals the mismatch.
  uint32_t l = uint32_t(longer.size() - 12);
  memcpy(longer.data() + 4, &l, 4);
  EXPECT_EQ(idr_decode_rts_msg_0(&d, longer.data(), uint32_t(longer.size()), A, &heap), -1);
  idr_release_rts_msg_0(&d, F, &heap);
  EXPECT_TRUE(heap.live.empty());
  // every allocation failing in turn gives -2, and release frees what was had
  for (int64_t k = 0; k < 4; k++) {
    Heap hf;
    hf.fail_at = k;
    EXPECT_EQ(tlv_decode_rts_msg_0(&d, &m, t.data(), uint32_t(t.size()), A, &hf), -2) << k;
    tlv_release_rts_msg_0(&d, &m, F, &hf);
    EXPECT_TRUE(hf.live.empty()) << k;
  }
}

// ---- optics options ----

TEST(Optics, MaskOfOneNestedFieldWithAClearRecordMask) {
  if_optics_tca tca{};
  if_optics_tca_mask m{};
  m.w16 = 1; // field 9 present, its record mask (M17) clear
  // The outer bit alone decides that the field is written. The clear inner mask only empties it,
  // which leaves tag 9 with length 0.
  EXPECT_EQ(tohex(enc_tlv(&idl_type_if_optics_tca, &tca, &m)), "09 00 00 00 00 00 00 00");
}

TEST(Optics, TagOrderDoesNotMatter) {
  if_optics_tca tca{};
  // fill through the descriptors: every field of every nested record distinct
  const idl_type *t = &idl_type_if_optics_tca;
  uint8_t v = 1;
  for (uint32_t i = 0; i < t->nfields; i++) {
    const idl_type *s = t->fields[i].sub;
    for (uint32_t j = 0; j < s->nfields; j++) {
      // Copying the first width bytes of a 64-bit value puts its low bytes into the field on a
      // little-endian host. This needs fields of at most 8 bytes, and the values stay distinct
      // only while the 8-bit counter does not wrap.
      uint64_t val = v++;
      memcpy(reinterpret_cast<uint8_t *>(&tca) + t->fields[i].off + s->fields[j].off, &val,
             s->fields[j].width);
    }
  }
  Bytes asc = enc_tlv(t, &tca, nullptr);
  ASSERT_EQ(asc.size(), 644u);
  // split into its 19 TLVs and reverse them
  std::vector<Bytes> parts;
  for (size_t off = 0; off < asc.size();) {
    uint32_t l;
    memcpy(&l, asc.data() + off + 4, 4);
    // The length leaves out padding, so it is rounded up to 4 to find the next TLV: a length of 6
    // would step 8 + 8 = 16 bytes.
    size_t n = 8 + ((l + 3) & ~3u);
    parts.emplace_back(asc.begin() + off, asc.begin() + off + n);
    off += n;
  }
  ASSERT_EQ(parts.size(), 19u);
  Bytes desc;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    desc.insert(desc.end(), it->begin(), it->end());
  if_optics_tca d1, d2;
  // The nested records lie inside the outer one, so no allocator is needed. The targets are
  // uninitialised and memcmp also compares any padding between fields, so the decoder has to clear
  // the whole record first.
  ASSERT_EQ(tlv_decode_if_optics_tca_0(&d1, nullptr, asc.data(), 644, nullptr, nullptr), 644);
  ASSERT_EQ(tlv_decode_if_optics_tca_0(&d2, nullptr, desc.data(), 644, nullptr, nullptr), 644);
  EXPECT_EQ(memcmp(&d1, &d2, sizeof d1), 0);
  EXPECT_EQ(memcmp(&d1, &tca, sizeof d1), 0);
}

TEST(Optics, ShortValues) {
  if_optics_trig tr;
  // Three bytes cannot fill the 32-bit value and are refused, not extended with zeros. Eight bytes
  // are accepted and the first four are used.
  Bytes t3 = tlv(2, hex("010203"));
  EXPECT_EQ(
      tlv_decode_if_optics_trig_0(&tr, nullptr, t3.data(), uint32_t(t3.size()), nullptr, nullptr),
      -1);
  Bytes t8 = tlv(2, hex("0102030405060708"));
  ASSERT_EQ(tlv_decode_if_optics_trig_0(&tr, nullptr, t8.data(), 16, nullptr, nullptr), 16);
  EXPECT_EQ(tr.tag2_value, 0x04030201u);
  if_optics_ber_trig ber;
  Bytes z(12, 0);
  EXPECT_EQ(idr_decode_if_optics_ber_trig_0(&ber, z.data(), 11, nullptr, nullptr), -1);
  EXPECT_EQ(idr_decode_if_optics_ber_trig_0(&ber, z.data(), 12, nullptr, nullptr), 12);
  if_pfe_optics_options o{};
  // With a null buffer and no room the encoders write nothing and only report the size, which is
  // the way to measure a record before allocating for it.
  EXPECT_EQ(tlv_encode_if_pfe_optics_options_0(&o, nullptr, nullptr, 0), 792u);
  EXPECT_EQ(idr_encode_if_pfe_optics_options_0(&o, nullptr, 0), 200u);
}

} // namespace
