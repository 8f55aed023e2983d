// Sockets: listeners with the pre-bind hook, accept, close and disconnect.
#include "kit_internal.h"
#include "kit_ssl_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kit;

namespace {

// An accepted socket's descriptor is closed: it no longer counts.
void uncount(MprSocket *sp) {
  // The flag makes this idempotent: mprCloseSocket and the later freeSocket both come through
  // here, and the connection count must drop once. Listeners never get the flag from acceptOn, so
  // they are not counted.
  if (!(sp->flags & kSocketCounted)) return;
  sp->flags &= ~kSocketCounted;
  countConnection(mprGetMpr(sp), -1);
}

// Destructor handed to mprAllocWithDestructor in mprCreateSocket. It also has to cope with a
// socket already closed, where fd is -1 and the listener and counted flags are clear.
int freeSocket(void *ptr) {
  MprSocket *sp = static_cast<MprSocket *>(ptr);
  if (sp->flags & MPR_SOCKET_LISTENER) removeListener(mprGetMpr(sp), sp);
  sslFree(sp);
  if (sp->fd >= 0) close(sp->fd);
  sp->fd = -1;
  uncount(sp);
  pthread_mutex_destroy(&sp->mutex);
  return 0;
}

// Numeric address text of a socket address (IPv4-mapped shown as IPv4).
std::string addrText(const sockaddr_storage &ss, int *port) {
  // Starts empty so that an unknown family or a failed conversion gives empty text, which
  // listenSocket tests for.
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    *port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
    // A mapped address carries its four IPv4 bytes at offsets 12 to 15, so those alone are
    // formatted.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
    else
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    *port = ntohs(a->sin6_port);
  } else {
    *port = 0;
  }
  return host;
}

} // namespace

extern "C" {

MprSocket *mprCreateSocket(MprCtx ctx) {
  MprSocket *sp =
      static_cast<MprSocket *>(mprAllocWithDestructor(ctx, sizeof(MprSocket), freeSocket));
  if (!sp) return nullptr;
  // Zero is a valid descriptor, so -1 stands for none; freeSocket closes anything from 0 up.
  sp->fd = -1;
  pthread_mutex_init(&sp->mutex, nullptr);
  Mpr *mpr = mprGetMpr(ctx);
  sp->service = mpr ? mpr->socketService : nullptr;
  return sp;
}

// Affects only later listens: listenSocket reads the pointer afresh, under this same mutex, each
// time it runs.
void mprSetSocketPrebindCallback(MprCtx ctx, MprSocketPrebindProc fn) {
  Mpr *mpr = mprGetMpr(ctx);
  if (!mpr || !mpr->socketService) return;
  pthread_mutex_lock(&mpr->socketService->mutex);
  mpr->socketService->prebind = fn;
  pthread_mutex_unlock(&mpr->socketService->mutex);
}

// Returns the listening descriptor or an MPR_ERR code. The socket's mutex is held from start to
// end, so every early return has to unlock it.
int listenSocket(MprSocket *sp, cchar *ip, int port, int flags) {
  pthread_mutex_lock(&sp->mutex);
  sp->flags |= flags & MPR_SOCKET_NOREUSE;
  // A caller may pass the socket's own ipAddr back in; freeing it then would leave ip dangling for
  // the parsing below.
  if (sp->ipAddr != ip) {
    mprFree(sp->ipAddr);
    sp->ipAddr = mprStrdup(sp, ip ? ip : "");
  }
  sp->port = port;

  sockaddr_storage ss;
  socklen_t len;
  memset(&ss, 0, sizeof ss);
  int family = AF_INET;
  // A colon cannot occur in dotted IPv4 text, so it selects IPv6.
  if (ip && strchr(ip, ':')) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    std::string host = ip;
    // Drops the brackets of URL-style text: "[::1]" has size 5, so substr(1, 3) leaves "::1".
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) {
      pthread_mutex_unlock(&sp->mutex);
      return MPR_ERR_BAD_ARGS;
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (!ip || !*ip) {
      a->sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, ip, &a->sin_addr) != 1) {
      pthread_mutex_unlock(&sp->mutex);
      return MPR_ERR_BAD_ARGS;
    }
    len = sizeof(sockaddr_in);
  }

  sp->fd = socket(family, SOCK_STREAM, 0);
  if (sp->fd < 0) {
    pthread_mutex_unlock(&sp->mutex);
    return MPR_ERR_CANT_OPEN;
  }
  fcntl(sp->fd, F_SETFD, FD_CLOEXEC);
  // Must come before bind. It lets a restarted server take its port again while old connections
  // linger in TIME_WAIT.
  if (!(sp->flags & MPR_SOCKET_NOREUSE)) {
    int on = 1;
    setsockopt(sp->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  MprSocketPrebindProc prebind = nullptr;
  if (sp->service) {
    // Only the pointer is copied under the service mutex, so the hook runs without it and may
    // itself set another callback.
    pthread_mutex_lock(&sp->service->mutex);
    prebind = sp->service->prebind;
    pthread_mutex_unlock(&sp->service->mutex);
  }
  // The hook sees an open but unbound descriptor and vetoes the listen with a negative result. The
  // socket's mutex is held meanwhile, so it must not close or disconnect sp; mprGetSocketFd takes
  // no lock and can be used.
  if (prebind && prebind(sp) < 0) {
    close(sp->fd);
    sp->fd = -1;
    pthread_mutex_unlock(&sp->mutex);
    return MPR_ERR_CANT_OPEN;
  }
  if (bind(sp->fd, reinterpret_cast<sockaddr *>(&ss), len) < 0 || listen(sp->fd, 511) < 0) {
    // close may overwrite errno, and the caller should see why bind or listen failed.
    int err = errno;
    close(sp->fd);
    sp->fd = -1;
    pthread_mutex_unlock(&sp->mutex);
    errno = err;
    return MPR_ERR_CANT_OPEN;
  }
  {
    // The port the system chose for port 0; an address of its own is every
    // accepted socket's local address.
    sockaddr_storage bound;
    socklen_t blen = sizeof bound;
    if (getsockname(sp->fd, reinterpret_cast<sockaddr *>(&bound), &blen) == 0) {
      int boundPort = 0;
      std::string text = addrText(bound, &boundPort);
      if (port == 0) sp->port = boundPort;
      bool wildcard =
          bound.ss_family == AF_INET
              ? reinterpret_cast<sockaddr_in *>(&bound)->sin_addr.s_addr == htonl(INADDR_ANY)
              : IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_addr);
      mprFree(sp->boundAddr);
      // Null tells acceptOn to ask each accepted socket for its local address, since a wildcard
      // listener has no single one.
      sp->boundAddr = wildcard || text.empty() ? nullptr : mprStrdup(sp, text.c_str());
    }
  }
  // Accepted sockets inherit it: answers are never held back for the
  // acknowledgement of the last one.
  int nodelay = 1;
  setsockopt(sp->fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  // A pending connection can vanish between the readiness report and the accept, which must then
  // return instead of blocking.
  fcntl(sp->fd, F_SETFL, fcntl(sp->fd, F_GETFL) | O_NONBLOCK);
  // Set only after listen succeeded, so a failed attempt is never passed to removeListener on
  // close or free.
  sp->flags |= MPR_SOCKET_LISTENER;
  int fd = sp->fd;
  pthread_mutex_unlock(&sp->mutex);
  return fd;
}

int mprOpenServerSocket(MprSocket *sp, cchar *ip, int port, MprSocketAcceptProc acceptFn,
                        void *data, int flags) {
  int fd = listenSocket(sp, ip, port, flags);
  if (fd < 0) return fd;
  // Both fields are filled before addListener, because acceptOn reads them as soon as a connection
  // arrives.
  sp->acceptFn = acceptFn;
  sp->acceptData = data;
  Mpr *mpr = mprGetMpr(sp);
  if (mpr) addListener(mpr, sp);
  return fd;
}

void mprCloseSocket(MprSocket *sp, int graceful) {
  if (!sp) return;
  pthread_mutex_lock(&sp->mutex);
  // Unregistering precedes the close, so that a reused descriptor number is not mistaken for this
  // listener.
  if (sp->flags & MPR_SOCKET_LISTENER) {
    removeListener(mprGetMpr(sp), sp);
    sp->flags &= ~MPR_SOCKET_LISTENER;
  }
  sslFree(sp);
  if (sp->fd >= 0) {
    if (graceful) shutdown(sp->fd, SHUT_WR);
    close(sp->fd);
  }
  sp->fd = -1;
  uncount(sp);
  sp->flags |= MPR_SOCKET_CLOSED;
  pthread_mutex_unlock(&sp->mutex);
}

// Ends traffic but keeps the descriptor open and counted, so its number cannot be reused while
// others still hold it. mprCloseSocket or freeSocket releases it later.
void mprDisconnectSocket(MprSocket *sp) {
  if (!sp) return;
  pthread_mutex_lock(&sp->mutex);
  if (sp->fd >= 0 && !(sp->flags & MPR_SOCKET_DISCONNECTED)) shutdown(sp->fd, SHUT_RDWR);
  sp->flags |= MPR_SOCKET_DISCONNECTED | MPR_SOCKET_EOF;
  pthread_mutex_unlock(&sp->mutex);
}

int mprGetSocketFd(MprSocket *sp) {
  return sp ? sp->fd : -1;
}

} // extern "C"

namespace kit {

// Takes at most one connection. Returns 0 normally, kAtCap when the cap is reached with nothing to
// evict, or the errno of a resource shortage. The 64 passes bound the retries.
int acceptOn(MprSocket *listener) {
  Mpr *mpr = mprGetMpr(listener);
  for (int i = 0; i < 64; i++) {
    if (atConnectionCap(mpr)) {
      // At the cap a new connection takes the place of the longest idle
      // one; with none idle it waits in the listen queue.
      pollfd pfd = {listener->fd, POLLIN, 0};
      // Checks without waiting that a connection is really pending; otherwise an idle one would be
      // evicted for nothing.
      if (poll(&pfd, 1, 0) != 1) return 0;
      if (!evictIdle(mpr)) return kAtCap;
    }
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int fd = accept4(listener->fd, reinterpret_cast<sockaddr *>(&ss), &len,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // A signal or a client that gave up early says nothing about the rest of the queue, so try
      // again.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: an idle connection gives way, else the
      // connection stays queued and the caller stops watching for a while.
      if ((errno == EMFILE || errno == ENFILE) && evictIdle(mpr)) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return errno;
      return 0;
    }
    countConnection(mpr, 1);
    MprSocket *sp = mprCreateSocket(mpr);
    if (!sp) {
      close(fd);
      // The counted flag is not set yet, so no destructor would undo the increment.
      countConnection(mpr, -1);
      continue;
    }
    sp->fd = fd;
    // From here sp owns both descriptor and count, and freeing it releases the two together.
    sp->flags |= MPR_SOCKET_NONBLOCKING | kSocketCounted;
    sp->listenSock = listener;
    int port = 0;
    std::string ip = addrText(ss, &port);
    if (listener->boundAddr) {
      sp->ipAddr = mprStrdup(sp, listener->boundAddr);
      sp->port = listener->port;
    } else {
      sockaddr_storage local;
      socklen_t llen = sizeof local;
      int lport = 0;
      if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &llen) == 0)
        sp->ipAddr = mprStrdup(sp, addrText(local, &lport).c_str());
      sp->port = lport;
    }
    if (listener->acceptFn) {
      // The callback takes over sp, but the ip text lives only for the duration of the call.
      listener->acceptFn(listener->acceptData, sp, ip.c_str(), port);
    } else {
      mprFree(sp);
    }
    // One connection per readiness: the listener is watched level-triggered,
    // so the next wait reports any others at once, and no accept is spent
    // (on the listener's lock, against the arriving handshakes) to find the
    // queue empty.
    return 0;
  }
  return 0;
}

} // namespace kit
