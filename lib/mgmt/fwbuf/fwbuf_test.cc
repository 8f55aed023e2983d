/*
 * Exercises the buffered writer over real socket pairs and a pipe: the writer gets one end and,
 * where bytes are expected, the test reads the other. What is checked is the data that arrives,
 * the return values, errno and the writer's own fields. Writes without FWBUF_SYNC stay queued
 * until a flush, which lets tests inspect the queue before anything is sent. The flush list is
 * shared by the process and its count is compared with exact numbers, so a writer left on it by
 * one test would disturb the next.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "quarn/fwbuf.h"

namespace {

// sv[0] goes to the writer and sv[1] is the peer that the test reads. The destructor closes only
// sv[1], because closing the writer closes sv[0]; a test must therefore close its writer.
struct Pair {
  int sv[2];
  Pair(bool nonblock = false, int sndbuf = 0) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Small buffers make a large write stop part way, which the flush-list tests depend on; 0
    // keeps the system's sizes.
    if (sndbuf) {
      setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
    }
    if (nonblock) fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    // With a blocking peer end, drain() would hang once the socket is empty.
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
  }
  ~Pair() { close(sv[1]); }
  std::string drain() {
    std::string s;
    char b[65536];
    ssize_t n;
    while ((n = read(sv[1], b, sizeof b)) > 0)
      s.append(b, (size_t)n);
    return s;
  }
};

TEST(FwbufLineEnds, TableThroughQueueAndWriteThrough) {
  struct Case {
    uint32_t flags;
    std::string in, out;
  } cases[] = {
      {FWBUF_LF, "abc", "abc\n"},
      {FWBUF_LF, "abc\n", "abc\n"},
      {FWBUF_CRLF, "x\n", "x\r\n"},
      {FWBUF_CRLF, "x\n\r", "x\r\n"},
      {FWBUF_CRLF, "x\r", "x\r\n"},
      {FWBUF_CRLF, "x", "x\r\n"},
      {FWBUF_CRLF, "x\r\n", "x\r\n"},
      {FWBUF_RAW | FWBUF_LF, "x", "x"},
      {FWBUF_CRLF | FWBUF_LF, "x\n", "x\r\n"},
      {0, "plain", "plain"},
  };
  for (uint32_t sync : {0u, (uint32_t)FWBUF_SYNC}) {
    for (auto &c : cases) {
      Pair p;
      fwbuf_t *w = fwbuf_fdopen(p.sv[0], 0);
      // The result counts the caller's bytes, not those sent: "x" with FWBUF_CRLF returns 1
      // although three bytes arrive.
      EXPECT_EQ(fwbuf_write(w, c.in.data(), c.in.size(), c.flags | sync), (ssize_t)c.in.size());
      if (!sync) {
        EXPECT_GE(fwbuf_flush(w, FWBUF_SYNC), 0);
      }
      EXPECT_EQ(p.drain(), c.out) << c.flags << " " << c.in << " sync=" << sync;
      fwbuf_close(w, 0);
    }
  }
}

TEST(FwbufLineEnds, AddCrlfRoomAndPutsOfEmptyString) {
  char b[8] = "ab";
  size_t len = 2;
  // Two bytes plus CR LF need four: a size of 3 leaves len at 2 and reports 2, a size of 4
  // succeeds.
  EXPECT_EQ(fwbuf_add_crlf(b, 3, &len, FWBUF_CRLF), 2);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(fwbuf_add_crlf(b, 4, &len, FWBUF_CRLF), 0);
  EXPECT_EQ(std::string(b, len), "ab\r\n");
  len = 2;
  EXPECT_EQ(fwbuf_add_crlf(b, 3, &len, FWBUF_LF), 2); // LF mode asks for two bytes of room

  Pair p;
  fwbuf_t *w = fwbuf_fdopen(p.sv[0], 0);
  EXPECT_EQ(fwbuf_puts(w, "", FWBUF_SYNC), 1);
  EXPECT_EQ(fwbuf_puts(w, "hi", FWBUF_SYNC), 2);
  EXPECT_EQ(fwbuf_puts(w, nullptr, FWBUF_SYNC), 0);
  // Unlike fwbuf_write, the result includes the line end: "007 x" is 5 bytes, and CR LF makes it
  // 7.
  EXPECT_EQ(fwbuf_printf(w, FWBUF_CRLF | FWBUF_SYNC, "%03d %s", 7, "x"), 7);
  EXPECT_EQ(p.drain(), "\nhi\n007 x\r\n");
  std::string big(3000, 'b');
  EXPECT_GT(fwbuf_printf(w, FWBUF_LF | FWBUF_SYNC, "%s", big.c_str()), 3000);
  EXPECT_EQ(p.drain(), big + "\n");
  fwbuf_close(w, 0);
  EXPECT_EQ(fwbuf_write(nullptr, "x", 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FwbufQueue, WithoutWriteThroughNothingReachesTheDescriptor) {
  Pair p;
  fwbuf_t *w = fwbuf_fdopen(p.sv[0], 0);
  EXPECT_EQ(fwbuf_write(w, "one ", 4, 0), 4);
  EXPECT_EQ(fwbuf_write(w, "two", 3, 0), 3);
  EXPECT_EQ(w->fwb_queued, 7);
  EXPECT_EQ(p.drain(), "");
  EXPECT_EQ(fwbuf_flush(w, 0), 7);
  EXPECT_EQ(p.drain(), "one two");
  struct fwbuf_iov iov[] = {{"a", 1}, {"b", 1}, {"c", 1}};
  EXPECT_EQ(fwbuf_writev(w, iov, 3, FWBUF_LF | FWBUF_SYNC), 3);
  EXPECT_EQ(p.drain(), "abc\n"); // only the last piece gets the ending
  fwbuf_close(w, 0);
}

TEST(FwbufQueue, NonBlockingPeerUsesFlushListUntilDrained) {
  Pair p(true, 4096);
  fwbuf_t *w = fwbuf_fdopen(p.sv[0], FWBUF_NBIO);
  std::string data;
  for (int i = 0; i < 20000; i++)
    data += "line " + std::to_string(i) + "\n";
  // The text is 208,890 bytes, far above the 4096 asked for the socket buffers, yet the whole
  // length is accepted and the rest stays queued.
  EXPECT_EQ(fwbuf_write(w, data.data(), data.size(), FWBUF_SYNC), (ssize_t)data.size());
  ssize_t first = fwbuf_flush(w, 0);
  EXPECT_GT(first, 0);
  EXPECT_GT(w->fwb_queued, 0);
  EXPECT_TRUE(w->fwb_flags & FWBUF_ON_LIST);
  EXPECT_EQ(fwbuf_flush_list_count(), 1);
  std::string got;
  // Each drain makes room for the next flush pass. The iteration limit turns a stall into a failed
  // comparison instead of an endless loop.
  for (int i = 0; i < 100000 && (w->fwb_queued > 0 || got.size() < data.size()); i++) {
    got += p.drain();
    fwbuf_flush(nullptr, 0);
  }
  got += p.drain();
  EXPECT_EQ(got, data);
  EXPECT_EQ(fwbuf_flush_list_count(), 0);
  EXPECT_FALSE(w->fwb_flags & FWBUF_ON_LIST);
  fwbuf_close(w, 0);
}

TEST(FwbufQueue, DiscardCutsBeforeMarkerSpanningChunks) {
  // The chunk size is not tied to one writer, so the old value is put back at the end.
  uint32_t old = fwbuf_set_bufsiz(16);
  Pair p;
  fwbuf_t *w = fwbuf_fdopen(p.sv[0], 0);
  fwbuf_write(w, "aaaaaaaaaaaaaa", 14, 0); // 16-byte chunk: "MA" still fits behind it
  fwbuf_write(w, "MARKxyz", 7, 0);
  ASSERT_NE(w->fwb_queue->fq_first->fc_next, nullptr);
  EXPECT_EQ(fwbuf_discard(w, "NOPE"), 0);
  // The marker starts at offset 14 and crosses into the second chunk. Everything from there on
  // goes, so 21 queued bytes become 14.
  EXPECT_EQ(fwbuf_discard(w, "MARK"), 1);
  EXPECT_EQ(w->fwb_queued, 14);
  EXPECT_EQ(w->fwb_queue->fq_first->fc_next, nullptr);
  fwbuf_write(w, "!", 1, 0); // the queue is still usable after the cut
  fwbuf_flush(w, FWBUF_SYNC);
  EXPECT_EQ(p.drain(), "aaaaaaaaaaaaaa!");
  fwbuf_close(w, 0);
  fwbuf_set_bufsiz(old);
}

TEST(FwbufQueue, DiscardModeDropsQueuedBytes) {
  Pair p;
  fwbuf_t *w = fwbuf_fdopen(p.sv[0], 0);
  fwbuf_write(w, "gone", 4, 0);
  EXPECT_EQ(fwbuf_flush(w, FWBUF_DISCARD), 4);
  EXPECT_EQ(w->fwb_queued, 0);
  EXPECT_EQ(p.drain(), "");
  fwbuf_close(w, 0);
}

// Global because the close callback is a plain function pointer, so the lambda assigned to it
// cannot capture.
int g_closed = 0;

TEST(FwbufClose, CloseWhenDrainedThroughFlushPass) {
  Pair p(true, 4096);
  fwbuf_t *w = fwbuf_fdopen(p.sv[0], FWBUF_NBIO);
  g_closed = 0;
  w->fwb_close_cb = [](fwbuf_t *, void *) { g_closed++; };
  std::string data(300000, 'z');
  fwbuf_write(w, data.data(), data.size(), 0);
  EXPECT_EQ(fwbuf_close(w, 0) >= 0, true);
  EXPECT_EQ(g_closed, 0); // output left: the writer lives on, on the flush list
  EXPECT_EQ(fwbuf_flush_list_count(), 1);
  std::string got;
  // The loop must not look at w: the pass that sends the last byte also destroys it.
  for (int i = 0; i < 100000 && fwbuf_flush_list_count() > 0; i++) {
    got += p.drain();
    fwbuf_flush(nullptr, 0);
  }
  got += p.drain();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(g_closed, 1);
  char c;
  EXPECT_EQ(read(p.sv[1], &c, 1), 0); // descriptor closed after the last byte
}

TEST(FwbufClose, PeerGoneIsAnErrorNotASignal) {
  // With the default action a SIGPIPE would end the test process, so reaching the checks shows
  // that none was raised.
  signal(SIGPIPE, SIG_DFL);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  fwbuf_t *w = fwbuf_fdopen(sv[0], 0);
  EXPECT_EQ(fwbuf_write(w, "x", 1, FWBUF_SYNC), -1);
  EXPECT_EQ(errno, EPIPE);
  fwbuf_write(w, "y", 1, 0);
  EXPECT_EQ(fwbuf_flush(w, 0), -1);
  EXPECT_EQ(errno, EPIPE);
  fwbuf_close(w, 0);
}

TEST(FwbufClose, HardErrorFailsEveryLaterFlush) {
  // On a pipe without a reader the signal has to be ignored for write() to return EPIPE.
  signal(SIGPIPE, SIG_IGN);
  int pp[2];
  ASSERT_EQ(pipe(pp), 0);
  close(pp[0]);
  fwbuf_t *w = fwbuf_fdopen(pp[1], 0);
  fwbuf_write(w, "x", 1, 0);
  EXPECT_EQ(fwbuf_flush(w, 0), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_TRUE(w->fwb_flags & FWBUF_FAILED);
  EXPECT_EQ(fwbuf_write(w, "y", 1, 0), 1); // still takes data
  EXPECT_EQ(fwbuf_flush(w, 0), -1);
  EXPECT_EQ(fwbuf_close(w, 0), -1); // destroyed anyway
}

} // namespace
