// Fuzz target: the head of a CGI program's output, fed in pieces as its
// reads deliver it, and then applied to a request's response by the
// gateway's consumer (cgiApplyHead). The first byte chooses the size of
// the pieces; the rest is the output. Checked: a head decided on a blank
// line reads the same as the whole output; nothing waits once the output
// has ended or reached the wait bound; a status line followed by a blank
// line has no header lines; header lines hold no line break and names no
// ":", and none is a header of the connection; an answer that did not fail
// has a status from 200 to 599, no framing header of the program's and a
// Location without a line break. Inputs up to the output read ahead of
// the client (-max_len 65537).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "cgi.h"
#include "cgihead.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool same(const cgihead::Head &a, const cgihead::Head &b) {
  if (a.outcome != b.outcome || a.failStatus != b.failStatus ||
      a.failConnection != b.failConnection || a.statusLine != b.statusLine ||
      a.protocol != b.protocol || a.status != b.status || a.reason != b.reason ||
      a.blank != b.blank || a.bodyAt != b.bodyAt || a.fields.size() != b.fields.size())
    return false;
  for (size_t i = 0; i < a.fields.size(); i++)
    if (a.fields[i].name != b.fields[i].name || a.fields[i].value != b.fields[i].value)
      return false;
  return true;
}

struct World {
  Mpr *mpr;
  MaHttp *http;
  MaServer *server;
  MaConn *conn;
  World() {
    mpr = mprCreate(0, nullptr);
    mprSetLogTarget(mpr, "/dev/null");
    mprSetLogLevel(mpr, 0);
    http = maCreateHttp(mpr);
    server = maCreateServer(http, "fuzz", "/", nullptr, 0);
    maConfigureServer(server, nullptr, "/", "/nonexistent", "127.0.0.1", 8080);
    conn = maCreateConn(http, maGetListen(server, 0), server->defaultHost, nullptr, "127.0.0.1", 1);
  }
};

// The whole output applied to a fresh request's response.
void apply(std::string_view out) {
  static World *w = new World();
  static const char kHead[] = "GET /cgi-bin/prog HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int consumed = 0;
  maParseRequestHead(w->conn, kHead, static_cast<int>(sizeof kHead - 1), &consumed);
  MaConn *conn = w->conn;
  check(conn->request && conn->response);
  bool redirected = false;
  int bodyAt = cgiApplyHead(conn, out, true, "prog", &redirected);
  check(bodyAt >= 0 && static_cast<size_t>(bodyAt) <= out.size());
  MaResponse *resp = conn->response;
  if (!conn->request->failed && !redirected) {
    check(resp->code >= 200 && resp->code <= 599);
    for (const char *name : {"Connection", "Keep-Alive", "Transfer-Encoding", "TE", "Trailer",
                             "Upgrade", "Proxy-Connection"})
      check(mprLookupHash(resp->headers, name) == nullptr);
  }
  if (cchar *location = static_cast<cchar *>(mprLookupHash(resp->headers, "Location")))
    check(strpbrk(location, "\r\n") == nullptr);
  maFreeRequest(conn);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 64 + 1;
  std::string_view out(reinterpret_cast<const char *>(data) + 1, size - 1);
  cgihead::Head whole = cgihead::parse(out, true);
  check(whole.outcome != cgihead::Head::More && whole.bodyAt <= out.size());

  cgihead::Head head;
  size_t have = 0;
  bool ended = false;
  while (true) {
    have = std::min(out.size(), have + piece);
    ended = have == out.size();
    head = cgihead::parse(out.substr(0, have), ended);
    if (head.outcome != cgihead::Head::More) break;
    check(!ended && have < cgihead::kHeadWait);
  }
  check(head.bodyAt <= have);
  // A blank line decides the head: no later bytes change it.
  if (head.blank) check(same(head, whole));
  if (ended) check(same(head, whole));
  for (const cgihead::Field &f : head.fields) {
    check(f.name.find_first_of(":\n") == std::string::npos);
    check(f.value.find('\n') == std::string::npos);
  }
  // "HTTP/1.x ...\n" then a blank line: the block is empty and the body
  // follows it.
  if (whole.statusLine && whole.outcome == cgihead::Head::Done) {
    size_t eol = out.find('\n');
    std::string_view next = eol == std::string_view::npos ? "" : out.substr(eol + 1);
    if (next.substr(0, 1) == "\n" || next.substr(0, 2) == "\r\n") {
      check(whole.fields.empty());
      check(whole.bodyAt == eol + 1 + (next[0] == '\n' ? 1 : 2));
    }
  }
  for (const cgihead::Field &f : whole.fields)
    check(!cgihead::hopByHop(f.name));
  apply(out);
  return 0;
}
