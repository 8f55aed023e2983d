// Fuzz target: a gatekeeper peer's reply, through the exchange functions and
// the reply decoders. A peer thread listens at the gatekeeper path under a
// test root, reads each request whole and answers with the input's bytes,
// then closes. Byte 0 chooses the exchange; byte 1 bit 0 pads the answer
// with zeros to the reply's full length, and for the session exchange bits
// 1-2 give the data bytes the descriptor rides on (0: one byte, none).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <quarn/kit.h>
#include <quarn/test_files_and_logs.h>

#include "gatekeeper.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// What follows the message in a request of each type, as sent here.
size_t requestTail(uint32_t type) {
  switch (type) {
  case 2:
    return GK_WEBAUTH_LEN;
  case 3:
  case 4:
  case 5:
  case 6:
  case 7:
    return GK_USER_REC_LEN;
  case 8:
    return GK_CAPTIVE_AUTH_LEN;
  case 9:
  case 12:
  case 13:
  case 14:
    return GK_CLIENT_ADDR_LEN;
  default:
    return 0;
  }
}

bool readFull(int fd, uint8_t *p, size_t n) {
  while (n) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

struct Peer {
  std::mutex mu;
  std::condition_variable cv;
  Bytes answer;
  int fdBytes = 0; // session: data bytes carrying the descriptor, 0 none
  bool served = true;
  int listener = -1;

  void run() {
    for (;;) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      uint8_t msg[GK_MSG_LEN];
      std::vector<uint8_t> tail;
      if (readFull(c, msg, sizeof msg)) {
        tail.resize(requestTail(be32(msg)));
        readFull(c, tail.data(), tail.size());
      }
      std::unique_lock<std::mutex> l(mu);
      if (be32(msg) == 0) passSession(c);
      if (!answer.empty()) send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
      served = true;
      cv.notify_all();
    }
  }

  void passSession(int c) {
    char bytes[4] = {1, 1, 1, 1};
    iovec iov{bytes, static_cast<size_t>(fdBytes ? fdBytes : 1)};
    int fd = 0; // the peer's own standard input stands for a session
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (fdBytes) {
      m.msg_control = cbuf;
      m.msg_controllen = sizeof cbuf;
      cmsghdr *cm = CMSG_FIRSTHDR(&m);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    }
    sendmsg(c, &m, MSG_NOSIGNAL);
  }
};

struct World {
  Peer peer;
  MaConn *conn = nullptr;
  World() {
    static quarn::test::TempDir root("gatekeeper-fuzz-"); // removed at exit
    const std::string &dir = root.path();
    mkdir((dir + "/var").c_str(), 0700);
    mkdir((dir + "/var/run").c_str(), 0700);
    setenv("QUARN_TEST_ROOT", dir.c_str(), 1);
    setenv("QUARN_GK_TIMEOUT_MS", "5000", 1); // the peer always closes; never wait long
    std::string path = dir + GK_SOCKET_PATH;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    peer.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer.listener < 0 || bind(peer.listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) ||
        listen(peer.listener, 4))
      abort();
    std::thread([this] { peer.run(); }).detach();
    Mpr *mpr = mprCreate(0, nullptr);
    mprSetLogTarget(mpr, "/dev/null");
    mprSetLogLevel(mpr, 0);
    MaHttp *http = maCreateHttp(mpr);
    MaServer *server = maCreateServer(http, "gatekeeper-fuzz", ".", nullptr, 0);
    maConfigureServer(server, nullptr, ".", ".", "127.0.0.1", 1);
    conn = maCreateConn(http, maGetListen(server, 0), server->defaultHost, nullptr, "127.0.0.1",
                        40000);
    maCreateRequest(conn);
  }
};

void touch(const char *text, size_t size) {
  if (strnlen(text, size) == size) abort(); // every text is terminated inside its field
}

const uint32_t kTypes[] = {0, 1, 2, 3, 4, 8, 9, 12, 13, 14};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *w = new World();
  if (size < 2 || size > 16384) return 0;
  uint32_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  size_t full = GK_MSG_LEN + (type == 3 || type == 4   ? GK_USER_REC_LEN
                              : type == 12             ? GK_ZQ_LEN
                              : type == 1 || type == 2 ? 0
                              : type == 0              ? 0
                                                       : GK_CWA_TAIL_LEN);
  Bytes answer(data + 2, data + size);
  if ((data[1] & 1) && answer.size() < full) answer.resize(full, 0);
  {
    std::lock_guard<std::mutex> l(w->peer.mu);
    w->peer.answer = answer;
    w->peer.fdBytes = (data[1] >> 1) & 3;
    w->peer.served = false;
  }
  gk_msg_t msg{}, reply{};
  msg.gk_type = type;
  gk_client_addr_t client{};
  gk_set_text(client.addr, sizeof client.addr, "192.0.2.1");
  gk_cwa_tail_t tail{};
  gk_zq_params_t zq{};
  authd_user_rec_t rec{};
  switch (type) {
  case 0: {
    int fd = gk_session_request(w->conn, &msg, &reply);
    if (fd >= 0) close(fd);
    break;
  }
  case 1:
  case 2: {
    gk_webauth_req_t req;
    gk_fill_webauth(&req, "u", "p", "", "", "", "", "192.0.2.1", "192.0.2.2");
    sendGatekeeperRequest(w->conn, &msg, type == 2 ? &req : nullptr, &reply);
    break;
  }
  case 3:
  case 4:
    gk_fill_user_rec(&rec, "u", "p", "c", "ap", "192.0.2.1", "t", "ike");
    gk_user_request(w->conn, &msg, &rec, &reply);
    touch(rec.client_config, sizeof rec.client_config);
    touch(rec.token, sizeof rec.token);
    break;
  case 8: {
    gk_captive_auth_req_t req;
    gk_fill_captive_auth(&req, "u", "p", "192.0.2.1", "192.0.2.2", 80);
    send_gatekeeper_request(w->conn, &msg, &req, nullptr, &reply, &tail);
    break;
  }
  case 12:
    send_zq_gatekeeper_request(w->conn, &msg, &client, &reply, &zq);
    touch(zq.gw_id, sizeof zq.gw_id);
    touch(zq.shared_str, sizeof zq.shared_str);
    break;
  default:
    send_gatekeeper_request(w->conn, &msg, nullptr, &client, &reply, &tail);
    break;
  }
  touch(reply.gk_text, sizeof reply.gk_text);
  touch(tail.cwa_url, sizeof tail.cwa_url);
  // The peer has closed before the next input is set up.
  std::unique_lock<std::mutex> l(w->peer.mu);
  w->peer.cv.wait(l, [&] { return w->peer.served; });
  return 0;
}
