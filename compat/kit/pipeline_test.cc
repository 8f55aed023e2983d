// The request pipeline end to end: an in-process server on loopback, driven
// by curl and by raw sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <netinet/tcp.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_util.h"

using kittest::rawExchange;
using kittest::run;
using kittest::statusOf;

namespace {

// Guards the trace: the callbacks run on the server's threads while the test reads from its own.
std::mutex gMu;
std::vector<std::string> gTrace;
void trace(const std::string &s) {
  std::lock_guard<std::mutex> g(gMu);
  gTrace.push_back(s);
}
// Swapping empties the shared list in the same locked step, so no entry is lost or seen twice.
std::vector<std::string> takeTrace() {
  std::lock_guard<std::mutex> g(gMu);
  std::vector<std::string> t;
  t.swap(gTrace);
  return t;
}

// A plain prefix test with no regard to path segments: "/record" also counts as below "/rec".
bool prefixed(cchar *url, cchar *prefix) {
  return strncmp(url, prefix, strlen(prefix)) == 0;
}

// "/echo": answers the body's length and its bytes back, length unknown
// (so the answer is chunked on HTTP/1.1).
int matchEcho(MaConn *, MaStage *, cchar *url) {
  return prefixed(url, "/echo");
}
int runEcho(MaQueue *q) {
  MaConn *conn = q->conn;
  maSetResponseMimeType(conn, "text/plain");
  // The length is -1 when the request announced none. No entity length is set, which is why the
  // answer goes out in chunks on HTTP/1.1.
  maWrite(q, "len=%lld\n", static_cast<long long>(conn->request->length));
  return 0;
}

// Recording handler "/rec": every callback leaves a trace; the body is
// echoed in upper case through the "upper" filter.
int matchRec(MaConn *, MaStage *, cchar *url) {
  return prefixed(url, "/rec");
}
void openRec(MaQueue *q) {
  trace("open");
}
void startRec(MaQueue *q) {
  trace("start");
}
// Filled by incomingRec, then sent and emptied by runRec. It has no lock of its own, so the tests
// send one "/rec" request at a time.
std::string gRecBody;
void incomingRec(MaQueue *q, MaPacket *packet) {
  // The end packet only marks the end of the body and is not read for content; the handler frees
  // both kinds, as it passes neither on.
  if (packet->flags & MA_PACKET_END) {
    trace("end");
  } else {
    trace("data");
    gRecBody.append(packet->content->start, static_cast<size_t>(maGetPacketLength(packet)));
  }
  maFreePacket(q, packet);
}
int runRec(MaQueue *q) {
  trace("run");
  // The length has to be known before the header packet is made; then header, data and end are
  // queued in the order they are sent.
  maSetEntityLength(q->conn, static_cast<int64_t>(gRecBody.size()));
  maPutForService(q, maCreateHeaderPacket(q->conn), 0);
  maWriteBlock(q, gRecBody.data(), static_cast<int>(gRecBody.size()));
  maPutForService(q, maCreateEndPacket(q->conn), 1);
  // Emptied only after the block is written, so that the next request starts with no bytes of this
  // one.
  gRecBody.clear();
  return 0;
}
void closeRec(MaQueue *q) {
  trace("close");
}

int matchUpper(MaConn *, MaStage *, cchar *url) {
  return prefixed(url, "/rec");
}
// Takes packets until the queue is empty or the next stage is full. A packet that is not accepted
// goes back to the queue, so it is neither lost nor overtaken by the ones behind it.
void serviceUpper(MaQueue *q) {
  trace("service");
  while (MaPacket *p = maGet(q)) {
    if (!maWillNextQueueAccept(q, p)) {
      maPutBack(q, p);
      return;
    }
    // A packet can come without content. Letters change in place and none are added, so the length
    // set by runRec stays right.
    if (p->content)
      for (char *c = p->content->start; c < p->content->end; c++)
        *c = static_cast<char>(toupper(*c));
    maPutNext(q, p);
  }
}
// Matches every request and has no service callback, so its one trace entry shows when filters are
// matched.
int matchNoop(MaConn *, MaStage *, cchar *url) {
  trace("match-noop");
  return 1;
}

// "/old/..." is rewritten onto the file tree, "/loop" keeps asking again.
std::atomic<int> gRewrites;
int rewriteOld(MaConn *conn) {
  MaRequest *req = conn->request;
  if (prefixed(req->url, "/loop")) {
    // The URL is left as it was and 1 asks for another pass, so only the server's own limit ends
    // this; the counter shows how many passes it allowed.
    gRewrites++;
    return 1;
  }
  if (prefixed(req->url, "/old/")) {
    // Skipping 4 characters drops "/old" and keeps the slash: "/old/hello.html" becomes
    // "/hello.html".
    maSetRequestUri(conn, req->url + 4, nullptr);
    return 1;
  }
  return 0;
}

// "/redir": a redirect through the request's redirect callback; the
// response carries a destructor that runs when the request is done.
std::atomic<int> gDestroyed;
int onResponseFree(void *) {
  gDestroyed++;
  return 0;
}
// Puts a line break and a header into the target on purpose, to see that they are escaped on the
// way out. The string hangs below the request and is freed with it.
const char *redirectCb(MaConn *conn, int status, cchar *target) {
  return mprAsprintf(conn->request, -1, "%s&via=cb%d\r\nX-Injected: 1", target, status);
}
int matchRedir(MaConn *conn, MaStage *, cchar *url) {
  return prefixed(url, "/redir");
}
int runRedir(MaQueue *q) {
  MaConn *conn = q->conn;
  // Nothing uses the block; its destructor tells when the response is freed.
  mprAllocWithDestructor(conn->response, 16, onResponseFree);
  // Set before maRedirect, which is what calls it.
  maSetRedirectCallback(conn, redirectCb);
  maRedirect(conn, 301, "/target?x=1");
  return 0;
}

// "/form": query and url-encoded body become form variables; headers
// become environment variables before start.
std::atomic<int> gEnvCalls;
void envCb(MaConn *conn) {
  gEnvCalls++;
}
int matchForm(MaConn *conn, MaStage *, cchar *url) {
  // Set before the prefix is tested, so it is set on each connection this match is asked about,
  // whether or not the handler takes the request.
  maSetEnvCallback(conn, envCb);
  return prefixed(url, "/form");
}
int runForm(MaQueue *q) {
  MaConn *conn = q->conn;
  MaRequest *req = conn->request;
  maSetEntityLength(conn, -1);
  // A dash stands for a form variable that is not there. The last field tells whether the client's
  // Proxy header became HTTP_PROXY, a name that programs commonly read as their own proxy setting.
  maWrite(q, "q=%s b=%s sp=%s x=%s proxy=%s\n", maGetFormVar(conn, "q", "-"),
          maGetFormVar(conn, "b", "-"), maGetFormVar(conn, "sp", "-"),
          static_cast<cchar *>(mprLookupHash(req->envVars, "HTTP_X_TEST")),
          mprLookupHash(req->envVars, "HTTP_PROXY") ? "set" : "none");
  return 0;
}

void addStages(MaHttp *http) {
  // Only this handler asks for form and environment variables, which runForm reads.
  MaStage *f = maCreateHandler(http, "formHandler",
                               MA_STAGE_ALL | MA_STAGE_VIRTUAL | MA_STAGE_VARS | MA_STAGE_ENV_VARS);
  f->match = matchForm;
  f->run = runForm;
  MaStage *s = maCreateHandler(http, "echoHandler", MA_STAGE_ALL | MA_STAGE_VIRTUAL);
  s->match = matchEcho;
  s->run = runEcho;
  s = maCreateHandler(http, "recHandler", MA_STAGE_ALL | MA_STAGE_VIRTUAL);
  s->match = matchRec;
  s->open = openRec;
  s->start = startRec;
  s->incomingData = incomingRec;
  s->run = runRec;
  s->close = closeRec;
  s = maCreateHandler(http, "rewriter", MA_STAGE_ALL | MA_STAGE_VIRTUAL);
  s->rewrite = rewriteOld;
  // Never takes a request: the stage is there for its rewrite callback alone.
  s->match = [](MaConn *, MaStage *, cchar *) { return 0; };
  s = maCreateHandler(http, "redirHandler", MA_STAGE_ALL | MA_STAGE_VIRTUAL);
  s->match = matchRedir;
  s->run = runRedir;
  // "/nothing": a handler with nothing to serve.
  s = maCreateHandler(http, "emptyHandler", MA_STAGE_ALL | MA_STAGE_VIRTUAL);
  // Matches but has no run callback, which leaves the request without an answer of its own.
  s->match = [](MaConn *, MaStage *, cchar *url) { return prefixed(url, "/nothing") ? 1 : 0; };
  s = maCreateFilter(http, "upper", MA_STAGE_ALL);
  s->match = matchUpper;
  s->outgoingService = serviceUpper;
  s = maCreateFilter(http, "noop", MA_STAGE_ALL);
  s->match = matchNoop;
}

class kit_pipeline : public ::testing::Test {
protected:
  void SetUp() override {
    // The stages are made in the first callback, as the second one adds the filters to the
    // location by name.
    srv.start([](MaHttp *http) { addStages(http); },
              [](MaHttp *http, MaHost *host) {
                maAddFilter(http, host->location, "noop", 1);
                maAddFilter(http, host->location, "upper", 1);
              });
    ASSERT_GT(srv.port, 0);
    kittest::writeFile(srv.root + "/big.bin", std::string(300000, 'b'));
    // Drops what requests of an earlier test left in the shared trace.
    takeTrace();
  }
  void TearDown() override { srv.stop(); }
  std::string curl(const std::string &args) {
    // The time limit keeps a hanging server from hanging the test, and stderr is joined so that a
    // curl error shows up in the compared text.
    return run("curl -s --max-time 10 " + args + " 2>&1");
  }
  kittest::Server srv;
};

TEST_F(kit_pipeline, KeepAliveServesRequestsOneAfterAnotherOnOneConnection) {
  std::string u = srv.url("/hello.html");
  // num_connects counts new connections per transfer: 1 for the first and 0 for the second, which
  // reused it.
  EXPECT_EQ(curl("-o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' " + u + " " + u),
            "200 1\n200 0\n");
  // Pipelined on a raw socket: both answered, in order.
  std::string two = "GET /hello.html HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string out = rawExchange(srv.port, two);
  size_t second = out.find("HTTP/1.1 404");
  EXPECT_EQ(statusOf(out), 200);
  EXPECT_NE(second, std::string::npos);
  // Searching from the second status line makes sure the header belongs to the 404 and not to the
  // first answer.
  EXPECT_NE(out.find("Connection: close", second), std::string::npos);
  // HTTP/1.0 closes unless asked to keep the connection.
  std::string ten = rawExchange(srv.port, "GET /hello.html HTTP/1.0\r\n\r\n");
  EXPECT_NE(ten.find("Connection: close"), std::string::npos);
  EXPECT_NE(ten.find("<p>hello</p>"), std::string::npos);
}

TEST_F(kit_pipeline, AcceptedSocketsSendWithoutDelay) {
  // An answer written in more than one piece must not wait for the
  // client's (delayed) acknowledgement of the first: the server's end of
  // the connection has TCP_NODELAY (taken from the listener).
  int fd = kittest::connectTo(srv.port);
  ASSERT_GE(fd, 0);
  // The client's own port, which identifies the server's end of this connection below.
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &len), 0);
  std::string req = "GET /hello.html HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Once the answer is here, the server must have accepted the connection, so its socket exists
  // when the search starts.
  ASSERT_NE(kittest::readAll(fd, 300).find("<p>hello</p>"), std::string::npos);
  int found = 0;
  // The server runs in this process, so its end is among the descriptors from 3 up: it is the one
  // whose peer port is the client's own port.
  for (int s = 3; s < 1024; s++) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (s == fd || getpeername(s, reinterpret_cast<sockaddr *>(&peer), &plen) != 0 ||
        peer.sin_family != AF_INET || peer.sin_port != mine.sin_port)
      continue;
    int on = 0;
    socklen_t olen = sizeof on;
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &olen), 0);
    EXPECT_NE(on, 0);
    found++;
  }
  // Exactly one match, so the check above cannot have been skipped or have looked at a second
  // socket.
  EXPECT_EQ(found, 1);
  close(fd);
}

TEST_F(kit_pipeline, HeadAnswersHeadersOnly) {
  std::string out =
      rawExchange(srv.port, "HEAD /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(out), 200);
  EXPECT_NE(out.find("Content-Length: 300000\r\n"), std::string::npos);
  // The 4 is the length of the blank-line sequence itself: the output ends right there.
  EXPECT_EQ(out.size(), out.find("\r\n\r\n") + 4) << "no body after the headers";
  // A GET for the same file does deliver the 300000 bytes that HEAD announced.
  EXPECT_EQ(curl("-o /dev/null -w '%{size_download}' " + srv.url("/big.bin")), "300000");
}

TEST_F(kit_pipeline, ChunkedBodiesBothWays) {
  // Request body chunked by curl; the answer's length is unknown: chunked.
  std::string body(100000, 'x');
  kittest::writeFile(srv.root + "/in.txt", body);
  std::string out = curl("-D - -H 'Transfer-Encoding: chunked' --data-binary @" + srv.root +
                         "/in.txt " + srv.url("/rec"));
  EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out.substr(0, 300);
  // All of the body came back in one run of capitals, so no chunk framing got into the data on the
  // way in.
  EXPECT_NE(out.find(std::string(100000, 'X')), std::string::npos);
  std::string chunked =
      rawExchange(srv.port, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // "len=-1" with its line end is 7 bytes, hence the chunk size 7, then the zero chunk that ends
  // the body.
  EXPECT_NE(chunked.find("\r\n\r\n7\r\nlen=-1\n\r\n0\r\n\r\n"), std::string::npos) << chunked;
  // HTTP/1.0 gets no chunks: the close ends the body.
  std::string ten = rawExchange(srv.port, "GET /echo HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ten.find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(ten.find("\r\n\r\nlen=-1\n"), std::string::npos);
  // A malformed chunked body is refused and the connection closed.
  std::string bad = rawExchange(
      srv.port, "POST /rec HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  // "zz" is no hex chunk size.
  EXPECT_EQ(statusOf(bad), 400);
}

TEST_F(kit_pipeline, ExpectContinueIsAnsweredBeforeTheBody) {
  std::string body(2000000, 'y');
  kittest::writeFile(srv.root + "/in.txt", body);
  // curl waits for "100 Continue" up to the timeout before sending.
  std::string out = curl("-o /dev/null -w '%{http_code} %{time_total}' --expect100-timeout 5 "
                         "-H 'Expect: 100-continue' --data-binary @" +
                         srv.root + "/in.txt " + srv.url("/echo"));
  EXPECT_EQ(out.substr(0, 3), "200");
  // Skips the status and its space to reach the time. Without a "100 Continue" curl would hold the
  // body back for 5 seconds, so less than 3 proves that it came.
  EXPECT_LT(atof(out.c_str() + 4), 3.0) << out;
  // A request failed before its body gets no 100 and loses the connection.
  std::string raw =
      rawExchange(srv.port, "POST /missing HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n"
                            "Expect: 100-continue\r\n\r\n");
  // The client sent its head and none of the announced 1000000 bytes. The connection has to close,
  // because a body sent later would be read as the next request.
  EXPECT_EQ(raw.find("100 Continue"), std::string::npos);
  EXPECT_EQ(statusOf(raw), 404);
  EXPECT_NE(raw.find("Connection: close"), std::string::npos);
}

TEST_F(kit_pipeline, StageCallbacksRunInOrderAndFiltersSeePackets) {
  std::string out = curl("--data-binary 'abc' " + srv.url("/rec/x"));
  EXPECT_EQ(out, "ABC");
  // The three bytes arrive as one data packet, followed by the end packet; the handler runs only
  // then, and the filter services what it has queued.
  std::vector<std::string> want = {"match-noop", "open", "start",   "data",
                                   "end",        "run",  "service", "close"};
  // The client can have its answer before the server has closed the request.
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard<std::mutex> g(gMu);
      // Waits up to 200 times 10 ms for the last entry. The lock is released before the sleep, or
      // the server could not add that entry.
      if (gTrace.size() >= want.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto t = takeTrace();
  EXPECT_EQ(t, want);
  // Filters apply by their match: a file request passes them unchanged.
  EXPECT_EQ(curl(srv.url("/hello.html")), "<p>hello</p>\n");
}

TEST_F(kit_pipeline, FormAndEnvironmentVariables) {
  gEnvCalls = 0;
  // The plus sign becomes a space and "%21" an exclamation mark; q comes from the query and the
  // others from the body.
  EXPECT_EQ(curl("-H 'X-Test: yes' -H 'Proxy: http://evil' --data 'b=2&sp=a+b%21' '" +
                 srv.url("/form?q=1") + "'"),
            "q=1 b=2 sp=a b! x=yes proxy=none\n");
  EXPECT_EQ(gEnvCalls.load(), 1);
}

// Sanitizer builds run several times slower: time limits stretch with them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang answers through __has_feature. It is tested in an #if of its own because a compiler
// without it could not parse the call.
constexpr int kSlowdown = 5;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif

TEST_F(kit_pipeline, RequestVariablesAreBoundedInCountAndSize) {
  // Builds n variables with values of the given length: pairs(2, 1) gives "v0=x&v1=x".
  auto pairs = [](int n, int valueLen) {
    std::string s;
    for (int i = 0; i < n; i++)
      s += (i ? "&v" : "v") + std::to_string(i) + "=" + std::string(valueLen, 'x');
    return s;
  };
  std::string dir = srv.root;
  auto post = [&](const std::string &body, const std::string &query = "") {
    // The body goes through a file because the largest one, about 2 MB, would not fit on a command
    // line.
    kittest::writeFile(dir + "/form.body", body);
    return curl("-o /dev/null -w '%{http_code}' --data-binary @" + dir + "/form.body '" +
                srv.url("/form" + query) + "'");
  };
  // The query's 3 variables and the body's 2 make 5 against a limit of 4. Two values of 500 reach
  // 1000 by themselves, so their names take them over it, while two of 400 stay below.
  const struct {
    int count;
    int64_t size;
    std::string body;
    std::string query;
    std::string status;
  } cases[] = {
      {10000, 16 << 20, pairs(10000, 1), "", "200"},     // the defaults
      {10000, 16 << 20, pairs(10001, 1), "", "413"},     // one over the count
      {4, 16 << 20, pairs(2, 1), "?a=1&b=2&c=3", "413"}, // query and body together
      {10, 1000, pairs(2, 500), "", "413"},              // over the total size
      {10, 1000, pairs(2, 400), "", "200"},
  };
  for (const auto &c : cases) {
    // Set on the running server before each request, which is then judged by the new bounds.
    srv.http->limitRequestVars = c.count;
    srv.http->limitRequestVarSize = c.size;
    EXPECT_EQ(post(c.body, c.query), c.status) << c.count << " " << c.size << c.query;
  }
  // 200,000 variables within a raised bound are handled in well under a
  // second of the server's CPU (the walk and the parse are linear). CPU
  // time of this process, not the wall clock, so that a busy machine does
  // not decide it; the best of three runs counts.
  srv.http->limitRequestVars = 300000;
  srv.http->limitRequestVarSize = 16 << 20;
  std::string big = pairs(200000, 1);
  // Counts the CPU time of all threads of this process, the server's among them, but not that of
  // curl, which is a process of its own.
  auto cpuMs = [] {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  };
  int64_t best = INT64_MAX;
  // The high starting value lets the first run happen, and the loop ends early once a run is
  // within the limit, 1000 ms or five times that with a sanitizer.
  for (int run = 0; run < 3 && best >= 1000 * kSlowdown; run++) {
    int64_t start = cpuMs();
    EXPECT_EQ(post(big), "200");
    best = std::min<int64_t>(best, cpuMs() - start);
  }
  EXPECT_LT(best, 1000 * kSlowdown);
}

TEST_F(kit_pipeline, RewritePassMovesTheRequestAndStopsAtItsLimit) {
  // The answer is the file itself and not a redirect, so the path was changed inside the server.
  EXPECT_EQ(curl(srv.url("/old/hello.html?keep=1")), "<p>hello</p>\n");
  gRewrites = 0;
  std::string out =
      rawExchange(srv.port, "GET /loop HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(out), 500);
  // The callback ran as often as the limit allows, and then the request failed with 500 instead of
  // going round for ever.
  EXPECT_EQ(gRewrites.load(), srv.http->limitRewrites);
}

TEST_F(kit_pipeline, RedirectThroughTheCallbackNeverSplitsHeaders) {
  gDestroyed = 0;
  std::string out = rawExchange(
      srv.port, "GET /redir HTTP/1.1\r\nHost: h.example:81\r\nConnection: close\r\n\r\n");
  // The callback changed the target: temporary, whatever was asked.
  EXPECT_EQ(statusOf(out), 302);
  // The callback was given the 301 that was asked for, hence "cb301", while the answer went out as
  // 302. Its CR and LF appear as "%0D%0A", so the header stays on one line.
  EXPECT_NE(out.find("Location: http://h.example:81/target?x=1&via=cb301%0D%0AX-Injected:%201\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\r\nX-Injected"), std::string::npos);
  EXPECT_EQ(gDestroyed.load(), 1) << "response destructor ran at the end of the request";
}

TEST_F(kit_pipeline, DirectoriesRedirectToTheirSlashAndServeTheirIndex) {
  mkdir((srv.root + "/sub").c_str(), 0755);
  kittest::writeFile(srv.root + "/sub/index.html", "index\n");
  mkdir((srv.root + "/empty").c_str(), 0755);
  // The redirect adds the slash and keeps the query.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %{redirect_url}' " + srv.url("/sub?a=1")),
            "302 " + srv.url("/sub/?a=1"));
  EXPECT_EQ(curl(srv.url("/sub/")), "index\n");
  // The directory exists but has no index file, so it is refused rather than reported as missing.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + srv.url("/empty/")), "403");
}

TEST_F(kit_pipeline, HandlerWithNothingToServeFails) {
  std::string out =
      rawExchange(srv.port, "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(out), 404) << out;
}

TEST_F(kit_pipeline, ManyConcurrentClientsAreAllServed) {
  // 200 transfers over up to 50 parallel connections.
  std::string out = curl("--parallel --parallel-max 50 -o /dev/null -w '%{http_code}\\n' '" +
                         srv.url("/hello.html?[1-200]") + "'");
  int ok = 0;
  // Counts the status lines; each step of 4 moves past one "200" and its line end.
  for (size_t i = 0; (i = out.find("200\n", i)) != std::string::npos; i += 4)
    ok++;
  EXPECT_EQ(ok, 200) << out.substr(0, 200);
  // The server must still answer after the burst.
  EXPECT_EQ(curl(srv.url("/hello.html")), "<p>hello</p>\n");
}

} // namespace

namespace {

TEST(kit_pipeline_timeouts, IdleAndSlowHeadsAreClosed) {
  kittest::Server srv;
  srv.start([](MaHttp *) {},
            [](MaHttp *, MaHost *host) {
              // Both limits are in milliseconds, kept short and apart so that the elapsed time
              // tells which of them closed the connection.
              host->keepAliveTimeout = 300;
              host->timeout = 600;
            });
  ASSERT_GT(srv.port, 0);
  // The lower bounds, 250 for a limit of 300 and 500 for 600, leave a little room for timer
  // inaccuracy; the upper ones leave room for a busy machine.
  struct {
    std::string sent;
    long minMs, maxMs;
  } cases[] = {
      {"", 250, 2000},                                        // idle: keep-alive timeout
      {"GET /hello.html HTTP/1.1\r\nHost: x\r\n", 500, 2500}, // head never finished
  };
  for (auto &c : cases) {
    int fd = kittest::connectTo(srv.port);
    ASSERT_GE(fd, 0);
    auto t0 = std::chrono::steady_clock::now();
    if (!c.sent.empty()) {
      ASSERT_EQ(write(fd, c.sent.data(), c.sent.size()), (ssize_t)c.sent.size());
    }
    // Reads for longer than the largest upper bound, so a connection that is never closed fails
    // the time check instead of blocking the test.
    std::string got = kittest::readAll(fd, 5000);
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    // Both are closed without a word, even the one that had begun a request.
    EXPECT_EQ(got, "") << c.sent;
    EXPECT_GE(ms, c.minMs) << c.sent;
    EXPECT_LE(ms, c.maxMs) << c.sent;
    close(fd);
  }
  // The closed connections are also off the host's count, so they do not use up its places.
  EXPECT_EQ(maGetHostConnCount(srv.host), 0);
}

} // namespace

namespace {

// Files below "/via/" go through a filter that passes packets on, so the
// file handler reads them into packets instead of handing the descriptor on.
void servicePass(MaQueue *q) {
  // Works like the filter in capitals above, without touching the data: a refused packet is put
  // back and waits for the next service call.
  while (MaPacket *p = maGet(q)) {
    if (!maWillNextQueueAccept(q, p)) {
      maPutBack(q, p);
      return;
    }
    maPutNext(q, p);
  }
}

void addPassOn(MaHttp *http) {
  MaStage *s = maCreateFilter(http, "passOn", MA_STAGE_ALL);
  s->match = [](MaConn *, MaStage *, cchar *url) { return prefixed(url, "/via/") ? 1 : 0; };
  s->outgoingService = servicePass;
}

// One request on an open connection: the status and the body.
std::pair<int, std::string> getOn(int fd, const std::string &path, const char *method = "GET") {
  std::string req = std::string(method) + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  // A status of 0 or less means that the connection can no longer be used: 0 for a failed write,
  // -1 for 5 seconds without data, -2 for an end or error while reading.
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return {0, ""};
  std::string in;
  char buf[65536];
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      // The field must lie within the header, as a body could hold the same text.
      if (cl != std::string::npos && cl < end) {
        // An answer to HEAD announces a length but sends no body, so waiting for it would run into
        // the timeout. The 16 skips the field name, its colon and the space.
        size_t len = strcmp(method, "HEAD") == 0 ? 0 : std::stoul(in.substr(cl + 16));
        // Returns as soon as the announced bytes are there, without waiting for a close, so the
        // connection can take the next request.
        if (in.size() >= end + 4 + len) return {kittest::statusOf(in), in.substr(end + 4, len)};
      }
    }
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return {-1, in};
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return {-2, in};
    in.append(buf, static_cast<size_t>(n));
  }
}

// A handler that runs programs (CGI variables), set for locations only.
int runProgram(MaQueue *q) {
  maWrite(q, "ran\n");
  return 0;
}

TEST(kit_program_files, NeverSentAsContentUnderAnyName) {
  kittest::Server srv;
  srv.start(
      [](MaHttp *http) {
        MaStage *s = maCreateHandler(http, "progHandler", MA_STAGE_ALL | MA_STAGE_ENV_VARS);
        s->run = runProgram;
        // The handler gives no match of its own and is used only where a location names it.
        s->configuredOnly = 1;
      },
      [](MaHttp *http, MaHost *host) {
        for (const char *prefix : {"/run", "/bin/"})
          maSetHandler(http, maCreateLocation(host, prefix, host->location), "progHandler");
        // A longer prefix inside the program directory goes back to the file handler, so its files
        // are content again.
        maSetHandler(http, maCreateLocation(host, "/bin/static", host->location), "fileHandler");
      });
  ASSERT_GT(srv.port, 0);
  const std::string r = srv.root;
  mkdir((r + "/bin").c_str(), 0755);
  mkdir((r + "/bin/static").c_str(), 0755);
  kittest::writeFile(r + "/run", "#!/bin/sh\nsource of run\n");
  kittest::writeFile(r + "/bin/prog", "source of prog\n");
  kittest::writeFile(r + "/bin/static/page.txt", "static page\n");
  // Each link gives a program a second name that the program locations do not cover: a symbolic
  // link, a hard link, a link to its directory and a link to the root itself, through which
  // "/same/run" is "/run".
  ASSERT_EQ(symlink("run", (r + "/link-run").c_str()), 0);
  ASSERT_EQ(link((r + "/run").c_str(), (r + "/hard-run").c_str()), 0);
  ASSERT_EQ(symlink("bin", (r + "/bin-link").c_str()), 0);
  ASSERT_EQ(symlink(".", (r + "/same").c_str()), 0);
  // (path, status, body when 200)
  const struct {
    const char *path;
    int status;
    const char *body;
  } cases[] = {
      {"/run", 200, "ran\n"},
      {"/bin/prog", 200, "ran\n"},
      {"/link-run", 404, nullptr},
      {"/hard-run", 404, nullptr},
      {"/same/run", 404, nullptr},
      {"/bin-link/prog", 404, nullptr},
      {"/same/bin/prog", 404, nullptr},
      {"/bin/static/page.txt", 200, "static page\n"},
      {"/bin-link/static/page.txt", 200, "static page\n"},
      {"/hello.html", 200, "<p>hello</p>\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    std::string out =
        rawExchange(srv.port, std::string("GET ") + c.path +
                                  " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(out), c.status) << out.substr(0, 200);
    // Each program file holds this text, so it would give away its content under any status, an
    // error page included.
    EXPECT_EQ(out.find("source of"), std::string::npos);
    if (c.body) {
      EXPECT_NE(out.find(c.body), std::string::npos) << out;
    }
  }
}

TEST(kit_doc_cache, AnswersFollowTheFileAcrossChanges) {
  // One worker: every request finds the documents the last one left open.
  kittest::Server srv;
  srv.start(
      addPassOn, [](MaHttp *http, MaHost *host) { maAddFilter(http, host->location, "passOn", 1); },
      1);
  ASSERT_GT(srv.port, 0);
  ASSERT_EQ(mkdir((srv.root + "/via").c_str(), 0755), 0);
  std::string big(100000, 'b');
  // One odd byte deep in the file shows whether the parts were sent in their right places.
  big[77777] = 'B';
  // The root is served straight from the file and "/via" through the filter, so both ways of
  // sending are put through the same changes.
  for (const char *dir : {"", "/via"}) {
    std::string p = srv.root + dir + "/doc.txt", url = std::string(dir) + "/doc.txt";
    int fd = kittest::connectTo(srv.port);
    ASSERT_GE(fd, 0);
    using Change = std::function<void()>;
    // Each step changes the file, or nothing, and then asks for it on the same connection. The
    // "again" steps repeat a request on an unchanged file, so an answer from a kept document is
    // checked too.
    struct {
      const char *what;
      Change change;
      int status;
      std::string body;
    } steps[] = {
        {"first", [&] { kittest::writeFile(p, "one"); }, 200, "one"},
        {"again", [] {}, 200, "one"},
        {"same size in place", [&] { kittest::writeFile(p, "two"); }, 200, "two"},
        {"longer in place", [&] { kittest::writeFile(p, "three 3"); }, 200, "three 3"},
        {"renamed over",
         [&] {
           // Renaming puts a new file under the old name, while a descriptor opened earlier would
           // still show the old content.
           kittest::writeFile(p + ".new", "four");
           rename((p + ".new").c_str(), p.c_str());
         },
         200, "four"},
        {"removed", [&] { unlink(p.c_str()); }, 404, ""},
        {"a FIFO in its place", [&] { mkfifo(p.c_str(), 0644); }, 404, ""},
        {"a file again",
         [&] {
           // The FIFO must go first: opening it for writing would wait for a reader.
           unlink(p.c_str());
           kittest::writeFile(p, "five");
         },
         200, "five"},
        {"large", [&] { kittest::writeFile(p, big); }, 200, big},
        {"large again", [] {}, 200, big},
        // HEAD leaves the large file open; the GET's send takes a copy.
        {"large after HEAD", [&] { getOn(fd, url, "HEAD"); }, 200, big},
        {"large once more", [] {}, 200, big},
        {"small after large", [&] { kittest::writeFile(p, "six"); }, 200, "six"},
    };
    for (auto &s : steps) {
      s.change();
      auto [status, body] = getOn(fd, url);
      EXPECT_EQ(status, s.status) << dir << ": " << s.what;
      if (s.status == 200) {
        // A plain comparison, so that a failure does not print 100000 bytes.
        EXPECT_TRUE(body == s.body) << dir << ": " << s.what;
      }
      // Without a usable connection the steps after this one would fail as well, whatever the
      // server did.
      if (status <= 0) {
        close(fd);
        fd = kittest::connectTo(srv.port);
      }
    }
    close(fd);
  }
}

} // namespace

namespace {

TEST(kit_slow_readers, NoWorkerWaitsForAClientThatDoesNotRead) {
  // One worker: while a client takes nothing of a large answer, another is
  // served at once; the one that takes nothing is dropped after the
  // timeout. Sent by sendfile, and as packets through a filter.
  constexpr int kTimeoutMs = 2000;
  kittest::Server srv;
  srv.start(
      addPassOn,
      [](MaHttp *http, MaHost *host) {
        maAddFilter(http, host->location, "passOn", 1);
        host->timeout = kTimeoutMs;
      },
      1);
  ASSERT_GT(srv.port, 0);
  ASSERT_EQ(mkdir((srv.root + "/via").c_str(), 0755), 0);
  // 8 MiB, more than the socket buffers are expected to take, so the server is left with data it
  // cannot send.
  std::string big(8 << 20, 'b');
  kittest::writeFile(srv.root + "/big.bin", big);
  kittest::writeFile(srv.root + "/via/big.bin", big);
  auto since = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
  };
  for (const char *path : {"/big.bin", "/via/big.bin"}) {
    int stalled = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    // Set before connecting, so that the small receive window holds from the start and the answer
    // stalls early.
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(srv.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(stalled, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    usleep(200 * 1000); // its answer fills the buffers
    auto t0 = std::chrono::steady_clock::now();
    int fd = kittest::connectTo(srv.port);
    ASSERT_GE(fd, 0);
    // The server has one worker, so this answer can come only if that worker is not held by the
    // stalled client.
    EXPECT_EQ(getOn(fd, "/hello.html").first, 200) << path;
    // Half the timeout is 1000 ms: an answer within it did not have to wait for the stalled client
    // to be dropped.
    EXPECT_LT(since(t0), kTimeoutMs / 2) << path;
    close(fd);
    // Dropped once its socket has had no room for the timeout.
    while (maGetHostConnCount(srv.host) > 0 && since(t0) < kTimeoutMs + 1500)
      usleep(20 * 1000);
    // The stalled socket is still open at this end, so the count can reach 0 only because the
    // server dropped it.
    EXPECT_EQ(maGetHostConnCount(srv.host), 0) << path;
    close(stalled);
  }
}

} // namespace
