// The codec conventions, checked through test-only types that use every field kind.
#include "idl_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace idltest;
using quarn::idl::Heap;

namespace {

// Passed to the codec together with a Heap pointer as context, so that a test can count
// allocations, see which blocks are still live and make a chosen allocation fail.
const auto A = Heap::alloc_cb;
const auto F = Heap::free_cb;

// A TLV item is a 4-byte tag, a 4-byte length and the value, padded to 4 bytes. The length leaves
// the padding out: one byte gives length 1 but 12 bytes in all. IDR has no header, so the same
// field takes 4. A null buffer with no room just returns the size.
TEST(Codec, EightBitFieldAlone) {
  t_u8one r{0x5a};
  Bytes b(16, 0xEE);
  EXPECT_EQ(tlv_encode_t_u8one_0(&r, nullptr, b.data(), 16), 12u);
  EXPECT_EQ(tohex(b.data(), 12), "01 00 00 00 01 00 00 00 5a 00 00 00");
  EXPECT_EQ(b[12], 0xEE);
  EXPECT_EQ(idr_encode_t_u8one_0(&r, b.data(), 16), 4u);
  EXPECT_EQ(tohex(b.data(), 4), "5a 00 00 00");
  EXPECT_EQ(tlv_encode_t_u8one_0(&r, nullptr, nullptr, 0), 12u);
}

// The result is the size needed, 12, whatever the room. With 8 bytes the header would fit but not
// the value, so nothing is written; from 9 on, the value goes out without its padding.
TEST(Codec, ValueThatFitsWithoutItsPadding) {
  t_u8one r{0x5a};
  for (uint32_t room : {8u, 9u, 10u, 11u}) {
    Bytes b(12, 0xEE);
    EXPECT_EQ(tlv_encode_t_u8one_0(&r, nullptr, b.data(), room), 12u);
    if (room == 8)
      EXPECT_EQ(tohex(b), "ee ee ee ee ee ee ee ee ee ee ee ee");
    else // header and value, no padding (it does not fit)
      EXPECT_EQ(tohex(b), "01 00 00 00 01 00 00 00 5a ee ee ee") << room;
  }
  // The decoder also accepts a last item whose padding is missing, and the result, 9, counts the
  // bytes really there.
  Bytes in = hex("01000000 01000000 5a");
  t_u8one d;
  EXPECT_EQ(tlv_decode_t_u8one_0(&d, nullptr, in.data(), 9, nullptr, nullptr), 9);
  EXPECT_EQ(d.v, 0x5a);
}

// Every room from 0 to 51 must give the full size and a clean prefix of the full encoding. The
// 0xEE fill shows up any byte written beyond the last item that fits.
TEST(Codec, TruncationWritesOnlyWholeTlvs) {
  t_scal r{1, 2, 3, -4};
  Bytes full = enc_tlv(&idl_type_t_scal, &r, nullptr);
  ASSERT_EQ(full.size(), 52u);
  for (uint32_t room = 0; room < 52; room++) {
    Bytes b(52, 0xEE);
    ASSERT_EQ(tlv_encode_t_scal_0(&r, nullptr, b.data(), room), 52u);
    // a TLV is written only when header and value fit (d's value ends at 50, its padding at 52)
    uint32_t whole = 0;
    // These are the ends of the four values. With room 30, whole becomes 24: the third item needs
    // 40, so bytes 24 to 51 must still be 0xEE. With room 51 it is 50, as the last item's padding
    // is dropped.
    for (uint32_t end : {12u, 24u, 40u, 50u})
      if (end <= room) whole = end;
    for (uint32_t k = 0; k < 52; k++)
      ASSERT_EQ(b[k], k < whole ? full[k] : 0xEE) << "room " << room << " byte " << k;
  }
}

// The 0x77 fill makes sure that the zeros come from the decoder. Other tests pass uninitialized
// records and masks and rely on this clearing.
TEST(Codec, EmptyBufferDecodesToZeroedRecordAndMask) {
  t_scal r;
  t_scal_mask m;
  memset(&r, 0x77, sizeof r);
  memset(&m, 0x77, sizeof m);
  EXPECT_EQ(tlv_decode_t_scal_0(&r, &m, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(r.a | r.b | r.c | uint64_t(r.d), 0u);
  EXPECT_EQ(m.w0, 0u);
}

// An input and what decoding it must give. In the mask, bit 0 stands for field a and bit 1 for
// field b; a negative result leaves the last three members unchecked.
struct ScalarCase {
  const char *what;
  Bytes in;
  int32_t result;
  uint32_t a, b;
  uint32_t mask;
};

// An odd length is judged by field kind: a plain u32 fails the decode when its value is too short,
// while a flexible-width field stores 0, sets its mask bit and lets decoding continue. Results
// include padding, so a 3-byte value followed by a 4-byte one gives 12 + 12 = 24.
TEST(Codec, ScalarAndFlexibleWidthLengths) {
  const ScalarCase cases[] = {
      {"u32 from 8 bytes takes the first four", tlv(1, hex("01020304 05060708")), 16, 0x04030201, 0,
       1},
      {"u32 from 3 bytes is garbled", tlv(1, hex("010203")), -1, 0, 0, 0},
      {"flex from 1 byte is zero-extended", tlv(2, hex("fe")), 12, 0, 0xfe, 2},
      {"flex from 2 bytes", tlv(2, hex("3412")), 12, 0, 0x1234, 2},
      {"flex from 8 bytes keeps the low half", tlv(2, hex("44332211 88776655")), 16, 0, 0x11223344,
       2},
      {"flex from 3 bytes stores 0 and goes on", cat({tlv(2, hex("010203")), tlv(1, le(9, 4))}), 24,
       9, 0, 3},
      {"flex from 0 bytes stores 0", tlv(2, {}), 8, 0, 0, 2},
      {"unknown tag is skipped", cat({tlv(99, hex("01")), tlv(1, le(7, 4))}), 24, 7, 0, 1},
  };
  for (auto &c : cases) {
    t_scal r;
    t_scal_mask m;
    EXPECT_EQ(tlv_decode_t_scal_0(&r, &m, c.in.data(), uint32_t(c.in.size()), nullptr, nullptr),
              c.result)
        << c.what;
    // After a failure the record's contents are not part of what is checked.
    if (c.result < 0) continue;
    EXPECT_EQ(r.a, c.a) << c.what;
    EXPECT_EQ(r.b, c.b) << c.what;
    EXPECT_EQ(m.w0, c.mask) << c.what;
  }
}

// A short value fills the array from the front and leaves the rest zero. The 9-byte value for the
// u32 array holds two elements and one odd byte, which is dropped without an error.
TEST(Codec, FixedArraysTakeWholeElements) {
  t_arr r;
  Bytes in = cat({tlv(1, hex("0102030405060708090a")), tlv(2, hex("0100000002000000ff"))});
  ASSERT_EQ(tlv_decode_t_arr_0(&r, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr),
            int32_t(in.size()));
  EXPECT_EQ(tohex(r.a16, 16), "01 02 03 04 05 06 07 08 09 0a 00 00 00 00 00 00");
  EXPECT_EQ(r.w[0], 1u);
  EXPECT_EQ(r.w[1], 2u);
  EXPECT_EQ(r.w[2], 0u); // the trailing odd byte is not an element
}

// The mask bit doubles as the record that a tag was already seen, so passing a mask changes which
// value is kept. The skipped item still counts as consumed: both decodes return 24.
TEST(Codec, RepeatedScalarTag) {
  Bytes in = cat({tlv(1, le(1, 4)), tlv(1, le(2, 4))});
  t_scal r;
  t_scal_mask m;
  ASSERT_EQ(tlv_decode_t_scal_0(&r, nullptr, in.data(), 24, nullptr, nullptr), 24);
  EXPECT_EQ(r.a, 2u); // without a mask the last one wins
  ASSERT_EQ(tlv_decode_t_scal_0(&r, &m, in.data(), 24, nullptr, nullptr), 24);
  EXPECT_EQ(r.a, 1u); // with a mask the first one wins
  EXPECT_EQ(m.w0, 1u);
}

// The TLV encoding of a t_elem with both fields set: two items of 12 bytes, 24 in all. The
// one-byte y is padded to 4.
Bytes elem(uint32_t x, uint8_t y) {
  return cat({tlv(1, le(x, 4)), tlv(2, le(y, 1))});
}

// Consecutive items with the same tag form one array. Its elements share one block, and with a
// mask there is a second block holding one mask per element, so three elements still make two
// allocations.
TEST(Codec, SequenceRunsAndElementMasks) {
  Bytes run = cat({tlv(2, elem(1, 1)), tlv(2, elem(2, 2)), tlv(2, elem(3, 3))});
  Heap h;
  t_seq r;
  t_seq_mask m;
  ASSERT_EQ(tlv_decode_t_seq_0(&r, &m, run.data(), uint32_t(run.size()), A, &h),
            int32_t(run.size()));
  ASSERT_EQ(r.nrecs, 3u);
  EXPECT_EQ(r.recs[2].x, 3u);
  ASSERT_NE(m.recs_emask, nullptr);
  // Bits 0 and 1, since both x and y were present in the second element.
  EXPECT_EQ(m.recs_emask[1].w0, 3u);
  EXPECT_EQ(h.live.size(), 2u); // the array and the element masks
  tlv_release_t_seq_0(&r, &m, F, &h);
  EXPECT_TRUE(h.live.empty());

  // a run interrupted by another tag and resumed
  Bytes broken = cat({tlv(2, elem(1, 1)), tlv(1, le(5, 1)), tlv(2, elem(2, 2))});
  EXPECT_EQ(tlv_decode_t_seq_0(&r, nullptr, broken.data(), uint32_t(broken.size()), A, &h), -1);
  // A failed decode can leave the first run's array in the record, so the caller has to release it
  // even after -1.
  tlv_release_t_seq_0(&r, nullptr, F, &h);
  ASSERT_EQ(tlv_decode_t_seq_0(&r, &m, broken.data(), uint32_t(broken.size()), A, &h),
            int32_t(broken.size()));
  EXPECT_EQ(r.nrecs, 1u); // the second run is skipped
  EXPECT_EQ(r.recs[0].x, 1u);
  EXPECT_EQ(r.head, 5u);
  tlv_release_t_seq_0(&r, &m, F, &h);
  EXPECT_TRUE(h.live.empty());
  EXPECT_EQ(h.bad_frees, 0u);

  // an element that does not use its whole length, a run TLV running past the end
  Bytes shortel = tlv(2, cat({elem(1, 1), hex("0000")}), false);
  // The item's value is 26 bytes but its element uses 24; the two left over make the decode fail.
  EXPECT_EQ(tlv_decode_t_seq_0(&r, nullptr, shortel.data(), uint32_t(shortel.size()), A, &h), -1);
  tlv_release_t_seq_0(&r, nullptr, F, &h);
  Bytes past = cat({tlv(2, elem(1, 1)), hex("02000000 ff000000")});
  // The second item claims 255 bytes with none behind its header. The first element is already
  // stored by then, hence the release that follows.
  EXPECT_EQ(tlv_decode_t_seq_0(&r, nullptr, past.data(), uint32_t(past.size()), A, &h), -1);
  tlv_release_t_seq_0(&r, nullptr, F, &h);
  // no allocator
  EXPECT_EQ(tlv_decode_t_seq_0(&r, nullptr, run.data(), uint32_t(run.size()), nullptr, nullptr),
            -2);
  EXPECT_TRUE(h.live.empty());
}

TEST(Codec, ScalarAndPackedSequences) {
  t_lists r{};
  uint32_t us[2] = {7, 8};
  uint32_t pk[3] = {1, 2, 3};
  r.us = us;
  r.nus = 2;
  r.pk = pk;
  r.npk = 3;
  t_lists_mask m{};
  // Here an element mask is one word per scalar, with bit 0 selecting the value. A clear bit does
  // not drop the element: it is sent as an item of length 0, which keeps the positions of the
  // others.
  uint32_t em[2] = {1, 0}; // the second element is left empty
  m.w2 = 1;                // us
  m.us_emask = em;
  m.w4 = 1; // pk
  Bytes b = enc_tlv(&idl_type_t_lists, &r, &m);
  EXPECT_EQ(tohex(b), tohex(cat({tlv(2, tlv(1, le(7, 4))), tlv(2, {}),
                                 tlv(3, hex("01000000 02000000 03000000"))})));
  // packed: a remainder of the value is ignored
  Bytes in = tlv(3, hex("01000000 02000000 0300"));
  Heap h;
  ASSERT_EQ(tlv_decode_t_lists_0(&r, nullptr, in.data(), uint32_t(in.size()), A, &h),
            int32_t(in.size()));
  // The value is 10 bytes, which is two u32 elements and two bytes left over.
  EXPECT_EQ(r.npk, 2u);
  EXPECT_EQ(r.pk[1], 2u);
  tlv_release_t_lists_0(&r, nullptr, F, &h);
  // an empty packed sequence still has its TLV; empty scalar sequences have none
  t_lists e{};
  EXPECT_EQ(tohex(enc_tlv(&idl_type_t_lists, &e, nullptr)), "03 00 00 00 00 00 00 00");
  EXPECT_TRUE(h.live.empty());
}

// Selection works level by level. A set bit for a nested record produces its item header, and the
// nested mask then decides what goes inside, so a clear nested mask gives a header with length 0.
TEST(Codec, MasksSelectFields) {
  t_holder r{};
  t_holder_mask m{};
  EXPECT_EQ(tlv_encode_t_holder_0(&r, &m, nullptr, 0), 0u); // all clear: nothing
  m.w2 = 1;                                                 // own, with its nested mask clear
  EXPECT_EQ(tohex(enc_tlv(&idl_type_t_holder, &r, &m)), "03 00 00 00 00 00 00 00");
  // a NULL record pointer adds nothing; a set one nests its record
  t_owner o{};
  t_elem e{3, 4};
  EXPECT_EQ(tohex(enc_tlv(&idl_type_t_owner, &o, nullptr)), "01 00 00 00 00 00 00 00");
  o.p = &e;
  EXPECT_EQ(tohex(enc_tlv(&idl_type_t_owner, &o, nullptr)),
            tohex(cat({tlv(1, {}), tlv(2, elem(3, 4))})));
}

// A second string or record pointer would replace the pointer to a block already allocated.
// Without a mask that is an error; with one, the set bit makes the decoder skip the repeat, so the
// first value, aa, stays.
TEST(Codec, StringsAndPointersOnlyOnce) {
  Bytes twice = cat({tlv(1, hex("aa")), tlv(1, hex("bbcc"))});
  Heap h;
  t_owner r;
  t_owner_mask m;
  EXPECT_EQ(tlv_decode_t_owner_0(&r, nullptr, twice.data(), uint32_t(twice.size()), A, &h), -1);
  tlv_release_t_owner_0(&r, nullptr, F, &h);
  ASSERT_EQ(tlv_decode_t_owner_0(&r, &m, twice.data(), uint32_t(twice.size()), A, &h),
            int32_t(twice.size()));
  EXPECT_EQ(tohex(r.s, r.s_len), "aa");
  tlv_release_t_owner_0(&r, &m, F, &h);
  Bytes ptwice = cat({tlv(2, elem(1, 1)), tlv(2, elem(2, 2))});
  EXPECT_EQ(tlv_decode_t_owner_0(&r, nullptr, ptwice.data(), uint32_t(ptwice.size()), A, &h), -1);
  tlv_release_t_owner_0(&r, nullptr, F, &h);
  EXPECT_TRUE(h.live.empty());
  // an empty string needs no storage
  Bytes empty = tlv(1, {});
  ASSERT_EQ(tlv_decode_t_owner_0(&r, nullptr, empty.data(), 8, nullptr, nullptr), 8);
  EXPECT_EQ(r.s, nullptr);
  // Cutting the input at 12 leaves just the first item. Its one byte needs storage, so the missing
  // allocator now matters and the result is -2.
  EXPECT_EQ(tlv_decode_t_owner_0(&r, nullptr, twice.data(), 12, nullptr, nullptr), -2);
}

// Decoding a nested record again would overwrite whatever pointers it holds. The repeat is
// therefore accepted while the record owns no block and refused once it does.
TEST(Codec, ProbeRefusesToLoseBlocks) {
  // a nested record met twice: fine while it holds nothing, -1 once it holds a string
  Bytes plain = cat({tlv(3, tlv(1, {})), tlv(3, tlv(1, {}))});
  Bytes owning = cat({tlv(3, tlv(1, hex("aa"))), tlv(3, tlv(1, hex("bb")))});
  Heap h;
  t_holder r;
  EXPECT_EQ(tlv_decode_t_holder_0(&r, nullptr, plain.data(), uint32_t(plain.size()), A, &h),
            int32_t(plain.size()));
  EXPECT_EQ(tlv_decode_t_holder_0(&r, nullptr, owning.data(), uint32_t(owning.size()), A, &h), -1);
  // The failed decode leaves the first string in place, where the release can still find it.
  EXPECT_EQ(tohex(r.own.s, r.own.s_len), "aa");
  tlv_release_t_holder_0(&r, nullptr, F, &h);
  EXPECT_TRUE(h.live.empty());
}

// The 12 bytes in front of a union's member: a word that is 0 here, the member's length L, which
// leaves these 12 bytes out, and the discriminant.
Bytes union_hdr(uint32_t L, uint32_t disc) {
  return cat({le(0, 4), le(L, 4), le(disc, 4)});
}

TEST(Codec, UnionRules) {
  Heap h;
  t_choice u;
  t_choice_mask um;
  // unknown discriminant: skipped, member untouched
  Bytes unk = cat({union_hdr(8, 42), hex("0102030405060708")});
  u.u.s32 = 0x12345678;
  // The header's 12 bytes plus L = 8 are consumed, and the discriminant is stored although it
  // names no known member. The value set beforehand shows that the member's storage is left alone.
  EXPECT_EQ(tlv_decode_t_choice_0(&u, &um, unk.data(), 20, A, &h), 20);
  EXPECT_EQ(u.kind, 42u);
  EXPECT_EQ(u.u.s32, 0x12345678u);
  // The skipped bytes are not kept, so encoding the union again gives L = 0 instead of 8.
  EXPECT_EQ(tohex(enc_tlv(&idl_type_t_choice, &u, nullptr)), tohex(union_hdr(0, 42)));
  // a "-" row and a member type that is not built yet are unknown too
  for (uint32_t d : {6u, 7u}) {
    Bytes b = cat({union_hdr(4, d), hex("01020304")});
    EXPECT_EQ(idr_decode_t_choice_0(&u, b.data(), 16, A, &h), 16);
  }
  // 11 bytes, or a length past the input: 0 and the union stays empty
  EXPECT_EQ(tlv_decode_t_choice_0(&u, nullptr, unk.data(), 11, A, &h), 0);
  // This discriminant marks a union that holds nothing, which tells a cut input apart from an
  // unknown member.
  EXPECT_EQ(u.kind, 0xFFFFFFFFu);
  // The union needs 12 + 8 = 20 bytes and gets 19.
  EXPECT_EQ(tlv_decode_t_choice_0(&u, nullptr, unk.data(), 19, A, &h), 0);
  Bytes huge = union_hdr(0xFFFFFFF4u, 1);
  // 0xFFFFFFF4 + 12 is exactly 2^32, which would wrap to 0 in 32 bits and look like a length that
  // fits. This case gives -1 instead of 0.
  EXPECT_EQ(tlv_decode_t_choice_0(&u, nullptr, huge.data(), 12, A, &h), -1);
  // ... which the parent reports as -1
  Bytes parent = tlv(2, Bytes(unk.begin(), unk.begin() + 11), false);
  t_holder r;
  EXPECT_EQ(tlv_decode_t_holder_0(&r, nullptr, parent.data(), uint32_t(parent.size()), A, &h), -1);
  tlv_release_t_holder_0(&r, nullptr, F, &h);
  // inline member with the union's mask as its mask; two discriminants, one member type
  for (uint32_t d : {1u, 5u}) {
    Bytes in = cat({union_hdr(24, d), elem(9, 8)});
    ASSERT_EQ(tlv_decode_t_choice_0(&u, &um, in.data(), 36, A, &h), 36);
    EXPECT_EQ(u.kind, d);
    EXPECT_EQ(u.u.t_elem.x, 9u);
    // The member's own mask lives inside the union's mask, with both element fields marked.
    // Encoding with that mask must reproduce the input.
    EXPECT_EQ(um.u.t_elem.w0, 3u);
    EXPECT_EQ(tohex(enc_tlv(&idl_type_t_choice, &u, &um)), tohex(in));
  }
  // Nothing was released for u in this test: inline, scalar and skipped members own no blocks.
  EXPECT_TRUE(h.live.empty());
}

// A member held by pointer has its record, and with a mask also its mask record, on the heap.
// Release needs the same mask that the decode filled, or that block would stay live.
TEST(Codec, UnionPointerMember) {
  Heap h;
  t_choice u;
  t_choice_mask um;
  Bytes in = cat({union_hdr(12, 2), tlv(1, hex("abcd"))});
  ASSERT_EQ(tlv_decode_t_choice_0(&u, &um, in.data(), 24, A, &h), 24);
  ASSERT_NE(u.u.t_owner, nullptr);
  ASSERT_NE(um.u.t_owner, nullptr);
  EXPECT_EQ(tohex(u.u.t_owner->s, u.u.t_owner->s_len), "ab cd");
  EXPECT_EQ(h.live.size(), 3u); // record, its mask, the string
  EXPECT_EQ(tohex(enc_tlv(&idl_type_t_choice, &u, &um)), tohex(in));
  tlv_release_t_choice_0(&u, &um, F, &h);
  EXPECT_TRUE(h.live.empty());
  // the mask allocation fails: -2, the record stays and is freed once
  h.fail_at = int64_t(h.allocs) + 1;
  // The record is allocated before its mask, so it is the second allocation of this decode that
  // fails. The string is not reached.
  EXPECT_EQ(tlv_decode_t_choice_0(&u, &um, in.data(), 24, A, &h), -2);
  EXPECT_NE(u.u.t_owner, nullptr);
  tlv_release_t_choice_0(&u, &um, F, &h);
  EXPECT_TRUE(h.live.empty());
  EXPECT_EQ(h.bad_frees, 0u);
  // no allocator
  EXPECT_EQ(idr_decode_t_choice_0(&u, in.data(), 24, nullptr, nullptr), -2);
  // a NULL pointer member encodes with length 0
  u.kind = 2;
  u.u.t_owner = nullptr;
  EXPECT_EQ(tohex(enc_idr(&idl_type_t_choice, &u)), tohex(union_hdr(0, 2)));
}

// The dialects carry a scalar member differently. TLV wraps it in an item of its own with tag 1,
// so a 16-bit value has L = 8 + 2 + 2 padding = 12. IDR puts it in a bare 4-byte word, so L is 4,
// and a 16-bit member with L = 2 is refused.
TEST(Codec, UnionScalarMembers) {
  t_choice u;
  t_choice_mask um;
  struct {
    const char *what;
    bool tlv;
    Bytes in;
    int32_t result;
    uint32_t value;
  } cases[] = {
      {"tlv 32-bit", true, cat({union_hdr(12, 3), tlv(1, le(0x11223344, 4))}), 24, 0x11223344},
      {"tlv 32-bit from 8 bytes", true, cat({union_hdr(16, 3), tlv(1, hex("0100000002000000"))}),
       28, 1},
      {"tlv 32-bit from 2 bytes", true, cat({union_hdr(12, 3), tlv(1, hex("0100"))}), -1, 0},
      {"tlv 16-bit", true, cat({union_hdr(12, 4), tlv(1, le(0xbeef, 2))}), 24, 0xbeef},
      {"idr 32-bit", false, cat({union_hdr(4, 3), le(7, 4)}), 16, 7},
      {"idr 16-bit in a padded word", false, cat({union_hdr(4, 4), hex("3412ffff")}), 16, 0x1234},
      {"idr 16-bit with L=2", false, cat({union_hdr(2, 4), hex("3412")}), -1, 0},
  };
  for (auto &c : cases) {
    int32_t r =
        c.tlv ? tlv_decode_t_choice_0(&u, &um, c.in.data(), uint32_t(c.in.size()), nullptr, nullptr)
              : idr_decode_t_choice_0(&u, c.in.data(), uint32_t(c.in.size()), nullptr, nullptr);
    EXPECT_EQ(r, c.result) << c.what;
    if (r > 0) {
      // The discriminant decides which member of the C union is valid to read: 3 is the 32-bit
      // one, otherwise the 16-bit one.
      EXPECT_EQ(u.kind == 3 ? u.u.s32 : u.u.s16, c.value) << c.what;
    }
  }
  u.kind = 4;
  u.u.s16 = 0x1234;
  EXPECT_EQ(tohex(enc_idr(&idl_type_t_choice, &u)), tohex(cat({union_hdr(4, 4), hex("34120000")})));
  EXPECT_EQ(tohex(enc_tlv(&idl_type_t_choice, &u, nullptr)),
            tohex(cat({union_hdr(12, 4), tlv(1, hex("3412"))})));
  um.u.s16 = 0; // a clear scalar bit leaves the scalar out
  EXPECT_EQ(tohex(enc_tlv(&idl_type_t_choice, &u, &um)), tohex(union_hdr(0, 4)));
}

// The full size is 12 + 24 = 36. With 11 bytes of room not even the header is written; with 12 it
// is, and it states L = 24 although no byte of the member follows. A caller has to compare the
// result with its room to notice the cut.
TEST(Codec, UnionEncodingIntoShortRoom) {
  t_choice u{};
  u.kind = 1;
  u.u.t_elem = {5, 6};
  Bytes b(40, 0xEE);
  EXPECT_EQ(tlv_encode_t_choice_0(&u, nullptr, b.data(), 11), 36u);
  EXPECT_EQ(b[0], 0xEE);
  EXPECT_EQ(tlv_encode_t_choice_0(&u, nullptr, b.data(), 12), 36u);
  EXPECT_EQ(tohex(b.data(), 13), tohex(cat({union_hdr(24, 1), hex("ee")})));
}

TEST(Codec, IdrRules) {
  t_u8one one;
  Bytes three = hex("050000");
  // The one-byte field takes a padded 4-byte word in IDR, and here the padding is part of what
  // must be present, unlike the last item in TLV.
  EXPECT_EQ(idr_decode_t_u8one_0(&one, three.data(), 3, nullptr, nullptr), -1);
  // a byte count that runs past the buffer, checked before any allocation
  t_owner o;
  Heap h;
  Bytes past = hex("ffffff7f 0102");
  EXPECT_EQ(idr_decode_t_owner_0(&o, past.data(), 6, A, &h), -1);
  EXPECT_EQ(h.allocs, 0u);
  // a sequence count whose storage passes 32 bits, or whose elements cannot be there
  t_seq s;
  for (uint32_t count : {0xFFFFFFFFu, 0x20000000u, 4u}) {
    Bytes in = cat({le(1, 4), le(count, 4), elem(1, 1)});
    // An element takes 8 bytes, so 0x20000000 of them make exactly 2^32, which is 0 in 32 bits.
    // The count of 4 needs 32 bytes where 24 follow. Each count has to be refused before memory is
    // requested, as the allocation check after the loop shows.
    EXPECT_EQ(idr_decode_t_seq_0(&s, in.data(), uint32_t(in.size()), A, &h), -1) << count;
    idr_release_t_seq_0(&s, F, &h);
  }
  EXPECT_EQ(h.allocs, 0u);
  // a record pointer is always there in IDR
  t_owner full{};
  t_elem e{1, 2};
  full.p = &e;
  Bytes b = enc_idr(&idl_type_t_owner, &full);
  // The first word is the string's byte count, 0. The pointed-to element follows directly, with no
  // flag or tag to say that it is present.
  EXPECT_EQ(tohex(b), "00 00 00 00 01 00 00 00 02 00 00 00");
  ASSERT_EQ(idr_decode_t_owner_0(&o, b.data(), uint32_t(b.size()), A, &h), 12);
  EXPECT_EQ(o.p->y, 2u);
  idr_release_t_owner_0(&o, F, &h);
  EXPECT_TRUE(h.live.empty());
  EXPECT_EQ(idr_decode_t_owner_0(&o, b.data(), uint32_t(b.size()), nullptr, nullptr), -2);
}

// Adding the 8-byte header to these lengths wraps: 0xFFFFFFF8 gives 0 and 0xFFFFFFFC gives 4. The
// decoder must not step by such a sum; it stops before the item and returns the bytes ahead of it,
// 12 in the first case and 0 in the second.
TEST(Codec, TlvLengthNearTwoToThe32) {
  Bytes in = cat({tlv(1, le(3, 4)), hex("02000000 f8ffffff 01020304")});
  t_scal r;
  EXPECT_EQ(tlv_decode_t_scal_0(&r, nullptr, in.data(), uint32_t(in.size()), nullptr, nullptr), 12);
  EXPECT_EQ(r.a, 3u);
  Heap h;
  t_seq s;
  Bytes seq = hex("02000000 fcffffff 00000000");
  EXPECT_EQ(tlv_decode_t_seq_0(&s, nullptr, seq.data(), 12, A, &h), 0);
  EXPECT_EQ(h.allocs, 0u);
}

// Stand in for the host-to-wire and wire-to-host mappings. The two must be inverses, or a value
// would not survive encoding and decoding.
uint32_t af_up(uint32_t af) {
  return af + 100;
}
uint32_t af_down(uint32_t af) {
  return af - 100;
}

TEST(Codec, AddressFamilyFieldsAndBitFields) {
  idl_set_af_maps(af_up, af_down);
  t_flag f{};
  f.af = 2;
  f.af16 = 0x1c1c;
  t_flag_set_b(&f, 5);
  Bytes t = enc_tlv(&idl_type_t_flag, &f, nullptr);
  // The mapping applies at either field width: 2 becomes 102, and 0x1c1c + 100 is 0x1c80. The
  // bit-field travels as a one-byte value.
  EXPECT_EQ(tohex(t), tohex(cat({tlv(1, le(102, 1)), tlv(2, le(0x1c80, 2)), tlv(3, le(5, 1))})));
  // The first field is one byte, followed by a padding byte that puts the 16-bit one at offset 2;
  // the bit-field starts the next word.
  EXPECT_EQ(tohex(enc_idr(&idl_type_t_flag, &f)), "02 00 1c 1c 05 00 00 00"); // unmapped
  t_flag d;
  ASSERT_EQ(tlv_decode_t_flag_0(&d, nullptr, t.data(), uint32_t(t.size()), nullptr, nullptr), 36);
  EXPECT_EQ(d.af, 2u);
  EXPECT_EQ(d.af16, 0x1c1cu);
  // The maps are global to the codec, so leaving them set would change the address families in
  // later tests.
  idl_set_af_maps(nullptr, nullptr);
  // a byte-carried bit-field from an empty value is garbled
  Bytes empty = tlv(3, {});
  EXPECT_EQ(tlv_decode_t_flag_0(&d, nullptr, empty.data(), 8, nullptr, nullptr), -1);
}

// Error codes are negative, so a table is indexed by the negated code; entry 0 has its own
// message.
TEST(Codec, ErrorTables) {
  EXPECT_STREQ(idl_tlv_error_table[0].msg, "Invalid Buffer Size");
  EXPECT_STREQ(idl_tlv_error_table[-IDL_ERR_GARBLED].msg, "Garbled Message");
  EXPECT_EQ(idl_tlv_error_table[-IDL_ERR_ALLOC].err, ENOMEM);
  EXPECT_STREQ(idl_tlv_error_table[-IDL_ERR_HOMOGENEOUS].msg, "HOMOGENEOUS");
  EXPECT_STREQ(idl_idr_error_table[-IDL_ERR_CHOICE].msg, "Invalid Choice");
  EXPECT_EQ(idl_idr_error_table[-IDL_ERR_MAGIC].err, EINVAL);
  int flag = 0;
  // The flag is on the stack, so this release callback must not free what it is given. It sets the
  // flag to 1, which tells that a release would have reached a block.
  probe_free_cb(&flag, &flag);
  EXPECT_EQ(flag, 1);
}

} // namespace

namespace {

// An envelope has the same 12-byte header as a union, with a magic number in the first word. Its
// kind selects the type behind the untyped body pointer, so the encoder reads the body as whatever
// type the kind names, and the two must agree.
TEST(Codec, EnvelopeAndUnionList) {
  Heap h;
  t_choice e1{}, e2{};
  e1.kind = 3;
  e1.u.s32 = 77;
  e2.kind = 1;
  e2.u.t_elem = {5, 6};
  t_choice *list[3] = {&e1, nullptr, &e2}; // a NULL element is left out
  t_hdr hdr{9, list, 3};
  t_env env{};
  env.kind = 0;
  env.u = &hdr; // an envelope holds its body as an untyped pointer
  Bytes tlvb = enc_tlv(&idl_type_t_env, &env, nullptr);
  Bytes body = cat({tlv(1, le(9, 4)), tlv(11, cat({union_hdr(12, 3), tlv(1, le(77, 4))})),
                    tlv(11, cat({union_hdr(24, 1), elem(5, 6)}))});
  EXPECT_EQ(tohex(tlvb), tohex(cat({le(0x5011, 4), le(uint32_t(body.size()), 4), le(0, 4), body})));
  Bytes idrb = enc_idr(&idl_type_t_env, &env);
  EXPECT_EQ(tohex(idrb.data(), 4), "22 50 00 00");
  // each decoder takes only its own magic
  t_env d;
  t_env_mask dm;
  EXPECT_EQ(tlv_decode_t_env_0(&d, &dm, idrb.data(), uint32_t(idrb.size()), A, &h), -3);
  EXPECT_EQ(idr_decode_t_env_0(&d, tlvb.data(), uint32_t(tlvb.size()), A, &h), -3);
  ASSERT_EQ(tlv_decode_t_env_0(&d, &dm, tlvb.data(), uint32_t(tlvb.size()), A, &h),
            int32_t(tlvb.size()));
  // The list had three pointers, but the NULL one was not encoded, so it decodes as two and the
  // third element moves to index 1.
  ASSERT_EQ(static_cast<t_hdr *>(d.u)->info_len, 2u);
  EXPECT_EQ(static_cast<t_hdr *>(d.u)->info[0]->u.s32, 77u);
  EXPECT_EQ(static_cast<t_hdr *>(d.u)->info[1]->u.t_elem.y, 6u);
  EXPECT_EQ(tohex(enc_tlv(&idl_type_t_env, &d, &dm)), tohex(tlvb));
  tlv_release_t_env_0(&d, &dm, F, &h);
  ASSERT_EQ(idr_decode_t_env_0(&d, idrb.data(), uint32_t(idrb.size()), A, &h),
            int32_t(idrb.size()));
  EXPECT_EQ(static_cast<t_hdr *>(d.u)->id, 9u);
  idr_release_t_env_0(&d, F, &h);
  EXPECT_TRUE(h.live.empty());
  // a kind without a body (or not built yet) is skipped: body stays NULL
  for (uint32_t kind : {9u, 200u}) {
    Bytes skip = cat({le(0x5011, 4), le(4, 4), le(kind, 4), hex("01020304")});
    // The 12-byte header and the 4 body bytes are consumed, and the kind is kept for the caller
    // even though there is no body.
    ASSERT_EQ(tlv_decode_t_env_0(&d, &dm, skip.data(), 16, A, &h), 16);
    EXPECT_EQ(d.kind, kind);
    EXPECT_EQ(d.u, nullptr);
    tlv_release_t_env_0(&d, &dm, F, &h);
  }
  // One heap serves the whole test, so the totals also cover the decodes refused for their magic
  // and the skipped kinds.
  EXPECT_EQ(h.allocs, h.frees);
}

} // namespace
