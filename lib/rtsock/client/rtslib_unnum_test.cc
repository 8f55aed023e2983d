// Unnumbered-interface address tracker.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn/rtslib_if.h>

#include "rtslib_sim_fixture.h"

using namespace rtslib_test;
using rts::sim::Config;

namespace {

struct Call {
  uintptr_t data;
  uint32_t op, family, plen, flags;
  std::string addr;
};
std::vector<Call> g_calls;

void record(void *data, uint32_t op, uint32_t family, const uint8_t *addr, uint32_t plen,
            uint32_t flags) {
  // Reads the family's whole address, as a consumer would.
  size_t n = family == RTS_AF_INET ? 4 : 16;
  g_calls.push_back({(uintptr_t)data, op, family, plen, flags, hex(addr, n)});
}

// Makes a pointer value out of a borrower number, to be read back and never dereferenced. Zero
// would give a null pointer, which an add refuses.
void *tag(uintptr_t v) {
  return reinterpret_cast<void *>(v);
}

// Adds an asynchronous context and the recording callback to a connected handle. The context has
// to come first, since registering a callback without one gives EINVAL.
struct Tracker : Connected {
  void SetUp() override {
    Connected::SetUp();
    g_calls.clear();
    h->async_ctx = make_async_ctx();
    ASSERT_EQ(0, rtslib_unnum_ifa_register_callback(h, record));
  }
  int reg(uint32_t b, uint32_t d, uint8_t fam, uint8_t add = 1) {
    return rtslib_unnum_ifa_register_interest(h, b, d, fam, add, tag(b));
  }
  // An address message about `donor`; the address bytes live in `addr`.
  ifa_msg event(uint32_t donor, uint8_t fam, std::vector<uint8_t> &addr) {
    // The message only points into addr, so the vector must outlive it and not be resized before
    // the save.
    ifa_msg m{};
    m.header.rtsh_op = RTM_OP_ADD;
    m.idx.value = donor;
    m.af = fam;
    m.flag = 0x11;
    m.local.addr = addr.data();
    m.local.addr_len = (uint32_t)addr.size();
    m.dest.plen = 24;
    return m;
  }
};

// Without a callback registration there is no tracker, so each later entry point takes its early
// exit; the final call has no result to check and only has to return.
TEST(UnnumSetup, NeedsAnAsynchronousContext) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(EINVAL, rtslib_unnum_ifa_register_callback(h, record));
  EXPECT_EQ(EINVAL, rtslib_unnum_ifa_register_interest(h, 7, 3, RTS_AF_INET, 1, tag(7)));
  ifa_msg m{};
  m.af = RTS_AF_INET;
  EXPECT_EQ(-1, rtslib_unnum_ifa_save_msg(h, &m));
  rtslib_unnum_ifa_report(h); // nothing to do
}

TEST_F(Tracker, RegistrationsPerFamily) {
  EXPECT_EQ(0, reg(7, 3, RTS_AF_INET));
  EXPECT_EQ(EEXIST, reg(7, 3, RTS_AF_INET));
  EXPECT_EQ(0, reg(7, 3, RTS_AF_INET6)); // a separate table
  EXPECT_EQ(EINVAL, reg(7, 3, 18));
  EXPECT_EQ(EINVAL, rtslib_unnum_ifa_register_interest(h, 8, 3, RTS_AF_INET, 1, nullptr));
  EXPECT_EQ(ENOENT, reg(8, 3, RTS_AF_INET, 0));
  EXPECT_EQ(ENOENT, reg(7, 4, RTS_AF_INET, 0));
  // This removal leaves donor 3 in the inet table with no borrowers, so the last add of the test
  // reuses that entry instead of creating one.
  EXPECT_EQ(0, reg(7, 3, RTS_AF_INET, 0));
  EXPECT_EQ(ENOENT, reg(7, 3, RTS_AF_INET, 0));
  EXPECT_EQ(0, reg(7, 3, RTS_AF_INET)); // again after the removal
}

// Registered as 9 then 4 but expected as 4 then 9: the order is by borrower index, not by
// registration. Borrower 5 follows donor 6 and must not appear.
TEST_F(Tracker, ReportCallsEveryBorrowerInOrder) {
  ASSERT_EQ(0, reg(9, 3, RTS_AF_INET));
  ASSERT_EQ(0, reg(4, 3, RTS_AF_INET));
  ASSERT_EQ(0, reg(5, 6, RTS_AF_INET)); // another donor
  std::vector<uint8_t> addr = {192, 0, 2, 1};
  ifa_msg m = event(3, RTS_AF_INET, addr);
  ASSERT_EQ(0, rtslib_unnum_ifa_save_msg(h, &m));
  addr[0] = 0; // the tracker holds its own copy
  rtslib_unnum_ifa_report(h);
  ASSERT_EQ(2u, g_calls.size());
  EXPECT_EQ(4u, g_calls[0].data);
  EXPECT_EQ(9u, g_calls[1].data);
  EXPECT_EQ(RTM_OP_ADD, g_calls[0].op);
  EXPECT_EQ((uint32_t)RTS_AF_INET, g_calls[0].family);
  EXPECT_EQ(24u, g_calls[0].plen);
  EXPECT_EQ(0x11u, g_calls[0].flags);
  EXPECT_EQ("c0 00 02 01", g_calls[0].addr);
  g_calls.clear();
  rtslib_unnum_ifa_report(h); // nothing pending
  EXPECT_TRUE(g_calls.empty());
}

// Four bytes are given and sixteen expected: those four, then twelve zeros, so the part of the
// buffer that was not copied must read as zero.
TEST_F(Tracker, InetSixAddressBufferHasTheFullSize) {
  ASSERT_EQ(0, reg(2, 1, RTS_AF_INET6));
  std::vector<uint8_t> shorter = {0x20, 0x01, 0x0d, 0xb8}; // fewer bytes than the family's size
  ifa_msg m = event(1, RTS_AF_INET6, shorter);
  ASSERT_EQ(0, rtslib_unnum_ifa_save_msg(h, &m));
  rtslib_unnum_ifa_report(h);
  ASSERT_EQ(1u, g_calls.size());
  EXPECT_EQ("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 00", g_calls[0].addr);
}

TEST_F(Tracker, OneEventAtATime) {
  ASSERT_EQ(0, reg(7, 3, RTS_AF_INET));
  std::vector<uint8_t> addr = {10, 0, 0, 1};
  ifa_msg m = event(3, RTS_AF_INET, addr);
  ASSERT_EQ(0, rtslib_unnum_ifa_save_msg(h, &m));
  // The second save is refused with one warning; the first event stays pending and the report
  // below delivers it.
  EXPECT_EQ(-1, rtslib_unnum_ifa_save_msg(h, &m));
  EXPECT_EQ(1u, k.rec.count("Async event arrived while processing pending for a previous event",
                            RTSLIB_WARNING));
  rtslib_unnum_ifa_report(h);
  EXPECT_EQ(0, rtslib_unnum_ifa_save_msg(h, &m));
  rtslib_unnum_ifa_report(h);
  EXPECT_EQ(2u, g_calls.size());

  // Not saved: another family, a donor nobody follows, one whose
  // registrations were all removed.
  ifa_msg other = event(3, 18, addr), nobody = event(4, RTS_AF_INET, addr);
  EXPECT_EQ(-1, rtslib_unnum_ifa_save_msg(h, &other));
  EXPECT_EQ(-1, rtslib_unnum_ifa_save_msg(h, &nobody));
  ASSERT_EQ(0, reg(7, 3, RTS_AF_INET, 0));
  // Donor 3 is still in the table here, so the refusal comes from its count of 0 and not from a
  // failed lookup.
  EXPECT_EQ(-1, rtslib_unnum_ifa_save_msg(h, &m));
  g_calls.clear();
  rtslib_unnum_ifa_report(h);
  EXPECT_TRUE(g_calls.empty());
}

// Interface 70 is set up with the flag the lookup tests for, 71 without it and 72 not at all,
// which gives success, EINVAL and EAGAIN.
TEST(UnnumDonor, FromTheFamilyLookup) {
  Config c;
  rts::sim::Iff f;
  ASSERT_TRUE(rts::sim::parse_iff("70:2:flags=0x20000000", &f));
  c.iffs.push_back(f);
  ASSERT_TRUE(rts::sim::parse_iff("71:2", &f));
  c.iffs.push_back(f);
  Kernel k(c);
  rtslib_cookie *h = k.open();
  ASSERT_NE(nullptr, h);
  uint32_t donor = 1234;
  EXPECT_EQ(EINVAL, rtslib_unnum_get_donor_ifl_idx(h, 70, RTS_AF_INET, nullptr));
  EXPECT_EQ(EINVAL, rtslib_unnum_get_donor_ifl_idx(h, 71, RTS_AF_INET, &donor)); // not unnumbered
  EXPECT_EQ(EAGAIN, rtslib_unnum_get_donor_ifl_idx(h, 72, RTS_AF_INET, &donor)); // no answer
  // Unnumbered without a type-183 element: the output stays as it was.
  EXPECT_EQ(0, rtslib_unnum_get_donor_ifl_idx(h, 70, RTS_AF_INET, &donor));
  EXPECT_EQ(1234u, donor);
}

TEST(UnnumDonor, TheLastTypeOneEightyThreeElementWins) {
  Kernel k;
  // The get answered with itself, unnumbered, with two type-183 elements
  // (donors 11 and 12) and one of another type between them.
  k.session.handler = [](rts::sim::Session &, const rts::sim::Bytes &req,
                         std::vector<rts::sim::Bytes> &out) {
    // A separate cookie, never connected, serves only to decode the request and encode the reply.
    rtslib_cookie *c = rtslib_cookie_create();
    void *got = nullptr;
    EXPECT_EQ(0, rtslib_msg_idl_decode(c, req.data(), (uint32_t)req.size(), &got, nullptr));
    auto *m = static_cast<iff_msg *>(got);
    m->flags |= RTSLIB_IFF_UNNUMBERED;
    rts_msg_info e[3] = {};
    e[0].info_type = e[2].info_type = RTSLIB_INFO_IFF_UNNUM;
    e[0].member.iff_tlv_unnum_info.tag1_rec.value = 11;
    // An element of another type holding 13: an answer of 13 would mean the type is not checked,
    // and 11 that the first match wins.
    e[1].info_type = 279;
    e[1].member.s32 = 13;
    e[2].member.iff_tlv_unnum_info.tag1_rec.value = 12;
    rts_msg_info *list[3] = {&e[0], &e[1], &e[2]};
    m->header.rtsh_info = list;
    m->header.rtsh_info_len = 3;
    void *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(0, rtslib_msg_idl_encode(c, m, nullptr, &buf, &len));
    out.emplace_back(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + len);
    // list and e are locals of the handler, so they are detached before the release walks the
    // message.
    m->header.rtsh_info = nullptr;
    m->header.rtsh_info_len = 0;
    rtslib_msg_free(c, buf);
    rtslib_msg_idl_release(c, got);
    rtslib_cookie_destroy(c);
    return true;
  };
  rtslib_cookie *h = k.open();
  ASSERT_NE(nullptr, h);
  uint32_t donor = 1234;
  ASSERT_EQ(0, rtslib_unnum_get_donor_ifl_idx(h, 70, RTS_AF_INET, &donor)) << k.rec.joined();
  EXPECT_EQ(12u, donor);
}

TEST(UnnumTeardown, DestroyingTheConnectionFreesTheTracker) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(nullptr, h);
  h->async_ctx = make_async_ctx();
  ASSERT_EQ(0, rtslib_unnum_ifa_register_callback(h, record));
  // b runs from 1 to 49; b % 7 + 1 spreads the borrowers over donors 1 to 7 and parity picks the
  // family, so b = 8 follows donor 2 in family 28.
  for (uint32_t b = 1; b < 50; b++)
    ASSERT_EQ(0, rtslib_unnum_ifa_register_interest(h, b, b % 7 + 1, b % 2 ? 2 : 28, 1, tag(b)));
  EXPECT_EQ(2u, k.attach.open_sockets()); // the tracker's own connection
  std::vector<uint8_t> addr = {1, 2, 3, 4};
  ifa_msg m{};
  // Donor 2 has the inet borrowers 1, 15, 29 and 43, so the save finds followers and keeps a copy
  // pending.
  m.idx.value = 2;
  m.af = RTS_AF_INET;
  m.local.addr = addr.data();
  m.local.addr_len = 4;
  ASSERT_EQ(0, rtslib_unnum_ifa_save_msg(h, &m)); // pending copy freed by the teardown
  rtslib_close(h);
  // ~Kernel closes k.h as well, so it is cleared once the handle has been closed here.
  k.h = nullptr;
  EXPECT_EQ(0u, k.attach.open_sockets());
}

} // namespace
