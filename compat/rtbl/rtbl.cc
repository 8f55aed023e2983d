/*
 * Answers routing-table questions for a host with one table, and converts socket addresses between
 * Linux's layout and records that carry a length byte. The two converters mirror each other for
 * local, IPv4 and IPv6 addresses, and both clear the output first, so fields they don't fill read
 * as zero. Failures give -1 with errno set, except that the host look-up reports through h_errno.
 */
#include "quarn/rtbl.h"

#include <netinet/in.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarn/plat_const.h"
#include "quarn/plat_sockaddr.h"
#include "quarn/seams.h"

extern "C" struct hostent *gethostbyaddr_rt(const void *addr, socklen_t len, int af, int rtbl) {
#ifdef QUARN_TEST_HOOKS
  // Any non-null seam value moves the request to a table other than 0, so the branch below answers
  // it.
  const char *no = QUARN_SEAM(QUARN_RTBL_NORESOLVE);
  if (no) rtbl = -1;
#endif
  if (rtbl != 0) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  return gethostbyaddr(addr, len, af);
}

extern "C" int plat_get_rtbl_index(int fd, int *idx) {
  sockaddr_storage ss{};
  socklen_t l = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &l) < 0) return -1;
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
    errno = ENOPROTOOPT;
    return -1;
  }
  if (idx) *idx = 0;
  return 0;
}

extern "C" int plat_sockaddr_from_linux(const sockaddr *sa, socklen_t len,
                                        quarn_sockaddr_any_t *out) {
  if (!sa || !out || len < (socklen_t)sizeof(sa_family_t)) {
    errno = EINVAL;
    return -1;
  }
  memset(out, 0, sizeof *out);
  switch (sa->sa_family) {
  case AF_UNIX: {
    const auto *un = reinterpret_cast<const sockaddr_un *>(sa);
    // A length that covers only the family gives n = 0 and an empty path. sun_path may be full
    // with no NUL at its end, so the scan is bounded by n.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (n > sizeof un->sun_path) n = sizeof un->sun_path;
    size_t plen = strnlen(un->sun_path, n);
    // Equality fails too: the record needs one byte left for the NUL, which the memset above has
    // already put there.
    if (plen >= QUARN_SUN_PATH_SIZE) {
      errno = ENAMETOOLONG;
      return -1;
    }
    out->sun.sun_len = QUARN_SUN_LEN;
    out->sun.sun_family = QUARN_AF_UNIX;
    memcpy(out->sun.sun_path, un->sun_path, plen);
    return QUARN_SUN_LEN;
  }
  case AF_INET: {
    if (len < (socklen_t)sizeof(sockaddr_in)) break;
    const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
    out->sin.sin_len = sizeof(quarn_sockaddr_in_t);
    out->sin.sin_family = QUARN_AF_INET;
    out->sin.sin_port = in->sin_port;
    out->sin.sin_addr = in->sin_addr.s_addr;
    return out->sin.sin_len;
  }
  case AF_INET6: {
    if (len < (socklen_t)sizeof(sockaddr_in6)) break;
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
    out->sin6.sin6_len = sizeof(quarn_sockaddr_in6_t);
    out->sin6.sin6_family = QUARN_AF_INET6;
    out->sin6.sin6_port = in6->sin6_port;
    out->sin6.sin6_flowinfo = in6->sin6_flowinfo;
    memcpy(out->sin6.sin6_addr, &in6->sin6_addr, 16);
    out->sin6.sin6_scope_id = in6->sin6_scope_id;
    return out->sin6.sin6_len;
  }
  default:
    break;
  }
  errno = EAFNOSUPPORT;
  return -1;
}

extern "C" int plat_sockaddr_to_linux(const void *addr, sockaddr_storage *out, socklen_t *len) {
  if (!addr || !out || !len) {
    errno = EINVAL;
    return -1;
  }
  // No input length is taken, so addr must point to a whole record of the family it names; the
  // length byte is not consulted.
  const auto *q = static_cast<const quarn_sockaddr_t *>(addr);
  memset(out, 0, sizeof *out);
  switch (q->sa_family) {
  case QUARN_AF_UNIX: {
    const auto *qu = static_cast<const quarn_sockaddr_un_t *>(addr);
    auto *un = reinterpret_cast<sockaddr_un *>(out);
    un->sun_family = AF_UNIX;
    size_t plen = strnlen(qu->sun_path, QUARN_SUN_PATH_SIZE);
    if (plen >= QUARN_SUN_PATH_SIZE) {
      errno = ENAMETOOLONG;
      return -1;
    }
    // The length below counts the NUL: "/var/run/x_mgmt" gives 2 + 15 + 1 = 18.
    memcpy(un->sun_path, qu->sun_path, plen);
    *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + plen + 1);
    return 0;
  }
  case QUARN_AF_INET: {
    const auto *qi = static_cast<const quarn_sockaddr_in_t *>(addr);
    auto *in = reinterpret_cast<sockaddr_in *>(out);
    in->sin_family = AF_INET;
    in->sin_port = qi->sin_port;
    in->sin_addr.s_addr = qi->sin_addr;
    *len = sizeof *in;
    return 0;
  }
  case QUARN_AF_INET6: {
    const auto *qi = static_cast<const quarn_sockaddr_in6_t *>(addr);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = qi->sin6_port;
    in6->sin6_flowinfo = qi->sin6_flowinfo;
    memcpy(&in6->sin6_addr, qi->sin6_addr, 16);
    in6->sin6_scope_id = qi->sin6_scope_id;
    *len = sizeof *in6;
    return 0;
  }
  default:
    errno = EAFNOSUPPORT;
    return -1;
  }
}

extern "C" char *plat_link_ntoa(const quarn_sockaddr_dl_t *sdl, char *buf, size_t size) {
  if (!buf || size == 0) return buf;
  buf[0] = '\0';
  if (!sdl) return buf;
  size_t nlen = sdl->sdl_nlen, alen = sdl->sdl_alen;
  // Name and address share sdl_data. The address gets at most what the name leaves, which keeps
  // the loop below inside the array.
  if (nlen > sizeof sdl->sdl_data) nlen = sizeof sdl->sdl_data;
  if (alen > sizeof sdl->sdl_data - nlen) alen = sizeof sdl->sdl_data - nlen;
  size_t o = (size_t)snprintf(buf, size, "%.*s", (int)nlen, sdl->sdl_data);
  // snprintf returns the length it wanted, so o can pass size once the text is cut; testing o <
  // size keeps size - o from wrapping.
  for (size_t i = 0; i < alen && o < size; i++) {
    // The colon needs a non-empty name before it. The cast keeps a byte such as 0xff from being
    // sign-extended and printed as ffffffff.
    int n = snprintf(buf + o, size - o, "%s%x", i == 0 ? (nlen ? ":" : "") : ".",
                     (unsigned char)sdl->sdl_data[nlen + i]);
    if (n < 0) break;
    o += (size_t)n;
  }
  return buf;
}
