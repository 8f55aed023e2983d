// Fuzz target: request heads and chunked bodies through the kit's parser
// on a connection without a socket.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/kit_internal.h"

#include <cstring>

namespace {

struct World {
  Mpr *mpr;
  MaHttp *http;
  MaServer *server;
  MaConn *conn;
  World() {
    mpr = mprCreate(0, nullptr);
    http = maCreateHttp(mpr);
    server = maCreateServer(http, "fuzz", "/", nullptr, 0);
    maConfigureServer(server, nullptr, "/", "/nonexistent", "127.0.0.1", 8080);
    maAddErrorDocument(server->defaultHost->location, 404, "/missing.html");
    conn = maCreateConn(http, maGetListen(server, 0), server->defaultHost, nullptr, "127.0.0.1", 1);
  }
};

int strictHost(MaConn *conn, cchar *name, cchar *value) {
  if (strcasecmp(name, "host") == 0 && strpbrk(value, " @/")) {
    maFailRequest(conn, 404, "Invalid host header");
    return 0;
  }
  return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *w = new World();
  maSetHeaderHook(w->http, (size & 1) ? strictHost : nullptr);
  const char *p = reinterpret_cast<const char *>(data);
  int len = static_cast<int>(size);
  // Heads one after another, as a keep-alive connection would see them.
  for (int rounds = 0; len > 0 && rounds < 8; rounds++) {
    int consumed = 0;
    int rc = kit::parseHead(w->conn, p, len, &consumed);
    if (rc == 1 && w->conn->request) {
      kit::routeRequest(w->conn);
      maFreeRequest(w->conn);
    }
    if (rc != 1 || consumed <= 0) break;
    p += consumed;
    len -= consumed;
  }
  if (w->conn->request) maFreeRequest(w->conn);
  kit::ChunkState cs;
  std::string out;
  bool done = false;
  kit::decodeChunked(cs, reinterpret_cast<const char *>(data), static_cast<int>(size), out, &done);
  return 0;
}
