/*
 * Exercises the 256-bit set functions and the flag/name conversions against small tables ended by
 * a zero row. The set test carries its bitmaps from step to step, so each expectation depends on
 * the operations before it. The encode tests compare text held in a ring of buffers that later
 * encode calls overwrite, while the decode tests check both the returned word and whether the
 * result variable was written.
 */
#include "quarn/bits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// "both" covers the same bits as "in" and "out" together, so the row order decides which names an
// encoder picks.
const bit_value_t kSingles[] = {{1, "in"}, {2, "out"}, {3, "both"}, {0, nullptr}};
const bit_value_t kAliasFirst[] = {{3, "both"}, {1, "in"}, {2, "out"}, {0, nullptr}};
// Bit 40 does not fit in 32 bits, so a truncated value or mask would lose "high".
const bit64_value_t k64[] = {{1ull << 40, "high"}, {1, "low"}, {0, nullptr}};

TEST(Bitmap, MembersAndSetOperations) {
  bitmap_t a, b, c;
  bitmap_init(&a);
  EXPECT_TRUE(bitmap_is_empty(&a));
  EXPECT_TRUE(bitmap_is_empty(nullptr));
  bitmap_merge_bit(&a, 0);
  bitmap_merge_bit(&a, 255);
  // Member 33 lands in word 33 / 32 = 1 at bit 33 % 32 = 1, hence the value 2; 255 is the top bit
  // of word 7.
  bitmap_merge_bit(&a, 33);
  EXPECT_EQ(a.bm_words[0], 1u);
  EXPECT_EQ(a.bm_words[1], 2u);
  EXPECT_EQ(a.bm_words[7], 0x80000000u);
  EXPECT_TRUE(bitmap_is_set(&a, 255));
  // 300 lies beyond the last member, 255, and must read as absent.
  EXPECT_FALSE(bitmap_is_set(&a, 300));
  EXPECT_FALSE(bitmap_is_set(nullptr, 1));
  bitmap_clear_bit(&a, 33);
  EXPECT_FALSE(bitmap_is_set(&a, 33));

  bitmap_from_uint64(0x8000000100000002ull, &b);
  EXPECT_TRUE(bitmap_is_set(&b, 1));
  EXPECT_TRUE(bitmap_is_set(&b, 32));
  EXPECT_TRUE(bitmap_is_set(&b, 63));
  // Here a is {0, 255} and b is {1, 32, 63}, so they share nothing until 0 joins b.
  EXPECT_FALSE(bitmap_is_any_set(&a, &b));
  bitmap_merge_bit(&b, 0);
  EXPECT_TRUE(bitmap_is_any_set(&a, &b));
  bitmap_xor(&c, &a, &b); // {255, 1, 32, 63}
  EXPECT_FALSE(bitmap_is_set(&c, 0));
  EXPECT_TRUE(bitmap_is_set(&c, 255));
  bitmap_and(&c, &b); // {1, 32, 63}
  EXPECT_FALSE(bitmap_is_set(&c, 255));
  // The merge brings back 0 and 255; clearing the members of b, which include 0, then leaves 255
  // alone.
  bitmap_merge(&c, &a);
  bitmap_clear(&c, &b); // {255}
  EXPECT_TRUE(bitmap_is_set(&c, 255));
  EXPECT_EQ(c.bm_words[0], 0u);
  bitmap_set(&c, &bitmap_all);
  EXPECT_TRUE(bitmap_is_all_set(&c));
  EXPECT_TRUE(bitmap_equal(&c, &bitmap_all));
  // A null source empties the destination instead of leaving it as it was.
  bitmap_set(&c, nullptr);
  EXPECT_TRUE(bitmap_is_empty(&c));
  bitmap_merge(&c, nullptr); // no-ops on null arguments
  bitmap_merge_bit(nullptr, 1);
}

TEST(Bitmap, FormatId) {
  bitmap_t s;
  bitmap_init(&s);
  char buf[128];
  EXPECT_EQ(bitmap_format_id(&s, buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "0 0 0 0 0 0 0 0 ");
  bitmap_merge_bit(&s, 4);
  bitmap_merge_bit(&s, 255);
  bitmap_format_id(&s, buf, sizeof buf);
  // A zero word prints as a bare 0 without the 0x prefix, and each word is followed by a blank,
  // the last one too.
  EXPECT_STREQ(buf, "0x10 0 0 0 0 0 0 0x80000000 ");
  EXPECT_EQ(bitmap_format_id(&s, buf, 0), nullptr);
  EXPECT_EQ(bitmap_format_id(nullptr, buf, 8), nullptr);
  bitmap_format_id(&s, buf, 8);
  // Size 8 leaves room for seven characters and the terminator, which is exactly "0x10 0 ".
  EXPECT_STREQ(buf, "0x10 0 ");
}

TEST(BitValue, EncodeAliasesAndSeparators) {
  // Once "in" and "out" have covered mask 3, the later "both" row adds nothing.
  EXPECT_STREQ(bits_encode(kSingles, 3, 0), "in out");
  EXPECT_STREQ(bits_encode(kSingles, 3, 1), "in | out");
  EXPECT_STREQ(bits_encode(kAliasFirst, 3, 0), "both");
  // Mask 2 holds only part of "both", so that row is passed over although it shares a bit.
  EXPECT_STREQ(bits_encode(kAliasFirst, 2, 1), "out");
  EXPECT_STREQ(bits_encode(kSingles, 4, 0), "");
  // A zero value ends the encoder's scan even when the row has a name, so "one" is not reached.
  const bit_value_t empty[] = {{0, "zero"}, {1, "one"}, {0, nullptr}};
  EXPECT_STREQ(bits_encode(empty, 1, 0), "");
  EXPECT_STREQ(bits64_encode(k64, (1ull << 40) | 1, 1), "high | low");
}

TEST(BitValue, EncodeRingOfFourAndLimit) {
  const char *r[5];
  for (int i = 0; i < 5; i++)
    r[i] = bits_encode(kSingles, i % 2 ? 1 : 2, 0);
  EXPECT_EQ(r[0], r[4]); // the fifth call reuses the first buffer
  EXPECT_STREQ(r[1], "in");
  EXPECT_STREQ(r[2], "out");
  EXPECT_NE(r[0], r[1]);
  EXPECT_NE(r[1], r[2]);
  EXPECT_NE(r[2], r[3]);
  // This is the sixth call in a row, so it gets the second buffer again and the text behind r[1]
  // is replaced.
  EXPECT_EQ(bits64_encode(k64, 1, 0), r[1]); // shared with the 64-bit encoder

  static std::string names[32];
  bit_value_t wide[33];
  for (int i = 0; i < 32; i++) {
    // The table keeps bare pointers into these strings, so they must outlive it and stay
    // unchanged.
    names[i] = std::string(20, (char)('a' + i % 26));
    wide[i] = {1u << i, names[i].c_str()};
  }
  wide[32] = {0, nullptr};
  // Uncut, the text would take 32 * 20 + 31 * 3 = 733 characters; it stops at 255.
  EXPECT_EQ(strlen(bits_encode(wide, 0xffffffffu, 1)), 255u);
}

TEST(BitValue, DecodeWords) {
  uint32_t v = 99;
  EXPECT_EQ(bits_decode(kSingles, "IN,out", &v), nullptr);
  EXPECT_EQ(v, 3u);
  // Overlapping names are combined by OR: 1 | 2 | 3 is still 3.
  EXPECT_EQ(bits_decode(kSingles, "in\tout both", &v), nullptr);
  v = 99;
  // The empty word between the two commas matches no row, so it is returned as the offending word.
  char *w = bits_decode(kSingles, "in,,out", &v);
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(w, "");
  EXPECT_EQ(v, 99u);
  w = bits_decode(kSingles, "in foo", &v);
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(w, "foo");
  // "in" was matched before "foo" failed, yet no partial result is stored.
  EXPECT_EQ(v, 99u);
  uint64_t v64 = 0;
  EXPECT_EQ(bits64_decode(k64, "HIGH,low", &v64), nullptr);
  EXPECT_EQ(v64, (1ull << 40) | 1);
  std::string longw(400, 'x');
  char *u = bits64_decode(k64, ("low," + longw).c_str(), &v64);
  ASSERT_NE(u, nullptr);
  // The returned copy of an unknown word is cut to 255 characters.
  EXPECT_EQ(strlen(u), 255u);
}

TEST(BitValue, SingleNames) {
  EXPECT_STREQ(bit_value_encode(kSingles, 2), "out");
  // Single-name lookup needs an exact value: 7 contains the bits of several rows but equals none.
  EXPECT_EQ(bit_value_encode(kSingles, 7), nullptr);
  EXPECT_EQ(bit_value_decode(kSingles, "BOTH"), 3u);
  EXPECT_EQ(bit_value_decode(kSingles, "none"), 0xffffffffu);
  EXPECT_EQ(bit_value_decode(kSingles, nullptr), 0xffffffffu);
  EXPECT_STREQ(bit64_value_encode(k64, 1ull << 40), "high");
  EXPECT_EQ(bit64_value_decode(k64, "x"), ~0ull);
  EXPECT_EQ(bit32_reverse(1), 0x80000000u);
  // Bits 8 to 15 move to 16 to 23 and bit 0 moves to 31, giving 0x00ff0000 | 0x80000000.
  EXPECT_EQ(bit32_reverse(0x0000ff01u), 0x80ff0000u);
}

} // namespace
