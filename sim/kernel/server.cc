// Out-of-process backend: a poll loop serving clients of the seam over a
// control socket each, with a data socketpair per client.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quarn/rts_sim_proto.h"
#include "quarn/rtsock_sim.h"

namespace rts::sim {

namespace {
// Serves many clients from one thread with a poll loop. A client connects to the listening socket,
// which becomes its control channel, and a hello frame there returns one end of a data socketpair.
// Messages then arrive on the data socket and are answered there, followed by an acknowledgement
// on the control socket, while options and sysctls travel as control frames. Each connection has
// its own session with a copy of the configuration, but the TCP-level option state is shared by
// all of them. There is no locking, so everything has to stay on the thread that calls run().
constexpr size_t kMaxClients = 64;
// A longer message gets its client dropped before any buffer is allocated for it.
constexpr size_t kMaxMessage = 4 << 20;
constexpr int kDataBuf = 4 << 20;

void set_big_sndbuf(int fd) {
  int big = kDataBuf;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) < 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
}

// Sends header and payload as one packet: magic, op and payload length as host-order words, then
// the payload. A passed descriptor is duplicated by the kernel, so the caller still owns and must
// close its copy. A full socket counts as failure, since the loop must not block on one client.
int send_frame(int fd, uint32_t op, const Bytes &payload, int pass_fd = -1) {
  Bytes f(RTS_SIMC_HDR_LEN + payload.size());
  uint32_t h[3] = {RTS_SIMC_MAGIC, op, (uint32_t)payload.size()};
  memcpy(f.data(), h, sizeof h);
  if (!payload.empty()) memcpy(f.data() + RTS_SIMC_HDR_LEN, payload.data(), payload.size());
  iovec iov{f.data(), f.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
  if (pass_fd >= 0) {
    m.msg_control = cbuf;
    m.msg_controllen = sizeof cbuf;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &pass_fd, sizeof pass_fd);
  }
  ssize_t n;
  do
    n = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n == (ssize_t)f.size() ? 0 : -1;
}

Bytes err_word(int32_t e) {
  Bytes b(4);
  memcpy(b.data(), &e, 4);
  return b;
}
} // namespace

// One client. ctl is also the key in conns_, and data stays -1 until the hello succeeds. The
// struct does not close its descriptors; drop() and the server's destructor do.
struct Server::Conn {
  int ctl = -1;
  int data = -1; // the stand-in's end
  Session session;
  explicit Conn(const Config &c) : session(c) {}
};

Server::Server(Config c) : cfg_(std::move(c)) {}

Server::~Server() {
  for (auto &[fd, c] : conns_) {
    if (c->data >= 0) close(c->data);
    close(fd);
  }
  conns_.clear();
  if (lfd_ >= 0) close(lfd_);
  // Remove the path only while it is still our socket.
  struct stat st;
  // path_ is set only at the end of a successful start(), so a failed start removes nothing here.
  if (!path_.empty() && lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    unlink(path_.c_str());
}

int Server::start(const std::string &path, std::string *err) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  // The temporary name is the longer of the two, so this one check covers both copies into
  // sun_path, terminator included. It sits in the same directory as the final path, which lets
  // rename() work within one filesystem.
  if (tmp.size() >= sizeof sa.sun_path) {
    *err = "socket path too long: " + path;
    return ENAMETOOLONG;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *err = "refusing to replace non-socket " + path;
      return EEXIST;
    }
    // A socket nobody answers on is stale; one that answers is in use.
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un pa{};
    pa.sun_family = AF_UNIX;
    strcpy(pa.sun_path, path.c_str());
    bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&pa), sizeof pa) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      *err = "socket in use: " + path;
      return EADDRINUSE;
    }
  }
  lfd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (lfd_ < 0) {
    *err = std::string("socket: ") + strerror(errno);
    return errno;
  }
  strcpy(sa.sun_path, tmp.c_str());
  unlink(tmp.c_str());
  // Narrows the mode from the moment bind() creates the socket file, leaving no gap before the
  // chmod. The old mask is restored because it applies to the whole process.
  mode_t old = umask(077);
  int r = bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  int e = errno;
  umask(old);
  if (r < 0 || chmod(tmp.c_str(), 0600) < 0 || listen(lfd_, 16) < 0 ||
      lstat(tmp.c_str(), &st) < 0) {
    e = errno;
    unlink(tmp.c_str());
    *err = std::string("bind ") + path + ": " + strerror(e);
    return e;
  }
  // Appear at the final path only once listening, so existence means ready.
  if (rename(tmp.c_str(), path.c_str()) < 0) {
    e = errno;
    unlink(tmp.c_str());
    *err = std::string("rename to ") + path + ": " + strerror(e);
    return e;
  }
  path_ = path;
  // Taken from the temporary name; a rename keeps device and inode, so they still identify the
  // socket at its final path.
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return 0;
}

// Destroys the connection together with its session, so a handler that calls this must return
// without touching its Conn again. The descriptor is taken by value because the caller's copy
// usually lives in that Conn.
void Server::drop(int ctl) {
  auto it = conns_.find(ctl);
  if (it == conns_.end()) return;
  if (it->second->data >= 0) close(it->second->data);
  close(ctl);
  conns_.erase(it);
}

void Server::on_ctl(Conn &c) {
  uint8_t buf[RTS_SIMC_HDR_LEN + RTS_SIMC_MAX_PAYLOAD];
  iovec iov{buf, sizeof buf};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
  mh.msg_control = cbuf;
  mh.msg_controllen = sizeof cbuf;
  // With MSG_TRUNC the result is the real packet length, so a frame too big for buf shows up as n
  // > sizeof buf and is rejected below.
  ssize_t n = recvmsg(c.ctl, &mh, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // A socket passed with the frame (TCP options); closed once answered.
  int passed = -1;
  if (n >= 0 && !(mh.msg_flags & MSG_CTRUNC))
    for (cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm))
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS &&
          cm->cmsg_len == CMSG_LEN(sizeof(int)))
        memcpy(&passed, CMSG_DATA(cm), sizeof passed);
  // Closes the passed descriptor on every way out of the function, including the early returns
  // inside the switch.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{passed};
  uint32_t h[3] = {};
  if (n >= (ssize_t)RTS_SIMC_HDR_LEN) memcpy(h, buf, sizeof h);
  // A closed peer gives n = 0 and fails the first test. That test also keeps the subtraction in
  // the last one from wrapping.
  if (n < (ssize_t)RTS_SIMC_HDR_LEN || n > (ssize_t)sizeof buf || h[0] != RTS_SIMC_MAGIC ||
      h[2] != (uint32_t)n - RTS_SIMC_HDR_LEN) {
    drop(c.ctl); // closed, or not speaking the protocol
    return;
  }
  const uint8_t *p = buf + RTS_SIMC_HDR_LEN;
  uint32_t len = h[2];
  Session &s = c.session;
  switch (h[1]) {
  case RTS_SIMC_HELLO: {
    if (c.data >= 0) {
      send_frame(c.ctl, h[1], err_word(EISCONN));
      return;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) {
      send_frame(c.ctl, h[1], err_word(errno));
      return;
    }
    set_big_sndbuf(sv[1]);
    int ok = send_frame(c.ctl, h[1], err_word(0), sv[0]);
    // The client holds its own duplicate by now. If this copy stayed open, the client's close
    // would never show as a hangup on sv[1].
    close(sv[0]);
    if (ok < 0) {
      close(sv[1]);
      drop(c.ctl);
      return;
    }
    c.data = sv[1];
    return;
  }
  case RTS_SIMC_SETOPT:
  case RTS_SIMC_TCP_SETOPT: {
    // The payload is a four-byte option number followed by the value, so 12 bytes carry an 8-byte
    // value. Anything shorter than the number leaves the switch and is answered with EPROTO.
    if (len < 4) break;
    uint32_t opt;
    memcpy(&opt, p, 4);
    int e = h[1] == RTS_SIMC_SETOPT ? s.setopt((int)opt, p + 4, len - 4)
            : passed < 0            ? EBADF
                                    : tcp_.setopt(cfg_, passed, (int)opt, p + 4, len - 4);
    send_frame(c.ctl, h[1], err_word(e));
    return;
  }
  case RTS_SIMC_GETOPT:
  case RTS_SIMC_TCP_GETOPT: {
    if (len != 8) break;
    uint32_t opt, room;
    memcpy(&opt, p, 4);
    memcpy(&room, p + 4, 4);
    // Leaves space for the error word, so that the answer stays within the largest payload.
    if (room > RTS_SIMC_MAX_PAYLOAD - 4) room = RTS_SIMC_MAX_PAYLOAD - 4;
    Bytes val(room);
    int e = h[1] == RTS_SIMC_GETOPT ? s.getopt((int)opt, val.data(), &room)
            : passed < 0            ? EBADF
                                    : tcp_.getopt(cfg_, passed, (int)opt, val.data(), &room);
    Bytes ans = err_word(e);
    // The session has set room to the length of the value, and only that many bytes follow the
    // error word. A failure sends the error word alone.
    if (!e) ans.insert(ans.end(), val.begin(), val.begin() + room);
    send_frame(c.ctl, h[1], ans);
    return;
  }
  case RTS_SIMC_SYSCTL_SET: {
    // The name ends at the first zero byte and the value is whatever follows. With a two-letter
    // name and len 7, the value is 7 - 3 = 4 bytes.
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(p, 0, len));
    if (!nul) break;
    std::string name(reinterpret_cast<const char *>(p), nul - p);
    send_frame(c.ctl, h[1], err_word(s.sysctl_set(name, nul + 1, len - (nul + 1 - p))));
    return;
  }
  case RTS_SIMC_SYSCTL_GET: {
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(p, 0, len));
    if (!nul || (size_t)(p + len - (nul + 1)) != 4) break;
    std::string name(reinterpret_cast<const char *>(p), nul - p);
    uint32_t room;
    memcpy(&room, nul + 1, 4);
    size_t n = 0;
    // An all-ones room asks only for the size, which maps to a NULL buffer in sysctl_get() and is
    // answered with a 32-bit count.
    if (room == 0xffffffffu) {
      int e = s.sysctl_get(name, nullptr, &n);
      Bytes ans = err_word(e);
      uint32_t n32 = (uint32_t)n;
      if (!e) ans.insert(ans.end(), (uint8_t *)&n32, (uint8_t *)&n32 + 4);
      send_frame(c.ctl, h[1], ans);
      return;
    }
    n = room > RTS_SIMC_MAX_PAYLOAD - 4 ? RTS_SIMC_MAX_PAYLOAD - 4 : room;
    Bytes val(n);
    int e = s.sysctl_get(name, val.data(), &n);
    Bytes ans = err_word(e);
    if (!e) ans.insert(ans.end(), val.begin(), val.begin() + n);
    send_frame(c.ctl, h[1], ans);
    return;
  }
  default:
    break;
  }
  // Reached by unknown ops and malformed payloads. The framing was intact, so the connection is
  // kept, unlike after a bad header.
  send_frame(c.ctl, h[1], err_word(EPROTO));
}

void Server::on_data(Conn &c) {
  ssize_t full = recv(c.data, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (full < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (full < 0 || (size_t)full > kMaxMessage) {
    drop(c.ctl);
    return;
  }
  Bytes m((size_t)full);
  ssize_t got = recv(c.data, m.data(), m.size(), MSG_DONTWAIT);
  if (got < 0) {
    if (errno != EAGAIN && errno != EINTR) drop(c.ctl);
    return;
  }
  if (got == 0 && full == 0) {
    // An empty message, or the client has gone: poll tells them apart.
    pollfd pf{c.data, POLLIN, 0};
    // Both cases read as zero bytes, but only a closed peer raises POLLHUP; an empty message goes
    // on to the session.
    if (poll(&pf, 1, 0) == 1 && (pf.revents & POLLHUP)) {
      drop(c.ctl);
      return;
    }
  }
  m.resize((size_t)got);
  Result r = c.session.on_message(m.data(), m.size());
  for (auto &rep : r.replies)
    send(c.data, rep.data(), rep.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Eight bytes of accepted count, then four of errno. A refusal carries -1 and its errno, or EIO
  // if the session named none. It is sent after the replies, so they are already queued when the
  // client sees it.
  Bytes ack(12);
  int64_t acc = r.accepted;
  int32_t e = r.accepted < 0 ? (r.err ? r.err : EIO) : 0;
  memcpy(ack.data(), &acc, 8);
  memcpy(ack.data() + 8, &e, 4);
  if (send_frame(c.ctl, RTS_SIMC_WRITE_ACK, ack) < 0) drop(c.ctl);
}

int Server::run(int stop_fd) {
  for (;;) {
    // Rebuilt on every pass because connections come and go and a data socket appears only after
    // the hello. Entries 0 and 1 are fixed: the stop descriptor and the listener.
    std::vector<pollfd> pfs;
    pfs.push_back({stop_fd, POLLIN, 0});
    pfs.push_back({lfd_, POLLIN, 0});
    for (auto &[fd, c] : conns_) {
      pfs.push_back({fd, POLLIN, 0});
      if (c->data >= 0) pfs.push_back({c->data, POLLIN, 0});
    }
    int r = poll(pfs.data(), pfs.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (pfs[0].revents) return 0;
    if (pfs[1].revents & POLLIN) {
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        // At the limit of 64 the newcomer is accepted and closed at once; left in the backlog, it
        // would keep the listener readable and the loop spinning.
        if (conns_.size() >= kMaxClients) {
          close(fd);
        } else {
          auto c = std::make_unique<Conn>(cfg_);
          c->ctl = fd;
          // Runs before the connection is stored and before any frame is read, so a handler
          // installed here sees the client's first message.
          if (on_session) on_session(c->session);
          conns_[fd] = std::move(c);
        }
      }
    }
    for (size_t i = 2; i < pfs.size(); i++) {
      if (!pfs[i].revents) continue;
      int fd = pfs[i].fd;
      // The connection may have gone while serving an earlier entry.
      Conn *c = nullptr;
      for (auto &[k, v] : conns_)
        if (k == fd || v->data == fd) c = v.get();
      if (!c) continue;
      if (fd == c->ctl)
        on_ctl(*c);
      else
        on_data(*c);
    }
  }
}

} // namespace rts::sim
