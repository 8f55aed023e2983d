// Passing one descriptor as SCM_RIGHTS with a one-byte message.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <quarn/fdpass.h>
#include <quarn/plat_syslog.h>

namespace {
constexpr int kMaxFds = 8; // room to see, and close, descriptors sent beyond the first
}

extern "C" int fdpass_send_fd(int sock, int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = cbuf;
  m.msg_controllen = sizeof cbuf;
  cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  // No SIGPIPE: a peer that has gone is a failed send, not the end of the process.
  ssize_t n = sendmsg(sock, &m, MSG_NOSIGNAL);
  if (n != 1) {
    plat_syslog(LOG_ERR, "%s: sendmsg failed (%zd): %m", "fdpass_send_fd", n);
    return -1;
  }
  return 0;
}

namespace {
// Closes every descriptor a refused message carried.
void closePassed(msghdr *m) {
  for (cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0))
      continue;
    size_t cnt = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < cnt; i++) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      close(fd);
    }
  }
}
} // namespace

extern "C" int fdpass_read_fd(int sock) {
  // Room for a second byte: on a stream socket a message of two data bytes
  // must not pass for one of exactly one.
  char bytes[2];
  iovec iov{bytes, sizeof bytes};
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * kMaxFds)];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = cbuf;
  m.msg_controllen = sizeof cbuf;
  // Close-on-exec from the moment it arrives: no child started meanwhile
  // inherits it (a caller that hands it on clears the flag in its child).
  ssize_t n = recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
  if (n != 1) {
    plat_syslog(LOG_ERR, "%s: recvmsg failed (%zd): %m", "fdpass_read_fd", n);
    if (n > 0) closePassed(&m);
    return -1;
  }
  int result = -1;
  bool first = true;
  for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    bool rights = c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS;
    size_t cnt =
        rights && c->cmsg_len >= CMSG_LEN(0) ? (c->cmsg_len - CMSG_LEN(0)) / sizeof(int) : 0;
    for (size_t i = 0; i < cnt; i++) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (first && i == 0)
        result = fd;
      else
        close(fd); // only the first descriptor of the first message is taken
    }
    first = false;
  }
  return result;
}
