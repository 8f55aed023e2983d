/* Routing-table aware look-ups. This host has the one table 0: look-ups in
 * it are the resolver's, every other table knows no names. */
#ifndef QUARN_RTBL_H
#define QUARN_RTBL_H

#include <netdb.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* gethostbyaddr() in routing table rtbl (af is a Linux family). With
 * QUARN_RTBL_NORESOLVE set (test builds) no resolver is asked. */
struct hostent *gethostbyaddr_rt(const void *addr, socklen_t len, int af, int rtbl);
/* The routing table of a socket: 0 for IPv4 and IPv6 sockets; -1 with
 * ENOPROTOOPT for other sockets, EBADF/ENOTSOCK from getsockname. */
int plat_get_rtbl_index(int fd, int *idx);

#ifdef __cplusplus
}
#endif
#endif
