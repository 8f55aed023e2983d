/*
 * Runs the event library on real sockets and timers, with a fresh context in each test. A test
 * registers a callback together with a pointer to a local record, steps the loop with evRunOnce,
 * and then compares the returned dispatch count with what the callback wrote into the record. The
 * ids are stored in these records too, so a callback can remove its own registration while it is
 * being dispatched. The records live on the test's stack and must outlast the registrations that
 * point to them.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarn/eventlib.h"

namespace {

struct Hits {
  int reads = 0, writes = 0;
  evFileID self{};
  bool deselect = false;
};

void on_file(evContext ctx, void *uap, int fd, int mask) {
  auto *h = static_cast<Hits *>(uap);
  if (mask & EV_READ) {
    // Taking the byte off the socket matters: poll reports a descriptor as readable for as long as
    // data is left.
    char b[16];
    if (read(fd, b, sizeof b) > 0) h->reads++;
  }
  if (mask & EV_WRITE) h->writes++;
  if (h->deselect) evDeselectFD(ctx, h->self);
}

TEST(EventLib, ReadWriteSelectionsAndDeselectFromCallback) {
  evContext ctx;
  ASSERT_EQ(evCreate(&ctx), 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Hits r, w;
  ASSERT_EQ(evSelectFD(ctx, sv[0], EV_READ, on_file, &r, &r.self), 0);
  ASSERT_EQ(evSelectFD(ctx, sv[0], EV_WRITE, on_file, &w, &w.self), 0);
  // An idle socket stays writable, so unless this selection removes itself the 20 ms step below
  // would return 1 instead of 0.
  w.deselect = true;
  EXPECT_EQ(evRunOnce(ctx, 100), 1); // writable only, and it deselects itself
  EXPECT_EQ(w.writes, 1);
  EXPECT_EQ(evSelectionCount(ctx), 1);
  EXPECT_EQ(evRunOnce(ctx, 20), 0); // nothing to read yet
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_EQ(evRunOnce(ctx, 1000), 1);
  EXPECT_EQ(r.reads, 1);
  evEvent ev;
  // The read selection still exists, so the error is EWOULDBLOCK; with nothing registered at all
  // it is ENOENT, as the timer test shows.
  EXPECT_EQ(evGetNext(ctx, &ev, EV_POLL), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(evDeselectFD(ctx, r.self), 0);
  EXPECT_EQ(evDeselectFD(ctx, r.self), -1); // stale id
  EXPECT_EQ(evSelectFD(ctx, -1, EV_READ, on_file, &r, nullptr), -1);
  close(sv[0]);
  close(sv[1]);
  evDestroy(ctx);
}

struct Accepted {
  // Starts at -2 because -1 is what the callback gets for a failed accept, so the two cases can be
  // told apart.
  int fd = -2;
  int ralen = -1;
};

void on_conn(evContext, void *uap, int fd, const void *, int, const void *, int ralen) {
  auto *a = static_cast<Accepted *>(uap);
  a->fd = fd;
  a->ralen = ralen;
}

TEST(EventLib, ListenerAcceptsUnixClient) {
  char dir[] = "/tmp/evlibXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/s";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, path.c_str());
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  evContext ctx;
  ASSERT_EQ(evCreate(&ctx), 0);
  Accepted acc;
  evConnID cid;
  ASSERT_EQ(evListen(ctx, lfd, 4, on_conn, &acc, &cid), 0);
  int c = socket(AF_UNIX, SOCK_STREAM, 0);
  // One thread can play both sides, since the kernel completes the connection from the listen
  // backlog before accept is called.
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  EXPECT_EQ(evRunOnce(ctx, 1000), 1);
  ASSERT_GE(acc.fd, 0);
  EXPECT_GE(acc.ralen, 0);
  ASSERT_EQ(write(c, "ok", 2), 2);
  char b[4] = {};
  EXPECT_EQ(read(acc.fd, b, sizeof b), 2);
  EXPECT_EQ(evCancelConn(ctx, cid), 0);
  // The accepted descriptor was never selected, so cancelling the listener leaves nothing to
  // count.
  EXPECT_EQ(evSelectionCount(ctx), 0);
  close(acc.fd);
  close(c);
  close(lfd);
  // The socket's name must go first, as rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir);
  evDestroy(ctx);
}

struct Fired {
  int count = 0;
  evTimerID self{};
  bool clear_self = false;
};

void on_timer(evContext ctx, void *uap, struct timespec, struct timespec) {
  auto *f = static_cast<Fired *>(uap);
  f->count++;
  if (f->clear_self) evClearTimer(ctx, f->self);
}

// Timers wake the loop at their time, with or without descriptors selected.
TEST(EventLib, TimersFireAtTheirTimeOnceOrRepeatedly) {
  evContext ctx;
  ASSERT_EQ(evCreate(&ctx), 0);
  Fired once, cleared, every;
  timespec now = evNowTime();
  ASSERT_EQ(evSetTimer(ctx, on_timer, &once, evAddTime(now, evConsTime(0, 50000000)),
                       evConsTime(0, 0), &once.self),
            0);
  // Due at 10 ms, ahead of the 50 ms timer; if clearing it had no effect, it would end the wait
  // first and raise its count.
  ASSERT_EQ(evSetTimer(ctx, on_timer, &cleared, evAddTime(now, evConsTime(0, 10000000)),
                       evConsTime(0, 0), &cleared.self),
            0);
  ASSERT_EQ(evClearTimer(ctx, cleared.self), 0);
  EXPECT_EQ(evClearTimer(ctx, cleared.self), -1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(evRunOnce(ctx, 5000), 1); // no descriptor: the timer ends the wait
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(once.count, 1);
  EXPECT_EQ(cleared.count, 0);
  // The clock starts slightly after the due time was computed, so 45 ms leaves some slack below
  // 50; the upper bound, well under the 5000 ms limit, shows that the timer ended the wait.
  EXPECT_GE(waited, std::chrono::milliseconds(45));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  EXPECT_EQ(evClearTimer(ctx, once.self), -1); // a one-shot timer is gone
  evEvent ev;
  EXPECT_EQ(evGetNext(ctx, &ev, EV_POLL), -1);
  EXPECT_EQ(errno, ENOENT); // nothing left to wait for

  every.clear_self = false;
  ASSERT_EQ(evSetTimer(ctx, on_timer, &every, evNowTime(), evConsTime(0, 5000000), &every.self), 0);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(evRunOnce(ctx, 1000), 1);
  EXPECT_EQ(every.count, 3);
  // The fourth firing clears the timer from inside its own callback, so the clear after it finds a
  // stale id.
  every.clear_self = true;
  EXPECT_EQ(evRunOnce(ctx, 1000), 1);
  EXPECT_EQ(every.count, 4);
  EXPECT_EQ(evClearTimer(ctx, every.self), -1);
  evDestroy(ctx);
}

} // namespace
