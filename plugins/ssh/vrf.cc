// Routing-instance and logical-router names to kernel indexes, and sockets
// bound to them. Families at this interface are Linux's; the kernel's
// messages and options number them as the routing socket does.
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <quarn/plat_const.h>
#include <quarn/rts_sys.h>
#include <quarn/rtslib_idl.h>

#include "quarn/vrfshim.h"

namespace {

// The routing socket's number of a Linux family; -1 for one it lacks.
int wire_af(int af) {
  switch (af) {
  case AF_INET:
    return QUARN_AF_INET;
  case AF_INET6:
    return QUARN_AF_INET6;
  case QUARN_AF_ISO:
    return QUARN_AF_ISO;
  default:
    return -1;
  }
}

// The table of that name: its index and logical router, or -1 with errno.
// A name longer than a request holds is refused, never cut to another's.
int lookup(const std::string &table, uint8_t af, uint16_t *tid, uint8_t *lrid) {
  if (table.size() > RTBM_NAME_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  rtslib_cookie *h = rtslib_open(RTBM_LOOKUP_SENDER);
  if (!h) return -1;
  void *reply = nullptr;
  int e = rtslib_rtbm_get_by_name(h, af, table.c_str(), &reply, nullptr);
  if (e) {
    rtslib_close(h);
    errno = e;
    return -1;
  }
  auto *m = static_cast<rtb_msg *>(reply);
  if (tid) *tid = m->tid;
  if (lrid) *lrid = m->lrid;
  rtslib_msg_idl_release(h, reply);
  rtslib_close(h);
  return 0;
}

// The table index of a routing instance for a family in the kernel's
// numbering (-1: none the socket has).
int index_by_vrfname(const char *name, const char *lrname, int wire) {
  if (wire != QUARN_AF_INET && wire != QUARN_AF_INET6 && wire != QUARN_AF_ISO) {
    errno = EPROTONOSUPPORT;
    return -1;
  }
  if (!name) {
    errno = EINVAL;
    return -1;
  }
  std::string table = lrname ? std::string(lrname) + "/" + name : std::string(name);
  uint16_t tid = 0;
  if (lookup(table, (uint8_t)wire, &tid, nullptr) < 0) return -1;
  return tid;
}

// The socket's family in the kernel's numbering, or -1 (errno set): a
// descriptor that is no socket keeps getsockname's errno (EBADF, ENOTSOCK),
// a socket without an address or of a family the kernel lacks gives
// EPROTONOSUPPORT.
int socket_af(int sock, bool *no_socket) {
  int f = rts_sys_getsockname_family(sock);
  *no_socket = f < 0;
  if (f == 0) {
    errno = EPROTONOSUPPORT;
    return -1;
  }
  return f;
}

} // namespace

extern "C" {

int vrf_getindexbylrname_af(const char *lrname, uint8_t af) {
  if (!lrname) return 0;
  int wire = wire_af(af);
  uint8_t lrid = 0;
  if (lookup(std::string(lrname) + "/default", (uint8_t)(wire < 0 ? af : wire), nullptr, &lrid) < 0)
    return -1;
  return lrid;
}

int vrf_getindexbylrname(const char *lrname) {
  return vrf_getindexbylrname_af(lrname, AF_INET);
}

int vrf_getindexbyvrfname(const char *name, const char *lrname, int af) {
  return index_by_vrfname(name, lrname, wire_af(af));
}

int vrf_setsocketbylrname(int sock, const char *lrname) {
  int idx = vrf_getindexbylrname(lrname);
  if (idx == -1) return -1;
  int32_t v = idx;
  return rts_sys_sock_setopt(sock, RTS_SOL_SOCKET, RTS_SO_LRID, &v, sizeof v);
}

int vrf_setsocketbyvrfname(int sock, const char *name, const char *lrname) {
  bool no_socket = false;
  int f = socket_af(sock, &no_socket);
  if (no_socket) return -1;
  int idx = index_by_vrfname(name, lrname, f);
  if (idx == -1) return -1;
  return _vrf_setsocket(sock, idx);
}

int _vrf_setsocket(int sock, int tid) {
  if (tid == -1) {
    errno = EINVAL;
    return -1;
  }
  bool no_socket = false;
  int f = socket_af(sock, &no_socket);
  if (f < 0) {
    if (!no_socket) errno = EPROTONOSUPPORT;
    return -1;
  }
  int level, opt;
  switch (f) {
  case QUARN_AF_INET:
    level = RTS_IPPROTO_IP, opt = RTS_IP_RTBL_INDEX;
    break;
  case QUARN_AF_INET6:
    level = RTS_IPPROTO_IPV6, opt = RTS_IPV6_RTBL_INDEX;
    break;
  case QUARN_AF_ISO:
    level = RTS_ISO_LEVEL, opt = RTS_ISO_RTBL_INDEX;
    break;
  default:
    errno = EPROTONOSUPPORT;
    return -1;
  }
  int32_t v = tid;
  return rts_sys_sock_setopt(sock, level, opt, &v, sizeof v);
}

} // extern "C"
