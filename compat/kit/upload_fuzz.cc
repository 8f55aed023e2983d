// Fuzz target: multipart bodies through the upload filter, in pieces of
// varying size, on a connection without a socket.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/kit_internal.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace {

int runSink(MaQueue *) {
  return 0;
}

// atexit() takes a function without arguments, so the directory's path has to be reachable from a
// global.
std::string gDir;
// rmdir() removes only an empty directory, so this relies on clean() having run after the last
// input.
void removeDir() {
  rmdir(gDir.c_str());
}

struct World {
  Mpr *mpr;
  MaHttp *http;
  MaServer *server;
  MaConn *conn;
  std::string dir;
  World() {
    char tmpl[] = "/tmp/kit-upload-fuzz-XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    gDir = dir;
    atexit(removeDir);
    mpr = mprCreate(0, nullptr);
    http = maCreateHttp(mpr);
    server = maCreateServer(http, "fuzz", "/", nullptr, 0);
    maCreateHandler(http, "sink", MA_STAGE_ALL | MA_STAGE_VIRTUAL)->run = runSink;
    maConfigureServer(server, nullptr, "/", "/nonexistent", "127.0.0.1", 8080);
    MaHost *host = server->defaultHost;
    maSetHandler(http, host->location, "sink");
    maAddFilter(http, host->location, "uploadFilter", 0);
    maSetUploadDir(host, dir.c_str());
    maSetUploadLimit(host, 4096);
    conn = maCreateConn(http, maGetListen(server, 0), host, nullptr, "127.0.0.1", 1);
  }
  // Served uploads leave their files; the next input starts empty.
  void clean() {
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
      closedir(d);
    }
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Built on the first input and kept for the process. Later inputs reuse its one connection, so
  // each must end with its request freed and the upload directory emptied.
  static World *w = new World();
  if (size < 1) return 0;
  // The first byte chooses the piece size, the rest is the body.
  size_t piece = 1 + data[0] % 64;
  const char *body = reinterpret_cast<const char *>(data + 1);
  size_t len = size - 1;
  // An empty body still announces one byte, so the head never declares a length of zero.
  std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                     "boundary=BB\r\nContent-Length: " +
                     std::to_string(len ? len : 1) + "\r\n\r\n";
  int consumed = 0;
  MaConn *conn = w->conn;
  if (kit::parseHead(conn, head.data(), static_cast<int>(head.size()), &consumed) == 1 &&
      conn->request) {
    kit::routeRequest(conn);
    kit::ConnPriv *cp = kit::cpriv(conn);
    MaQueue *q = cp->rx.empty() ? nullptr : cp->rx.front();
    // The stage is driven by hand, in the order open, data packets, end packet, close.
    if (q && q->stage->open && !conn->request->failed) {
      q->stage->open(q);
      // Pieces are 1 to 64 bytes: a first byte of 9 gives 10, and a 25-byte body goes in as 10, 10
      // and 5. A failed request takes no further packets.
      for (size_t at = 0; at < len && !conn->request->failed; at += piece) {
        size_t n = len - at < piece ? len - at : piece;
        MaPacket *p = maCreateDataPacket(conn, static_cast<int>(n));
        mprPutBlockToBuf(p->content, body + at, static_cast<int>(n));
        q->put(q, p);
      }
      if (!conn->request->failed) q->put(q, maCreateEndPacket(conn));
      // Runs for a failed request too, to pair with the open() above.
      q->stage->close(q);
    }
    maFreeRequest(conn);
  }
  w->clean();
  return 0;
}
