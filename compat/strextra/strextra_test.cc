/*
 * Checks the base-32 pair against known vectors and in a round trip, then its size limits and
 * refusals, and last the quoting and formatting helpers. Every buffer is local, so the tests do
 * not depend on each other.
 */
#include <quarn/strextra.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

TEST(Base32, Rfc4648VectorsAndRoundTrip) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (auto &c : cases) {
    char buf[32];
    size_t n = string_encode32(c.in, strlen(c.in), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), c.out) << c.in;
    char back[32];
    ASSERT_NE(string_decode32(buf, n, back, sizeof back), nullptr) << c.in;
    // Comparing as a string relies on the decoder adding a terminator, which it does because 32
    // bytes leave room.
    EXPECT_STREQ(back, c.in);
  }
  // Covers every byte value. 2048 bits make 409 full characters and 3 left-over bits, so 410 in
  // all.
  unsigned char bin[256];
  for (int i = 0; i < 256; i++)
    bin[i] = (unsigned char)(255 - i);
  char text[420];
  size_t n = string_encode32(bin, sizeof bin, text, sizeof text);
  ASSERT_EQ(n, (sizeof bin * 8 + 4) / 5);
  unsigned char back[256];
  ASSERT_NE(string_decode32(text, n, back, sizeof back), nullptr);
  EXPECT_EQ(memcmp(back, bin, sizeof bin), 0);
}

TEST(Base32, RoomAndBadInput) {
  char buf[8];
  // Exactly the characters, no room for a terminator: written, untouched after.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(string_encode32("foo", 3, buf, 5), 5u);
  EXPECT_EQ(buf[5], 'x');
  EXPECT_EQ(string_encode32("foo", 3, buf, 4), 0u);
  char out[8];
  EXPECT_EQ(string_decode32("MZ1W6", 5, out, sizeof out), nullptr); // '1' not in alphabet
  EXPECT_EQ(string_decode32("MZ", 2, out, sizeof out), nullptr);    // non-zero tail bits
  EXPECT_EQ(string_decode32("MZXW6", 5, out, 2), nullptr);          // does not fit
  EXPECT_NE(string_decode32("mzxw6", 5, out, sizeof out), nullptr); // lower case
  EXPECT_STREQ(out, "foo");
}

TEST(StrExtra, QuotedAndFormatted) {
  char buf[32];
  EXPECT_EQ(straddquoted(buf, sizeof buf, "user", "a\"b\\c"), 0);
  EXPECT_STREQ(buf, "user \"a\\\"b\\\\c\"");
  // Size 8 holds seven characters and the terminator, so the text stops after the first letter of
  // the value.
  EXPECT_EQ(straddquoted(buf, 8, "user", "someone"), 1);
  EXPECT_STREQ(buf, "user \"s");
  char *s = strdupf("%s-%d", "x", 42);
  EXPECT_STREQ(s, "x-42");
  free(s);
}
