/*
 * Reads a record built for this test through sw_version_field() and compares its fields with
 * expected text, then checks that each slot holds its own terminator. The program's sw_version
 * must be all zero beside it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "quarn/sw_version.h"

extern "C" const unsigned char test_own_version[SW_VERSION_SIZE];

namespace {

uint32_t le32(const unsigned char *p) {
  // Assembled byte by byte, so the host's byte order does not matter; the last byte is widened
  // first because shifting it as an int could reach the sign bit.
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// Every text field is NUL-terminated inside its slot.
void expect_terminated(const unsigned char *rec, unsigned off, unsigned size) {
  EXPECT_NE(memchr(rec + off, 0, size), nullptr) << "field at " << off;
}

TEST(SwVersion, FieldsReadBack) {
  const unsigned char *r = test_own_version;
  EXPECT_EQ(le32(r), SW_VERSION_MAGIC);
  EXPECT_STREQ(sw_version_field(r, SW_VERSION_OFF_RELEASE), QUARN_TEST_RELEASE);
  EXPECT_STREQ(sw_version_field(r, SW_VERSION_OFF_COMPONENT), "SWTEST");
  std::string what = sw_version_field(r, SW_VERSION_OFF_WHAT_LINE);
  EXPECT_EQ(what.rfind("@(#)SWTEST release ", 0), 0u) << what;
  std::string what2 = sw_version_field(r, SW_VERSION_OFF_WHAT_LINE2);
  EXPECT_EQ(what2.rfind("@(#)", 0), 0u);
  EXPECT_NE(std::string(sw_version_field(r, SW_VERSION_OFF_BUILD_PATH)).find("swversion"),
            std::string::npos);
  EXPECT_GT(strlen(sw_version_field(r, SW_VERSION_OFF_BUILD_DATE)), 10u);
  EXPECT_GT(strlen(sw_version_field(r, SW_VERSION_OFF_BUILD_HOST)), 0u);
  // Slot starts plus the record's end, 1860: neighbours give the sizes, such as 84 - 68 = 16
  // bytes.
  const unsigned offs[] = {4, 68, 84, 116, 222, 478, 678, 878, 1078, 1278, 1534, 1598, 1828, 1860};
  for (size_t i = 0; i + 1 < sizeof offs / sizeof offs[0]; i++)
    expect_terminated(r, offs[i], offs[i + 1] - offs[i]);
}

TEST(SwVersion, ZeroedBesideOwnRecord) {
  for (unsigned i = 0; i < SW_VERSION_SIZE; i++)
    ASSERT_EQ(sw_version[i], 0) << i;
}

} // namespace
