/* Routing-socket system seam. Linux has no routing socket: the client calls
 * these instead of socket/setsockopt/getsockopt/write on the route socket, and
 * a backend (the stand-in kernel, in-process or over a local socket) answers.
 * Reads and peeks are real system calls on the data socket. */
#ifndef QUARN_RTS_SYS_H
#define QUARN_RTS_SYS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Numbers of the routing-socket protocol (never passed to Linux). */
#define RTS_PF_ROUTE 17      /* domain, and the option level of the route socket */
#define RTS_SOCK_SEQPACKET 5 /* socket type of the route socket */
#define RTS_SOL_ROUTE RTS_PF_ROUTE
#define RTS_OPT_SENDER_ID 4       /* set: 1 byte */
#define RTS_OPT_VERSION 5         /* get: version vector, up to 130 bytes */
#define RTS_OPT_SND_MIN_ELAPSE 22 /* set: u32 */
#define RTS_OPT_RCV_MIN_ELAPSE 23 /* set: u32 */
#define RTS_OPT_SYNC_MODE 24      /* set: u32 */
#define RTS_OPT_BULK_RESULT 25    /* get: 8 bytes */
#define RTS_AF_INET 2
#define RTS_AF_LINK 18
#define RTS_AF_INET6 28
#define RTS_IPPROTO_IP_SENDIF 107
#define RTS_IPV6_SENDIF 64

/* TCP-level options of the device's kernel (never passed to Linux). */
#define RTS_TCP_RCV_IFL 128 /* get, u32: arrival logical interface of an accepted connection */
#define RTS_TCP_REC_IFL 256 /* set, u32 1: record it for connections the listener accepts */

/* Name of the kernel-backtrace sysctl and the size of its record. */
#define RTS_SYSCTL_KBT "debug.enable_kbt"
#define RTS_KBT_REC_LEN 12

/* A backend. Every function returns -1 and sets errno on failure. */
struct rts_sys_backend {
  void *ctx;
  /* Returns the client's data descriptor. */
  int (*open)(void *ctx);
  /* Called before the descriptor is closed by rts_sys_close. */
  void (*release)(void *ctx, int fd);
  int (*setopt)(void *ctx, int fd, int opt, const void *val, uint32_t len);
  int (*getopt)(void *ctx, int fd, int opt, void *val, uint32_t *len);
  /* Delivers one message; returns the bytes the kernel took. Any replies are
   * queued on the data socket before it returns. */
  ssize_t (*write)(void *ctx, int fd, const void *buf, size_t len);
  int (*sysctl_set)(void *ctx, int fd, const char *name, const void *val, size_t len);
  /* Reads a sysctl by name; buf NULL asks for the size only. */
  int (*sysctl_get)(void *ctx, int fd, const char *name, void *buf, size_t *len);
};

/* Installs a backend for the whole process (NULL: back to the default). The
 * default connects to the stand-in named by RTSOCK_SIM_SOCKET in builds with
 * test hooks, and otherwise fails with EAFNOSUPPORT. Returns the previous. */
const struct rts_sys_backend *rts_sys_set_backend(const struct rts_sys_backend *b);

/* A backend going away: descriptors it opened stay open but fail every call
 * with EBADF until closed. */
void rts_sys_backend_gone(const struct rts_sys_backend *b);

/* socket(PF_ROUTE, SOCK_SEQPACKET, 0). */
int rts_sys_socket(void);
int rts_sys_close(int fd);
/* level RTS_SOL_ROUTE goes to the backend; SOL_SOCKET SO_SNDBUF/SO_RCVBUF are
 * applied to the data socket and read back exactly as set. */
int rts_sys_setsockopt(int fd, int level, int opt, const void *val, uint32_t len);
int rts_sys_getsockopt(int fd, int level, int opt, void *val, uint32_t *len);
ssize_t rts_sys_write(int fd, const void *buf, size_t len);
ssize_t rts_sys_read(int fd, void *buf, size_t len);
/* recv(MSG_PEEK) of up to len bytes; *full (may be NULL) gets the whole
 * length of the next message. */
ssize_t rts_sys_peek(int fd, void *buf, size_t len, size_t *full);
/* Writes the value of a sysctl by name (only "debug.enable_kbt" is known). */
int rts_sys_sysctl_set(int fd, const char *name, const void *val, size_t len);

/* The interface dump {CTL_NET, PF_ROUTE, 0, 0, 3, what}: with buf NULL *len
 * gets the size; else up to *len bytes are read and *len gets the count. */
#define RTS_CTL_NET 4
#define RTS_NET_RT_IFLIST 3
int rts_sys_sysctl_ifdump(int fd, uint32_t what, void *buf, size_t *len);
/* The name under which backends see that dump: "4.17.0.0.3.<what>". */
#define RTS_SYSCTL_IFDUMP_PREFIX "4.17.0.0.3."

/* TCP-level options of the device's kernel on an ordinary socket: they go
 * to the stand-in named by RTSOCK_SIM_SOCKET (test-hook builds), which sees
 * the socket itself; without one they fail with EAFNOSUPPORT. */
int rts_sys_tcp_setsockopt(int fd, int opt, const void *val, uint32_t len);
int rts_sys_tcp_getsockopt(int fd, int opt, void *val, uint32_t *len);

/* The address family of a socket (getsockname into room for any address),
 * in the routing socket's numbering (RTS_AF_INET, RTS_AF_INET6, 1 for the
 * local domain); 0 when the call returns no address or a family without a
 * number here; -1 with errno when the call fails. */
int rts_sys_getsockname_family(int sock);

/* The sending logical interface of an inet (RTS_AF_INET: level IPPROTO_IP,
 * option RTS_IPPROTO_IP_SENDIF) or inet6 socket (RTS_AF_INET6: level
 * IPPROTO_IPV6, option RTS_IPV6_SENDIF). Linux has no such option: the seam
 * records it per descriptor and never hands it to the system. -1 with errno
 * EBADF for a descriptor that is not open, EINVAL for another family. */
int rts_sys_set_send_ifl(int sock, int family, uint32_t idx);
/* What was last recorded for sock: 0, or -1 with ENOENT when nothing. */
int rts_sys_send_ifl_recorded(int sock, int *level, int *opt, uint32_t *idx);

/* Options of the maker's kernel on ordinary sockets (logical router, routing
 * table): recorded per descriptor, never passed to Linux. */
#define RTS_SOL_SOCKET 0xffff
#define RTS_SO_LRID 0x20000
#define RTS_IPPROTO_IP 0
#define RTS_IP_RTBL_INDEX 109
#define RTS_IPPROTO_IPV6 41
#define RTS_IPV6_RTBL_INDEX 67
#define RTS_ISO_LEVEL 255
#define RTS_ISO_RTBL_INDEX 3
#define RTS_AF_ISO 7
#define RTS_AF_LOCAL 1

typedef struct rts_sys_sockopt {
  int level;
  int opt;
  int32_t value;
} rts_sys_sockopt;

/* Records a 4-byte option value (a later set of the same option replaces it). */
int rts_sys_sock_setopt(int fd, int level, int opt, const void *val, uint32_t len);
/* Copies up to max records of fd in the order first set; returns how many fd has. */
int rts_sys_sock_recorded(int fd, rts_sys_sockopt *out, int max);
/* The record store (shared by every copy of the seam in a test process). */
void *rts_sys_sock_store(void);

#ifdef __cplusplus
}
#endif
#endif
