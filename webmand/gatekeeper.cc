// Gatekeeper client: wire layout of the records (one field table each) and
// the exchange: one connection, one gather send, one reply read until it is
// complete or the peer closes, all within one deadline.
#include "gatekeeper.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <quarn/fdpass.h>
#include <quarn/plat_path.h>
#include <quarn/seams.h>

namespace {

using Bytes = std::vector<uint8_t>;

enum class Kind { Text, Be32, Le32, U8, Raw };

// A field: where it lives in the host record and in the wire record.
struct Field {
  size_t host;
  uint16_t off, size;
  Kind kind;
};

struct Layout {
  const Field *fields;
  size_t count;
  size_t len; // wire bytes
};

#define F(T, m, off, size, kind)                                                                   \
  Field {                                                                                          \
    offsetof(T, m), off, size, Kind::kind                                                          \
  }
#define LAYOUT(name, len, ...)                                                                     \
  const Field name##Fields[] = {__VA_ARGS__};                                                      \
  const Layout name{name##Fields, sizeof name##Fields / sizeof(Field), len};

// gk_msg without the detail word at 16, which depends on the type.
LAYOUT(kMsg, GK_MSG_LEN, F(gk_msg_t, gk_type, 0, 4, Be32), F(gk_msg_t, gk_flag, 12, 1, U8),
       F(gk_msg_t, gk_text, 36, 1025, Text))
LAYOUT(kClientAddr, GK_CLIENT_ADDR_LEN, F(gk_client_addr_t, addr, 0, 60, Text))
LAYOUT(kCaptiveAuth, GK_CAPTIVE_AUTH_LEN, F(gk_captive_auth_req_t, user, 0, 60, Text),
       F(gk_captive_auth_req_t, password, 60, 60, Text),
       F(gk_captive_auth_req_t, client, 120, 60, Text),
       F(gk_captive_auth_req_t, local, 180, 60, Text), F(gk_captive_auth_req_t, port, 240, 4, Le32))
LAYOUT(kWebauth, GK_WEBAUTH_LEN, F(gk_webauth_req_t, user, 0, 256, Text),
       F(gk_webauth_req_t, password, 256, 256, Text), F(gk_webauth_req_t, auth_id, 512, 256, Text),
       F(gk_webauth_req_t, ap_name, 768, 256, Text), F(gk_webauth_req_t, spu_id, 1024, 256, Text),
       F(gk_webauth_req_t, policy_id, 1280, 256, Text), F(gk_webauth_req_t, client, 1536, 16, Raw),
       F(gk_webauth_req_t, client_v6, 1552, 1, U8), F(gk_webauth_req_t, local, 1556, 16, Raw),
       F(gk_webauth_req_t, local_not_v4, 1572, 1, U8))
LAYOUT(kUserRec, GK_USER_REC_LEN, F(authd_user_rec_t, username, 0, 256, Text),
       F(authd_user_rec_t, password, 256, 256, Text),
       F(authd_user_rec_t, client_identifier, 512, 41, Text),
       F(authd_user_rec_t, ap_name, 553, 256, Text), F(authd_user_rec_t, remote_ip, 809, 256, Text),
       F(authd_user_rec_t, token, 1065, 256, Text), F(authd_user_rec_t, ike_id, 1321, 256, Text),
       F(authd_user_rec_t, client_config, 1577, 2000, Text))
LAYOUT(kCwaTail, GK_CWA_TAIL_LEN, F(gk_cwa_tail_t, cwa_url, 6, 247, Text),
       F(gk_cwa_tail_t, is_static_cwa, 253, 1, U8))
LAYOUT(kZq, GK_ZQ_LEN, F(gk_zq_params_t, ifl_index, 0, 4, Le32),
       F(gk_zq_params_t, sess_id, 4, 32, Raw), F(gk_zq_params_t, gw_id, 36, 32, Text),
       F(gk_zq_params_t, src_mac, 68, 6, Raw), F(gk_zq_params_t, shared_str, 74, 255, Text),
       F(gk_zq_params_t, nax_policy, 329, 1, U8))
#undef LAYOUT
#undef F

void putBe32(uint8_t *p, uint32_t v) {
  p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
}
void putLe32(uint8_t *p, uint32_t v) {
  p[0] = v, p[1] = v >> 8, p[2] = v >> 16, p[3] = v >> 24;
}
uint32_t getBe32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t getLe32(const uint8_t *p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Appends the wire form of a host record.
void encode(const Layout &l, const void *rec, Bytes &out) {
  size_t base = out.size();
  out.resize(base + l.len, 0);
  uint8_t *w = out.data() + base;
  auto *h = static_cast<const uint8_t *>(rec);
  for (size_t i = 0; i < l.count; i++) {
    const Field &f = l.fields[i];
    const uint8_t *src = h + f.host;
    uint32_t v;
    switch (f.kind) {
    case Kind::Text:
      // At most size - 1 characters and the terminating zero.
      memcpy(w + f.off, src, strnlen(reinterpret_cast<const char *>(src), f.size - 1u));
      break;
    case Kind::Be32:
      memcpy(&v, src, 4);
      putBe32(w + f.off, v);
      break;
    case Kind::Le32:
      memcpy(&v, src, 4);
      putLe32(w + f.off, v);
      break;
    case Kind::U8:
    case Kind::Raw:
      memcpy(w + f.off, src, f.size);
      break;
    }
  }
}

// Reads a host record from its wire form; texts stop at their first zero and
// never go beyond the field.
void decode(const Layout &l, const uint8_t *w, void *rec) {
  auto *h = static_cast<uint8_t *>(rec);
  for (size_t i = 0; i < l.count; i++) {
    const Field &f = l.fields[i];
    uint8_t *dst = h + f.host;
    uint32_t v;
    switch (f.kind) {
    case Kind::Text: {
      size_t n = strnlen(reinterpret_cast<const char *>(w + f.off), f.size - 1u);
      memcpy(dst, w + f.off, n);
      dst[n] = 0;
      break;
    }
    case Kind::Be32:
      v = getBe32(w + f.off);
      memcpy(dst, &v, 4);
      break;
    case Kind::Le32:
      v = getLe32(w + f.off);
      memcpy(dst, &v, 4);
      break;
    case Kind::U8:
    case Kind::Raw:
      memcpy(dst, w + f.off, f.size);
      break;
    }
  }
}

void encodeMsg(const gk_msg_t *m, Bytes &out) {
  size_t base = out.size();
  encode(kMsg, m, out);
  uint8_t *w = out.data() + base;
  // The session request's flag word travels in host order (little-endian on
  // the device), every other word big-endian.
  if (m->gk_type == 0)
    putLe32(w + 8, m->gk_data);
  else
    putBe32(w + 8, m->gk_data);
  if (m->gk_type == 1)
    memcpy(w + 16, m->gk_local, sizeof m->gk_local);
  else
    putBe32(w + 16, m->gk_addr);
}

void decodeMsg(const uint8_t *w, gk_msg_t *m) {
  memset(m, 0, sizeof *m);
  decode(kMsg, w, m);
  m->gk_data = getBe32(w + 8);
  m->gk_addr = getBe32(w + 16);
}

int timeoutMs() {
#ifdef QUARN_TEST_HOOKS
  if (const char *e = QUARN_SEAM(QUARN_GK_TIMEOUT_MS)) {
    long v = strtol(e, nullptr, 10);
    if (v > 0 && v < 3600000) return static_cast<int>(v);
  }
#endif
  return 30000;
}

enum Outcome { kDone = 0, kSocketFailed = -2, kConnectFailed = -1 };

// One deadline for a whole exchange (connect, request, reply): before each
// blocking call the socket's time limits are set to what is left of it, so
// a peer that trickles its bytes cannot stretch the exchange.
class Deadline {
public:
  Deadline() : ms_(timeoutMs()), end_(nowMs() + ms_) {}
  // False once the deadline has passed.
  bool arm(int fd) const {
    long long left = end_ - nowMs();
    if (left <= 0) return false;
    timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return true;
  }
  bool passed() const { return nowMs() >= end_; }
  int ms() const { return ms_; }

private:
  static long long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  int ms_;
  long long end_;
};

// A connection to the gatekeeper within the exchange's deadline; -1 when the
// socket cannot be made, -2 when it cannot connect, -3 when the peer is not
// of the gatekeeper's user (closed).
int connectPeer(MaConn *conn, const Deadline &dl) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const char *path = plat_path(GK_SOCKET_PATH);
  if (strlen(path) >= sizeof sa.sun_path || !dl.arm(fd) ||
      connect(fd, reinterpret_cast<sockaddr *>(&sa), (strcpy(sa.sun_path, path), sizeof sa)) < 0) {
    close(fd);
    return -2;
  }
  // Only a peer of root or of our own user is the gatekeeper.
  ucred cred{};
  socklen_t cl = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) < 0 ||
      (cred.uid != 0 && cred.uid != geteuid())) {
    mprLog(conn, 1, "gatekeeper: peer of uid %d refused", static_cast<int>(cred.uid));
    close(fd);
    return -3;
  }
  return fd;
}

bool sendAll(int fd, const Bytes &req, const Deadline &dl) {
  size_t sent = 0;
  while (sent < req.size() && dl.arm(fd)) {
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return sent == req.size();
}

// Reads until len bytes, the peer's close or the deadline: the count.
size_t recvAll(int fd, uint8_t *buf, size_t len, const Deadline &dl) {
  size_t got = 0;
  while (got < len && dl.arm(fd)) {
    ssize_t n = recv(fd, buf + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

void logShort(MaConn *conn, uint32_t type, size_t got, size_t len, const Deadline &dl) {
  if (got >= len) return;
  if (dl.passed())
    mprLog(conn, 3,
           "gatekeeper: exchange of type %u passed its deadline of %d ms (%zu of %zu bytes)", type,
           dl.ms(), got, len);
  else
    mprLog(conn, 3, "gatekeeper: reply of type %u: %zu of %zu bytes", type, got, len);
}

// One exchange: connects, checks the peer, sends req in one gather send and
// reads up to replyLen bytes into reply (zero-filled first) until complete,
// closed or the deadline. replyLen 0 reads nothing.
Outcome exchange(MaConn *conn, const Bytes &req, uint8_t *reply, size_t replyLen) {
  if (replyLen) memset(reply, 0, replyLen);
  Deadline dl;
  int fd = connectPeer(conn, dl);
  if (fd == -1) return kSocketFailed;
  if (fd == -2) return kConnectFailed;
  if (fd < 0) return kDone; // a refused peer gives a zero reply
  // One receive may bring part of the reply: read until complete or closed.
  size_t got = sendAll(fd, req, dl) ? recvAll(fd, reply, replyLen, dl) : 0;
  if (replyLen) logShort(conn, getBe32(req.data()), got, replyLen, dl);
  // A reply cut short is no reply: its type and result words alone must not
  // pass a caller's test (a result of 0 is success for types 8, 9 and 12).
  if (got < replyLen) memset(reply, 0, replyLen);
  close(fd);
  return kDone;
}

// Sends msg and its record; the reply is the message and a tail record.
Outcome msgExchange(MaConn *conn, const gk_msg_t *msg, const Layout *reqL, const void *reqRec,
                    gk_msg_t *reply, const Layout *tailL, void *tailRec, bool readReply = true) {
  Bytes req;
  encodeMsg(msg, req);
  if (reqL && reqRec) encode(*reqL, reqRec, req);
  size_t tail = tailL && tailRec ? tailL->len : 0;
  Bytes in(readReply ? GK_MSG_LEN + tail : 0);
  Outcome o = exchange(conn, req, in.data(), in.size());
  if (reply) {
    if (readReply)
      decodeMsg(in.data(), reply);
    else
      memset(reply, 0, sizeof *reply);
  }
  if (tail) decode(*tailL, in.data() + GK_MSG_LEN, tailRec);
  return o;
}

// Text into a field; a credential that does not fit fails, other texts
// that do not fit stay empty.
bool fill(char *field, size_t size, const char *value, bool credential) {
  if (gk_set_text(field, size, value)) return true;
  return !credential;
}

} // namespace

extern "C" {

int gk_set_text(char *field, size_t size, const char *value) {
  if (!field || !size) return 0;
  field[0] = '\0';
  if (!value) return 1;
  size_t n = strlen(value);
  if (n >= size) return 0;
  memcpy(field, value, n + 1);
  return 1;
}

int gk_set_local_block(gk_msg_t *msg, const char *addr) {
  memset(msg->gk_local, 0, sizeof msg->gk_local);
  if (addr && inet_pton(AF_INET, addr, msg->gk_local) == 1) return 1;
  if (addr && inet_pton(AF_INET6, addr, msg->gk_local) == 1) {
    msg->gk_local[16] = 1;
    return 1;
  }
  return 0;
}

int gk_fill_captive_auth(gk_captive_auth_req_t *req, const char *user, const char *password,
                         const char *client, const char *local, uint32_t port) {
  memset(req, 0, sizeof *req);
  req->port = port;
  return fill(req->user, sizeof req->user, user, true) &&
         fill(req->password, sizeof req->password, password, true) &&
         fill(req->client, sizeof req->client, client, false) &&
         fill(req->local, sizeof req->local, local, false);
}

int gk_fill_webauth(gk_webauth_req_t *req, const char *user, const char *password,
                    const char *auth_id, const char *ap_name, const char *spu_id,
                    const char *policy_id, const char *client, const char *local) {
  memset(req, 0, sizeof *req);
  if (!fill(req->user, sizeof req->user, user, true) ||
      !fill(req->password, sizeof req->password, password, true))
    return 0;
  fill(req->auth_id, sizeof req->auth_id, auth_id, false);
  fill(req->ap_name, sizeof req->ap_name, ap_name, false);
  fill(req->spu_id, sizeof req->spu_id, spu_id, false);
  fill(req->policy_id, sizeof req->policy_id, policy_id, false);
  if (client && strchr(client, ':')) {
    req->client_v6 = 1;
    inet_pton(AF_INET6, client, req->client);
  } else if (client) {
    inet_pton(AF_INET, client, req->client);
  }
  in_addr a4{};
  if (local && inet_pton(AF_INET, local, &a4) == 1) {
    // The address as a host-order word: its octets travel last first.
    putLe32(req->local, ntohl(a4.s_addr));
  } else {
    req->local_not_v4 = 1;
    if (local) inet_pton(AF_INET6, local, req->local);
  }
  return 1;
}

int gk_fill_user_rec(authd_user_rec_t *rec, const char *user, const char *password,
                     const char *client_id, const char *ap_name, const char *remote_ip,
                     const char *token, const char *ike_id) {
  memset(rec, 0, sizeof *rec);
  if (!fill(rec->username, sizeof rec->username, user, true) ||
      !fill(rec->password, sizeof rec->password, password, true) ||
      !fill(rec->token, sizeof rec->token, token, true))
    return 0;
  fill(rec->client_identifier, sizeof rec->client_identifier, client_id, false);
  fill(rec->ap_name, sizeof rec->ap_name, ap_name, false);
  fill(rec->remote_ip, sizeof rec->remote_ip, remote_ip, false);
  fill(rec->ike_id, sizeof rec->ike_id, ike_id, false);
  return 1;
}

int send_gatekeeper_request(MaConn *conn, gk_msg_t *msg, gk_captive_auth_req_t *auth,
                            gk_client_addr_t *client, gk_msg_t *reply, gk_cwa_tail_t *tail) {
  gk_cwa_tail_t scratch;
  const Layout *reqL = nullptr;
  const void *rec = nullptr;
  if (msg->gk_type == 8 && auth) {
    reqL = &kCaptiveAuth;
    rec = auth;
  } else if (msg->gk_type != 8 && client) {
    reqL = &kClientAddr;
    rec = client;
  }
  switch (msgExchange(conn, msg, reqL, rec, reply, &kCwaTail, tail ? tail : &scratch)) {
  case kSocketFailed:
    mprLog(conn, 3, "send_gatekeeper_request : captiveauth socket initialization failed");
    return 1;
  case kConnectFailed:
    mprLog(conn, 3, "send_gatekeeper_request : connect failed");
    return 1;
  case kDone:
    break;
  }
  return 0;
}

int send_zq_gatekeeper_request(MaConn *conn, gk_msg_t *msg, gk_client_addr_t *client,
                               gk_msg_t *reply, gk_zq_params_t *zq) {
  gk_zq_params_t scratch;
  switch (msgExchange(conn, msg, client ? &kClientAddr : nullptr, client, reply, &kZq,
                      zq ? zq : &scratch)) {
  case kSocketFailed:
    mprLog(conn, 3, "send_zq_gatekeeper_request : KVD socket initialization failed");
    return 1;
  case kConnectFailed:
    mprLog(conn, 3, "KVD socket connect failed: %s", plat_path(GK_SOCKET_PATH));
    return 1;
  case kDone:
    break;
  }
  return 0;
}

int sendGatekeeperRequest(MaConn *conn, gk_msg_t *msg, gk_webauth_req_t *req, gk_msg_t *reply) {
  bool login = msg->gk_type == 2 && req;
  switch (msgExchange(conn, msg, login ? &kWebauth : nullptr, req, reply, nullptr, nullptr)) {
  case kSocketFailed:
    if (conn->request) maFailRequest(conn, 500, "Webauth socket initialization failed");
    return 1;
  case kConnectFailed:
    if (conn->request) maFailRequest(conn, 500, "Webauth socket connect failed");
    return 1;
  case kDone:
    break;
  }
  return 0;
}

int gk_user_request(MaConn *conn, gk_msg_t *msg, authd_user_rec_t *rec, gk_msg_t *reply) {
  Bytes req;
  encodeMsg(msg, req);
  encode(kUserRec, rec, req);
  Bytes in(reply ? GK_MSG_LEN + GK_USER_REC_LEN : 0);
  Outcome o = exchange(conn, req, in.data(), in.size());
  if (o != kDone) {
    mprLog(conn, 3, "gatekeeper: %s failed for type %u", o == kSocketFailed ? "socket" : "connect",
           msg->gk_type);
    return o == kSocketFailed ? 1 : 2;
  }
  if (reply) {
    decodeMsg(in.data(), reply);
    decode(kUserRec, in.data() + GK_MSG_LEN, rec);
  }
  return 0;
}

int gk_send_message(MaConn *conn, gk_msg_t *msg) {
  Outcome o = msgExchange(conn, msg, nullptr, nullptr, nullptr, nullptr, nullptr, false);
  return o == kSocketFailed ? 1 : o == kConnectFailed ? 2 : 0;
}

int gk_session_request(MaConn *conn, gk_msg_t *msg, gk_msg_t *status) {
  if (status) memset(status, 0, sizeof *status);
  Deadline dl;
  int fd = connectPeer(conn, dl);
  if (fd == -1) return GK_SESSION_SOCKET_FAILED;
  if (fd == -2) return GK_SESSION_CONNECT_FAILED;
  if (fd < 0) return GK_SESSION_NO_FD;
  Bytes req;
  encodeMsg(msg, req);
  if (!sendAll(fd, req, dl)) {
    close(fd);
    return GK_SESSION_SEND_FAILED;
  }
  int session = dl.arm(fd) ? fdpass_read_fd(fd) : -1;
  if (session < 0) {
    close(fd);
    return GK_SESSION_NO_FD;
  }
  if (status) {
    uint8_t in[GK_MSG_LEN] = {};
    size_t got = recvAll(fd, in, sizeof in, dl);
    logShort(conn, msg->gk_type, got, sizeof in, dl);
    if (got < sizeof in) memset(in, 0, sizeof in);
    decodeMsg(in, status);
  }
  close(fd);
  return session;
}

} // extern "C"
