// SSL directives, the protocol-set arithmetic and the context set-up.
#include "ssl.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <quarn/test_reset.h>

#include <string>

#include "hardening.h"

namespace {

// Tests the protocol-set functions on their own, and the directive handlers and context set-up
// against a server object that is never started. For the latter, the fixture resets state, loads
// the SSL module and makes one host under /srv before each test. directive() feeds one line to
// that host's location and config() reads back the result, which is null until a first SSL line
// has been accepted for parsing.
class Ssl : public ::testing::Test {
protected:
  void SetUp() override {
    quarn_test_reset_all();
    mpr = mprCreate(0, nullptr);
    http = maCreateHttp(mpr);
    // A fatal failure here makes gtest skip the test body, so tests can rely on a loaded module.
    ASSERT_NE(maSslModuleInit(http, nullptr), nullptr);
    server = maCreateServer(http, "t", "/srv", nullptr, 0);
    host = maCreateHost(server, nullptr, "127.0.0.1", 0);
  }
  void TearDown() override { mprDestroy(mpr); }
  int directive(const char *key, const char *value) {
    std::string v = value;
    // The parser takes a writable char pointer, hence the local copy of the literal.
    return sslParseLocationDirective(http, host, host->location, key, v.data());
  }
  MprSsl *config() { return sslLocationConfig(host->location); }
  Mpr *mpr = nullptr;
  MaHttp *http = nullptr;
  MaServer *server = nullptr;
  MaHost *host = nullptr;
};

// The bits are 1 for SSLv2, 2 for SSLv3, 4 for TLSv1, 8 for TLSv1.1 and 16 for TLSv1.2, so "ALL"
// is 31 and "ALL -SSLv2 -SSLv3" is 31 - 1 - 2 = 28.
TEST(ssl_protocol, BitSetTable) {
  struct Case {
    const char *value;
    int bits;
  } cases[] = {
      {"ALL -SSLv2 -SSLv3", 28},
      {"TLSv1.2", 16},
      {"-SSLv3", 0},
      {"SSLv2", 1},
      {"", 0},
      {"all\t-sslv2  -SSLV3", 28},
      {"+TLSv1.1 +TLSv1.2", 24},
      {"TLSv1.2 TLSv1.3 TLSv12 bogus", 16}, // unknown words are ignored
      {"ALL -TLSv1", 27},
      {"TLSv1 -ALL TLSv1.1", 8},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sslParseProtocols(c.value), c.bits) << '"' << c.value << '"';
}

TEST(ssl_protocol, OptionMapping) {
  // The mask leaves out the SSLv2 option, which is part of every result. In the table, 6 is SSLv3
  // plus TLSv1, so the three newer versions must be off.
  const unsigned long all =
      SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
  struct Case {
    int bits;
    unsigned long off;
  } cases[] = {
      {28, SSL_OP_NO_SSLv3},
      {16, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1},
      {0, all},
      {1, all}, // SSL 2 is never on
      {31, 0},
      {6, SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sslProtocolOptions(c.bits) & all, c.off) << c.bits;
}

// "SSLEngine on" alone is enough to create a configuration with the defaults.
TEST_F(Ssl, DefaultWithoutProtocolDirective) {
  EXPECT_EQ(directive("SSLEngine", "on"), 1);
  EXPECT_EQ(config()->protocols, WEBMAND_SSL_DEFAULT_PROTOCOLS);
  EXPECT_EQ(config()->protocols, 16);
  EXPECT_EQ(config()->verifyDepth, 6);
  EXPECT_EQ(directive("SSLProtocol", ""), 1);
  EXPECT_EQ(config()->protocols, 0); // the empty value gives the empty set
}

TEST_F(Ssl, Directives) {
  EXPECT_EQ(directive("SSLEngine", "off"), 1);
  EXPECT_EQ(host->secure, 0);
  EXPECT_EQ(sslHostConfig(host), nullptr);
  EXPECT_EQ(directive("sslengine", "ON"), 1);
  EXPECT_EQ(host->secure, 1);
  EXPECT_EQ(sslHostConfig(host), config());
  // Quotes are dropped and relative paths go under the server root /srv; the absolute paths below
  // stay unchanged.
  EXPECT_EQ(directive("SSLCertificateFile", "\"certs/server.crt\""), 1);
  EXPECT_STREQ(config()->certFile, "/srv/certs/server.crt");
  EXPECT_EQ(directive("SSLCertificateKeyFile", "/etc/k.pem"), 1);
  EXPECT_STREQ(config()->keyFile, "/etc/k.pem");
  EXPECT_EQ(directive("SSLCACertificateFile", "ca.crt"), 1);
  EXPECT_STREQ(config()->caFile, "/srv/ca.crt");
  EXPECT_EQ(directive("SSLCACertificatePath", "/etc/cas"), 1);
  EXPECT_STREQ(config()->caPath, "/etc/cas");
  EXPECT_EQ(directive("SSLCipherSuite", "HIGH:!aNULL"), 1);
  EXPECT_STREQ(config()->ciphers, "HIGH:!aNULL");
  EXPECT_EQ(directive("SSLVerifyClient", "Require"), 1);
  EXPECT_EQ(config()->verifyClient, 1);
  EXPECT_EQ(directive("SSLVerifyClient", "none"), 1);
  EXPECT_EQ(config()->verifyClient, 0);
  EXPECT_EQ(directive("SSLVerifyClient", "maybe"), -1);
  // An unknown keyword with the SSL prefix gives 0, just like a foreign one such as "Listen"; -1
  // is kept for a bad value.
  EXPECT_EQ(directive("SSLSomethingElse", "x"), 0);
  EXPECT_EQ(directive("Listen", "443"), 0);
}

// The steps share one configuration, so their order matters: each directive adds to what the
// earlier ones left. The certificate files are loaded before the client verification checks, so a
// bad certificate is reported first.
TEST_F(Ssl, ContextFailures) {
  ASSERT_EQ(directive("SSLEngine", "on"), 1);
  EXPECT_EQ(configureSslContext(config()), 0); // no certificate: still a context
  EXPECT_NE(config()->context, nullptr);
  directive("SSLVerifyClient", "require");
  EXPECT_EQ(configureSslContext(config()), -7); // no CA
  directive("SSLCACertificateFile", "/nonexistent/ca.crt");
  EXPECT_EQ(configureSslContext(config()), -12);
  directive("SSLVerifyClient", "none");
  directive("SSLCertificateFile", "/nonexistent/server.crt");
  EXPECT_EQ(configureSslContext(config()), -15);
}

} // namespace
