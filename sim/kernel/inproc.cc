// In-process backend: the client's socket is one end of a socketpair and the
// session answers on the other end before the write returns.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "quarn/rtsock_sim.h"

namespace rts::sim {

namespace {
// Serves a client inside its own process by installing a table of callbacks as the rts_sys
// backend. Each open makes a SEQPACKET socketpair; the client gets one end and the other is kept
// in a map under the client's descriptor. A write passes through the pair to the session, whose
// replies are queued on the kept end before the callback returns. Options and sysctls bypass the
// sockets and go straight to the one session that all sockets share. The session returns errno
// values, which the helper here turns into -1 with errno set.
int fail(int e) {
  errno = e;
  return -1;
}
// 4 MiB. Replies are sent without blocking, so they must fit in this buffer until the client reads
// them.
constexpr int kPeerSndBuf = 4 << 20;
} // namespace

Attach::Attach(Session &s) : session(s) {
  be_ = {this, open_cb, release_cb, setopt_cb, getopt_cb, write_cb, sysctl_cb, sysctl_get_cb};
  // The returned backend is handed back by the destructor, so nested instances should be destroyed
  // newest first.
  prev_ = rts_sys_set_backend(&be_);
}

Attach::~Attach() {
  rts_sys_set_backend(prev_);
  rts_sys_backend_gone(&be_);
  for (auto &[c, p] : peers_)
    close(p);
}

int Attach::open_cb(void *ctx) {
  auto *a = static_cast<Attach *>(ctx);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) return -1;
  int big = kPeerSndBuf;
  // The forced form ignores the system limit but needs privilege; the plain one is the fallback
  // and may be capped.
  if (setsockopt(sv[1], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) < 0)
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  a->peers_[sv[0]] = sv[1];
  a->last_fd_ = sv[0];
  return sv[0];
}

void Attach::release_cb(void *ctx, int fd) {
  auto *a = static_cast<Attach *>(ctx);
  auto it = a->peers_.find(fd);
  if (it == a->peers_.end()) return;
  close(it->second);
  a->peers_.erase(it);
}

int Attach::setopt_cb(void *ctx, int fd, int opt, const void *val, uint32_t len) {
  int e = static_cast<Attach *>(ctx)->session.setopt(opt, val, len);
  return e ? fail(e) : 0;
}

int Attach::getopt_cb(void *ctx, int fd, int opt, void *val, uint32_t *len) {
  int e = static_cast<Attach *>(ctx)->session.getopt(opt, val, len);
  return e ? fail(e) : 0;
}

int Attach::sysctl_cb(void *ctx, int fd, const char *name, const void *val, size_t len) {
  int e = static_cast<Attach *>(ctx)->session.sysctl_set(name, val, len);
  return e ? fail(e) : 0;
}

int Attach::sysctl_get_cb(void *ctx, int, const char *name, void *buf, size_t *len) {
  int e = static_cast<Attach *>(ctx)->session.sysctl_get(name, buf, len);
  return e ? fail(e) : 0;
}

ssize_t Attach::write_cb(void *ctx, int fd, const void *buf, size_t len) {
  auto *a = static_cast<Attach *>(ctx);
  auto it = a->peers_.find(fd);
  if (it == a->peers_.end()) return fail(EBADF);
  int peer = it->second;
  ssize_t n = send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return -1;
  // Take the message off the stand-in's end, as the kernel would.
  ssize_t full = recv(peer, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (full < 0) return -1;
  // The peek with MSG_TRUNC gave the full length; a buffer too small would lose the rest of the
  // packet.
  Bytes m((size_t)full);
  ssize_t got = recv(peer, m.data(), m.size(), MSG_DONTWAIT);
  if (got < 0) return -1;
  m.resize((size_t)got);
  Result r = a->session.on_message(m.data(), m.size());
  for (auto &rep : r.replies)
    if (send(peer, rep.data(), rep.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return -1;
  // Checked after the replies are sent, so a refused write can still leave messages for the client
  // to read.
  if (r.accepted < 0) return fail(r.err ? r.err : EIO);
  return r.accepted;
}

int Attach::inject(const Bytes &msg, int client_fd) {
  // After the latest socket is released last_fd_ keeps its number, so the lookup fails with EBADF.
  auto it = peers_.find(client_fd < 0 ? last_fd_ : client_fd);
  if (it == peers_.end()) return EBADF;
  if (send(it->second, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return errno;
  return 0;
}

} // namespace rts::sim
