/*
 * Exercises the Host-header character set, the per-address connection cap and the static module
 * table against a real kit runtime. The cap tests share a fixture that builds the runtime, HTTP
 * service, server and default host in that order and installs no hooks. They therefore call
 * admitConnection directly, and its answer depends on the connections the host already holds. The
 * module test builds its own runtime, because the static-modules hook has to be set before the
 * first server is created.
 */
#include "hardening.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <quarn/test_reset.h>

namespace {

// An empty value passes because strspn and strlen are both 0. For "a@b" strspn stops at 1 while
// the length is 3, so the value is refused.
TEST(WebmandHostHeader, CharacterSet) {
  struct {
    const char *value;
    int ok;
  } cases[] = {
      {"", 1},
      {"example.com", 1},
      {"127.0.0.1:18080", 1},
      {"[::1]:18080", 1},
      {"[fe80::1]", 1},
      {"a_b-c.D9", 1},
      {"a@b", 0},
      {"a b", 0},
      {"a/b", 0},
      {"a\tb", 0},
      {"host%2f", 0},
      {"h\xc3\xa9", 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(is_valid_host_header(c.value), c.ok) << c.value;
}

// A server host with fake connections on socketpairs.
class WebmandConnCount : public ::testing::Test {
protected:
  void SetUp() override {
    quarn_test_reset_all();
    mpr = mprCreate(0, nullptr);
    http = maCreateHttp(mpr);
    server = maCreateServer(http, "t", ".", "127.0.0.1", 18999);
    host = server->defaultHost;
  }
  void TearDown() override { mprFree(mpr); }
  MaConn *addConn(const char *ip) {
    MprSocket *sp = mprCreateSocket(mpr);
    return maCreateConn(http, nullptr, host, sp, ip, 1000);
  }
  Mpr *mpr;
  MaHttp *http;
  MaServer *server;
  MaHost *host;
};

// The first address is a prefix of the second and the tail of the third, so a prefix or substring
// comparison would give a count above 3.
TEST_F(WebmandConnCount, CountsExactAddressText) {
  for (int i = 0; i < 3; i++)
    addConn("127.0.0.1");
  addConn("127.0.0.10");
  addConn("::ffff:127.0.0.1");
  EXPECT_EQ(maGetConnCount(host, "127.0.0.1"), 3);
  EXPECT_EQ(maGetConnCount(host, "127.0.0.10"), 1);
  EXPECT_EQ(maGetConnCount(host, "127.0.0.2"), 0);
}

TEST_F(WebmandConnCount, CapAdmitsThirtyFirstRefusesThirtySecond) {
  for (int i = 0; i < 30; i++)
    addConn("10.0.0.1");
  // With 30 held, 30 > 30 is false and one more is admitted. The call itself adds nothing, hence
  // the addConn before the refusal at 31.
  EXPECT_EQ(admitConnection(host, nullptr, "10.0.0.1", 1), 1);
  addConn("10.0.0.1");
  EXPECT_EQ(admitConnection(host, nullptr, "10.0.0.1", 1), 0);
  EXPECT_EQ(admitConnection(host, nullptr, "10.0.0.2", 1), 1);
}

TEST_F(WebmandConnCount, CountedPerDefaultHostOfTheListeningAddress) {
  MaHost *other = maCreateHost(server, nullptr, "127.0.0.2", 18999);
  for (int i = 0; i < 31; i++)
    addConn("10.0.0.1");
  EXPECT_EQ(admitConnection(host, nullptr, "10.0.0.1", 1), 0);
  EXPECT_EQ(maGetConnCount(other, "10.0.0.1"), 0);
  EXPECT_EQ(admitConnection(other, nullptr, "10.0.0.1", 1), 1);
}

TEST_F(WebmandConnCount, ClosedConnectionsNoLongerCount) {
  MaConn *a = addConn("10.0.0.1");
  addConn("10.0.0.1");
  maCloseConn(a);
  EXPECT_EQ(maGetConnCount(host, "10.0.0.1"), 1);
}

TEST(WebmandStaticModules, ThirteenSlotsOnceAndUnloadInOrder) {
  quarn_test_reset_all();
  Mpr *mpr = mprCreate(0, nullptr);
  MaHttp *http = maCreateHttp(mpr);
  maSetStaticModulesHook(http, maLoadStaticModules);
  maCreateServer(http, "one", ".", nullptr, 0);
  ASSERT_EQ(webmand_static_module_count(), 13);
  EXPECT_STREQ(webmand_static_module(0)->name, "authFilter");
  EXPECT_STREQ(webmand_static_module(8)->name, "cvauthHandler");
  EXPECT_STREQ(webmand_static_module(12)->name, "PhoneHomeClient");
  EXPECT_STREQ(webmand_static_module(4)->name, "fileHandler");
  EXPECT_STREQ(webmand_static_module(7)->name, "uploadFilter");
  EXPECT_EQ(maLookupStage(http, "uploadFilter")->match, matchUpload);
  // Loading the stages also installs the request hooks, with no separate call.
  EXPECT_EQ(http->hooks.accept, admitConnection);
  // A second server registers nothing again.
  MaModule *first = webmand_static_module(0);
  maCreateServer(http, "two", ".", nullptr, 0);
  EXPECT_EQ(webmand_static_module(0), first);
  EXPECT_EQ(maLookupModule(http, "authFilter"), first);
  // Unloading comes before the runtime is freed, because it still uses the remembered http handle.
  maUnloadStaticModules();
  EXPECT_EQ(maLookupModule(http, "fileHandler"), nullptr);
  EXPECT_EQ(maLookupStage(http, "fileHandler"), nullptr);
  mprFree(mpr);
}

} // namespace
