// Fuzz target: request heads and a chunked body through the kit's parser on
// a connection without a socket, as webmand reads them: with the program's
// request hardening (its Host-header check and error page), blank lines
// ahead of each head skipped as the connection does, and the body after
// the heads decoded in the pieces that reads deliver, whose size the last
// byte chooses. Inputs up to what a connection reads for a head (16 KiB)
// and a body after it (-max_len 32768).
// Checked: the pieces decode to what the whole input does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/kit_internal.h"

#include "hardening.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct World {
  Mpr *mpr;
  MaHttp *http;
  MaServer *server;
  MaConn *conn;
  World() {
    mpr = mprCreate(0, nullptr);
    http = maCreateHttp(mpr);
    install_request_hardening(http);
    server = maCreateServer(http, "fuzz", "/", nullptr, 0);
    maConfigureServer(server, nullptr, "/", "/nonexistent", "127.0.0.1", 8080);
    maAddErrorDocument(server->defaultHost->location, 404, "/missing.html");
    conn = maCreateConn(http, maGetListen(server, 0), server->defaultHost, nullptr, "127.0.0.1", 1);
  }
};

struct Decoded {
  int used = 0; // bytes taken up to the last chunk, or -1 malformed
  bool done = false;
  std::string out;
};

Decoded decode(const char *in, int len, int piece) {
  Decoded d;
  kit::ChunkState cs;
  for (int at = 0; at < len;) {
    int n = std::min(piece, len - at);
    int used = kit::decodeChunked(cs, in + at, n, d.out, &d.done);
    if (used < 0) {
      d.used = -1;
      return d;
    }
    check(used <= n && (used == n || d.done));
    at += used;
    d.used = at;
    if (d.done) break;
  }
  return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *w = new World();
  if (size == 0) return 0;
  uint8_t last = data[size - 1];
  int piece = last & 0x80 ? (last & 0x7f) * 128 + 1 : last + 1;
  const char *p = reinterpret_cast<const char *>(data);
  int len = static_cast<int>(size);
  // Heads one after another, as a keep-alive connection would see them.
  for (int rounds = 0; len > 0 && rounds < 8; rounds++) {
    while (len >= 2 && p[0] == '\r' && p[1] == '\n') {
      p += 2;
      len -= 2;
    }
    int consumed = 0;
    int rc = kit::parseHead(w->conn, p, len, &consumed);
    bool refused = rc == 1 && w->conn->request && kit::answered(w->conn->request);
    if (rc == 1 && w->conn->request) {
      kit::routeRequest(w->conn);
      maFreeRequest(w->conn);
    }
    if (rc != 1 || consumed <= 0) break;
    p += consumed;
    len -= consumed;
    if (refused) break; // the connection closes after a refused head
  }
  if (w->conn->request) maFreeRequest(w->conn);
  Decoded whole = decode(p, len, len > 0 ? len : 1);
  Decoded pieces = decode(p, len, piece);
  check(whole.used == pieces.used && whole.done == pieces.done);
  if (whole.used >= 0) check(whole.out == pieces.out);
  return 0;
}
