/*
 * Checks when a prebind callback runs during a socket listen and what its return value does. The
 * recording hook copies the socket's state into one shared global while the listen is in progress,
 * and each test compares that snapshot with the socket afterwards. The hook is installed on the
 * Mpr before the listen, and the answer it should return is set in the same global first.
 */
#include <quarn/kit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_util.h"

namespace {

// The -1 defaults differ from the values the hook stores, so a hook that never ran cannot pass for
// a reading of 0.
struct Seen {
  int calls = 0;
  int fd = -1;
  int reuse = -1;
  bool cloexec = false;
  int boundPort = -1;
  int lockBusy = -1;
  int answer = 0;
} gSeen;

int recordingHook(MprSocket *sp) {
  gSeen.calls++;
  gSeen.fd = sp->fd;
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(sp->fd, SOL_SOCKET, SO_REUSEADDR, &v, &len);
  gSeen.reuse = v;
  gSeen.cloexec = (fcntl(sp->fd, F_GETFD) & FD_CLOEXEC) != 0;
  sockaddr_in a{};
  socklen_t alen = sizeof a;
  getsockname(sp->fd, reinterpret_cast<sockaddr *>(&a), &alen);
  // An unbound socket reports port 0. After a bind to port 0 the kernel would already have picked
  // a real port, so 0 here proves the order.
  gSeen.boundPort = ntohs(a.sin_port);
  // A trylock reports a held mutex as EBUSY, where a plain lock could block the listen forever.
  gSeen.lockBusy = pthread_mutex_trylock(&sp->mutex) == EBUSY;
  return gSeen.answer;
}

// Refuses every socket, so a listen that succeeds shows this hook was not consulted.
int otherHook(MprSocket *) {
  return -1;
}

class kit_prebind : public ::testing::Test {
protected:
  void SetUp() override {
    // The global outlives each test, so counts and answers must be cleared here.
    gSeen = Seen();
    mpr = mprCreate(0, nullptr);
  }
  void TearDown() override { mprFree(mpr); }
  Mpr *mpr;
};

TEST_F(kit_prebind, HookRunsAfterReuseAddrAndCloseOnExecBeforeBindUnderTheLock) {
  mprSetSocketPrebindCallback(mpr, recordingHook);
  MprSocket *sp = mprCreateSocket(mpr);
  int fd = listenSocket(sp, "127.0.0.1", 0, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(gSeen.calls, 1);
  EXPECT_EQ(gSeen.fd, fd);
  EXPECT_EQ(gSeen.reuse, 1);
  EXPECT_TRUE(gSeen.cloexec);
  EXPECT_EQ(gSeen.boundPort, 0);                   // not bound yet
  EXPECT_EQ(gSeen.lockBusy, 1);                    // the socket lock is held
  EXPECT_EQ(pthread_mutex_trylock(&sp->mutex), 0); // and released after
  pthread_mutex_unlock(&sp->mutex);
  EXPECT_GT(sp->port, 0);
  int c = kittest::connectTo(sp->port);
  EXPECT_GE(c, 0) << "listening after the hook";
  close(c);
  mprFree(sp);
}

TEST_F(kit_prebind, NoReuseFlagLeavesReuseAddrOff) {
  mprSetSocketPrebindCallback(mpr, recordingHook);
  MprSocket *sp = mprCreateSocket(mpr);
  ASSERT_GE(listenSocket(sp, "127.0.0.1", 0, MPR_SOCKET_NOREUSE), 0);
  EXPECT_EQ(gSeen.reuse, 0);
  mprFree(sp);
}

TEST_F(kit_prebind, NegativeHookFailsTheListen) {
  gSeen.answer = -1;
  mprSetSocketPrebindCallback(mpr, recordingHook);
  MprSocket *sp = mprCreateSocket(mpr);
  EXPECT_EQ(listenSocket(sp, "127.0.0.1", 0, 0), -16);
  EXPECT_EQ(sp->fd, -1);
  // The number comes from the hook's snapshot because sp->fd is already -1.
  EXPECT_EQ(fcntl(gSeen.fd, F_GETFD), -1) << "descriptor closed";
  EXPECT_EQ(pthread_mutex_trylock(&sp->mutex), 0) << "socket unlocked";
  pthread_mutex_unlock(&sp->mutex);
  // The same through the open call that registers listeners.
  MprSocket *sp2 = mprCreateSocket(mpr);
  EXPECT_EQ(mprOpenServerSocket(sp2, "127.0.0.1", 0, nullptr, nullptr, 0), MPR_ERR_CANT_OPEN);
  EXPECT_EQ(sp2->fd, -1);
}

TEST_F(kit_prebind, ZeroOrPositiveGoesOnAndALaterCallReplaces) {
  gSeen.answer = 5;
  mprSetSocketPrebindCallback(mpr, otherHook);
  mprSetSocketPrebindCallback(mpr, recordingHook);
  MprSocket *sp = mprCreateSocket(mpr);
  EXPECT_GE(listenSocket(sp, "127.0.0.1", 0, 0), 0);
  EXPECT_EQ(gSeen.calls, 1);
  mprSetSocketPrebindCallback(mpr, nullptr);
  MprSocket *sp2 = mprCreateSocket(mpr);
  EXPECT_GE(listenSocket(sp2, "127.0.0.1", 0, 0), 0);
  // The count stays at 1 from the first listen.
  EXPECT_EQ(gSeen.calls, 1) << "no hook, no call";
}

TEST_F(kit_prebind, ServerStartFailsWhenTheHookRefuses) {
  gSeen.answer = -1;
  mprSetSocketPrebindCallback(mpr, recordingHook);
  quarn_test_reset_all();
  MaHttp *http = maCreateHttp(mpr);
  MaServer *server = maCreateServer(http, "t", "/", nullptr, 0);
  ASSERT_EQ(maConfigureServer(server, nullptr, "/", "/", "127.0.0.1", 0), 0);
  EXPECT_EQ(maStartServer(server), MPR_ERR_CANT_OPEN);
  EXPECT_EQ(gSeen.calls, 1);
}

} // namespace
