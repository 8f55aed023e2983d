/*
 * Exercises the management socket library over real sockets: path names, binding, line input,
 * buffered output, the event-driven server with its bounds, and the address helpers. In the event
 * tests a Root supplies the directory, a listener goes on an evContext, and the test plays the
 * peer while turning the loop in its own thread; peers that send in bulk get a second thread,
 * since their blocking sends would stop the loop. Handlers are plain functions and report through
 * static members, so a test clears those it checks before it starts. The path prefix, output bound
 * and log level belong to the whole process, so what one test changes is set back before the next.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quarn/logging.h"
#include "quarn/mgmt_sock.h"
#include "quarn/path_table.h"
#include "quarn/plat_const.h"
#include "quarn/test_files_and_logs.h"

namespace {

// Captures what the libraries log, debug messages included.
struct LogCapture : quarn::test::LogCapture {
  LogCapture() : quarn::test::LogCapture("mslog") { logging_set_level(LOG_DEBUG); }
  // Sets LOG_INFO whatever the level was at construction; this body runs before the base class
  // ends its capture.
  ~LogCapture() { logging_set_level(LOG_INFO); }
};

// A prefix directory with var/run in it, removed afterwards.
struct Root {
  std::string dir;
  // With with_run false, var/run is left out, which is how a test gets bind and connect to fail
  // with ENOENT. The prefix is process-wide, so two Roots must not be alive at once.
  Root(bool with_run = true) {
    // An array, not a pointer to a literal: mkdtemp writes the chosen name over the X's.
    char t[] = "/tmp/msrootXXXXXX";
    dir = mkdtemp(t);
    if (with_run) {
      mkdir((dir + "/var").c_str(), 0755);
      mkdir((dir + "/var/run").c_str(), 0755);
    }
    path_set_prefix(dir.c_str());
  }
  // Socket files are still in the directory at this point, as closing a socket does not unlink its
  // path, so the removal has to be recursive.
  ~Root() {
    path_set_prefix("");
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // Builds the path independently of the library, so that a test can plant a file there or connect
  // with plain socket calls: "svc" gives dir + "/var/run/svc_mgmt".
  std::string sock(const char *svc) { return dir + "/var/run/" + svc + "_mgmt"; }
};

TEST(MgmtSockName, PathWithAndWithoutPrefix) {
  path_set_prefix("");
  EXPECT_STREQ(mgmt_sock_name("foo"), "/var/run/foo_mgmt");
  path_set_prefix("/x");
  EXPECT_STREQ(mgmt_sock_name("foo"), "/x/var/run/foo_mgmt");
  quarn_sockaddr_un_t a;
  ASSERT_EQ(mgmt_sock_addr_by_name("foo", &a), &a);
  EXPECT_EQ(a.sun_len, 106);
  EXPECT_EQ(a.sun_family, QUARN_AF_UNIX);
  EXPECT_STREQ(a.sun_path, "/x/var/run/foo_mgmt");
  EXPECT_EQ(mgmt_sock_addr_by_name("foo", nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // The prefix has 101 characters and "/var/run/foo_mgmt" 17 more, 118 in all. A shortened path
  // could name some other file, so failure is the expected result.
  path_set_prefix(("/" + std::string(100, 'p')).c_str());
  EXPECT_EQ(mgmt_sock_addr_by_name("foo", &a), nullptr); // would not fit: never cut
  EXPECT_EQ(errno, ENAMETOOLONG);
  path_set_prefix("");
  // The name function can be replaced through this pointer, and the replacement's result is used
  // as it is, with no prefix added. The old value must go back, as later tests find their sockets
  // by name.
  auto saved = mgmt_sock_name_ptr;
  mgmt_sock_name_ptr = [](const char *) -> const char * { return "/elsewhere"; };
  EXPECT_STREQ(mgmt_sock_name("foo"), "/elsewhere");
  mgmt_sock_name_ptr = saved;
}

TEST(MgmtSockBind, StaleSocketRemovedModeRestrictedOtherFilesKept) {
  Root r;
  std::string p = r.sock("svc");
  // Binding creates the file and close leaves it there, so a second bind to the same path would
  // fail with EADDRINUSE unless the library removed the file first.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, p.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  close(s); // stale socket file left behind
  // With the umask at 0 the mode found below comes from the library alone; the usual umask could
  // hide a missing restriction.
  mode_t old = umask(0);
  int fd = mgmt_sock_listen("svc");
  umask(old);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // Nobody accepts here: the kernel completes a connection once it is in the listen queue.
  mgmt_sock_t *c = mgmt_sock_connect("svc");
  ASSERT_NE(c, nullptr);
  mgmt_sock_close(c, 0);
  close(fd);

  std::string other = r.sock("file");
  std::ofstream(other) << "keep";
  // Removal must stop at sockets. A regular file in the way makes the bind fail, and its content
  // has to survive.
  EXPECT_EQ(mgmt_sock_bind("file"), -1);
  std::ifstream in(other);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST(MgmtSockBind, MissingDirectoryIsLogged) {
  LogCapture log;
  Root r(false);
  EXPECT_EQ(mgmt_sock_bind("svc"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(log.text().find("mgmt_sock bind failure - No such file or directory"),
            std::string::npos);
  EXPECT_EQ(mgmt_sock_connect("svc"), nullptr);
}

// A connected pair: msp works on sv[0], and sv[1] is the bare peer end. The destructor closes only
// sv[1] itself and leaves sv[0] to mgmt_sock_close.
struct SockPair {
  int sv[2];
  mgmt_sock_t *msp;
  SockPair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    msp = mgmt_sock_fdopen(sv[0], 0);
  }
  ~SockPair() {
    // A test that closes the stream itself must set msp to null, or it would be closed twice.
    if (msp) mgmt_sock_close(msp, FWBUF_FORCE);
    close(sv[1]);
  }
  // Adds no LF, so a test can send part of a line. A failed ASSERT returns from put only, and the
  // calling test goes on.
  void put(const char *s) { ASSERT_EQ(write(sv[1], s, strlen(s)), (ssize_t)strlen(s)); }
};

TEST(MgmtSockIo, FdopenMakesNonBlockingAndNblockioReportsPrevious) {
  SockPair p;
  ASSERT_NE(p.msp, nullptr);
  EXPECT_TRUE(fcntl(p.sv[0], F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(p.msp->ms_state & MS_CONSTRUCT);
  // The result is the mode before the call: 1 as fdopen left it, then 0 because the first call
  // made it blocking, then 0 again because the second changed nothing.
  EXPECT_EQ(mgmt_sock_nblockio(p.msp, 0), 1);
  EXPECT_FALSE(fcntl(p.sv[0], F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(mgmt_sock_nblockio(p.msp, 0), 0);
  EXPECT_EQ(mgmt_sock_nblockio(p.msp, 1), 0);
}

TEST(MgmtSockIo, BufferedDataMakesSelectReturnAtOnce) {
  SockPair p;
  p.put("a\nb\n");
  // One read takes in both lines, so "b" stays in the reader and MS_INPUT_READY marks it.
  EXPECT_STREQ(mgmt_sock_input(p.msp, 0), "a");
  EXPECT_TRUE(p.msp->ms_state & MS_INPUT_READY);
  // The descriptor is drained; only the reader holds "b".
  char c;
  EXPECT_EQ(recv(p.sv[0], &c, 1, MSG_DONTWAIT), -1);
  mgmt_sock_t *rs[] = {p.msp};
  timeval tv{5, 0};
  auto t0 = std::chrono::steady_clock::now();
  // The kernel has nothing more to report for this descriptor, so a select on it alone would sit
  // out the 5 seconds. A result within 1 second shows that the reader's own buffer was consulted.
  EXPECT_EQ(mgmt_sock_select(rs, 1, nullptr, 0, &tv), 1);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
  EXPECT_STREQ(mgmt_sock_input(p.msp, 0), "b");
  // With "b" taken, the ready state must be gone too: select waits out its 50 ms and reports 0.
  timeval shortv{0, 50000};
  EXPECT_EQ(mgmt_sock_select(rs, 1, nullptr, 0, &shortv), 0);
  // A null entry in the array is passed over and not counted.
  mgmt_sock_t *bad[] = {nullptr};
  EXPECT_EQ(mgmt_sock_select(bad, 1, nullptr, 0, &shortv), 0);
}

TEST(MgmtSockIo, WritesGoThroughTheWriterWithLineEnds) {
  SockPair p;
  // "250 ok" is 6 characters and CR LF makes 8, so the line end is counted here, while puts below
  // reports 1 for "x" without its LF. The peer reads 8 + 1 + 1 = 10 bytes.
  EXPECT_EQ(mgmt_sock_printf(p.msp, FWBUF_CRLF | FWBUF_SYNC, "%d ok", 250), 8);
  EXPECT_EQ(mgmt_sock_puts(p.msp, "x", FWBUF_SYNC), 1);
  char b[32] = {};
  EXPECT_EQ(read(p.sv[1], b, sizeof b), 10);
  EXPECT_STREQ(b, "250 ok\r\nx\n");
  EXPECT_EQ(mgmt_sock_write(nullptr, "x", 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(mgmt_sock_input(nullptr, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(MgmtSockIo, UnsolicitedSocketTakesPriority) {
  SockPair target, unsol;
  unsol.put("urgent\n");
  // Input pending on this global stream interrupts work on other streams: input on target returns
  // null and a write to it takes 0 bytes, until the caller has dealt with the urgent line or
  // passes MS_NO_UNSOLICITED.
  unsolicited_msp = unsol.msp;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(mgmt_sock_input(target.msp, 0), nullptr); // would wait for ever otherwise
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
  EXPECT_TRUE(unsol.msp->ms_state & MS_INPUT_READY);
  EXPECT_EQ(mgmt_sock_write(target.msp, "x", 1, FWBUF_SYNC), 0);
  target.put("mine\n");
  EXPECT_STREQ(mgmt_sock_input(target.msp, MS_NO_UNSOLICITED), "mine");
  EXPECT_STREQ(mgmt_sock_input(unsol.msp, 0), "urgent");
  // Closing the stream must also clear unsolicited_msp, or later calls on other streams would look
  // at a closed one. The pair's own pointer is cleared so that its destructor does not close it
  // again.
  mgmt_sock_close(unsol.msp, 0);
  unsol.msp = nullptr;
  EXPECT_EQ(unsolicited_msp, nullptr);
}

TEST(MgmtSockIo, TimeoutBitNeverBlocks) {
  SockPair p;
  p.msp->ms_state |= MS_USE_TIMEOUT;
  p.msp->ms_timeout = {0, 0};
  // No LF yet, so input gives null at once, but the four bytes stay in the reader; "ial" and its
  // LF then complete "partial".
  p.put("part");
  EXPECT_EQ(mgmt_sock_input(p.msp, 0), nullptr);
  p.put("ial\n");
  EXPECT_STREQ(mgmt_sock_input(p.msp, 0), "partial");
}

// An evented server on a real socket: hello, lines, goodbye.
struct Server {
  static inline std::vector<std::string> lines;
  static inline int goodbyes = 0, hellos = 0, hello_family = -1;
  static int hello(mgmt_sock_t *msp, const void *addr) {
    hellos++;
    // Keeps -1 when no address is passed, so a missing address cannot pass for a family.
    hello_family = addr ? static_cast<const quarn_sockaddr_t *>(addr)->sa_family : -1;
    mgmt_sock_puts(msp, "hi", FWBUF_SYNC);
    return 0;
  }
  static void goodbye(mgmt_sock_t *) { goodbyes++; }
  static int input(mgmt_sock_t *msp, char *line, void *) {
    lines.push_back(line);
    if (strcmp(line, "quit") == 0) {
      // Only queued, not written through, and the session ends with the next statement; the peer
      // gets "bye" only if the close waits for queued output.
      mgmt_sock_puts(msp, "bye", 0);
      return -1;
    }
    return 0;
  }
};

// Returns a blocking descriptor that the caller closes. It needs a listener but no turn of the
// loop, since the connection waits in the listen queue until the server accepts it.
int connect_to(const std::string &path) {
  int c = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, path.c_str());
  EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  return c;
}

// Turns the loop until done() holds or 5 seconds have passed, so a failure ends the test instead
// of hanging it. done() is called once more after it has held, so a predicate with side effects
// must stay true when repeated.
template <typename Pred> bool run_until(evContext ctx, Pred done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < end)
    evRunOnce(ctx, 50);
  return done();
}

// Reads until end of file or an error. On a blocking descriptor it returns only when the other end
// has closed, so call it after the server has let go of the peer.
std::string read_all(int fd) {
  std::string s;
  char b[256];
  ssize_t n;
  while ((n = read(fd, b, sizeof b)) > 0)
    s.append(b, (size_t)n);
  return s;
}

TEST(MgmtSockEv, PeerCloseRunsGoodbyeAndHandlerEndClosesAfterOutput) {
  Root r;
  evContext ctx;
  ASSERT_EQ(evCreate(&ctx), 0);
  Server::lines.clear();
  Server::goodbyes = Server::hellos = 0;
  ASSERT_EQ(mgmt_sock_evListen(ctx, "ev", Server::hello, Server::goodbye, Server::input, nullptr,
                               nullptr),
            0);
  int c = connect_to(r.sock("ev"));
  // Completes "one" and leaves "tw" in the reader. The "o" sent later makes "two", which the end
  // of input delivers without a LF, before goodbye runs.
  ASSERT_EQ(write(c, "one\ntw", 6), 6);
  ASSERT_TRUE(run_until(ctx, [] { return Server::lines.size() == 1; }));
  EXPECT_EQ(Server::hellos, 1);
  EXPECT_EQ(Server::hello_family, QUARN_AF_UNIX);
  EXPECT_EQ(mgmt_non_listener_socks, 1);
  ASSERT_EQ(write(c, "o", 1), 1);
  shutdown(c, SHUT_WR); // the last line has no LF
  ASSERT_TRUE(run_until(ctx, [] { return Server::goodbyes == 1; }));
  EXPECT_EQ(Server::lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(read_all(c), "hi\n");
  close(c);
  EXPECT_EQ(mgmt_non_listener_socks, 0);

  c = connect_to(r.sock("ev"));
  // Both lines arrive together, but -1 for "quit" ends the session, so "ignored" must not reach
  // the handler although it may already be in the reader.
  ASSERT_EQ(write(c, "quit\nignored\n", 13), 13);
  ASSERT_TRUE(run_until(ctx, [] { return Server::goodbyes == 2; }));
  EXPECT_EQ(read_all(c), "hi\nbye\n"); // output went out before the close
  EXPECT_EQ(Server::lines.back(), "quit");
  close(c);
  EXPECT_EQ(evSelectionCount(ctx), 1); // only the listener is left
  // Bad arguments are refused at registration: here a descriptor of -1, then a listener without an
  // input handler.
  EXPECT_EQ(mgmt_sock_evListenOn(ctx, -1, nullptr, nullptr, Server::input, nullptr, nullptr), -1);
  EXPECT_EQ(mgmt_sock_evListen(ctx, "ev", nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  evDestroy(ctx);
}

TEST(MgmtSockEv, SlowPeerGetsLargeOutputThroughWriteWatching) {
  Root r;
  evContext ctx;
  ASSERT_EQ(evCreate(&ctx), 0);
  // Static so that the handler can use it: a lambda must have no captures to convert to a function
  // pointer.
  static std::string big(400000, 'y');
  auto input = [](mgmt_sock_t *msp, char *, void *) -> int {
    mgmt_sock_write(msp, big.data(), big.size(), FWBUF_SYNC);
    // Ends the session straight after the write. Whatever the socket did not take at once must
    // still go out as the loop finds it writable, and only then may the close follow.
    return -1;
  };
  ASSERT_EQ(mgmt_sock_evListen(ctx, "big", nullptr, nullptr, input, nullptr, nullptr), 0);
  int c = connect_to(r.sock("big"));
  ASSERT_EQ(write(c, "go\n", 3), 3);
  // The test reads and turns the loop in one thread, so a read that waited would keep the server
  // from sending more.
  fcntl(c, F_SETFL, O_NONBLOCK);
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool eof = false;
  while (!eof && std::chrono::steady_clock::now() < end) {
    evRunOnce(ctx, 10);
    char b[65536];
    ssize_t n;
    while ((n = read(c, b, sizeof b)) > 0)
      got.append(b, (size_t)n);
    // 0 is end of file; -1 only means nothing has arrived yet.
    if (n == 0) eof = true;
  }
  EXPECT_TRUE(eof);
  EXPECT_EQ(got.size(), big.size());
  // No write buffer may stay on the flush list once its stream is closed.
  EXPECT_EQ(fwbuf_flush_list_count(), 0);
  close(c);
  evDestroy(ctx);
}

// A handler that reads the socket itself: 1 hands the socket over, 0 closes it.
struct Passthru {
  static inline std::vector<std::string> got;
  static inline int goodbyes = 0;
  static inline mgmt_sock_t *kept = nullptr;
  static int input(mgmt_sock_t *msp, char *line, void *) {
    // With msev_passthru the library reads no line for the handler; it passes null and the handler
    // calls mgmt_sock_input.
    EXPECT_EQ(line, nullptr);
    kept = msp;
    char *l = mgmt_sock_input(msp, MS_NO_UNSOLICITED);
    if (!l) return 0;
    got.push_back(l);
    // The copy in got is compared, so the result does not depend on how long the reader's line
    // stays valid.
    return got.back() == "close" ? 0 : 1;
  }
  static void goodbye(mgmt_sock_t *) { goodbyes++; }
};

TEST(MgmtSockEv, PassthruHandsOverOrCloses) {
  Root r;
  evContext ctx;
  ASSERT_EQ(evCreate(&ctx), 0);
  Passthru::got.clear();
  Passthru::goodbyes = 0;
  ASSERT_EQ(mgmt_sock_evListen(ctx, "pt", nullptr, Passthru::goodbye, Passthru::input,
                               msev_passthru, nullptr),
            0);
  int c = connect_to(r.sock("pt"));
  // Both lines come in one write, so after "a" the second may sit in the reader with nothing left
  // on the descriptor. The handler has to be called again for it all the same.
  ASSERT_EQ(write(c, "a\nb\n", 4), 4);
  ASSERT_TRUE(run_until(ctx, [] { return Passthru::got.size() == 2; }));
  // Input consumed and result 1: the socket no longer has a read selection.
  ASSERT_TRUE(run_until(ctx, [&] { return evSelectionCount(ctx) == 1; }));
  EXPECT_EQ(Passthru::goodbyes, 0);
  // Goodbye did not run at the handover; it runs when the new owner closes the socket.
  mgmt_sock_close(Passthru::kept, 0); // the handler's to close now
  EXPECT_EQ(Passthru::goodbyes, 1);
  close(c);

  c = connect_to(r.sock("pt"));
  ASSERT_EQ(write(c, "close\n", 6), 6);
  ASSERT_TRUE(run_until(ctx, [] { return Passthru::goodbyes == 2; }));
  EXPECT_EQ(read_all(c), "");
  close(c);
  evDestroy(ctx);
}

// The highest resident size so far, in KB on Linux. It never falls, so the difference of two calls
// shows only growth beyond every earlier peak in the process.
long peak_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A peer that sends 500,000,000 bytes without a LF, a block at a time,
// until the socket is closed on it; the bytes it got out.
size_t send_long_line(int fd) {
  static const std::string block(65536, 'x');
  size_t sent = 0;
  while (sent < 500000000) {
    // MSG_NOSIGNAL turns a closed peer into an error result; SIGPIPE would end the whole test
    // program. A short send needs no offset, as the bytes are all alike.
    ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += (size_t)n;
  }
  return sent;
}

// One line of 500 MB to the event-driven reader and to mgmt_sock_input: the
// reader stops at its default bound, says so with the bound, and the server
// closes the peer; its memory grows by no more than the bound allows.
TEST(MgmtSockBound, LongLineIsRefusedAtTheDefaultBound) {
  LogCapture log;
  Root r;
  evContext ctx;
  ASSERT_EQ(evCreate(&ctx), 0);
  Server::lines.clear();
  Server::goodbyes = 0;
  ASSERT_EQ(
      mgmt_sock_evListen(ctx, "long", nullptr, Server::goodbye, Server::input, nullptr, nullptr),
      0);
  long before = peak_rss_kb();
  int c = connect_to(r.sock("long"));
  // A complete line ahead of the long one must still be delivered.
  ASSERT_EQ(write(c, "short\n", 6), 6);
  size_t sent = 0;
  std::thread peer([&] { sent = send_long_line(c); });
  bool closed = run_until(ctx, [] { return Server::goodbyes == 1; });
  shutdown(c, SHUT_RDWR); // a peer still sending stops
  peer.join();
  close(c);
  EXPECT_TRUE(closed);
  EXPECT_EQ(Server::lines, (std::vector<std::string>{"short"}));
  // Counts what the socket accepted, buffers included. Less than a fifth of the 500 MB shows that
  // the peer was cut off and did not simply finish.
  EXPECT_LT(sent, 100000000u);
  EXPECT_NE(log.text().find("input line longer than 1048576 bytes refused"), std::string::npos)
      << log.text();
  EXPECT_EQ(evSelectionCount(ctx), 1);
  evDestroy(ctx);

  SockPair p;
  // Blocking mode makes mgmt_sock_input wait for more of the line; otherwise it could return null
  // for lack of data before reaching the bound.
  ASSERT_EQ(mgmt_sock_nblockio(p.msp, 0), 1);
  std::thread peer2([&] { sent = send_long_line(p.sv[1]); });
  errno = 0;
  EXPECT_EQ(mgmt_sock_input(p.msp, 0), nullptr);
  EXPECT_EQ(errno, EMSGSIZE);
  // Wakes the sender, which may be blocked on a full socket; without it the join could wait for
  // ever.
  shutdown(p.sv[0], SHUT_RDWR);
  peer2.join();
  EXPECT_LT(sent, 100000000u);
  EXPECT_LT(peak_rss_kb() - before, 64 * 1024) << "KB";
}

// Answers every line with 80 bytes and notes the most output ever queued.
struct Answerer {
  static inline size_t lines = 0, most_queued = 0;
  static inline int goodbyes = 0;
  static inline uint32_t flags = FWBUF_SYNC; // write-through, or only queued
  static int input(mgmt_sock_t *msp, char *, void *) {
    lines++;
    // 78 characters and CR LF make the 80 bytes that the totals below count with.
    static const std::string reply(78, 'r');
    mgmt_sock_puts(msp, reply.c_str(), FWBUF_CRLF | flags);
    // Sampled right after the answer is queued, when the queue is at its longest for this line.
    most_queued = std::max(most_queued, (size_t)msp->ms_fwbp->fwb_queued);
    return 0;
  }
  static void goodbye(mgmt_sock_t *) { goodbyes++; }
};

// A peer that sends commands without end and never reads its answers: once
// its queued output reaches the bound it is not read (its sends stall in its
// own socket), another peer is served meanwhile, and past the deadline it is
// closed and logged.
TEST(MgmtSockBound, PeerThatNeverReadsIsPausedThenClosed) {
  LogCapture log;
  Root r;
  evContext ctx;
  ASSERT_EQ(evCreate(&ctx), 0);
  mgmt_sock_set_output_bound(65536, 1);
  Answerer::lines = Answerer::most_queued = 0;
  Answerer::goodbyes = 0;
  ASSERT_EQ(mgmt_sock_evListen(ctx, "deaf", nullptr, Answerer::goodbye, Answerer::input, nullptr,
                               nullptr),
            0);
  long before = peak_rss_kb();
  int deaf = connect_to(r.sock("deaf"));
  size_t sent = 0;
  std::thread peer([&] {
    std::string block;
    // Whole 14-byte commands only: 4,682 of them make 65,548 bytes, so one block can follow
    // another without splitting a command.
    while (block.size() < 65536)
      block += "show version\r\n";
    while (sent < 20000000) {
      ssize_t n = send(deaf, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += (size_t)n;
    }
  });
  // Paused: no more lines are taken although the peer keeps sending.
  ASSERT_TRUE(run_until(ctx, [] { return Answerer::most_queued >= 65536; }));
  // Lines taken up to the pause. Any later increase must come from the other peer, whose single
  // command makes it at_pause + 1.
  size_t at_pause = Answerer::lines;
  auto t0 = std::chrono::steady_clock::now();
  int other = connect_to(r.sock("deaf"));
  ASSERT_EQ(write(other, "show version\n", 13), 13);
  fcntl(other, F_SETFL, O_NONBLOCK);
  ssize_t answer = 0;
  EXPECT_TRUE(run_until(ctx, [&] {
    char b[128];
    // Adds up the answer over several calls. The extra call that run_until makes finds nothing to
    // read and leaves the sum at 80.
    ssize_t n = read(other, b, sizeof b);
    if (n > 0) answer += n;
    return answer == 80;
  })); // served while the first waits
  EXPECT_EQ(Answerer::lines, at_pause + 1);
  ASSERT_TRUE(run_until(ctx, [] { return Answerer::goodbyes == 1; }));
  auto held = std::chrono::steady_clock::now() - t0;
  shutdown(deaf, SHUT_RDWR);
  peer.join();
  close(deaf);
  close(other);
  // The clock was started after the pause began, so less than the full second of the deadline may
  // be measured; half a second leaves room for that.
  EXPECT_GE(held, std::chrono::milliseconds(500));
  // The bound stops further reading but does not cut an answer, so the queue may pass it by one
  // answer of 80 bytes.
  EXPECT_LE(Answerer::most_queued, 65536u + 80u);
  EXPECT_EQ(Answerer::lines, at_pause + 1);
  EXPECT_LT(sent, 20000000u);
  EXPECT_LT(peak_rss_kb() - before, 16 * 1024) << "KB";
  EXPECT_NE(log.text().find("bytes of queued output (bound 65536) for 1 s: closed"),
            std::string::npos)
      << log.text();
  // The other peer's descriptor is closed, but the loop has not yet seen its end of file, so its
  // read selection still counts.
  EXPECT_EQ(evSelectionCount(ctx), 2); // the listener and the other peer
  EXPECT_TRUE(run_until(ctx, [&] { return evSelectionCount(ctx) == 1; })); // its end read
  // Zeros bring back the defaults, as the next two checks confirm.
  mgmt_sock_set_output_bound(0, 0);
  EXPECT_EQ(mgmt_sock_output_max(), MGMT_SOCK_OUTPUT_MAX);
  EXPECT_EQ(mgmt_sock_output_seconds(), MGMT_SOCK_OUTPUT_SECONDS);
  evDestroy(ctx);
}

// The peer that stopped reading takes its output at last: it is read again,
// beginning with what it sent meanwhile, and nothing it sent is lost; answers
// that were only queued count once the socket has taken what it can (a bound
// below one answer: each goes whole at once, and the peer is read on).
TEST(MgmtSockBound, PausedPeerIsReadAgainOnceItsOutputDrains) {
  // The last case has a bound of 64, less than one answer of 80 bytes, so each answer passes it.
  // Reading must still resume, or the peer would stall after its first command.
  struct Case {
    uint32_t flags, bound;
  } cases[] = {{FWBUF_SYNC, 16384}, {0, 16384}, {0, 64}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.flags << " " << k.bound);
    Answerer::flags = k.flags;
    Root r;
    evContext ctx;
    ASSERT_EQ(evCreate(&ctx), 0);
    // The 30 seconds outlast the 20 seconds of the read loop below, so a paused peer is not closed
    // for slowness in this test.
    mgmt_sock_set_output_bound(k.bound, 30);
    Answerer::lines = Answerer::most_queued = 0;
    ASSERT_EQ(mgmt_sock_evListen(ctx, "slow", nullptr, nullptr, Answerer::input, nullptr, nullptr),
              0);
    int c = connect_to(r.sock("slow"));
    const size_t commands = 20000; // 280 KB in, 1.6 MB out
    std::string in;
    for (size_t i = 0; i < commands; i++)
      in += "show version\r\n";
    size_t got = 0;
    std::thread peer([&] {
      size_t off = 0;
      while (off < in.size()) {
        // Goes on from where the last send stopped, so a lost command can only be the server's
        // doing.
        ssize_t n = send(c, in.data() + off, in.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += (size_t)n;
      }
    });
    ASSERT_TRUE(run_until(ctx, [&] { return Answerer::most_queued >= k.bound; }));
    fcntl(c, F_SETFL, O_NONBLOCK);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got < commands * 80 && std::chrono::steady_clock::now() < end) {
      evRunOnce(ctx, 5);
      char b[65536];
      ssize_t n;
      while ((n = read(c, b, sizeof b)) > 0)
        got += (size_t)n;
    }
    peer.join();
    EXPECT_EQ(Answerer::lines, commands);
    EXPECT_EQ(got, commands * 80);
    // Only write-through answers keep the queue within one answer of the bound; answers that are
    // just queued may pile up further before the socket is tried.
    if (k.flags) {
      EXPECT_LE(Answerer::most_queued, k.bound + 80u);
    }
    close(c);
    EXPECT_TRUE(run_until(ctx, [&] { return evSelectionCount(ctx) == 1; })); // its end read
    mgmt_sock_set_output_bound(0, 0);
    evDestroy(ctx);
  }
  Answerer::flags = FWBUF_SYNC;
}

// One answer far over the bound, taken slowly while the next command waits:
// the peer reads, so the deadline (1 s) counts from its last progress, and it
// gets the answer whole and the next one after it.
TEST(MgmtSockBound, SlowReaderOfALargeAnswerIsNotClosed) {
  Root r;
  evContext ctx;
  ASSERT_EQ(evCreate(&ctx), 0);
  mgmt_sock_set_output_bound(4096, 1);
  static std::string big(2000000, 'y');
  static int goodbyes = 0;
  // The initializer above runs once per process; this assignment resets the count if the test is
  // repeated.
  goodbyes = 0;
  auto input = [](mgmt_sock_t *msp, char *line, void *) -> int {
    if (strcmp(line, "go") == 0)
      mgmt_sock_write(msp, big.data(), big.size(), FWBUF_SYNC);
    else
      mgmt_sock_puts(msp, "ok", FWBUF_SYNC);
    return 0;
  };
  ASSERT_EQ(mgmt_sock_evListen(
                ctx, "lg", nullptr, [](mgmt_sock_t *) { goodbyes++; }, input, nullptr, nullptr),
            0);
  int c = connect_to(r.sock("lg"));
  // "next" arrives with "go" and has to wait while the large answer is far above the 4,096 byte
  // bound. Its "ok" and LF are the 3 bytes added to the total below.
  ASSERT_EQ(write(c, "go\nnext\n", 8), 8);
  fcntl(c, F_SETFL, O_NONBLOCK);
  size_t got = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto end = t0 + std::chrono::seconds(20);
  while (got < big.size() + 3 && goodbyes == 0 && std::chrono::steady_clock::now() < end) {
    evRunOnce(ctx, 5);
    char b[8192];
    // At most 8,192 bytes per turn: 2,000,000 bytes take at least 245 reads, more than 1.2 seconds
    // of sleep alone.
    ssize_t n = read(c, b, sizeof b);
    if (n > 0) got += (size_t)n;
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // about 2 s in all
  }
  // The transfer must outlast the 1 second deadline, or the missing goodbye would prove nothing.
  EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(goodbyes, 0);
  EXPECT_EQ(got, big.size() + 3);
  close(c);
  EXPECT_TRUE(run_until(ctx, [&] { return evSelectionCount(ctx) == 1; }));
  mgmt_sock_set_output_bound(0, 0);
  evDestroy(ctx);
}

// Fills the library's own address type, which has a length field; the port is given in host order.
quarn_sockaddr_in_t inet(const char *ip, int port) {
  quarn_sockaddr_in_t a{};
  a.sin_len = sizeof a;
  a.sin_family = QUARN_AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

TEST(MgmtSockAddr, TextForms) {
  setenv("QUARN_RTBL_NORESOLVE", "1", 1); // no resolver traffic from tests
  auto a = inet("192.0.2.1", 22);
  EXPECT_STREQ(soc_satoascii(&a), "192.0.2.1");
  EXPECT_STREQ(soc_satoasciif(&a), "192.0.2.1:22");
  // The name form joins the port with '+', the address form with ':'.
  EXPECT_STREQ(soc_satonamef(&a), "192.0.2.1+22"); // no name: the address
  quarn_sockaddr_un_t un{};
  un.sun_len = 106;
  un.sun_family = QUARN_AF_UNIX;
  // An empty path gives null and not an empty string; with a path filled in, the same structure
  // gives the path.
  EXPECT_EQ(soc_satoascii(&un), nullptr);
  strcpy(un.sun_path, "/var/run/a_mgmt");
  EXPECT_STREQ(soc_satoasciif(&un), "/var/run/a_mgmt");
  quarn_sockaddr_in6_t in6{};
  in6.sin6_family = QUARN_AF_INET6;
  // An IPv6 address has no text form here: the result is null, with EIDRM in errno.
  EXPECT_EQ(soc_satoascii(&in6), nullptr);
  EXPECT_EQ(errno, EIDRM);
}

TEST(MgmtSockAddr, PeerHelpers) {
  LogCapture log;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(soc_islocal(sv[0]), 1);
  EXPECT_EQ(soc_is_seqpacket(sv[0]), 0);
  EXPECT_EQ(soc_istnp(sv[0]), 0);
  EXPECT_EQ(soc_remotename(sv[0]), nullptr); // local sockets have no routing table
  int sq[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sq), 0);
  EXPECT_EQ(soc_is_seqpacket(sq[0]), 1);
  int pp[2];
  ASSERT_EQ(pipe(pp), 0);
  EXPECT_EQ(soc_islocal(pp[0]), 1); // not a socket: nothing outside this host
  int t = socket(AF_INET, SOCK_STREAM, 0);
  // An unconnected TCP socket makes getpeername fail, which is logged and answered with 0, not
  // local.
  EXPECT_EQ(soc_islocal(t), 0); // no peer to identify
  EXPECT_NE(log.text().find("ROROVO_GETPEERNAME_LOCAL_FAILED: soc_islocal: getpeername failed"),
            std::string::npos);
  EXPECT_EQ(soc_is_seqpacket(-1), 0); // logged, and the process lives on
  EXPECT_NE(log.text().find("ROROVO_SOCKET_FAILURE: getsockopt:"), std::string::npos);
  for (int fd : {sv[0], sv[1], sq[0], sq[1], pp[0], pp[1], t})
    close(fd);
}

TEST(MgmtSockAddr, LoopbackPeerName) {
  setenv("QUARN_RTBL_NORESOLVE", "1", 1);
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one; getsockname fetches it into sa for the connect
  // below.
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len);
  listen(l, 1);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  EXPECT_STREQ(soc_remotename(c), "127.0.0.1");
  // Loopback TCP does not count as local, although the peer is on this host; the UNIX sockets
  // above do.
  EXPECT_EQ(soc_islocal(c), 0);
  close(c);
  close(l);
}

TEST(MgmtSockRolling, SlotsHandedOutInTurn) {
  // The test may start at any slot of the ring, so it counts from whichever it gets: calls 2 to 32
  // must return other slots. The block stored in the slot is left to the ring, which hands it out
  // empty on the 33rd call.
  void **first = mgmt_get_rolling_buffer();
  *first = malloc(8);
  for (int i = 1; i < 32; i++)
    EXPECT_NE(mgmt_get_rolling_buffer(), first);
  EXPECT_EQ(mgmt_get_rolling_buffer(), first); // the 33rd is the first again, emptied
  EXPECT_EQ(*first, nullptr);
}

} // namespace
