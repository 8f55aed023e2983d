// Raw message input and output against the in-process stand-in kernel.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "test_support.h"

using namespace rtslib_test;
using rts::sim::Bytes;
using rts::sim::Config;
using rts::sim::raw_message;

namespace {

// The stated body length and the real size are separate arguments, so a test can make them
// disagree; they agree when total is body_len + 12, as with 88 and 100. total must be at least 8
// for the two words written unconditionally.
Bytes envelope(uint32_t magic, uint32_t body_len, size_t total) {
  Bytes m(total, 0);
  memcpy(&m[0], &magic, 4);
  memcpy(&m[4], &body_len, 4);
  // Taking an envelope for a raw message would read this as its length and fail the read as too
  // short.
  uint32_t garbage = 0xdeadbeef; // where a raw header has its length
  if (total >= 12) memcpy(&m[8], &garbage, 4);
  return m;
}

struct Expect {
  int r;
  uint32_t len;     // length delivered on success
  std::string text; // the one report, or "" for none
};

// One message with two outcomes: bounded for rtslib_msg_read with its fixed limit, exact for
// rtslib_long_msg_read with a block sized from the header.
struct ReadCase {
  const char *name;
  Bytes msg;
  Expect bounded, exact;
};

// A raw message of `total` bytes whose header states `msglen`, carrying seq 1.
Bytes sized(uint32_t total, uint32_t msglen) {
  Bytes m(total, 0);
  m[5] = 16;
  m[6] = 4;
  if (total >= 12) memcpy(&m[8], &msglen, 4);
  // A fresh handle expects 1, so the sequence check stays silent and leaves the length reports
  // alone in the recorder.
  uint32_t seq = 1;
  if (total >= 16) memcpy(&m[12], &seq, 4);
  return m;
}

// GoogleTest finds this overload and prints the case name instead of dumping messages of up to
// 16385 bytes.
void PrintTo(const ReadCase &c, std::ostream *os) {
  *os << c.name;
}

class Reads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Reads, BoundedAndExact) {
  const ReadCase &c = GetParam();
  // Both readers take the message off the queue, so each gets its own kernel, handle and copy of
  // the message.
  for (bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exact read" : "bounded read");
    const Expect &want = exact ? c.exact : c.bounded;
    Kernel k;
    rtslib_cookie *h = k.open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(k.attach.inject(c.msg), 0);
    int r;
    uint32_t len = 0;
    Bytes got;
    if (exact) {
      void *m = nullptr;
      r = rtslib_long_msg_read(h, &m, &len);
      if (m) got.assign((uint8_t *)m, (uint8_t *)m + len);
      // Holds because no case here ends in a sequence mismatch, the one nonzero result that comes
      // with a message.
      if (r != 0) {
        EXPECT_EQ(m, nullptr);
      }
      rtslib_msg_free(h, m);
    } else {
      auto *dst = static_cast<uint8_t *>(rtslib_msg_malloc(h));
      r = rtslib_msg_read(h, dst, &len);
      if (r == 0) got.assign(dst, dst + len);
      rtslib_msg_free(h, dst);
    }
    EXPECT_EQ(r, want.r);
    if (r == 0) {
      EXPECT_EQ(len, want.len);
      // When the stated length is shorter, got holds 100 of the 120 bytes, so just the front of
      // the message is compared.
      EXPECT_TRUE(std::equal(got.begin(), got.end(), c.msg.begin()));
    }
    if (want.text.empty()) {
      EXPECT_TRUE(k.rec.reports.empty()) << k.rec.joined();
    } else {
      ASSERT_EQ(k.rec.reports.size(), 1u) << k.rec.joined();
      EXPECT_EQ(k.rec.reports[0].text, want.text);
    }
  }
}

const std::string kTooLarge = "rtslib: FATAL ERROR msg read too large for rtsock message: 16385\n";
// The same text comes from two places: the header check in rtslib_msg_read and the runt branch of
// rtslib_long_msg_read.
const std::string kSmall20 = "rtslib: FATAL ERROR msg read too small for header: 20\n";

// For msglen 140 over 120 bytes the exact reader allocates min(140, 120) = 120, and the length
// check then fails as it does in the bounded one. The claim 0xfffffff0 shows as -16 because the
// report prints it through %d. Envelope sizes add 12: 88 gives 100, 18 gives 30, and 16373 gives
// 16385, which the bounded reader refuses and the exact one delivers.
INSTANTIATE_TEST_SUITE_P(
    Lengths, Reads,
    ::testing::Values(
        ReadCase{"max16384", sized(16384, 16384), {0, 16384, ""}, {0, 16384, ""}},
        ReadCase{"over16384", sized(16385, 16385), {5, 0, kTooLarge}, {0, 16385, ""}},
        ReadCase{"msglenShorter",
                 sized(120, 100),
                 {0, 100, "rtslib: WARNING msg read too long got (120), expected 100\n"},
                 {0, 100, ""}}, // read at the stated length: the rest is dropped
        ReadCase{"msglenLonger",
                 sized(120, 140),
                 {5, 0, "rtslib: FATAL ERROR msg read too short got (120), expected 140\n"},
                 {5, 0, "rtslib: FATAL ERROR msg read too short got (120), expected 140\n"}},
        ReadCase{"hugeClaim",
                 sized(100, 0xfffffff0u),
                 {5, 0, "rtslib: FATAL ERROR msg read too short got (100), expected -16\n"},
                 {5, 0, "rtslib: FATAL ERROR msg read too short got (100), expected -16\n"}},
        ReadCase{"under24", sized(20, 20), {5, 0, kSmall20}, {5, 0, kSmall20}},
        ReadCase{
            "envelopeSkipsLengthAndSeq", envelope(0x5011, 88, 100), {0, 100, ""}, {0, 100, ""}},
        ReadCase{"envelopeIdr", envelope(0x5022, 18, 30), {0, 30, ""}, {0, 30, ""}},
        ReadCase{"envelopeUnder24", envelope(0x5022, 8, 20), {5, 0, kSmall20}, {5, 0, kSmall20}},
        ReadCase{"envelopeOver16384",
                 envelope(0x5011, 16373, 16385),
                 {5, 0, kTooLarge},
                 {0, 16385, ""}}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(Reads, NothingQueuedIsEagainWithoutReport) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  uint8_t buf[RTSLIB_MSG_MAX];
  EXPECT_EQ(rtslib_msg_read(h, buf, nullptr), EAGAIN);
  // Junk start values show that the call itself resets both outputs before it finds the queue
  // empty.
  void *m = (void *)1;
  uint32_t len = 9;
  EXPECT_EQ(rtslib_long_msg_read(h, &m, &len), EAGAIN);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(rtslib_peek_pkt_len(h->fd), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(k.rec.reports.empty()) << k.rec.joined();
  EXPECT_EQ(rtslib_msg_read(nullptr, buf, nullptr), EINVAL);
  EXPECT_EQ(rtslib_msg_read(h, nullptr, nullptr), EINVAL);
}

// A 10-byte message can't yield a 24-byte header. Left in place it would make each later peek
// fail, so reading the second message proves that the first is gone.
TEST(Reads, RuntMessageIsTakenOffAndReported) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(k.attach.inject(Bytes(10, 0)), 0);
  ASSERT_EQ(k.attach.inject(raw_message(16, 4, 1, 72, 72)), 0);
  void *m = nullptr;
  EXPECT_EQ(rtslib_long_msg_read(h, &m, nullptr), EIO);
  ASSERT_EQ(k.rec.reports.size(), 1u);
  EXPECT_EQ(k.rec.reports[0].text, "rtslib: FATAL ERROR msg read too small for header: 10\n");
  uint32_t len = 0;
  EXPECT_EQ(rtslib_long_msg_read(h, &m, &len), 0); // the socket is not stuck
  EXPECT_EQ(len, 72u);
  rtslib_msg_free(h, m);
}

TEST(Reads, PeekGivesTheStatedLength) {
  // What the header states, whether the message holds more or less; the exact
  // read then allocates no more than the message holds.
  struct {
    const char *name;
    Bytes msg;
    // The two results can differ for one message. A raw header stating 200 over 24 bytes peeks as
    // 200 but fails the exact read, while an envelope stating 128 + 12 = 140 over 24 bytes is read
    // at 24, as envelopes get no length check.
    int peek;
    int exact;    // result of the exact read that follows
    uint32_t len; // its length on success
  } cases[] = {
      {"envelope, shorter than stated", envelope(0x5011, 0x80, 24), 140, 0, 24},
      {"idr envelope, as stated", envelope(0x5022, 88, 100), 100, 0, 100},
      {"raw, shorter than stated", sized(24, 200), 200, EIO, 0},
      {"raw, longer than stated", sized(80, 64), 64, 0, 64},
      {"raw, as stated", sized(72, 72), 72, 0, 72},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Kernel k;
    rtslib_cookie *h = k.open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(k.attach.inject(c.msg), 0);
    EXPECT_EQ(rtslib_peek_pkt_len(h->fd), c.peek);
    EXPECT_EQ(rtslib_peek_pkt_len(h->fd), c.peek); // a peek leaves the message queued
    void *m = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(rtslib_long_msg_read(h, &m, &len), c.exact);
    EXPECT_EQ(len, c.len);
    if (m) {
      // The slack of 16 leaves room for the allocator's rounding. A block of the stated length,
      // 140 in the first case, would exceed 24 + 16 = 40.
      EXPECT_LT(malloc_usable_size(m), c.msg.size() + 16); // sized by the message
    }
    rtslib_msg_free(h, m);
    EXPECT_EQ(rtslib_peek_pkt_len(h->fd), -1); // the message was taken off
  }
}

// The body length 0xfffffff8 plus 12 is 4294967300, past INT_MAX; a 32-bit sum would wrap to 4 and
// look like a short length. The exact read takes the smaller of that and the real 24 bytes, so it
// still succeeds.
TEST(Reads, PeekOfALengthPastAnIntIsAnError) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(k.attach.inject(envelope(0x5011, 0xfffffff8u, 24)), 0);
  EXPECT_EQ(rtslib_peek_pkt_len(h->fd), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  void *m = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(rtslib_long_msg_read(h, &m, &len), 0); // read at its real size
  EXPECT_EQ(len, 24u);
  EXPECT_LT(malloc_usable_size(m), 40u);
  rtslib_msg_free(h, m);
}

TEST(Reads, FailedReadIsFatalLevel) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  int saved = h->fd;
  h->fd = open("/", O_RDONLY | O_DIRECTORY);
  uint8_t buf[RTSLIB_MSG_MAX];
  EXPECT_EQ(rtslib_msg_read(h, buf, nullptr), EISDIR);
  close(h->fd);
  h->fd = saved;
  ASSERT_EQ(k.rec.reports.size(), 1u);
  EXPECT_EQ(k.rec.reports[0].level, 4u);
  EXPECT_EQ(k.rec.reports[0].text, "rtslib: FATAL ERROR read failed: (" + std::to_string(EISDIR) +
                                       ") " + strerror(EISDIR));
}

// ---- sequence check --------------------------------------------------------------

struct SeqSeen {
  uint32_t expected = 0, received = 0;
  int calls = 0;
};
void seq_cb(rtslib_cookie *, void *arg, uint32_t e, uint32_t r) {
  auto *s = static_cast<SeqSeen *>(arg);
  s->expected = e;
  s->received = r;
  s->calls++;
}

TEST(Seq, RequestReplyMismatchDeliversTheMessage) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  h->seq = 5;
  ASSERT_EQ(k.attach.inject(raw_message(16, 4, 4, 72, 72)), 0);
  uint8_t buf[RTSLIB_MSG_MAX];
  uint32_t len = 0;
  EXPECT_EQ(rtslib_msg_read(h, buf, &len), -2);
  EXPECT_EQ(len, 72u);
  EXPECT_EQ(buf[5], 16);
  ASSERT_EQ(k.rec.reports.size(), 1u);
  EXPECT_EQ(k.rec.reports[0].level, 4u);
  EXPECT_EQ(k.rec.reports[0].text, "rtslib: FATAL ERROR request/reply seq mismatch: (5 != 4)\n");
  // A request/reply handle keeps its number after a mismatch, which is why the same message
  // mismatches again below.
  EXPECT_EQ(h->seq, 5u);

  // With a sequence callback: it gets the numbers and nothing is reported.
  SeqSeen seen;
  h->seq_cb = seq_cb;
  h->seq_cb_arg = &seen;
  k.rec.reports.clear();
  ASSERT_EQ(k.attach.inject(raw_message(16, 4, 4, 72, 72)), 0);
  void *m = nullptr;
  EXPECT_EQ(rtslib_long_msg_read(h, &m, &len), -2);
  ASSERT_NE(m, nullptr);
  // A mismatch still hands over the block, so the caller has to free it.
  rtslib_msg_free(h, m);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.expected, 5u);
  EXPECT_EQ(seen.received, 4u);
  EXPECT_TRUE(k.rec.reports.empty());
}

// The check needs just a handle and message bytes, so no kernel is set up. Expecting 7 and
// receiving 10 reports once and moves the number to 10 + 1 = 11; the next message carries 11,
// matches and leaves 12.
TEST(Seq, AsyncMismatchMovesTheExpectedNumber) {
  Recorder rec;
  rtslib_cookie *h = rtslib_cookie_create();
  h->err_cb = Recorder::cb;
  h->err_cb_arg = &rec;
  h->async_ctx = make_async_ctx();
  h->seq = 7;
  Bytes m = raw_message(10, 1, 10, 24);
  EXPECT_EQ(rtslib_check_read_seq(h, m.data()), -2);
  ASSERT_EQ(rec.reports.size(), 1u);
  EXPECT_EQ(rec.reports[0].level, 3u);
  EXPECT_EQ(rec.reports[0].text, "rtslib: ERROR async message seq mismatch: (7 != 10)\n");
  EXPECT_EQ(h->seq, 11u);
  m = raw_message(10, 1, 11, 24);
  EXPECT_EQ(rtslib_check_read_seq(h, m.data()), 0);
  EXPECT_EQ(h->seq, 12u);
  // A statistics connection accepts seq 0 and leaves the number alone.
  rtslib_set_used_by_stats(h, 1);
  // Without the statistics exception, 0 would be a mismatch against 12 and set the expected number
  // to 1.
  m = raw_message(16, 4, 0, 72, 72);
  EXPECT_EQ(rtslib_check_read_seq(h, m.data()), 0);
  EXPECT_EQ(h->seq, 12u);
  // Enveloped messages are matched by order only.
  Bytes e = envelope(0x5011, 12, 24);
  EXPECT_EQ(rtslib_check_read_seq(h, e.data()), 0);
  EXPECT_EQ(h->seq, 12u);
  EXPECT_EQ(rec.reports.size(), 1u);
  rtslib_cookie_destroy(h);
}

// ---- write ---------------------------------------------------------------------

TEST(Write, ShortWriteIsReportedAndFails) {
  struct {
    uint32_t len;
    long taken;
    const char *text;
  } cases[] = {
      {1, 0, "rtslib: FATAL ERROR wrote 1 byte to routing socket, got 0"},
      {72, 40, "rtslib: FATAL ERROR wrote 72 bytes to routing socket, got 40"},
  };
  for (auto &c : cases) {
    Config cfg;
    cfg.short_write = c.taken;
    Kernel k(cfg);
    rtslib_cookie *h = k.open();
    ASSERT_NE(h, nullptr);
    Bytes m = raw_message(16, 4, 2, 72, 72);
    m.resize(c.len);
    EXPECT_EQ(rtslib_write(h, m.data(), c.len), EIO);
    ASSERT_EQ(k.rec.reports.size(), 1u);
    EXPECT_EQ(k.rec.reports[0].level, 4u);
    EXPECT_EQ(k.rec.reports[0].text, c.text);
    ASSERT_EQ(k.session.requests.size(), 1u);
    EXPECT_EQ(k.session.requests[0].size(), (size_t)c.taken);
  }
}

// rtslib_write reports short writes itself, but a refusal goes back as the bare errno value for
// the caller to handle.
TEST(Write, RefusedWriteReturnsErrnoSilently) {
  Config cfg;
  cfg.write_errno = ENOBUFS;
  Kernel k(cfg);
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  Bytes m = raw_message(16, 4, 2, 72, 72);
  EXPECT_EQ(rtslib_write(h, m.data(), 72), ENOBUFS);
  EXPECT_TRUE(k.rec.reports.empty());
}

TEST(Write, KernelBacktraceBracketsEachWrite) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  Bytes m = raw_message(16, 6, 2, 72, 72);
  ASSERT_EQ(rtslib_write(h, m.data(), 72), 0);
  EXPECT_TRUE(k.session.kbt_writes.empty());
  // One write now has to leave two records, the on switch before it and the off switch after it.
  h->kbt = 1;
  ASSERT_EQ(rtslib_write(h, m.data(), 72), 0);
  ASSERT_EQ(k.session.kbt_writes.size(), 2u);
  // Each record is 12 bytes, read back as three native words: process id, all ones and the on
  // flag.
  uint32_t w[3];
  for (int i = 0; i < 2; i++) {
    memcpy(w, k.session.kbt_writes[i].data(), 12);
    EXPECT_EQ(w[0], (uint32_t)getpid());
    EXPECT_EQ(w[1], 0xffffffffu);
    EXPECT_EQ(w[2], i == 0 ? 1u : 0u);
  }
}

// ---- minimum elapsed times -------------------------------------------------------

TEST(MinElapse, Selectors) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(rtslib_set_io_min_elapse(h, 250, 0), 0);
  EXPECT_EQ(rtslib_set_io_min_elapse(h, 900, 1), 0);
  EXPECT_EQ(k.session.snd_min_elapse, 250u);
  EXPECT_EQ(k.session.rcv_min_elapse, 900u);
  EXPECT_TRUE(k.rec.reports.empty());
  EXPECT_EQ(rtslib_set_io_min_elapse(h, 1, 2), -1);
  ASSERT_EQ(k.rec.reports.size(), 1u);
  EXPECT_EQ(k.rec.reports[0].level, 4u);
  EXPECT_EQ(k.rec.reports[0].text, "rtslib: FATAL ERROR Illegal socket type: 2");
  EXPECT_EQ(rtslib_set_io_min_elapse(nullptr, 1, 0), -1);

  // The session's setting takes effect on an open handle. Both selectors must then fail with -1
  // and an ERROR report, not the FATAL one that an unknown selector gets.
  k.session.cfg.setopt_errno = EPERM;
  k.rec.reports.clear();
  EXPECT_EQ(rtslib_set_io_min_elapse(h, 1, 0), -1);
  EXPECT_EQ(rtslib_set_io_min_elapse(h, 1, 1), -1);
  ASSERT_EQ(k.rec.reports.size(), 2u);
  EXPECT_EQ(k.rec.reports[0].text, "rtslib: ERROR failed to set sync snd min elapsed time " +
                                       std::string(strerror(EPERM)));
  EXPECT_EQ(k.rec.reports[1].text, "rtslib: ERROR failed to set asnyc rcv min elapsed time " +
                                       std::string(strerror(EPERM)));
}

TEST(Names, TypeAndOpTables) {
  EXPECT_STREQ(rtm_types[0], "nop");
  EXPECT_STREQ(rtm_types[6], "iflogical");
  EXPECT_STREQ(rtm_types[16], "iflstats");
  EXPECT_STREQ(rtm_types[45], "pk-crypto-sys reply");
  EXPECT_STREQ(rtm_types[104], "unknown");
  for (int t = 105; t < 110; t++)
    EXPECT_EQ(rtm_types[t], nullptr);
  EXPECT_STREQ(rtm_ops[6], "clear");
  EXPECT_STREQ(rtm_ops_brief[5], "get_nxt");
  EXPECT_STREQ(rtm_ops[10], "unknown");
  // The library's own version bytes travel in request headers.
  EXPECT_EQ(rtslib_version_vector[0], 109);
  EXPECT_EQ(rtslib_version_vector[1], 98);
  // From here on type t is checked at index t + 1: type 6 at 7, 16 at 17 and 70 at 71, while type
  // 9 at 10 holds 0.
  EXPECT_EQ(rtslib_version_vector[7], 107);  // type 6
  EXPECT_EQ(rtslib_version_vector[17], 100); // type 16
  EXPECT_EQ(rtslib_version_vector[71], 100); // type 70
  EXPECT_EQ(rtslib_version_vector[10], 0);   // type 9
}

} // namespace
