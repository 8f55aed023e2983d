// CGI gateway rules: caching exception, nph names, names a client may set,
// the head of a program's output.
#include "cgi.h"
#include "cgihead.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// The rows need both halves, in any letter case: a management or configuration path, and
// "download" in the query as key or value. "/index.php?download=1" has only the second half and
// gives 0, as do a null and an empty query on a configuration page.
TEST(CgiRules, NoCacheException) {
  struct Case {
    const char *uri;
    const char *query;
    int cacheable;
  } cases[] = {
      {"/CONFIGURATION/x.cgi?DOWNLOAD=1", "DOWNLOAD=1", 1},
      {"/manage/backup.php?what=download", "what=download", 1},
      {"/x/ManageIt.php?a=DownLoad", "a=DownLoad", 1},
      {"/configuration/x.cgi", nullptr, 0},
      {"/configuration/x.cgi?", "", 0},
      {"/configuration/x.cgi?view=1", "view=1", 0},
      {"/index.php?download=1", "download=1", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(cgiKeepsCacheable(c.uri, c.query), c.cacheable) << c.uri;
}

// The mark counts at the front ("nph-") or the end ("-nph") of the base name, in lower case. The
// two ends differ when nothing else is left: "nph-" alone gives 1, "/a/-nph" gives 0. A directory
// such as "/nph-dir" does not count.
TEST(CgiRules, NphNames) {
  struct Case {
    const char *program;
    int nph;
  } cases[] = {
      {"/cgi-bin/nph-test", 1}, {"nph-", 1},          {"/a/b-nph", 1}, {"/a/-nph", 0},
      {"/a/xnph", 0},           {"/nph-dir/prog", 0}, {"/a/NPH-x", 0}, {"/a/test-nph.cgi", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(cgiIsNph(c.program), c.nph) << c.program;
}

TEST(CgiRules, FormVariableNames) {
  // Reserved as classes and names, in any case, whether or not the server
  // sets them on a given request; names of other characters; others pass.
  const char *allowed = "rsargs x user_name A1 username token ike_id clientid test cpx KVDX TZX "
                        "ap_name";
  // Sharing a part with a reserved name is not enough to be reserved: "succ_ap_name" is listed
  // here, while "ap_name" is among the allowed ones.
  const char *reserved =
      "LD_PRELOAD ld_library_path PATH IFS PHPRC PHP_VALUE HTTP_PROXY http_proxy GCONV_PATH KVD "
      "PYTHONPATH BASHOPTS BASH_ENV path_x PATH_TRANSLATED path_info SCRIPT_FILENAME "
      "DOCUMENT_ROOT document_root REMOTE_USER remote_addr AUTH_TYPE auth_user HTTPS https "
      "HTTPS_PORT CONTENT_TYPE QUERY_STRING REDIRECT_URL redirect_status REQUEST_URI SERVER_GK_RC "
      "GATEWAY_INTERFACE ORIG_PATH_INFO CONFIG_DB_CHANGED db_modified KVD_REUSED DEBUG_LEVEL "
      "IDLE_TIMEOUT JAILPATH CRV_PRODUCT URL_HOST TZ cp_success CP_HEADER_LOGO "
      "AUTHD_AUTHENTICATE_RC DYN_VPN_CLIENT_TOKEN X_QUARN_CLIENT_ID webauth_lsys AUTH_ID "
      "succ_ap_name management_url dvpn_mgt_url_login FILE_FILENAME_f";
  // The streams split the lists at blanks, so each literal piece but the last must end in one.
  // Without it two names would join, "TZX" and "ap_name" into "TZXap_name", and neither would be
  // tested.
  std::istringstream ok(allowed), no(reserved);
  for (std::string n; ok >> n;) {
    EXPECT_TRUE(cgiIsSafeFormVarName(n.c_str())) << n;
    EXPECT_FALSE(cgiIsReservedName(n.c_str())) << n;
  }
  for (std::string n; no >> n;) {
    EXPECT_FALSE(cgiIsSafeFormVarName(n.c_str())) << n;
    EXPECT_TRUE(cgiIsReservedName(n.c_str())) << n;
  }
  // These fail for their characters or for being empty, so the reserved check is not asked about
  // them. They need a list of their own because splitting at blanks would break up "a b" and
  // "x\ny" and lose "".
  for (const char *n : {"BASH_FUNC_x%%", "a-b", "a b", "", "x\ny"})
    EXPECT_FALSE(cgiIsSafeFormVarName(n)) << n;
}

TEST(CgiHead, BlockAfterTheStatusLine) {
  // A status line with a bare LF or CR LF, then the block up to the first
  // blank line after it; what follows is body, whatever it says.
  struct Case {
    const char *out;
    const char *status; // "" without a status line
    const char *fields; // "name=value;" each
    const char *body;
  } cases[] = {
      {"HTTP/1.0 200 OK\n\nLocation: http://elsewhere.example/\n", "200", "",
       "Location: http://elsewhere.example/\n"},
      {"HTTP/1.0 200 OK\r\n\r\nLocation: http://elsewhere.example/\r\n", "200", "",
       "Location: http://elsewhere.example/\r\n"},
      {"HTTP/1.0 200 OK\nX-A: 1\n\nbody", "200", "X-A=1;", "body"},
      {"HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nbody", "200", "X-A=1;", "body"},
      {"HTTP/1.0 200 OK\n\nhello", "200", "", "hello"},
      {"HTTP/1.0 200 OK\r\n\r\nhello", "200", "", "hello"},
      {"HTTP/1.0 200 OK\n\nx-from-body: injected\n", "200", "", "x-from-body: injected\n"},
      {"HTTP/1.0 200 OK\n\nany text\n\nmore", "200", "", "any text\n\nmore"},
      {"HTTP/1.1 404 Gone Away\nContent-Type: text/plain\r\nX-B:\t two\r\n\nz", "404",
       "Content-Type=text/plain;X-B=two;", "z"},
      {"Status: 201\r\nX-C: 3\r\n\r\n\r\nrest", "", "Status=201;X-C=3;", "\r\nrest"},
      {"Location: /x\n\n", "", "Location=/x;", ""},
      // No ":" in the block, or no blank line: all of it is body.
      {"plain words\n\nsee: this", "", "", "plain words\n\nsee: this"},
      {"no header block at all", "", "", "no header block at all"},
      {"HTTP/1.0 200 OK\nno colon here", "200", "", "no colon here"},
  };
  for (const Case &c : cases) {
    std::string out = c.out;
    cgihead::Head whole = cgihead::parse(out, true);
    ASSERT_EQ(whole.outcome, cgihead::Head::Done) << out;
    EXPECT_EQ(whole.status, c.status) << out;
    std::string fields;
    for (const cgihead::Field &f : whole.fields)
      fields += f.name + "=" + f.value + ";";
    EXPECT_EQ(fields, c.fields) << out;
    // For "HTTP/1.0 200 OK\nX-A: 1\n\nbody" the block starts at 16, the blank line is at 23 and
    // bodyAt is 24. Where the block has no ":" or no blank line, bodyAt goes back to the start of
    // the block, which is 0 without a status line.
    EXPECT_EQ(out.substr(whole.bodyAt), c.body) << out;
    // Split across reads: nothing is decided before the blank line (or the
    // end) arrives, and then the same as from the whole output.
    for (size_t n = 0; n < out.size(); n++) {
      // Every output here is shorter than kHeadWait, so with ended false only a blank line can
      // decide the head. "plain words\n\nsee: this" is decided at 13 bytes with its body at 0, and
      // the ":" that arrives later must not change that.
      cgihead::Head part = cgihead::parse(std::string_view(out).substr(0, n), false);
      if (part.outcome == cgihead::Head::More) continue;
      EXPECT_TRUE(part.blank) << out << " at " << n;
      EXPECT_EQ(part.bodyAt, whole.bodyAt) << out << " at " << n;
      EXPECT_EQ(part.fields.size(), whole.fields.size()) << out << " at " << n;
    }
  }
}

TEST(CgiHead, StatusIsThreeDigitsFrom200To599) {
  // (head, code set, or "" for a bad status)
  const struct {
    const char *out;
    // 0 means the head names no status and still succeeds; -1 means it must fail.
    int code;
  } cases[] = {
      {"Status: 200\n\n", 200},
      {"Status: 404 Not Found\n\n", 404},
      {"Status:\t599\tx\n\n", 599},
      {"HTTP/1.0 201 Made\n\n", 201},
      {"HTTP/1.0 302 Found\nStatus: 503\n\n", 503},
      {"Content-Type: text/plain\n\n", 0},
      {"Status: 99999\n\n", -1},
      {"Status: -1\n\n", -1},
      {"Status: 0\n\n", -1},
      {"Status: abc\n\n", -1},
      {"Status: 4294967496\n\n", -1},
      {"Status: 100\n\n", -1},
      {"Status: 199\n\n", -1},
      {"Status: 600\n\n", -1},
      {"Status: 200abc\n\n", -1},
      {"Status: +200\n\n", -1},
      {"Status: 0200\n\n", -1},
      {"Status:\n\n", -1},
      {"Status: 200\nStatus: 1000\n\n", -1},
      {"HTTP/1.1 99999 Big\n\n", -1},
      {"HTTP/1.1 100 Continue\nX-A: 1\n\n", -1},
  };
  // The last status wins when all are valid, so 302 followed by "Status: 503" gives 503, but one
  // bad field fails the whole head. 4294967496 is 2^32 + 200 and would wrap to 200 in 32 bits; it
  // is refused because its fourth character is not a blank.
  for (auto &c : cases) {
    cgihead::Head h = cgihead::parse(c.out, true);
    if (c.code >= 0) {
      EXPECT_EQ(h.outcome, cgihead::Head::Done) << c.out;
      EXPECT_EQ(h.code, c.code) << c.out;
    } else {
      EXPECT_EQ(h.outcome, cgihead::Head::Failed) << c.out;
      EXPECT_EQ(h.failStatus, 502) << c.out;
      EXPECT_STREQ(h.failText, "Bad CGI status") << c.out;
      // A failure undoes what was already taken. In "Status: 200" then "Status: 1000", the first
      // field sets the code to 200 and the second resets it to 0 and clears both collected fields.
      EXPECT_EQ(h.code, 0) << c.out;
      EXPECT_TRUE(h.fields.empty()) << c.out;
    }
  }
}

// At most 18 digits are taken, so the value stays below 10^18 and the sum cannot overflow a long
// long. 1234567890123456789 would still fit, but its 19 digits are refused. Trailing blanks are
// trimmed before counting.
TEST(CgiHead, LengthIsACleanNumber) {
  const struct {
    const char *value;
    long long length; // -1: not a length
  } cases[] = {
      {"0", 0},
      {"5", 5},
      {"123456789012345678", 123456789012345678LL},
      {"7 \t", 7},
      {"", -1},
      {"abc", -1},
      {"-5", -1},
      {"+5", -1},
      {"5x", -1},
      {"5 6", -1},
      {"0x10", -1},
      {"1234567890123456789", -1},
      {"99999999999999999999", -1},
  };
  for (auto &c : cases) {
    // Starting at -1 shows that a length of "0" is really stored, since validLength writes its
    // result only on success.
    long long n = -1;
    EXPECT_EQ(cgihead::validLength(c.value, &n), c.length >= 0) << c.value;
    if (c.length >= 0) {
      EXPECT_EQ(n, c.length) << c.value;
    }
  }
}

TEST(CgiHead, HeadersOfTheConnectionAreDropped) {
  cgihead::Head h = cgihead::parse("Transfer-Encoding: chunked\r\nConnection: close\r\n"
                                   "keep-alive: 5\r\nUpgrade: h2c\r\nTE: trailers\r\n"
                                   "Trailer: X\r\nProxy-Authenticate: Basic\r\n"
                                   "PROXY-CONNECTION: close\r\nX-Kept: 1\r\n"
                                   "Content-Type: text/plain\r\nProxyish: 2\r\n\r\nbody",
                                   true);
  ASSERT_EQ(h.outcome, cgihead::Head::Done);
  std::string kept, dropped;
  for (const cgihead::Field &f : h.fields)
    kept += f.name + ";";
  for (const std::string &n : h.dropped)
    dropped += n + ";";
  // "Proxyish" stays because the prefix compared is "proxy-", hyphen included.
  EXPECT_EQ(kept, "X-Kept;Content-Type;Proxyish;");
  EXPECT_EQ(dropped, "Transfer-Encoding;Connection;keep-alive;Upgrade;TE;Trailer;"
                     "Proxy-Authenticate;PROXY-CONNECTION;");
  // A name that is no token is dropped whole: cut at a NUL it could pose
  // as a framing header.
  const std::string odd("Upgrade\0x: h2c\nContent-Length\0: 5\nStatus\0: 100\n"
                        "X Y: 1\n: empty\nX\x01: 2\nOk-1: 3\n\nbody",
                        81);
  // The string was built with its length, 81, because a plain literal would end at the first NUL.
  // The number must follow any edit of the text.
  h = cgihead::parse(odd, true);
  ASSERT_EQ(h.outcome, cgihead::Head::Done);
  ASSERT_EQ(h.fields.size(), 1u);
  EXPECT_EQ(h.fields[0].name, "Ok-1");
  EXPECT_EQ(h.dropped.size(), 6u);
  // "Status" with a NUL behind it is not taken as a status field; otherwise its 100 would have
  // failed the head with 502.
  EXPECT_EQ(h.code, 0);
}

TEST(CgiHead, FailuresAndTheWaitBound) {
  cgihead::Head h = cgihead::parse("HTTP/1.0\r\n\r\n", false);
  EXPECT_EQ(h.outcome, cgihead::Head::Failed);
  EXPECT_EQ(h.failStatus, 502);
  // The first line's ":" makes this a header block, so the line without one is an error. With no
  // ":" in the whole block, the same text would be body.
  h = cgihead::parse("Content-Type: text/plain\r\nthis line has no colon\r\n\r\nbody", false);
  EXPECT_EQ(h.outcome, cgihead::Head::Failed);
  EXPECT_EQ(h.failStatus, 400);
  EXPECT_TRUE(h.failConnection);
  // Without a blank line: wait while open and short, else take what there is.
  std::string open = "HTTP/1.0 200 OK\nX-A: 1\n";
  // These 23 bytes are below kHeadWait and have no blank line, so the same text gives More while
  // the output is open and Done once it has ended.
  EXPECT_EQ(cgihead::parse(open, false).outcome, cgihead::Head::More);
  h = cgihead::parse(open, true);
  EXPECT_EQ(h.outcome, cgihead::Head::Done);
  // The body starts at 16, just after the status line: without a blank line, "X-A: 1" is not
  // trusted as a header.
  EXPECT_EQ(open.substr(h.bodyAt), "X-A: 1\n");
  // 23 + 2048 bytes passes the bound, so the head is decided although the output is still open,
  // and X-A again counts as body.
  std::string longer = open + std::string(cgihead::kHeadWait, 'x');
  h = cgihead::parse(longer, false);
  EXPECT_EQ(h.outcome, cgihead::Head::Done);
  EXPECT_TRUE(h.fields.empty());
}

} // namespace
