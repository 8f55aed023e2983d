// The failure path: first failure only, error documents, the error-page
// hook and the kit's own error body.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_util.h"

using kittest::rawExchange;
using kittest::statusOf;

namespace {

// Gives the value of the first header with exactly this name, or "" when there is none. The line
// break in front keeps "Location" from matching the end of a longer name. Skipping the name and 4
// more characters covers that break, the colon and the blank: 12 for "Location".
std::string gReply(const std::string &out, const std::string &header) {
  size_t i = out.find("\r\n" + header + ": ");
  if (i == std::string::npos) return "";
  i += header.size() + 4;
  return out.substr(i, out.find("\r\n", i) - i);
}

// "/twice" fails twice; only the first failure counts.
int matchTwice(MaConn *, MaStage *, cchar *url) {
  return strcmp(url, "/twice") == 0;
}
int runTwice(MaQueue *q) {
  // The markup in this message lets a test check that the error body escapes it.
  maFailRequest(q->conn, 403, "first <b>failure</b>");
  maFailRequest(q->conn, 500, "second failure");
  return -1;
}

// The text is allocated from the request and lives as long as it does. Status 404 gives
// /oops.php?code=404.
char *hookTarget(MaConn *conn, int status) {
  return mprAsprintf(conn->request, -1, "/oops.php?code=%d", status);
}

class kit_error : public ::testing::Test {
protected:
  // The hook and error documents are set before the server runs.
  void startWith(bool hook, bool errorDoc) {
    // Static, so the lambdas below can read them without a capture. Each call sets them again
    // before the server starts.
    static bool sHook, sDoc;
    sHook = hook;
    sDoc = errorDoc;
    srv.start(
        [](MaHttp *http) {
          MaStage *s = maCreateHandler(http, "twice", MA_STAGE_ALL | MA_STAGE_VIRTUAL);
          s->match = matchTwice;
          s->run = runTwice;
        },
        [](MaHttp *http, MaHost *host) {
          if (sHook) maSetErrorPageHook(http, hookTarget);
          if (sDoc) maAddErrorDocument(host->location, 404, "/notfound.html");
        });
    ASSERT_GT(srv.port, 0);
  }
  // Asks for the connection to be closed after the one reply. Each header line in extra needs its
  // own line break at the end.
  std::string get(const std::string &path, const std::string &extra = "") {
    return rawExchange(srv.port, "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + extra +
                                     "Connection: close\r\n\r\n");
  }
  kittest::Server srv;
};

TEST_F(kit_error, KitErrorBodyWithoutHookOrErrorDocument) {
  startWith(false, false);
  std::string out = get("/twice");
  // The status is that of the first failure, 403, not the 500 that follows.
  EXPECT_EQ(statusOf(out), 403);
  EXPECT_NE(out.find("<title>Document Error: Forbidden</title>"), std::string::npos);
  EXPECT_NE(out.find("Access Error: 403 -- Forbidden"), std::string::npos);
  EXPECT_NE(out.find("first &lt;b&gt;failure&lt;/b&gt;"), std::string::npos) << "escaped";
  EXPECT_EQ(out.find("second failure"), std::string::npos) << "only the first failure counts";
  EXPECT_EQ(gReply(out, "Cache-Control"), "no-cache");
  EXPECT_EQ(gReply(out, "Location"), "");
}

TEST_F(kit_error, HookRedirectsEveryFailedRequestWithALocation) {
  startWith(true, false);
  // The redirect is absolute and built from the Host header that get() sends.
  std::string base = "http://h";
  struct {
    std::string path;
    std::string target;
  } cases[] = {
      {"/missing.html", "/oops.php?code=404"},
      {"/twice", "/oops.php?code=403"},
  };
  for (auto &c : cases) {
    std::string out = get(c.path);
    EXPECT_EQ(statusOf(out), 302) << c.path;
    EXPECT_EQ(gReply(out, "Location"), base + c.target) << c.path;
  }
  // Failing before the URL is known leaves no location: the kit's body.
  std::string out = rawExchange(srv.port, "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(statusOf(out), 400);
  EXPECT_NE(out.find("Document Error: Bad Request"), std::string::npos);
}

TEST_F(kit_error, ErrorDocumentWinsOverTheHook) {
  startWith(true, true);
  std::string out = get("/missing.html");
  EXPECT_EQ(statusOf(out), 302);
  EXPECT_EQ(gReply(out, "Location"), "http://h/notfound.html");
  // The document is registered for 404 only, so a 403 still goes to the hook.
  out = get("/twice");
  EXPECT_EQ(gReply(out, "Location"), "http://h/oops.php?code=403");
}

TEST_F(kit_error, FailedRequestKeepsTheConnectionWhenItsBodyIsSmall) {
  startWith(true, false);
  // A failed POST whose small body is read away; the next request on the
  // same connection is served.
  std::string two = "POST /missing.html HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                    "GET /hello.html HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  // Both requests are sent together. If the 5 bytes of "hello" were left unread, they would be
  // taken for the start of the GET; the 200 further on shows that they were not.
  std::string out = rawExchange(srv.port, two);
  EXPECT_EQ(statusOf(out), 302);
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(out.find("<p>hello</p>"), std::string::npos);
}

} // namespace
