// TCP-level options of the stand-in kernel: listeners marked to record the
// arrival interface, and the arrival interface of their connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "quarn/rtsock_sim.h"

namespace rts::sim {

namespace {

// The local address of a socket in the form of /proc/net/tcp{,6}: the
// address words printed as %08X of their in-memory value, ":", the port.
struct LocalAddr {
  std::string text; // numeric address text (IPv4 for a mapped IPv6 address)
  std::string hex;  // address as /proc/net shows it
  std::string any;  // the wildcard address in the same form
  unsigned port = 0;
  bool v6 = false;
};

bool local_addr(int fd, LocalAddr *out) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl) < 0) return false;
  char buf[INET6_ADDRSTRLEN], hex[40];
  if (ss.ss_family == AF_INET) {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    snprintf(hex, sizeof hex, "%08X", a->sin_addr.s_addr);
    out->text = buf;
    out->hex = hex;
    out->any = "00000000";
    out->port = ntohs(a->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    uint32_t w[4];
    memcpy(w, &a->sin6_addr, sizeof w);
    snprintf(hex, sizeof hex, "%08X%08X%08X%08X", w[0], w[1], w[2], w[3]);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
      inet_ntop(AF_INET, reinterpret_cast<uint8_t *>(&a->sin6_addr) + 12, buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    out->text = buf;
    out->hex = hex;
    out->any = std::string(32, '0');
    out->port = ntohs(a->sin6_port);
    out->v6 = true;
    return true;
  }
  return false;
}

uint64_t inode_of(int fd) {
  struct stat st;
  if (fstat(fd, &st) < 0 || !S_ISSOCK(st.st_mode)) return 0;
  return st.st_ino;
}

} // namespace

int TcpOptions::setopt(const Config &cfg, int fd, int opt, const uint8_t *val, uint32_t len) {
  if (auto it = cfg.tcp_opt_errno.find(opt); it != cfg.tcp_opt_errno.end()) return it->second;
  if (opt != RTS_TCP_REC_IFL) return ENOPROTOOPT;
  if (len != 4) return EINVAL;
  uint64_t ino = inode_of(fd);
  if (!ino) return ENOTSOCK;
  uint32_t on;
  memcpy(&on, val, 4);
  if (on)
    marked_.insert(ino);
  else
    marked_.erase(ino);
  return 0;
}

// Whether a listener marked with 256 serves the connection's local address:
// the kernel's table of listening sockets (state 0A) names their inodes.
bool TcpOptions::accepted_by_marked(int fd) const {
  LocalAddr la;
  if (marked_.empty() || !local_addr(fd, &la)) return false;
  char port[8];
  snprintf(port, sizeof port, "%04X", la.port);
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line); // heading
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            inode))
        continue;
      if (state != "0A" || !marked_.count(strtoull(inode.c_str(), nullptr, 10))) continue;
      size_t colon = local.find(':');
      if (colon == std::string::npos || local.substr(colon + 1) != port) continue;
      std::string addr = local.substr(0, colon);
      if (addr.size() == 32 && !la.v6) continue; // an IPv4 connection of an IPv6-only table row
      if (addr == la.hex || addr == std::string(addr.size(), '0')) return true;
    }
  }
  return false;
}

int TcpOptions::getopt(const Config &cfg, int fd, int opt, uint8_t *val, uint32_t *len) {
  if (auto it = cfg.tcp_opt_errno.find(opt); it != cfg.tcp_opt_errno.end()) return it->second;
  if (opt != RTS_TCP_RCV_IFL) return ENOPROTOOPT;
  if (*len < 4) return EINVAL;
  if (!accepted_by_marked(fd)) return ENOPROTOOPT;
  LocalAddr la;
  if (!local_addr(fd, &la)) return ENOTCONN;
  auto it = cfg.arrival.find(la.text);
  if (it == cfg.arrival.end()) return ENOENT;
  memcpy(val, &it->second, 4);
  *len = 4;
  return 0;
}

} // namespace rts::sim
