// Logical-interface statistics requests: bytes on the wire, replies, hooks.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "rtslib_sim_fixture.h"

using namespace rtslib_test;
using rts::sim::Bytes;
using rts::sim::Config;

namespace {

// The tests send statistics requests through a recording Kernel and compare the bytes at fixed
// offsets: 12 for the sequence number, 32 for the index, 38 for the subtype and 41 for the name
// length. A newly opened cookie stands at 1, so its first request carries 2. Further tests cover
// failures, the asynchronous form and the function pointers, which are global and must be put back
// after a change.
TEST(IflStats, ByNameRequestBytes) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  void *rep = nullptr;
  ASSERT_EQ(rtslib_iflsm_get_by_name(h, "abcdefghij", 3, 5, 4, &rep), 0) << k.rec.joined();
  ASSERT_NE(rep, nullptr);
  rtslib_msg_free(h, rep);
  ASSERT_EQ(k.session.requests.size(), 1u);
  // 0x54 is the total of 84 bytes, 0x48 the 72-byte header, and 0x0b the name length of 11 with
  // its terminator.
  std::string golden = "00 00 00 00 64 10 04 00 54 00 00 00 02 00 00 00 00 00 00 00 48 00 00 00 "
                       "00 00 00 00 03 00 00 00 00 00 00 00 00 00 05 00 00 0b";
  // The literal above covers 42 bytes, so 30 zeros complete the header.
  for (int i = 0; i < 30; i++)
    golden += " 00";
  // Ten letters, the terminator and one byte of padding make 12.
  golden += " 61 62 63 64 65 66 67 68 69 6a 00 00";
  EXPECT_EQ(hex(k.session.requests[0]), golden);
  EXPECT_EQ(h->seq, 2u);
}

TEST(IflStats, LongNameIsCutAtSixty) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  std::string name(70, 'q');
  void *rep = nullptr;
  // The 99 is the ignored argument and must not show up in the request.
  ASSERT_EQ(__rtslib_iflsm_get_by_name_and_subtype(h, name.c_str(), 1, 99, 2, 4, &rep), 0);
  rtslib_msg_free(h, rep);
  const Bytes &m = k.session.requests.at(0);
  EXPECT_EQ(m[41], 61);
  // 60 characters and the terminator give 61, which is rounded to 64 for the total length.
  EXPECT_EQ(u32(m, 8), 72u + 64u);
  ASSERT_EQ(m.size(), 136u);
  EXPECT_EQ(std::string((const char *)&m[72]), std::string(60, 'q'));
  // 72 + 60 = 132, the terminator's place right after the cut name.
  EXPECT_EQ(m[132], 0);
}

TEST(IflStats, ByIndexVariantsSendTheSameMessage) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(rtslib_iflsm_get_by_index(h, 70, 9, 4, &a), 0);
  ASSERT_EQ(rtslib_iflsm_get_by_index_and_subtype(h, 70, 0xabcdef, 9, 4, &b), 0);
  // The header is copied out because the reply is freed before it is checked.
  Bytes ra((uint8_t *)a, (uint8_t *)a + 72);
  rtslib_msg_free(h, a);
  rtslib_msg_free(h, b);
  ASSERT_EQ(k.session.requests.size(), 2u);
  Bytes r0 = k.session.requests[0], r1 = k.session.requests[1];
  EXPECT_EQ(u32(r0, 12), 2u);
  EXPECT_EQ(u32(r1, 12), 3u);
  // The sequence numbers are meant to differ, so they are cleared before the two requests are
  // compared as a whole.
  memset(&r0[12], 0, 4);
  memset(&r1[12], 0, 4);
  EXPECT_EQ(r0, r1);
  EXPECT_EQ(r0.size(), 72u);
  EXPECT_EQ(u32(r0, 32), 70u);
  EXPECT_EQ(r0[38], 9);
  EXPECT_EQ(r0[41], 0);
  // The unit is written only along with a name, so it stays 0 here.
  EXPECT_EQ(u32(r0, 28), 0u);
  // The reply handed over is the kernel's message for this request.
  EXPECT_EQ(ra[5], 16);
  EXPECT_EQ(u32(ra, 12), 2u);
}

TEST(IflStats, FailuresFreeEverything) {
  Config cfg;
  // Makes each reply carry a number one below its request: request 2 is answered with 1.
  cfg.reply_seq_delta = -1;
  Kernel k(cfg);
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  // A non-null start value shows that the call itself clears the pointer on failure.
  void *rep = (void *)1;
  // A mismatch gives -2, so callers must not treat every failure as an errno value.
  EXPECT_EQ(rtslib_iflsm_get_by_index(h, 5, 0, 4, &rep), -2);
  EXPECT_EQ(rep, nullptr);
  ASSERT_EQ(k.rec.reports.size(), 1u);
  EXPECT_EQ(k.rec.reports[0].text, "rtslib: FATAL ERROR request/reply seq mismatch: (2 != 1)\n");

  k.session.cfg.no_reply = true;
  rep = (void *)1;
  EXPECT_EQ(rtslib_iflsm_get_by_index(h, 5, 0, 4, &rep), EAGAIN);
  EXPECT_EQ(rep, nullptr);
  k.session.cfg.write_errno = ENOBUFS;
  // The write error comes back unchanged as the return value.
  EXPECT_EQ(rtslib_iflsm_get_by_index(h, 5, 0, 4, &rep), ENOBUFS);
  EXPECT_EQ(rtslib_iflsm_get_by_name(h, nullptr, 0, 0, 4, &rep), EINVAL);
  EXPECT_EQ(rtslib_iflsm_get_by_index(nullptr, 5, 0, 4, &rep), EINVAL);
  EXPECT_EQ(rtslib_iflsm_get_by_index(h, 5, 0, 4, nullptr), EINVAL);
}

TEST(IflStats, ClearSendsOpSixAndReadsNothing) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(rtslib_iflsm_clear_by_index(h, 12, 3), 0);
  ASSERT_EQ(k.session.requests.size(), 1u);
  const Bytes &m = k.session.requests[0];
  EXPECT_EQ(m.size(), 72u);
  EXPECT_EQ(m[4], 100);
  EXPECT_EQ(m[6], 6);
  EXPECT_EQ(u32(m, 8), 72u);
  // A clear takes a sequence number too, although the call hands back no reply.
  EXPECT_EQ(u32(m, 12), 2u);
  EXPECT_EQ(u32(m, 32), 12u);
  EXPECT_EQ(m[38], 3);
  EXPECT_EQ(rtslib_iflsm_clear_by_index(nullptr, 1, 1), EINVAL);
}

struct AsyncCase {
  const char *name;
  uint8_t op;
  int result;
};

// GoogleTest picks this up by name and prints the case as text instead of raw bytes.
void PrintTo(const AsyncCase &c, std::ostream *os) {
  *os << c.name << " op " << int(c.op);
}

class IflStatsAsync : public ::testing::TestWithParam<AsyncCase> {};

TEST_P(IflStatsAsync, PrefixesAndOp) {
  const AsyncCase &c = GetParam();
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(async_rtslib_iflsm_get_by_index_kernel(h, 77, c.name, 2, c.op, 0xfeedf00d), c.result);
  if (c.result) {
    EXPECT_TRUE(k.session.requests.empty());
    // The counter still has its starting value, so a refused call does not use up a number.
    EXPECT_EQ(h->seq, 1u);
    return;
  }
  ASSERT_EQ(k.session.requests.size(), 1u);
  const Bytes &m = k.session.requests[0];
  EXPECT_EQ(m.size(), 72u);
  EXPECT_EQ(u32(m, 8), 72u);
  EXPECT_EQ(u32(m, 12), 2u);
  EXPECT_EQ(u32(m, 32), 77u);
  EXPECT_EQ(m[38], 2);
  // Marks the request as asynchronous; the caller's context follows at offset 64.
  EXPECT_EQ(u16(m, 58), 0x0001);
  EXPECT_EQ(u32(m, 64), 0xfeedf00du);
  EXPECT_EQ(m[41], 0); // the name is only compared
}

// "sx" is a cut-off "sxe" and must not match. The last row has a known prefix but is refused
// because op 6 is the clear.
INSTANTIATE_TEST_SUITE_P(
    Names, IflStatsAsync,
    ::testing::Values(AsyncCase{"ge-0/0/0", 4, 0}, AsyncCase{"ae3", 4, 0},
                      AsyncCase{"fe-1/0/0", 4, 0}, AsyncCase{"et-0/0/1", 4, 0},
                      AsyncCase{"xe-0/0/0", 5, 0}, AsyncCase{"sxe-0/0/0", 4, 0},
                      AsyncCase{"mge-0/0/0", 4, 0}, AsyncCase{"ot-0/1/0", 4, 0},
                      AsyncCase{"so-0/0/0", 4, EOPNOTSUPP}, AsyncCase{"lo0", 4, EOPNOTSUPP},
                      AsyncCase{"sx", 4, EOPNOTSUPP}, AsyncCase{"ge-0/0/0", 6, EOPNOTSUPP}),
    [](const auto &i) {
      // Test names may hold only letters, digits and underscores, and must be unique. The op
      // suffix separates the two ge-0/0/0 rows.
      std::string n;
      for (char ch : std::string(i.param.name))
        n += isalnum((unsigned char)ch) ? ch : '_';
      return n + "_op" + std::to_string(i.param.op);
    });

TEST(IflStats, AsyncOnStatisticsConnectionCarriesSeqZero) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  // Being marked for statistics is not enough; without an async context the request is still
  // numbered.
  rtslib_set_used_by_stats(h, 1);
  ASSERT_EQ(async_rtslib_iflsm_get_by_index_kernel(h, 1, "ge-0/0/0", 0, 4, 1), 0);
  EXPECT_EQ(u32(k.session.requests.back(), 12), 2u); // no context yet: the next number
  h->async_ctx = make_async_ctx();
  ASSERT_EQ(async_rtslib_iflsm_get_by_index_kernel(h, 1, "ge-0/0/0", 0, 4, 1), 0);
  EXPECT_EQ(u32(k.session.requests.back(), 12), 0u);
  // The request with number 0 did not advance the counter.
  EXPECT_EQ(h->seq, 2u);
  EXPECT_EQ(async_rtslib_iflsm_get_by_index_kernel(h, 1, nullptr, 0, 4, 1), EINVAL);
  EXPECT_EQ(async_rtslib_iflsm_get_by_index_kernel(nullptr, 1, "ge-0", 0, 4, 1), EINVAL);
}

int g_hook_calls;
// Ignores the cookie, so it succeeds where the default would return EINVAL.
int my_get_by_index(rtslib_cookie *, uint32_t, uint8_t, uint8_t, void **msg) {
  g_hook_calls++;
  *msg = nullptr;
  return 0;
}

TEST(IflStats, HookPointersStartAtTheDefaultsAndCanBeReplaced) {
  EXPECT_EQ(rtslib_iflsm_get_by_index, &__rtslib_iflsm_get_by_index);
  EXPECT_EQ(rtslib_iflsm_get_by_index_and_subtype, &__rtslib_iflsm_get_by_index_and_subtype);
  EXPECT_EQ(rtslib_iflsm_get_by_name, &__rtslib_iflsm_get_by_name);
  EXPECT_EQ(rtslib_iflsm_get_by_name_and_subtype, &__rtslib_iflsm_get_by_name_and_subtype);
  EXPECT_EQ(rtslib_iflsm_clear_by_index, &__rtslib_iflsm_clear_by_index);
  EXPECT_EQ(rtslib_iflsm_cleanup, &__rtslib_iflsm_cleanup);
  rtslib_iflsm_cleanup();
  // The pointer is shared by the whole process, so the default is kept to be restored for other
  // tests.
  auto saved = rtslib_iflsm_get_by_index;
  rtslib_iflsm_get_by_index = my_get_by_index;
  void *m;
  // The default would refuse the null cookie, so a result of 0 proves that the replacement ran.
  EXPECT_EQ(rtslib_iflsm_get_by_index(nullptr, 1, 1, 4, &m), 0);
  EXPECT_EQ(g_hook_calls, 1);
  rtslib_iflsm_get_by_index = saved;
}

} // namespace
