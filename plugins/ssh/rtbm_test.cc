// Routing-table requests as the stand-in kernel receives them, read by byte
// offsets of the IDR body (header of 28 bytes, then the fields).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <quarn/rtslib_idl.h>

#include "quarn/vrfshim.h"
#include "rtslib_sim_fixture.h"

namespace {

using rts::sim::Bytes;

// Copies the bytes because a field may sit at an unaligned offset, and reads them in host byte
// order. Nothing checks the range, so off + 4 must lie within the message.
uint32_t u32(const Bytes &b, size_t off) {
  uint32_t v;
  memcpy(&v, &b[off], 4);
  return v;
}
uint16_t u16(const Bytes &b, size_t off) {
  uint16_t v;
  memcpy(&v, &b[off], 2);
  return v;
}
// Takes an explicit length so that the terminating NUL, which the request counts in its name
// lengths, is part of what is compared.
std::string str(const Bytes &b, size_t off, size_t n) {
  return std::string(reinterpret_cast<const char *>(&b[off]), n);
}

rts::sim::Config tables() {
  rts::sim::Config c;
  // Each entry is name, family, table index and logical router. The third name has 127 characters,
  // the longest a request can hold, so a longer name that got cut would match it.
  c.rtbs = {{"blue", 2, 12, 0}, {"lr1/default", 2, 0, 5}, {std::string(127, 'a'), 2, 15, 0}};
  return c;
}

// Each test gets a new kernel and connection, so sequence numbers and the request list start
// afresh.
struct Rtbm : ::testing::Test {
  rtslib_test::Kernel k{tables()};
  rtslib_cookie *h = nullptr;
  void SetUp() override {
    h = k.open();
    ASSERT_NE(h, nullptr);
  }
  // The body of the last request, after checking its envelope.
  Bytes last() {
    EXPECT_FALSE(k.session.requests.empty());
    // An ASSERT cannot be used in a function that returns a value, so the check above is an EXPECT
    // and a zeroed body is returned in place of reading an empty list.
    if (k.session.requests.empty()) return Bytes(200, 0);
    const Bytes &m = k.session.requests.back();
    EXPECT_EQ(u32(m, 0), 0x5022u);
    // The length in the envelope does not count the envelope's own 12 bytes.
    EXPECT_EQ(u32(m, 4), m.size() - 12);
    EXPECT_EQ(u32(m, 8), 1u);
    return Bytes(m.begin() + 12, m.end());
  }
};

TEST_F(Rtbm, AddWithoutNameSendsDefault) {
  ASSERT_EQ(rtslib_rtbm_add_lr(h, nullptr, 7, 28, "lr1", 5, 0x40, 0x11), 0);
  Bytes b = last();
  EXPECT_EQ(b[4], 'b');
  EXPECT_EQ(b[5], 1);
  EXPECT_EQ(b[6], 1);
  EXPECT_EQ(b[7], 0x40);
  EXPECT_EQ(u32(b, 8), 200u);
  EXPECT_EQ(u32(b, 12), 2u); // first request of the connection
  EXPECT_EQ(u16(b, 20), 200);
  EXPECT_EQ(u16(b, 36), 7);
  EXPECT_EQ(b[38], 28);
  // Set because the name was null; the add of "red" below expects 0 at the same offset.
  EXPECT_EQ(u16(b, 44), RTBM_FLAG_NO_NAME);
  EXPECT_EQ(u32(b, 48), 0x11u);
  EXPECT_EQ(b[66], 5);
  EXPECT_EQ(u32(b, 144), 8u);
  EXPECT_EQ(str(b, 148, 8), std::string("default\0", 8));
  // Strings follow one another, each behind its length, so the second one moves with the first:
  // 148 + 8 = 156 here, and 148 + 4 = 152 after "red".
  EXPECT_EQ(u32(b, 156), 4u);
  EXPECT_EQ(str(b, 160, 4), std::string("lr1\0", 4));
  ASSERT_EQ(rtslib_rtbm_add(h, "red", 3, 2, 0), 0);
  b = last();
  EXPECT_EQ(u32(b, 12), 3u);
  EXPECT_EQ(u16(b, 44), 0);
  EXPECT_EQ(u32(b, 48), 1u); // prflags 1
  EXPECT_EQ(str(b, 148, 4), std::string("red\0", 4));
  EXPECT_EQ(u32(b, 152), 5u);
  EXPECT_EQ(str(b, 156, 5), std::string("null\0", 5));
  ASSERT_EQ(rtslib_rtbm_add_prflag(h, "red", 3, 2, 0, 0x99), 0);
  EXPECT_EQ(u32(last(), 48), 0x99u);
}

TEST_F(Rtbm, LongNameIsCut) {
  // Of the 200 characters 127 are kept and a NUL is added, so the length is 128 and the next
  // string's length is at 148 + 128 = 276.
  std::string name(200, 'n');
  ASSERT_EQ(rtslib_rtbm_update(h, 9, 28, 0x33, name.c_str(), 0x44, 0x55, 3), 0);
  Bytes b = last();
  EXPECT_EQ(b[6], 3);
  // The message length stays at 200 although 128 bytes of name follow; the services-channel
  // request below is the one that adds to it.
  EXPECT_EQ(u32(b, 8), 200u);
  EXPECT_EQ(u32(b, 60), 0x33u); // tag 11
  EXPECT_EQ(u32(b, 88), 0x44u); // tag 20
  EXPECT_EQ(u16(b, 92), 0x55);  // tag 21
  EXPECT_EQ(u32(b, 144), 128u);
  EXPECT_EQ(str(b, 148, 128), std::string(127, 'n') + '\0');
  EXPECT_EQ(u32(b, 276), 0u); // no logical-router name
}

TEST_F(Rtbm, ServicesChannelElement) {
  ASSERT_EQ(rtslib_rtbm_update_svcs_chan(h, 4, 2, 0x33, "t", 0x44, 0x55, 0x77, 9), 0);
  Bytes b = last();
  EXPECT_EQ(b[6], 1);
  EXPECT_EQ(u32(b, 8), 200u + 32 * 2); // the name and one info element
  ASSERT_EQ(u32(b, 24), 1u);
  EXPECT_EQ(u32(b, 28), 0u);
  // The count word and eleven entries of 12 bytes: 4 + 11 * 12 = 136.
  EXPECT_EQ(u32(b, 32), 136u);
  EXPECT_EQ(u32(b, 36), 104u);
  EXPECT_EQ(u32(b, 40), 11u);
  // The first ten entries, from 44 up to 44 + 10 * 12 = 164, must be zero; the eleventh starts
  // there.
  for (size_t i = 44; i < 164; i++)
    EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(u32(b, 164), 2u);
  EXPECT_EQ(u32(b, 168), 10u);
  EXPECT_EQ(u32(b, 172), 0x77u);
  // The element ends at 44 + 11 * 12 = 176. Fields found at 28 + n in the other tests are at p + n
  // here, so the table index moves from 36 to p + 8.
  size_t p = 176; // the body after the header and its element
  EXPECT_EQ(u16(b, p + 8), 4);
  EXPECT_EQ(u32(b, p + 20), 9u);
  EXPECT_EQ(u32(b, p + 32), 0x33u);
  EXPECT_EQ(u32(b, p + 116), 2u);
  EXPECT_EQ(str(b, p + 120, 2), std::string("t\0", 2));
}

TEST_F(Rtbm, Lookups) {
  void *reply = nullptr;
  ASSERT_EQ(rtslib_rtbm_get_by_name(h, 2, "lr1/default", &reply, nullptr), 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(static_cast<rtb_msg *>(reply)->lrid, 5);
  // The caller owns the reply of a successful lookup and has to release it before the variable is
  // used again.
  rtslib_msg_idl_release(h, reply);
  Bytes b = last();
  EXPECT_EQ(b[6], 4);
  EXPECT_EQ(u32(b, 8), 0u);
  EXPECT_EQ(u16(b, 36), 0xffff);

  ASSERT_EQ(rtslib_rtbm_get_by_index(h, 2, 12, 4, &reply, nullptr), 0);
  EXPECT_EQ(static_cast<rtb_msg *>(reply)->tid, 12);
  rtslib_msg_idl_release(h, reply);
  EXPECT_EQ(u16(last(), 36), 12);
  EXPECT_EQ(u32(last(), 144), 0u);

  // Starts from a non-null value to show that a failed lookup clears it. "blue" exists in family 2
  // but not in 28.
  reply = &reply;
  EXPECT_EQ(rtslib_rtbm_get_by_name(h, 28, "blue", &reply, nullptr), EAGAIN); // no such table
  EXPECT_EQ(reply, nullptr);
  // A name is looked up whole: one longer than a request holds is refused,
  // never cut to the name of another table.
  std::string a127(127, 'a');
  ASSERT_EQ(rtslib_rtbm_get_by_name(h, 2, a127.c_str(), &reply, nullptr), 0);
  EXPECT_EQ(static_cast<rtb_msg *>(reply)->tid, 15);
  rtslib_msg_idl_release(h, reply);
  // Counted before the refused calls, so that the last check can show none of them reached the
  // kernel.
  size_t sent = k.session.requests.size();
  // Lengths of 128, 132 and 4000. Cut to 127 characters, all three would find table 15.
  for (const std::string &name : {a127 + "a", a127 + "EXTRA", std::string(4000, 'a')}) {
    reply = &reply;
    EXPECT_EQ(rtslib_rtbm_get_by_name(h, 2, name.c_str(), &reply, nullptr), ENAMETOOLONG);
    EXPECT_EQ(reply, nullptr);
  }
  EXPECT_EQ(rtslib_rtbm_get_by_name(h, 2, "blue", nullptr, nullptr), EINVAL);
  EXPECT_EQ(rtslib_rtbm_get_by_name(nullptr, 2, "blue", &reply, nullptr), EINVAL);
  EXPECT_EQ(rtslib_rtbm_add(nullptr, "x", 1, 2, 0), EINVAL);
  EXPECT_EQ(k.session.requests.size(), sent);
}

} // namespace
