// The out-of-process stand-in served on a thread, reached through the seam's
// default backend (RTSOCK_SIM_SOCKET), as a daemon under test would reach it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <quarn/rtslib.h>
#include <quarn/rtsock_sim.h>

namespace {

// Gathers the texts the library reports through err_cb. The handle keeps only a raw pointer to the
// Reports given to open(), so the Reports must outlive the handle.
struct Reports {
  std::vector<std::string> texts;
  static void cb(rtslib_cookie *, void *arg, uint32_t, const char *t) {
    static_cast<Reports *>(arg)->texts.push_back(t);
  }
};

// Runs one Server on its own thread per test. A test calls start() first, then open() for each
// client handle; stop() may come from the test or from TearDown().
class OutOfProcess : public ::testing::Test {
protected:
  void start(rts::sim::Config cfg = rts::sim::Config{}) {
    dir_ = ::testing::TempDir() + "rtsock_srv_" + std::to_string(getpid());
    mkdir(dir_.c_str(), 0700);
    path_ = dir_ + "/k";
    dump_ = dir_ + "/req";
    // Sessions append to the dump file, so one left by an earlier run in this directory would
    // upset the sizes the tests check.
    unlink(dump_.c_str());
    cfg.dump_path = dump_;
    server_ = std::make_unique<rts::sim::Server>(cfg);
    server_->on_session = [](rts::sim::Session &s) {
      // Answer enveloped messages with themselves, as a codec-aware handler would.
      s.handler = [](rts::sim::Session &, const rts::sim::Bytes &m,
                     std::vector<rts::sim::Bytes> &out) {
        // Returning false hands the message on to the session's built-in replies, so raw requests
        // still get their usual answer.
        if (m.size() < 4 || m[0] != 0x22 || m[1] != 0x50) return false;
        out.push_back(m);
        return true;
      };
    };
    std::string err;
    ASSERT_EQ(server_->start(path_, &err), 0) << err;
    ASSERT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    // run_rc_ is written by this thread and read only after join(), so it needs no lock. The read
    // end of the pipe is what lets stop() wake run().
    thread_ = std::thread([this] { run_rc_ = server_->run(stop_[0]); });
    setenv("RTSOCK_SIM_SOCKET", path_.c_str(), 1);
  }
  void stop() {
    // Makes a second call harmless: a test may stop the server itself and TearDown() calls stop()
    // again. It also covers a start() that failed before the thread existed.
    if (!thread_.joinable()) return;
    char b = 1;
    ASSERT_EQ(write(stop_[1], &b, 1), 1);
    // The thread uses server_ and the pipe, so it has to end before either is released.
    thread_.join();
    EXPECT_EQ(run_rc_, 0);
    server_.reset();
    close(stop_[0]);
    close(stop_[1]);
    struct stat st;
    EXPECT_NE(lstat(path_.c_str(), &st), 0) << "socket left behind";
  }
  // rmdir() removes only an empty directory, so the socket (through stop()) and the dump file have
  // to go first.
  void TearDown() override {
    stop();
    unsetenv("RTSOCK_SIM_SOCKET");
    unlink(dump_.c_str());
    rmdir(dir_.c_str());
  }
  rtslib_cookie *open(Reports &r, uint8_t sender = 3) {
    rtslib_cookie *h = rtslib_cookie_create();
    // The callback is set before rtslib_set_defaults() connects, so that reports from the
    // handshake are caught too. Callers must use the returned pointer, which is null when
    // connecting fails.
    h->err_cb = Reports::cb;
    h->err_cb_arg = &r;
    return rtslib_set_defaults(h, sender);
  }
  // Gives the raw bytes of the requests recorded so far, back to back; a missing file reads as an
  // empty string.
  std::string dump() {
    std::ifstream f(dump_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir_, path_, dump_;
  std::unique_ptr<rts::sim::Server> server_;
  std::thread thread_;
  int stop_[2] = {-1, -1};
  // Starts at a value other than 0, so the check in stop() passes only if run() really returned 0.
  int run_rc_ = -1;
};

TEST_F(OutOfProcess, HandshakeRequestAndReply) {
  start();
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Reports r;
  rtslib_cookie *h = open(r);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(r.texts.empty());
  // One count byte plus one version byte for each type from 0 to 108: 1 + 109 = 110.
  EXPECT_EQ(h->version_len, 110u);
  void *msg = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(rtslib_iflsm_get_by_name(h, "ge-0/0/1", 0, 1, 4, &msg), 0);
  memcpy(&len, (uint8_t *)msg + 8, 4);
  // The request took 84 bytes, but default_replies() echoes no more than the header, which leaves
  // 72.
  EXPECT_EQ(len, 72u);
  rtslib_msg_free(h, msg);
  // Options, the backtrace sysctl and a clear go through the control channel.
  EXPECT_EQ(rtslib_set_io_min_elapse(h, 10, 0), 0);
  h->kbt = 1;
  EXPECT_EQ(rtslib_iflsm_clear_by_index(h, 4, 0), 0);
  uint8_t buf[RTSLIB_MSG_MAX];
  EXPECT_EQ(rtslib_msg_read(h, buf, nullptr), EAGAIN); // a clear has no answer
  EXPECT_TRUE(r.texts.empty());
  std::string d = dump();
  // The get (84 bytes) and the clear (72 bytes) are the only messages; options and sysctl writes
  // are not dumped. Offset 84 + 6 is thus the op byte of the clear.
  ASSERT_EQ(d.size(), 84u + 72u);
  EXPECT_EQ((uint8_t)d[84 + 6], 6);
  rtslib_close(h);
}

TEST_F(OutOfProcess, SessionHandlerAnswersEnvelopes) {
  start();
  Reports r;
  rtslib_cookie *h = open(r);
  ASSERT_NE(h, nullptr);
  // A 12-byte envelope header with body length 28 and kind 5, then 28 zero bytes, 40 in all.
  // envelope_replies() would return nothing for this body, so the echo has to come from the
  // session handler.
  uint8_t env[40] = {0x22, 0x50, 0, 0, 28, 0, 0, 0, 5, 0, 0, 0};
  ASSERT_EQ(rtslib_write(h, env, sizeof env), 0);
  void *m = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(rtslib_long_msg_read(h, &m, &len), 0);
  EXPECT_EQ(len, 40u);
  EXPECT_EQ(memcmp(m, env, 40), 0);
  rtslib_msg_free(h, m);
  rtslib_close(h);
}

TEST_F(OutOfProcess, ConnectionsHaveTheirOwnSessions) {
  start();
  Reports r1, r2;
  rtslib_cookie *a = open(r1), *b = open(r2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  void *m1 = nullptr, *m2 = nullptr;
  ASSERT_EQ(rtslib_iflsm_clear_by_index(a, 1, 0), 0); // a moves on to seq 3
  ASSERT_EQ(rtslib_iflsm_get_by_index(b, 2, 0, 4, &m2), 0);
  ASSERT_EQ(rtslib_iflsm_get_by_index(a, 1, 0, 4, &m1), 0);
  uint32_t s1, s2;
  memcpy(&s1, (uint8_t *)m1 + 12, 4);
  memcpy(&s2, (uint8_t *)m2 + 12, 4);
  // The first request on each handle carries seq 2. The clear used it up on a, while b still had
  // it for its get.
  EXPECT_EQ(s1, 3u);
  EXPECT_EQ(s2, 2u);
  rtslib_msg_free(a, m1);
  rtslib_msg_free(b, m2);
  rtslib_close(a);
  rtslib_close(b);
  EXPECT_TRUE(r1.texts.empty());
  EXPECT_TRUE(r2.texts.empty());
}

TEST_F(OutOfProcess, FaultsTravelBack) {
  rts::sim::Config cfg;
  cfg.write_errno = ENOBUFS;
  cfg.setopt_errno = EPERM;
  // Only the count byte changes. The handshake still succeeds, and the mismatch shows up as a
  // report instead of a null handle.
  cfg.vector[0] = 100;
  start(cfg);
  Reports r;
  rtslib_cookie *h = open(r);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(r.texts.size(), 2u); // type count, then the failed sender id
  EXPECT_NE(r.texts[0].find("expected 109 got 100"), std::string::npos);
  EXPECT_EQ(r.texts[1],
            "rtslib: WARNING setsockopt(ROUTE_SENDER_ID) failed, " + std::string(strerror(EPERM)));
  EXPECT_EQ(rtslib_iflsm_clear_by_index(h, 1, 0), ENOBUFS);
  rtslib_close(h);
}

TEST_F(OutOfProcess, GoneStandInFailsTheCallsWithoutHanging) {
  start();
  Reports r;
  rtslib_cookie *h = open(r);
  ASSERT_NE(h, nullptr);
  // The server goes away while h is still open, so the calls below run against a dead connection.
  stop();
  EXPECT_NE(rtslib_iflsm_clear_by_index(h, 1, 0), 0);
  EXPECT_EQ(rtslib_set_io_min_elapse(h, 1, 0), -1);
  rtslib_close(h);
  Reports r2;
  // The environment variable still names the socket path, but stop() saw it removed, hence ENOENT
  // in the text.
  EXPECT_EQ(open(r2), nullptr);
  ASSERT_EQ(r2.texts.size(), 1u);
  EXPECT_EQ(r2.texts[0], "rtslib: ERROR rtslib_connect(): Failed to open a new routing socket "
                         "with errno " +
                             std::to_string(ENOENT) + "\n");
}

} // namespace
