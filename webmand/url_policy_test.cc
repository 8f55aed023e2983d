// The URL policy of each interface class, row by row, the path encoding of
// redirect targets, and the access-server signing against known answers
// (computed independently with Python's hashlib and cryptography).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "urlpolicy.h"
#include "zqsign.h"

using webmand::UrlAction;
using webmand::UrlRequest;

namespace {

// Pins down the URL policy and the access-server signing with fixed inputs and expected results.
// Cls names the four combinations of the two interface flags in UrlRequest; each Row gives a
// request and the decision expected for it, and one test runs the whole table through url_policy.
// Separate tests cover the path length limit, the text helpers, and the checksum and session id
// encryption.
enum Cls { kShared, kVpn, kMgmt, kNone };

struct Row {
  Cls cls;
  const char *keyword;
  const char *path;
  bool get;
  const char *cookie;
  UrlAction action;
  const char *target;
  bool mgtUrlLogin;
};

constexpr auto N = UrlAction::None;
constexpr auto W = UrlAction::Rewrite;
constexpr auto R = UrlAction::Redirect;
const std::string kLong = "/" + std::string(251, 'a') + ".php"; // 256 characters
// The matching cookie comes second, so the policy has to look past the first pair to find it.
const char *const C = "a=1; dvpn_mgt_url_login=mgmt";

// In "mgmt/sub" only the first segment counts as the management path, so "/mgmt" still matches.
// The "/mgmt/x.php" row of the VPN class is the only one expecting mgtUrlLogin; the same path on
// the other two management rows expects false. With the cookie in C, "/login" and "/index"
// redirect to "/mgmt", while "/index.php" is left alone.
const Row kRows[] = {
    // Shared interface (web management and VPN portal).
    {kShared, "", "/", true, "", W, "/dynamic-vpn", false},
    {kShared, "", "/", false, "", W, "/dynamic-vpn", false},
    {kShared, "mgmt", "/login", false, "", N, "", false},
    {kShared, "", "/x/dynamic-vpn/a.php", true, "", N, "", false},
    {kShared, "", "/index", true, "", W, "/error", false},
    {kShared, "", "/index.php", true, "", W, "/error", false},
    {kShared, "", "/login", true, "", W, "/error", false},
    {kShared, "", "/login.php", true, "", W, "/error", false},
    {kShared, "", "/other.php", true, "", N, "", false},
    {kShared, "mgmt", "/mgmt/x.php", true, "", W, "/login", false},
    {kShared, "mgmt/sub", "/mgmt", true, "", W, "/login", false},
    {kShared, "mgmt", "/a/dynamic-vpn", true, "", N, "", false},
    {kShared, "mgmt", "/index.php", true, "", W, "/error", false},
    {kShared, "mgmt", "/login/x", true, "", N, "", false},
    {kShared, "mgmt", "/other.php", true, "", N, "", false},
    // VPN portal only.
    {kVpn, "mgmt", "/", true, "", W, "/dynamic-vpn", false},
    {kVpn, "mgmt", "///", true, "", W, "/dynamic-vpn", false},
    {kVpn, "mgmt", "/vpnx.php", true, "", N, "", false},
    {kVpn, "mgmt", "/dynamic-vpn/login.php", false, "", N, "", false},
    {kVpn, "mgmt", "/quarn-auth", true, "", N, "", false},
    {kVpn, "mgmt", "/quarn-disconnect.php", true, "", N, "", false},
    {kVpn, "mgmt", "/test", true, "", N, "", false},
    {kVpn, "mgmt", "/mgmt/x.php", true, "", W, "/login", true},
    {kVpn, "", "/login/x.php", true, "", W, "/error", false},
    {kVpn, "mgmt", "/index.php", false, C, N, "", false},
    {kVpn, "mgmt", "/login", true, C, R, "/mgmt", false},
    {kVpn, "mgmt", "/index", true, C, R, "/mgmt", false},
    {kVpn, "mgmt", "/index.php", true, C, N, "", false},
    {kVpn, "mgmt", "/login", true, "dvpn_mgt_url_login=other", W, "/error", false},
    // The mark is the cookie of that name whose value is the keyword; with
    // no keyword there is none.
    {kVpn, "", "/index", true, "dvpn_mgt_url_login=login", W, "/error", false},
    {kVpn, "", "/index.php", true, "dvpn_mgt_url_login=", W, "/error", false},
    {kVpn, "mgmt", "/index.php", true, "a=xdvpn_mgt_url_login=mgmt", W, "/error", false},
    {kVpn, "mgmt", "/index.php", true, "a=dvpn_mgt_url_login=mgmt", W, "/error", false},
    {kVpn, "mgmt", "/index.php", true, "dvpn_mgt_url_login=mgmtx", W, "/error", false},
    {kVpn, "mgmt", "/index", true, "x=1;dvpn_mgt_url_login=mgmt ", R, "/mgmt", false},
    {kVpn, "mgmt", "/index.php", true, "", W, "/error", false},
    // Web management only.
    {kMgmt, "mgmt", "/dynamic-vpn/login.php", true, "", W, "/error", false},
    {kMgmt, "mgmt", "/a/dynamic-vpn", true, "", N, "", false},
    {kMgmt, "mgmt", "/mgmt/x.php", true, "", W, "/login", false},
    {kMgmt, "", "/login", true, "", N, "", false},
    {kMgmt, "mgmt", "/index.php", true, "", N, "", false},
    // Neither.
    {kNone, "", "/index.php", true, "", W, "/error", false},
};

TEST(url_policy, EveryRowOfEachInterfaceClass) {
  for (const Row &row : kRows) {
    UrlRequest r;
    // kShared sets both flags and kNone neither, so the four classes cover each combination.
    r.mgmtIf = row.cls == kShared || row.cls == kMgmt;
    r.dvpnIf = row.cls == kShared || row.cls == kVpn;
    r.keyword = row.keyword;
    r.path = row.path;
    r.get = row.get;
    r.cookie = row.cookie;
    auto d = webmand::url_policy(r);
    std::string what = std::string("class ") + std::to_string(row.cls) + " keyword '" +
                       row.keyword + "' path " + row.path;
    EXPECT_EQ(d.action, row.action) << what;
    // For None the target has no meaning to the caller, so it is left unchecked; mgtUrlLogin is
    // compared for all rows.
    if (row.action != N) {
      EXPECT_EQ(d.target, row.target) << what;
    }
    EXPECT_EQ(d.mgtUrlLogin, row.mgtUrlLogin) << what;
  }
}

TEST(url_policy, LongPathIsTheErrorResourceOnEveryClass) {
  for (Cls cls : {kShared, kVpn, kMgmt, kNone}) {
    // Both paths have 256 characters, one with a leading slash and one without, so the limit is
    // shown to depend on length and not on the slash.
    for (const std::string &path : {kLong, kLong.substr(1) + "x"}) {
      UrlRequest r;
      r.mgmtIf = cls == kShared || cls == kMgmt;
      r.dvpnIf = cls == kShared || cls == kVpn;
      r.keyword = "mgmt";
      r.path = path;
      auto d = webmand::url_policy(r);
      EXPECT_EQ(d.action, W);
      EXPECT_EQ(d.target, "/error");
    }
  }
  UrlRequest r;
  r.mgmtIf = true;
  // Dropping the slash leaves 251 + 4 = 255 characters, the longest path that still gets the
  // ordinary rules.
  const std::string limit = kLong.substr(1); // 255 characters are handled
  r.path = limit;
  EXPECT_EQ(webmand::url_policy(r).action, N);
}

TEST(url_policy, SegmentsAndManagementUrlText) {
  EXPECT_EQ(webmand::first_segment("/a/b"), "a");
  EXPECT_EQ(webmand::first_segment("//a"), "a");
  // Leading slashes are skipped, but a path of nothing but slashes has no segment and comes back
  // whole.
  EXPECT_EQ(webmand::first_segment("///"), "///");
  // An empty keyword falls back to "login".
  EXPECT_EQ(webmand::management_url_text(""), "login");
  EXPECT_EQ(webmand::management_url_text("mgmt/x"), "mgmt");
}

TEST(url_policy, RedirectPathsKeepTheUriSetAndEncodeTheRest) {
  EXPECT_EQ(webmand::uri_path_encode("/a-Z._~/!$'()*+,;=:@9"), "/a-Z._~/!$'()*+,;=:@9");
  // CR and LF must come out encoded, or a redirect target could end its header line early. The
  // last byte, 0xC3, checks that values above 0x7F are treated as unsigned and give two hex
  // digits.
  EXPECT_EQ(webmand::uri_path_encode("/a b\r\n&#?%\"<\x7f\xc3"),
            "/a%20b%0D%0A%26%23%3F%25%22%3C%7F%C3");
}

TEST(access_server_signing, KnownAnswers) {
  const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  // The 16 characters copied in are followed by zeros, so this id ends at its first NUL, unlike
  // the full one below.
  uint8_t sess[32] = {};
  memcpy(sess, "S3SS10N-ID-00001", 16);
  // Room for the hex text and its NUL: 20 digest bytes make 40 digits, and the 32-byte session id
  // makes 64.
  char sum[41], enc[65];
  ASSERT_EQ(calculateChecksum("gw1", mac, 74, sess, "s3cret", sum), 1);
  EXPECT_STREQ(sum, "EAA192531D31A8179D1E49A323142BF009284257");
  ASSERT_EQ(encryptSessionID(enc, sess, "s3cret"), 1);
  EXPECT_STREQ(enc, "E31EE28CA8CAC0C2C9BA4ACB34C1762E91F4BCB38D8C78B60CEDFFA9FEAE7942");
  // Unterminated fields are read within their sizes: a 32-byte gateway id
  // and session id without NUL give the digest of exactly those bytes.
  char gw[40];
  memset(gw, 'g', sizeof gw);
  uint8_t full[40];
  memset(full, 'S', sizeof full);
  ASSERT_EQ(calculateChecksum(gw, mac, 1, full, "k", sum), 1);
  // The hashed text joins the fields without separators: gateway id, MAC as dashed hex, the number
  // in decimal, session id, then the secret.
  std::string text = std::string(32, 'g') + "00-11-22-33-44-55" + "1" + std::string(32, 'S') + "k";
  unsigned char d[20];
  ASSERT_NE(get_sha1(text.data(), text.size(), d), nullptr);
  std::string hex;
  for (unsigned char c : d) {
    hex += to_hex_str(c >> 4);
    // The whole byte is passed for the second digit, so this relies on to_hex_str using only the
    // low four bits: 0xEA gives "E" from the shift and "A" here.
    hex += to_hex_str(c);
  }
  EXPECT_EQ(sum, hex);
}

} // namespace
