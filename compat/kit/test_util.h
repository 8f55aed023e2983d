// Test support: an in-process server on an ephemeral loopback port over a
// temporary document tree, and small clients.
#ifndef KIT_TEST_UTIL_H
#define KIT_TEST_UTIL_H

#include <quarn/kit.h>
#include <quarn/test_reset.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace kittest {

inline std::string makeTempDir() {
  char tmpl[] = "/tmp/kit-test-XXXXXX";
  char *d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

inline void writeFile(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// Server with the kit's stages; register extra stages in addStages().
class Server {
public:
  template <class F> void start(F addStages, int workers = 4) {
    start(
        addStages, [](MaHttp *, MaHost *) {}, workers);
  }
  // configure(http, host) runs after the default configuration, before the
  // threads start.
  template <class F, class G> void start(F addStages, G configure, int workers = 4) {
    quarn_test_reset_all();
    root = makeTempDir();
    writeFile(root + "/hello.html", "<p>hello</p>\n");
    mpr = mprCreate(0, nullptr);
    mprSetLogLevel(mpr, 0);
    http = maCreateHttp(mpr);
    server = maCreateServer(http, "test", root.c_str(), nullptr, 0);
    addStages(http);
    maConfigureServer(server, nullptr, root.c_str(), root.c_str(), "127.0.0.1", 0);
    host = server->defaultHost;
    configure(http, host);
    mprStart(mpr, workers);
    if (maStartServer(server) == 0) port = maGetListen(server, 0)->port;
  }
  void stop() {
    if (!mpr) return;
    mprTerminate(mpr, MPR_EXIT_GRACEFUL);
    mprServiceEvents(mpr, 10000);
    maStopServer(server);
    mprDestroy(mpr);
    mpr = nullptr;
    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }
  ~Server() { stop(); }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  Mpr *mpr = nullptr;
  MaHttp *http = nullptr;
  MaServer *server = nullptr;
  MaHost *host = nullptr;
  std::string root;
  int port = 0;
};

inline int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Read until the peer closes or nothing arrives for quietMs.
inline std::string readAll(int fd, int quietMs = 3000) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, quietMs) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Send raw bytes, read the whole answer (the server closes, or quietMs).
inline std::string rawExchange(int port, const std::string &request, int quietMs = 3000) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  if (write(fd, request.data(), request.size()) < 0) {
    close(fd);
    return "";
  }
  std::string out = readAll(fd, quietMs);
  close(fd);
  return out;
}

// Run a shell command, answer its standard output.
inline std::string run(const std::string &cmd) {
  std::string out;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  pclose(f);
  return out;
}

inline int statusOf(const std::string &response) {
  return response.size() > 12 ? atoi(response.c_str() + 9) : 0;
}

} // namespace kittest

#endif
