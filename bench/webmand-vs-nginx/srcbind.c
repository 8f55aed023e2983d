/* LD_PRELOAD helper for load generators that cannot pick a source address:
 * every TCP connect to 127.0.0.1 is first bound to the next address of
 * 127.0.0.2 .. 127.0.0.(1 + SRCBIND_COUNT), so a per-address connection
 * cap on the server stays in force while the load comes from many clients. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

static int (*realConnect)(int, const struct sockaddr *, socklen_t);
static unsigned nextIndex;

int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  if (!realConnect)
    realConnect = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "connect");
  if (addr && addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
    const struct sockaddr_in *to = (const struct sockaddr_in *)addr;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (ntohl(to->sin_addr.s_addr) == 0x7f000001 &&
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 && type == SOCK_STREAM) {
      const char *count = getenv("SRCBIND_COUNT");
      unsigned n = count ? (unsigned)atoi(count) : 200;
      if (n < 1 || n > 250) n = 200;
      unsigned i = __atomic_fetch_add(&nextIndex, 1, __ATOMIC_RELAXED) % n;
      struct sockaddr_in from = {0};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f000002 + i);
      /* An address already bound (or a failure) leaves the choice to the system. */
      (void)bind(fd, (const struct sockaddr *)&from, sizeof from);
    }
  }
  return realConnect(fd, addr, len);
}
