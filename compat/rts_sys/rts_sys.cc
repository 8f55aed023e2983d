// Routing-socket seam: dispatch to the installed backend, emulated socket
// buffer sizes, and the default backend that talks to an out-of-process
// stand-in kernel over its control channel.
#include "quarn/rts_sys.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "quarn/plat_const.h"
#include "quarn/rts_sim_proto.h"
#include "quarn/seams.h"

namespace {

// What the seam knows about one open data descriptor; g_fds holds it under the descriptor's
// number.
struct FdState {
  // Null between the default backend's open, which creates the entry, and rts_sys_socket, which
  // fills this in.
  const rts_sys_backend *backend = nullptr;
  int ctl = -1; // control socket of the out-of-process backend
  // -1 means never set through the seam; rts_sys_getsockopt then asks Linux instead.
  int sndbuf = -1, rcvbuf = -1;
};

// Guards g_fds and g_sendifl. It must not be held while calling a backend: oop_open and
// oop_release lock it themselves, and a std::mutex can't be locked twice by one thread.
std::mutex g_mu;
std::map<int, FdState> g_fds;

// Hands out a copy, so callers work on it without the lock. On a miss *out keeps its old contents.
bool lookup(int fd, FdState *out) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = g_fds.find(fd);
  if (it == g_fds.end()) return false;
  *out = it->second;
  return true;
}

int fail(int e) {
  errno = e;
  return -1;
}

// ---- out-of-process backend ------------------------------------------------

#ifdef QUARN_TEST_HOOKS
int wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    // An interrupted poll starts again with the full ms. A hang-up also counts as readable, and
    // the receive that follows then reports it.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return fail(ETIMEDOUT);
    return 0;
  }
}

// Sends one frame; pass_fd >= 0 travels with it as SCM_RIGHTS.
int ctl_send(int ctl, uint32_t op, const void *payload, uint32_t len, int pass_fd = -1) {
  if (len > RTS_SIMC_MAX_PAYLOAD) return fail(EMSGSIZE);
  std::vector<uint8_t> f(RTS_SIMC_HDR_LEN + len);
  // The header is three host-order words: magic, op and payload length. A HELLO without payload is
  // thus a 12-byte frame whose last word is 0.
  uint32_t h[3] = {RTS_SIMC_MAGIC, op, len};
  memcpy(f.data(), h, sizeof h);
  if (len) memcpy(f.data() + RTS_SIMC_HDR_LEN, payload, len);
  iovec iov{f.data(), f.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
  // Descriptor 0 is valid, so -1 is the mark for "none". Without a descriptor the message carries
  // no control data at all.
  if (pass_fd >= 0) {
    m.msg_control = cbuf;
    m.msg_controllen = sizeof cbuf;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &pass_fd, sizeof pass_fd);
  }
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
  // process.
  ssize_t n;
  do
    n = sendmsg(ctl, &m, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if ((size_t)n != f.size()) return fail(EIO);
  return 0;
}

// Receives one frame of the given op; *rfd gets a passed descriptor if any.
int ctl_recv(int ctl, uint32_t op, std::vector<uint8_t> *payload, int *rfd) {
  // Set before anything can fail, so the caller may test *rfd after an error too.
  if (rfd) *rfd = -1;
  if (wait_readable(ctl, RTS_SIMC_TIMEOUT_MS) < 0) return -1;
  uint8_t buf[RTS_SIMC_HDR_LEN + RTS_SIMC_MAX_PAYLOAD];
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
  iovec iov{buf, sizeof buf};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = cbuf;
  m.msg_controllen = sizeof cbuf;
  ssize_t n;
  do
    n = recvmsg(ctl, &m, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  int got_fd = -1;
  for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      // One control message can hold several descriptors. With 4-byte ints, a cmsg_len of
      // CMSG_LEN(0) + 8 means two: the first is kept if the caller wants one, the other is closed
      // so that it doesn't leak.
      size_t cnt = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < cnt; i++) {
        int f;
        memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
        if (got_fd < 0 && rfd)
          got_fd = f;
        else
          close(f);
      }
    }
  }
  uint32_t h[3];
  // Descriptors are already installed in this process by now, so they are gathered before the
  // frame is checked and closed on each error path. A peer that has gone gives ECONNRESET, a short
  // or cut frame EPROTO.
  if (n == 0 || (size_t)n < RTS_SIMC_HDR_LEN || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    if (got_fd >= 0) close(got_fd);
    return fail(n == 0 ? ECONNRESET : EPROTO);
  }
  memcpy(h, buf, sizeof h);
  // The length word must match what arrived: an answer of an error word and a 4-byte value is 20
  // bytes long and must say 8.
  if (h[0] != RTS_SIMC_MAGIC || h[1] != op || h[2] != (size_t)n - RTS_SIMC_HDR_LEN) {
    if (got_fd >= 0) close(got_fd);
    return fail(EPROTO);
  }
  payload->assign(buf + RTS_SIMC_HDR_LEN, buf + n);
  if (rfd) *rfd = got_fd;
  return 0;
}

// Sends a request and takes its answer; the answer starts with an i32 error.
int ctl_call(int ctl, uint32_t op, const std::vector<uint8_t> &req, std::vector<uint8_t> *rest,
             int pass_fd = -1) {
  if (ctl_send(ctl, op, req.data(), req.size(), pass_fd) < 0) return -1;
  std::vector<uint8_t> ans;
  // Passing no place for a descriptor makes ctl_recv close one that arrives unasked.
  if (ctl_recv(ctl, op, &ans, nullptr) < 0) return -1;
  if (ans.size() < 4) return fail(EPROTO);
  int32_t err;
  memcpy(&err, ans.data(), 4);
  if (err) return fail(err);
  if (rest) rest->assign(ans.begin() + 4, ans.end());
  return 0;
}

int ctl_of(int fd) {
  FdState st;
  if (!lookup(fd, &st) || st.ctl < 0) return fail(EBADF);
  return st.ctl;
}

template <class T> void put(std::vector<uint8_t> &v, T x) {
  // Appends the value's bytes in host order and without padding. Callers name T explicitly, which
  // fixes the width on the wire whatever the argument's type.
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&x);
  v.insert(v.end(), p, p + sizeof x);
}

// A control connection to the stand-in named by RTSOCK_SIM_SOCKET.
int ctl_connect() {
  const char *path = QUARN_SEAM(RTSOCK_SIM_SOCKET);
  if (!path) return fail(EAFNOSUPPORT);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An equal length is refused as well, since strcpy below also writes the NUL.
  if (strlen(path) >= sizeof sa.sun_path) return fail(ENAMETOOLONG);
  strcpy(sa.sun_path, path);
  int ctl = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (ctl < 0) return -1;
  if (connect(ctl, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    // close may change errno, so the reason for the failed connect is saved first.
    int e = errno;
    close(ctl);
    return fail(e);
  }
  return ctl;
}

int oop_open(void *) {
  int ctl = ctl_connect();
  if (ctl < 0) return -1;
  int data = -1;
  std::vector<uint8_t> ans;
  if (ctl_send(ctl, RTS_SIMC_HELLO, nullptr, 0) < 0 ||
      ctl_recv(ctl, RTS_SIMC_HELLO, &ans, &data) < 0) {
    int e = errno;
    close(ctl);
    return fail(e);
  }
  // Three things must hold for success: an answer with an error word, that word being 0, and a
  // data descriptor. A missing word or descriptor counts as EPROTO, and both sockets are closed on
  // failure.
  int32_t err = ans.size() >= 4 ? 0 : EPROTO;
  if (!err) memcpy(&err, ans.data(), 4);
  if (!err && data < 0) err = EPROTO;
  if (err) {
    if (data >= 0) close(data);
    close(ctl);
    return fail(err);
  }
  {
    // The control socket is recorded here because the interface returns just the data descriptor.
    // rts_sys_socket later adds the backend to this same entry.
    std::lock_guard<std::mutex> l(g_mu);
    g_fds[data].ctl = ctl;
  }
  return data;
}

void oop_release(void *, int fd) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = g_fds.find(fd);
  if (it != g_fds.end() && it->second.ctl >= 0) {
    close(it->second.ctl);
    // Marks the control socket as closed, so a second release doesn't close a number that may
    // since belong to something else. The entry itself is erased by rts_sys_close.
    it->second.ctl = -1;
  }
}

// Option exchanges: {u32 opt, value} and {u32 opt, u32 room}; pass_fd
// travels with the frame.
int opt_set(int ctl, uint32_t op, int opt, const void *val, uint32_t len, int pass_fd = -1) {
  // The option number takes 4 bytes of the payload, which leaves 4092 for the value.
  if (len > RTS_SIMC_MAX_PAYLOAD - 4) return fail(EINVAL);
  std::vector<uint8_t> req;
  put<uint32_t>(req, opt);
  const uint8_t *p = static_cast<const uint8_t *>(val);
  if (len) req.insert(req.end(), p, p + len);
  return ctl_call(ctl, op, req, nullptr, pass_fd);
}

int opt_get(int ctl, uint32_t op, int opt, void *val, uint32_t *len, int pass_fd = -1) {
  std::vector<uint8_t> req, ans;
  put<uint32_t>(req, opt);
  put<uint32_t>(req, *len);
  if (ctl_call(ctl, op, req, &ans, pass_fd) < 0) return -1;
  // The answer is cut to the caller's room even though the room was sent along: with *len 4 and an
  // 8-byte answer, 4 bytes are copied and *len stays 4.
  uint32_t n = ans.size() < *len ? ans.size() : *len;
  if (n) memcpy(val, ans.data(), n);
  *len = n;
  return 0;
}

int oop_setopt(void *, int fd, int opt, const void *val, uint32_t len) {
  int ctl = ctl_of(fd);
  return ctl < 0 ? -1 : opt_set(ctl, RTS_SIMC_SETOPT, opt, val, len);
}

int oop_getopt(void *, int fd, int opt, void *val, uint32_t *len) {
  int ctl = ctl_of(fd);
  return ctl < 0 ? -1 : opt_get(ctl, RTS_SIMC_GETOPT, opt, val, len);
}

ssize_t oop_write(void *, int fd, const void *buf, size_t len) {
  int ctl = ctl_of(fd);
  if (ctl < 0) return -1;
  ssize_t n;
  // The message itself goes over the data socket; its acknowledgement comes back on the control
  // socket. Waiting for that gives the promised order, with replies queued before the write
  // returns.
  do
    n = send(fd, buf, len, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  std::vector<uint8_t> ans;
  if (ctl_recv(ctl, RTS_SIMC_WRITE_ACK, &ans, nullptr) < 0) return -1;
  // 8 bytes of accepted count and 4 of error, with no padding between or after them.
  if (ans.size() != 12) return fail(EPROTO);
  int64_t acc;
  int32_t err;
  memcpy(&acc, ans.data(), 8);
  memcpy(&err, ans.data() + 8, 4);
  if (acc < 0) return fail(err ? err : EIO);
  return acc;
}

int oop_sysctl_set(void *, int fd, const char *name, const void *val, size_t len) {
  int ctl = ctl_of(fd);
  if (ctl < 0) return -1;
  size_t nl = strlen(name) + 1;
  // The name travels with its NUL, which ends it for the receiver. "debug.enable_kbt" takes 17
  // bytes, so its value may have up to 4079.
  if (nl + len > RTS_SIMC_MAX_PAYLOAD) return fail(EINVAL);
  std::vector<uint8_t> req(name, name + nl);
  const uint8_t *p = static_cast<const uint8_t *>(val);
  if (len) req.insert(req.end(), p, p + len);
  return ctl_call(ctl, RTS_SIMC_SYSCTL_SET, req, nullptr);
}

int oop_sysctl_get(void *, int fd, const char *name, void *buf, size_t *len) {
  int ctl = ctl_of(fd);
  if (ctl < 0) return -1;
  size_t nl = strlen(name) + 1;
  // The cap of 4088 keeps the answer within one frame, and keeps a real room from looking like the
  // all-ones request for the size.
  uint32_t room = buf ? (uint32_t)std::min<size_t>(*len, RTS_SIMC_MAX_PAYLOAD - 8) : 0;
  std::vector<uint8_t> req(name, name + nl), ans;
  put<uint32_t>(req, buf ? room : 0xffffffffu); // all ones: the size only
  if (ctl_call(ctl, RTS_SIMC_SYSCTL_GET, req, &ans) < 0) return -1;
  if (!buf) {
    if (ans.size() != 4) return fail(EPROTO);
    uint32_t n;
    memcpy(&n, ans.data(), 4);
    *len = n;
    return 0;
  }
  // Unlike opt_get, an answer larger than the room is refused rather than cut.
  if (ans.size() > room) return fail(EPROTO);
  memcpy(buf, ans.data(), ans.size());
  *len = ans.size();
  return 0;
}

// Runs f on a control connection of its own (the TCP options of a socket).
template <class F> int onOwnControl(F f) {
  int ctl = ctl_connect();
  if (ctl < 0) return -1;
  int r = f(ctl);
  // Keeps the errno set by f, which close could overwrite.
  int e = errno;
  close(ctl);
  errno = e;
  return r;
}

int tcp_setopt(int fd, int opt, const void *val, uint32_t len) {
  return onOwnControl(
      [&](int ctl) { return opt_set(ctl, RTS_SIMC_TCP_SETOPT, opt, val, len, fd); });
}

int tcp_getopt(int fd, int opt, void *val, uint32_t *len) {
  return onOwnControl(
      [&](int ctl) { return opt_get(ctl, RTS_SIMC_TCP_GETOPT, opt, val, len, fd); });
}

// The initializers are positional and must follow the member order of rts_sys_backend.
const rts_sys_backend kDefault = {nullptr,    oop_open,  oop_release,    oop_setopt,
                                  oop_getopt, oop_write, oop_sysctl_set, oop_sysctl_get};
#else
int none_open(void *) {
  return fail(EAFNOSUPPORT);
}
int tcp_setopt(int, int, const void *, uint32_t) {
  return fail(EAFNOSUPPORT);
}
int tcp_getopt(int, int, void *, uint32_t *) {
  return fail(EAFNOSUPPORT);
}
// Opening always fails here, so no descriptor gets recorded with this backend and its other
// members can stay null.
const rts_sys_backend kDefault = {nullptr, none_open, nullptr, nullptr,
                                  nullptr, nullptr,   nullptr, nullptr};
#endif

std::atomic<const rts_sys_backend *> g_backend{nullptr};

// Recognised by its address. Pointing descriptors at it keeps them known to the seam while no call
// reaches the backend that opened them.
const rts_sys_backend kGone = {nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr};

const rts_sys_backend *backend_of(int fd) {
  FdState st;
  if (!lookup(fd, &st)) return nullptr;
  return st.backend;
}

} // namespace

extern "C" const rts_sys_backend *rts_sys_set_backend(const rts_sys_backend *b) {
  // Affects later rts_sys_socket calls only; open descriptors keep the backend they came from. The
  // pointer is stored, not the struct, so b must outlive its use. A null result means the default
  // was active, and passing it back restores that.
  return g_backend.exchange(b);
}

extern "C" void rts_sys_backend_gone(const rts_sys_backend *b) {
  std::lock_guard<std::mutex> l(g_mu);
  for (auto &[fd, st] : g_fds)
    if (st.backend == b) st.backend = &kGone;
}

extern "C" int rts_sys_socket(void) {
  const rts_sys_backend *b = g_backend.load();
  if (!b) b = &kDefault;
  int fd = b->open(b->ctx);
  if (fd < 0) return -1;
  // Locked only after open has returned, because the default backend's open takes the same mutex.
  // The subscript below keeps a control socket already stored in the entry.
  std::lock_guard<std::mutex> l(g_mu);
  g_fds[fd].backend = b;
  return fd;
}

extern "C" int rts_sys_close(int fd) {
  const rts_sys_backend *b = backend_of(fd);
  // The order matters: release needs the entry to find the control socket, and the entry must be
  // gone before close frees the number, or a new descriptor with that number could lose its own
  // record.
  if (b && b->release) b->release(b->ctx, fd);
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_fds.erase(fd);
  }
  return close(fd);
}

extern "C" int rts_sys_setsockopt(int fd, int level, int opt, const void *val, uint32_t len) {
  const rts_sys_backend *b = backend_of(fd);
  if (!b) return fail(EBADF);
  // kGone has no setopt, so without this test a route option would fail with ENOPROTOOPT instead
  // of EBADF.
  if (b == &kGone) return fail(EBADF);
  if (level == RTS_SOL_ROUTE) {
    if (!b->setopt) return fail(ENOPROTOOPT);
    return b->setopt(b->ctx, fd, opt, val, len);
  }
  if (level == SOL_SOCKET && (opt == SO_SNDBUF || opt == SO_RCVBUF)) {
    int v;
    if (!val || len != sizeof v) return fail(EINVAL);
    memcpy(&v, val, sizeof v);
    if (v < 0) return fail(EINVAL);
    // Raise the real buffer where allowed; the value read back is the one set.
    int force = opt == SO_SNDBUF ? SO_SNDBUFFORCE : SO_RCVBUFFORCE;
    // The forced form ignores the system limit but needs privilege. The plain form is the fallback
    // and may silently settle for less, which is why the requested value is stored separately.
    if (setsockopt(fd, SOL_SOCKET, force, &v, sizeof v) < 0 &&
        setsockopt(fd, SOL_SOCKET, opt, &v, sizeof v) < 0)
      return -1;
    std::lock_guard<std::mutex> l(g_mu);
    (opt == SO_SNDBUF ? g_fds[fd].sndbuf : g_fds[fd].rcvbuf) = v;
    return 0;
  }
  return fail(ENOPROTOOPT);
}

extern "C" int rts_sys_getsockopt(int fd, int level, int opt, void *val, uint32_t *len) {
  const rts_sys_backend *b = backend_of(fd);
  if (!b) return fail(EBADF);
  if (b == &kGone) return fail(EBADF);
  if (!val || !len) return fail(EFAULT);
  if (level == RTS_SOL_ROUTE) {
    if (!b->getopt) return fail(ENOPROTOOPT);
    return b->getopt(b->ctx, fd, opt, val, len);
  }
  if (level == SOL_SOCKET && (opt == SO_SNDBUF || opt == SO_RCVBUF)) {
    if (*len < sizeof(int)) return fail(EINVAL);
    FdState st;
    lookup(fd, &st);
    int v = opt == SO_SNDBUF ? st.sndbuf : st.rcvbuf;
    // Nothing was set through the seam, so the real size is read and halved to match the scale of
    // values passed to setsockopt.
    if (v < 0) {
      socklen_t l = sizeof v;
      if (getsockopt(fd, SOL_SOCKET, opt, &v, &l) < 0) return -1;
      v /= 2; // Linux reports twice the size asked for
    }
    memcpy(val, &v, sizeof v);
    *len = sizeof v;
    return 0;
  }
  return fail(ENOPROTOOPT);
}

extern "C" ssize_t rts_sys_write(int fd, const void *buf, size_t len) {
  const rts_sys_backend *b = backend_of(fd);
  if (!b || !b->write) return fail(EBADF);
  return b->write(b->ctx, fd, buf, len);
}

// Works on the descriptor alone, without looking it up, so data already queued can be read even
// after the backend has gone.
extern "C" ssize_t rts_sys_read(int fd, void *buf, size_t len) {
  ssize_t n;
  do
    n = read(fd, buf, len);
  while (n < 0 && errno == EINTR);
  return n;
}

extern "C" ssize_t rts_sys_peek(int fd, void *buf, size_t len, size_t *full) {
  ssize_t n;
  // MSG_TRUNC makes recv return the whole message length: a 300-byte message peeked with len 16
  // sets *full to 300 and returns 16. With nothing queued the call fails with EAGAIN rather than
  // waiting.
  do
    n = recv(fd, buf, len, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
  while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (full) *full = (size_t)n;
  return (size_t)n < len ? n : (ssize_t)len;
}

extern "C" int rts_sys_sysctl_set(int fd, const char *name, const void *val, size_t len) {
  const rts_sys_backend *b = backend_of(fd);
  if (!b || !b->sysctl_set) return fail(ENOENT);
  return b->sysctl_set(b->ctx, fd, name, val, len);
}

extern "C" int rts_sys_sysctl_ifdump(int fd, uint32_t what, void *buf, size_t *len) {
  if (!len) return fail(EFAULT);
  const rts_sys_backend *b = backend_of(fd);
  if (!b || !b->sysctl_get) return fail(ENOENT);
  // The prefix has 11 characters and a 32-bit number at most 10 digits, so 22 bytes with the NUL
  // would do. A what of 2 gives "4.17.0.0.3.2".
  char name[32];
  snprintf(name, sizeof name, RTS_SYSCTL_IFDUMP_PREFIX "%u", what);
  return b->sysctl_get(b->ctx, fd, name, buf, len);
}

extern "C" int rts_sys_tcp_setsockopt(int fd, int opt, const void *val, uint32_t len) {
  // A negative number means "no descriptor" to ctl_send, so the request would go out without its
  // socket.
  if (fd < 0) return fail(EBADF);
  if (!val && len) return fail(EFAULT);
  return tcp_setopt(fd, opt, val, len);
}

extern "C" int rts_sys_tcp_getsockopt(int fd, int opt, void *val, uint32_t *len) {
  if (fd < 0) return fail(EBADF);
  if (!val || !len) return fail(EFAULT);
  return tcp_getopt(fd, opt, val, len);
}

namespace {
struct SendIfl {
  int level, opt;
  uint32_t idx;
};
// Keyed by descriptor number and guarded by g_mu. It is separate from g_fds because these are
// ordinary sockets that rts_sys_socket never opened.
std::map<int, SendIfl> g_sendifl;
} // namespace

extern "C" int rts_sys_getsockname_family(int sock) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&ss), &len) < 0) return -1;
  if (len == 0) return 0;
  // A negative result means the family has no number here. It becomes 0, since -1 is kept for a
  // failed getsockname.
  int f = plat_af_from_linux(ss.ss_family);
  return f < 0 ? 0 : f;
}

extern "C" int rts_sys_set_send_ifl(int sock, int family, uint32_t idx) {
  // Nothing is passed to the system later on, so this harmless query is what detects a descriptor
  // that isn't open.
  if (fcntl(sock, F_GETFD) < 0) return fail(EBADF);
  SendIfl s{};
  if (family == RTS_AF_INET)
    s = {IPPROTO_IP, RTS_IPPROTO_IP_SENDIF, idx};
  else if (family == RTS_AF_INET6)
    s = {IPPROTO_IPV6, RTS_IPV6_SENDIF, idx};
  else
    return fail(EINVAL);
  std::lock_guard<std::mutex> l(g_mu);
  g_sendifl[sock] = s;
  return 0;
}

extern "C" int rts_sys_send_ifl_recorded(int sock, int *level, int *opt, uint32_t *idx) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = g_sendifl.find(sock);
  if (it == g_sendifl.end()) return fail(ENOENT);
  // Each output may be null when the caller doesn't need it.
  if (level) *level = it->second.level;
  if (opt) *opt = it->second.opt;
  if (idx) *idx = it->second.idx;
  return 0;
}
