// Request head parsing on a connection without a socket.
#include <gtest/gtest.h>

#include <string>

#include "src/kit_internal.h"

#include <cstring>
#include <quarn/test_reset.h>

namespace {

// One connection without a socket takes all the heads of a test, so a finished request is freed
// before the next head is parsed.
class kit_parser : public ::testing::Test {
protected:
  void SetUp() override {
    quarn_test_reset_all();
    mpr = mprCreate(0, nullptr);
    http = maCreateHttp(mpr);
    server = maCreateServer(http, "t", "/", nullptr, 0);
    // The document root does not exist, so a status of 0 means a well-formed head and says nothing
    // about a file.
    maConfigureServer(server, nullptr, "/", "/nonexistent", "127.0.0.1", 8080);
    conn =
        maCreateConn(http, maGetListen(server, 0), server->defaultHost, nullptr, "127.0.0.1", 5555);
  }
  void TearDown() override { mprFree(mpr); }
  // Parse one head; answers the failure status (0 when it passed).
  int parse(const std::string &head, int *rc = nullptr) {
    int consumed = 0;
    // The answer is 1 for a complete head, whether it passed or was refused, and 0 while more
    // input is needed.
    int r = kit::parseHead(conn, head.data(), static_cast<int>(head.size()), &consumed);
    if (rc) *rc = r;
    // The -1 keeps a head that is not complete apart from 0, the answer for one that passed.
    if (r != 1) return -1;
    return conn->request->failed ? conn->response->code : 0;
  }
  Mpr *mpr;
  MaHttp *http;
  MaServer *server;
  MaConn *conn;
};

TEST_F(kit_parser, TableOfHeads) {
  // Added to nearly every head, so that a case fails for its own fault and not for a lack of Host.
  const std::string h = "Host: x\r\n";
  // The last head holds a NUL, which would end a C string, so that part is built with its length:
  // X, colon, space, a, NUL, b, CR and LF make 8 bytes. Two equal Content-Length fields pass,
  // while two that differ are refused, since the end of the body would be ambiguous.
  struct {
    std::string head;
    int status;
  } cases[] = {
      {"GET /a.html HTTP/1.1\r\n" + h + "\r\n", 0},
      {"GET /a.html HTTP/1.0\r\n\r\n", 0},
      {"GET /a.html HTTP/1.1\r\n\r\n", 400}, // no Host in 1.1
      {"GET http://h:1/p?q=1 HTTP/1.1\r\n" + h + "\r\n", 0},
      {"GET /a HTTP/2.0\r\n" + h + "\r\n", 505},
      {"GET /a HTTX/1.1\r\n" + h + "\r\n", 400},
      {"GET /a HTTP/1.1 x\r\n" + h + "\r\n", 400},
      {"get /a HTTP/1.1\r\n" + h + "\r\n", 501},
      {"BREW /a HTTP/1.1\r\n" + h + "\r\n", 501},
      {"G(T /a HTTP/1.1\r\n" + h + "\r\n", 400},
      {"GET  /a HTTP/1.1\r\n" + h + "\r\n", 400},
      {"GET a HTTP/1.1\r\n" + h + "\r\n", 400},
      {"GET /a\x01z HTTP/1.1\r\n" + h + "\r\n", 400},
      {"GET /a\xe9 HTTP/1.1\r\n" + h + "\r\n", 400},
      {"GET /a%0d%0aSet-Cookie:x HTTP/1.1\r\n" + h + "\r\n", 400},
      {"GET /a%00.html HTTP/1.1\r\n" + h + "\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\n" + h + "\r\n", 400},
      {"GET /../etc/passwd HTTP/1.1\r\n" + h + "\r\n", 400},
      {"GET /a/%2e%2e/%2e%2e/x HTTP/1.1\r\n" + h + "\r\n", 400},
      {"GET /a HTTP/1.1\nHost: x\r\n\r\n", 400}, // bare LF ends no line
      {"GET /a HTTP/1.1\r\nX: a\nb\r\n" + h + "\r\n", 400},
      {"GET /a HTTP/1.1\r\nX: a\rb\r\n" + h + "\r\n", 400},
      {"GET /a HTTP/1.1\r\nX: a\x7f\r\n" + h + "\r\n", 400},
      {"GET /a HTTP/1.1\r\nX: caf\xc3\xa9\r\n" + h + "\r\n", 0},
      {"GET /a HTTP/1.1\r\nX: a\r\n b\r\n" + h + "\r\n", 400}, // folded line
      {"GET /a HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\n: x\r\n" + h + "\r\n", 400},
      {"GET /a HTTP/1.1\r\nno colon\r\n" + h + "\r\n", 400},
      {"GET /a HTTP/1.1\r\n" + h + h + "\r\n", 400},
      {"POST /a HTTP/1.1\r\n" + h + "Content-Length: 12a\r\n\r\n", 400},
      {"POST /a HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", 400},
      {"POST /a HTTP/1.1\r\n" + h + "Content-Length: 99999999999999999999\r\n\r\n", 400},
      {"POST /a HTTP/1.1\r\n" + h + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"POST /a HTTP/1.1\r\n" + h + "Content-Length: 3\r\nContent-Length: 3\r\n\r\n", 0},
      {"POST /a HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\n", 501},
      {"POST /a HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
      {"POST /a HTTP/1.1\r\n" + h + "Expect: 100-continue\r\n\r\n", 0},
      {"POST /a HTTP/1.1\r\n" + h + "Expect: magic\r\n\r\n", 417},
      {"GET /a HTTP/1.1\r\n" + h + std::string("X: a\0b\r\n", 8) + "\r\n", 400},
  };
  for (auto &c : cases) {
    EXPECT_EQ(parse(c.head), c.status) << c.head;
    // Each case has to start on the connection without the request of the one before, failed or
    // not.
    maFreeRequest(conn);
  }
}

TEST_F(kit_parser, FieldsOfAGoodRequest) {
  // The target is absolute and has a dot segment, and field names come in mixed case, so the
  // checks below see what the parser splits and normalises.
  ASSERT_EQ(parse("POST http://h/d/../p.html?x=1&y=2 HTTP/1.1\r\nHost: [::1]:8080\r\n"
                  "Content-Type: text/plain\r\ncontent-length: 5\r\nCookie: a=b\r\n"
                  "X-Multi: 1\r\nx-multi: 2\r\nExpect: 100-continue\r\n\r\n"),
            0);
  MaRequest *req = conn->request;
  EXPECT_STREQ(req->methodName, "POST");
  EXPECT_EQ(req->method, MA_REQ_POST);
  // "/d/../p.html" becomes "/p.html", with the scheme, the host and the query taken off.
  EXPECT_STREQ(req->url, "/p.html");
  EXPECT_STREQ(req->parsedUri->query, "x=1&y=2");
  EXPECT_STREQ(req->parsedUri->ext, "html");
  EXPECT_STREQ(req->hostName, "[::1]:8080");
  EXPECT_EQ(req->length, 5);
  EXPECT_STREQ(req->contentType, "text/plain");
  EXPECT_STREQ(req->cookie, "a=b");
  EXPECT_TRUE(req->expectContinue);
  // Repeated fields are joined in the order they came, with a comma and a space, and the lookup
  // ignores case.
  EXPECT_STREQ(maGetHeader(conn, "X-MULTI"), "1, 2");
  EXPECT_NE(req->location, nullptr);
}

TEST_F(kit_parser, LimitsOnSizesAndCounts) {
  std::string base = "GET /a HTTP/1.1\r\nHost: x\r\n";
  std::string many = base;
  // Host already counts as one field, so limitHeaderCount - 1 more reach the limit exactly, and
  // the Y field added later is the first one over it.
  for (int i = 0; i < http->limitHeaderCount - 1; i++)
    many += "X" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(parse(many + "\r\n"), 0) << "exactly the header limit";
  maFreeRequest(conn);
  EXPECT_EQ(parse(many + "Y: z\r\n\r\n"), 431);
  maFreeRequest(conn);
  std::string longUri =
      "GET /" + std::string(http->limitUriSize, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  // The leading slash makes the target one character longer than limitUriSize.
  EXPECT_EQ(parse(longUri), 414);
  maFreeRequest(conn);
  // The value alone is as long as the limit, so its name and the other lines take the head over
  // it.
  std::string big = base + "X: " + std::string(http->limitHeaderSize, 'v') + "\r\n\r\n";
  EXPECT_EQ(parse(big), 431);
  maFreeRequest(conn);
  // An unterminated head waits for more until it passes the limit.
  int rc = 0;
  // There is no blank line yet: the helper answers -1, and rc is 0 rather than an error, so the
  // connection would go on reading.
  EXPECT_EQ(parse(base, &rc), -1);
  EXPECT_EQ(rc, 0);
  // Still without a blank line, the head is refused on its size alone; otherwise a client could
  // make it grow without end.
  EXPECT_EQ(parse(base + std::string(http->limitHeaderSize, 'v'), &rc), 431);
}

int gHookCalls;
// Answering 0 drops the header and 1 keeps it. Failing the request is a separate step, so a hook
// could drop a header and let the request pass.
int refuseHost(MaConn *conn, cchar *name, cchar *value) {
  gHookCalls++;
  if (strcasecmp(name, "host") == 0 && strchr(value, '@')) {
    maFailRequest(conn, 404, "Invalid host header");
    return 0;
  }
  return 1;
}

TEST_F(kit_parser, HeaderHookCanFailAndDropButParsingGoesOn) {
  maSetHeaderHook(http, refuseHost);
  gHookCalls = 0;
  // The hook's 404 stands, although the dropped Host leaves this HTTP/1.1 request without a host
  // name, which by itself gives 400.
  EXPECT_EQ(parse("GET /a HTTP/1.1\r\nHost: a@b\r\nX-After: 1\r\n\r\n"), 404);
  // Two calls, for Host and for X-After: the failure does not stop the fields after it from
  // reaching the hook.
  EXPECT_EQ(gHookCalls, 2);
  EXPECT_EQ(conn->request->hostName, nullptr);
  EXPECT_EQ(maGetHeader(conn, "Host"), nullptr);
  EXPECT_STREQ(maGetHeader(conn, "X-After"), "1");
  EXPECT_NE(conn->request->location, nullptr) << "the error page can be reached";
}

TEST(kit_parser_chunked, DecodesWholeAndByteByByte) {
  // Two chunks, the second with an extension, then the last chunk with a trailer. The sizes match
  // the text: "hello" has 5 bytes and ", world" has 7. "NEXT" stands for the start of a following
  // request.
  const std::string body = "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  kit::ChunkState cs;
  std::string out;
  bool done = false;
  int used = kit::decodeChunked(cs, body.data(), static_cast<int>(body.size()), out, &done);
  EXPECT_TRUE(done);
  EXPECT_EQ(out, "hello, world");
  // The count of bytes used ends after the blank line that closes the trailer, so what follows is
  // left for the next request.
  EXPECT_EQ(body.substr(static_cast<size_t>(used)), "NEXT");

  kit::ChunkState cs2;
  std::string out2;
  done = false;
  // The state carries the position from call to call, so a size line, the data or a CRLF can be
  // cut at any byte. The loop stops at done, before "NEXT" is fed.
  for (size_t i = 0; i < body.size() && !done; i++)
    ASSERT_EQ(kit::decodeChunked(cs2, body.data() + i, 1, out2, &done), 1);
  EXPECT_EQ(out2, "hello, world");
}

TEST(kit_parser_chunked, RejectsMalformedBodies) {
  const char *bad[] = {
      "zz\r\nhello\r\n",       // not hex
      "5\r\nhelloXX0\r\n\r\n", // no CRLF after data
      "5\nhello\r\n",          // bare LF
      "1234567890abcdef0\r\n", // size too long
      "\r\n",                  // empty size
  };
  for (const char *b : bad) {
    // The decoder keeps its place in the state, so each body needs a new one.
    kit::ChunkState cs;
    std::string out;
    bool done = false;
    EXPECT_EQ(kit::decodeChunked(cs, b, static_cast<int>(strlen(b)), out, &done), -1) << b;
  }
}

} // namespace
