// Connection life cycle: accept, watching for a request head on the event
// thread, service on a worker, keep-alive, request objects and close.
#include "kit_internal.h"
#include "kit_ssl_internal.h"
#include <quarn/kit_ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kit {

namespace {

int freeConn(void *ptr) {
  MaConn *conn = static_cast<MaConn *>(ptr);
  if (conn->priv) dropMappedDoc(static_cast<ConnPriv *>(conn->priv));
  delete static_cast<ConnPriv *>(conn->priv);
  conn->priv = nullptr;
  return 0;
}

void serviceWorker(void *data);
void onConnEvent(void *data, int timedOut);

// A complete head waits in the input (after blank lines), or the input is
// already past what a head may hold.
bool headReady(MaConn *conn) {
  char *p = conn->input->start;
  int len = mprGetBufLength(conn->input);
  while (len >= 2 && p[0] == '\r' && p[1] == '\n') {
    p += 2;
    len -= 2;
  }
  if (len > conn->http->limitHeaderSize) return true;
  bool bare;
  return findHeadEnd(p, len, &bare) > 0;
}

void dispatch(MaConn *conn) {
  if (mprStartWorker(conn, serviceWorker, conn) < 0) maCloseConn(conn);
}

// Wait for the connection's next input: a new request within the
// keep-alive timeout, the rest of a started head within the head deadline.
void rewatch(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  if (sslBuffered(conn->sock)) {
    // Records already read ahead raise no readiness: take them now.
    onConnEvent(conn, 0);
    return;
  }
  int timeout = conn->host->keepAliveTimeout;
  // A begun head, like a TLS handshake, must be complete within the
  // connection's timeout; only a connection between requests may idle.
  bool handshaking = sslActive(conn->sock) && !sslHandshakeDone(conn->sock);
  if (mprGetBufLength(conn->input) > 0 || handshaking) {
    long long left = cp->headDeadline - nowMs();
    if (left <= 0) {
      mprLog(conn, 4, "Request head from %s:%d too slow", conn->remoteIpAddr, conn->remotePort);
      maCloseConn(conn);
      return;
    }
    timeout = static_cast<int>(left);
  }
  if (watchFd(mprGetMpr(conn), conn->sock->fd, onConnEvent, conn, timeout) == 0) return;
  // Stopping: a request already begun is still served.
  if (mprGetBufLength(conn->input) > 0)
    dispatch(conn);
  else
    maCloseConn(conn);
}

constexpr int kWouldBlock = -2;
constexpr int kInputFull = -3;

// Read what has arrived without waiting: bytes read, 0 at end of input, -1
// on error, kWouldBlock when nothing waits, kInputFull when the input
// buffer cannot take it.
int readNow(MaConn *conn) {
  char buf[16384];
  ssize_t n;
  if (sslActive(conn->sock)) {
    n = sslRead(conn->sock, buf, sizeof buf, 0);
    if (n == -2) return kWouldBlock;
  } else {
    do {
      n = recv(conn->sock->fd, buf, sizeof buf, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWouldBlock;
  }
  if (n <= 0) return n == 0 ? 0 : -1;
  if (mprPutBlockToBuf(conn->input, buf, static_cast<int>(n)) < 0) return kInputFull;
  return static_cast<int>(n);
}

// On the worker that found the connection readable (or on the event thread
// when its deadline passed): gather the request head without blocking,
// then serve it.
void onConnEvent(void *data, int timedOut) {
  MaConn *conn = static_cast<MaConn *>(data);
  ConnPriv *cp = cpriv(conn);
  if (conn->secure && conn->sock && !sslActive(conn->sock)) {
    // The session is made on the first worker that serves the connection,
    // not on the accepting thread: made and freed on the workers, in
    // parallel.
    if (mprSslAttach(conn->sock, conn->listen->ssl) < 0) {
      mprLog(conn, 2, "No TLS session for the connection from %s:%d", conn->remoteIpAddr,
             conn->remotePort);
      maCloseConn(conn);
      return;
    }
  }
  if (timedOut) {
    if (mprIsExiting(conn) && mprGetBufLength(conn->input) > 0) {
      dispatch(conn);
      return;
    }
    // Between requests, a request that arrived while every worker was busy
    // is not idleness: it is read (a begun head keeps its own deadline).
    pollfd pfd = {conn->sock ? conn->sock->fd : -1, POLLIN, 0};
    bool between = mprGetBufLength(conn->input) == 0 &&
                   !(sslActive(conn->sock) && !sslHandshakeDone(conn->sock));
    if (!between || mprIsExiting(conn) || poll(&pfd, 1, 0) != 1) {
      mprLog(conn, 5, "Closing idle connection from %s:%d", conn->remoteIpAddr, conn->remotePort);
      maCloseConn(conn);
      return;
    }
  }
  for (;;) {
    bool first = mprGetBufLength(conn->input) == 0;
    int n = readNow(conn);
    if (n == kWouldBlock) break;
    if (n == 0 || n == -1) {
      maCloseConn(conn);
      return;
    }
    if (first) cp->headDeadline = nowMs() + conn->timeout;
    if (n == kInputFull || headReady(conn)) {
      dispatch(conn);
      return;
    }
    // More of the head may sit in records the session read ahead.
    if (!sslBuffered(conn->sock)) break;
  }
  rewatch(conn);
}

void onPhaseEvent(void *data, int timedOut);

// The deadline of what the request waits for: a stage's hold, else its
// phase's.
long long waitDeadline(ConnPriv *cp) {
  return cp->hold.fd >= 0 ? cp->hold.deadline : cp->phaseDeadline;
}

void serviceWorker(void *data) {
  MaConn *conn = static_cast<MaConn *>(data);
  ConnPriv *cp = cpriv(conn);
  for (;;) {
    int rc = maServiceConn(conn);
    if (rc == 2) {
      // The request waits for its body or for room to send: on the event
      // thread, so that a slow client holds no worker.
      bool held = cp->hold.fd >= 0;
      long long left = std::max(waitDeadline(cp) - nowMs(), 1LL);
      if (watchFd(mprGetMpr(conn), held ? cp->hold.fd : conn->sock->fd, onPhaseEvent, conn,
                  static_cast<int>(left), cp->phase == Phase::Send && !held) == 0)
        return;
      cp->phaseBlocking = true; // stopping: finish it here
      continue;
    }
    if (rc == 1 && !mprIsExiting(conn)) {
      rewatch(conn);
      return;
    }
    maCloseConn(conn);
    return;
  }
}

// A waiting request's socket is ready (on a worker), or its deadline
// passed (on the event thread: the work goes to a worker).
void onPhaseEvent(void *data, int timedOut) {
  MaConn *conn = static_cast<MaConn *>(data);
  ConnPriv *cp = cpriv(conn);
  if (timedOut) {
    // A stop hands every watch back: the request then finishes in time.
    if (mprIsExiting(conn) && nowMs() < waitDeadline(cp))
      cp->phaseBlocking = true;
    else
      cp->phaseTimedOut = true;
    dispatch(conn);
    return;
  }
  serviceWorker(conn);
}

// Move the body on as it arrives: true once it is in (or given up), false
// to wait for more. Every 64 KiB taken moves the deadline to a full
// timeout from then, so a body must keep at least that rate.
bool serveBody(MaConn *conn) {
  constexpr int64_t kBodyStep = 64 * 1024;
  ConnPriv *cp = cpriv(conn);
  for (;;) {
    if (cp->hold.fd >= 0) {
      // A stage's hold: wait for its descriptor, then let it go on.
      if (cp->hold.armed) {
        cp->hold.armed = false;
        if (!cp->phaseBlocking) return false;
        if (!waitReady(cp->hold.fd, POLLIN, cp->hold.deadline)) cp->phaseTimedOut = true;
      }
      InputHold h = cp->hold;
      cp->hold = InputHold();
      bool timedOut = cp->phaseTimedOut;
      cp->phaseTimedOut = false;
      h.resume(h.q, timedOut);
      continue;
    }
    bool done = pumpRequestBody(conn);
    if (cp->hold.fd >= 0) continue;
    if (done) return true;
    if (cp->body.progress >= kBodyStep) {
      cp->phaseDeadline = nowMs() + conn->timeout;
      cp->body.progress = 0;
    }
    if (cp->phaseTimedOut) {
      cp->phaseTimedOut = false;
      mprLog(conn, 4, "Request body from %s:%d too slow", conn->remoteIpAddr, conn->remotePort);
      endRequestBody(conn, true);
      return true;
    }
    int n = conn->sock && conn->sock->fd >= 0 ? readNow(conn) : -1;
    if (n > 0) continue;
    if (n != kWouldBlock) {
      endRequestBody(conn, false);
      return true;
    }
    if (!cp->phaseBlocking) return false;
    if (!waitReady(conn->sock->fd, POLLIN, cp->phaseDeadline)) cp->phaseTimedOut = true;
  }
}

// Send the pending file answer as the socket takes it: true once sent (or
// given up), false to wait. A socket that had no room for the timeout is
// given up (what it might take at that moment does not count).
bool serveSend(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  for (;;) {
    if (cp->phaseTimedOut) {
      cp->phaseTimedOut = false;
      mprLog(conn, 4, "Client %s:%d stopped reading", conn->remoteIpAddr, conn->remotePort);
      dropPendingFile(conn);
      return true;
    }
    if (sendPendingFile(conn)) return true;
    cp->phaseDeadline = nowMs() + conn->timeout;
    if (!cp->phaseBlocking) return false;
    if (!waitReady(conn->sock->fd, POLLOUT, cp->phaseDeadline)) cp->phaseTimedOut = true;
  }
}

// Read more input; answers bytes read, 0 at end of input, -1 on error or
// timeout.
int readInput(MaConn *conn, int timeoutMs) {
  if (!conn->sock || conn->sock->fd < 0) return -1;
  if (sslActive(conn->sock)) {
    char sbuf[16384];
    ssize_t sn = sslRead(conn->sock, sbuf, sizeof sbuf, timeoutMs);
    if (sn <= 0) return sn == 0 ? 0 : -1;
    return mprPutBlockToBuf(conn->input, sbuf, static_cast<int>(sn)) < 0 ? -1
                                                                         : static_cast<int>(sn);
  }
  // Non-blocking: a readiness that finds nothing waits again.
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
    int n = readNow(conn);
    if (n != kWouldBlock) return n == kInputFull ? -1 : n;
    if (!waitReady(conn->sock->fd, POLLIN, deadline)) return -1;
  }
}

// The connection object, not yet in its host's list.
MaConn *createConn(MaHttp *http, MaListen *listen, MaHost *host, MprSocket *sock, cchar *ip,
                   int port) {
  MaConn *conn = static_cast<MaConn *>(mprAllocWithDestructor(http, sizeof(MaConn), freeConn));
  if (!conn) return nullptr;
  conn->priv = new (std::nothrow) ConnPriv();
  if (!conn->priv) {
    mprFree(conn);
    return nullptr;
  }
  conn->http = http;
  conn->arena = conn;
  conn->listen = listen;
  conn->host = host;
  conn->sock = sock;
  if (sock) mprStealBlock(conn, sock); // TCP_NODELAY comes from the listener
  conn->ipAddr =
      mprStrdup(conn, listen ? listen->ipAddr : (sock && sock->ipAddr ? sock->ipAddr : ""));
  conn->port = listen ? listen->port : (sock ? sock->port : 0);
  conn->secure = listen ? listen->secure : 0;
  conn->remoteIpAddr = mprStrdup(conn, ip ? ip : "");
  conn->remotePort = port;
  conn->timeout = host->timeout;
  conn->keepAliveCount = host->maxKeepAlive;
  conn->input = mprCreateBuf(conn, 4096, http->limitHeaderSize + 65536);
  return conn;
}

// With the host's lock held.
void joinHost(MaConn *conn) {
  HostPriv *hp = hostPriv(conn->host);
  ConnPriv *cp = cpriv(conn);
  cp->hostPos = hp->conns.insert(hp->conns.end(), conn);
  cp->inHost = true;
  hp->connsByAddr[conn->remoteIpAddr]++;
}

} // namespace

bool waitReady(int fd, short events, long long deadline) {
  pollfd pfd = {fd, events, 0};
  for (;;) {
    long long left = deadline - nowMs();
    if (left <= 0) return false;
    int rc = poll(&pfd, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

void removeConn(MaConn *conn) {
  MaHost *host = conn->host;
  ConnPriv *cp = cpriv(conn);
  // Only the thread that serves the connection takes it out of the list.
  if (!host || !cp || !cp->inHost) return;
  pthread_mutex_lock(&host->mutex);
  if (cp->inHost) {
    HostPriv *hp = hostPriv(host);
    hp->conns.erase(cp->hostPos);
    auto it = hp->connsByAddr.find(conn->remoteIpAddr);
    if (it != hp->connsByAddr.end() && --it->second <= 0) hp->connsByAddr.erase(it);
    cp->inHost = false;
  }
  pthread_mutex_unlock(&host->mutex);
}

void mapLocation(MaConn *conn) {
  MaRequest *req = conn->request;
  MaHost *host = req->host ? req->host : conn->host;
  if (!host || !req->url) return;
  req->location = maLookupBestLocation(host, req->url);
  req->alias = maLookupAlias(host, req->url);
}

} // namespace kit

using namespace kit;

extern "C" {

int maAcceptConn(MprSocket *sock, MaServer *server, cchar *ip, int port) {
  MaHttp *http = server->http;
  MaListen *lp = nullptr;
  for (MaListen *l : spriv(server)->listens)
    if (l->sock && l->sock == sock->listenSock) lp = l;
  cchar *listenIp = lp ? lp->ipAddr : (sock->ipAddr ? sock->ipAddr : "");
  int listenPort = lp ? lp->port : sock->port;
  mprLog(server, 4, "New connection from %s:%d for %s:%d %s", ip, port, listenIp, listenPort,
         lp && lp->secure ? "(secure)" : "");
  MaHost *host =
      lp && lp->defaultHost ? lp->defaultHost : maLookupDefaultHost(server, listenIp, listenPort);
  if (!host) {
    mprError(server, "No host configured for request %s:%d", listenIp, listenPort);
    mprFree(sock);
    return 1;
  }
  if (lp && lp->secure && (!lp->ssl || !lp->ssl->context)) {
    // No TLS session can be made for it: drop the connection.
    mprLog(server, 2, "No TLS session for the connection from %s:%d", ip, port);
    mprCloseSocket(sock, 0);
    mprFree(sock);
    return 0;
  }
  // Made before the host's lock is taken; only the admission and joining
  // the host's list are under it, as one step.
  MaConn *conn = createConn(http, lp, host, sock, ip, port);
  if (!conn) {
    mprError(server, "Can't create connect object. Insufficient memory.");
    mprFree(sock);
    return 1;
  }
  pthread_mutex_lock(&host->mutex);
  if (http->hooks.accept && !http->hooks.accept(host, sock, ip, port)) {
    pthread_mutex_unlock(&host->mutex);
    mprCloseSocket(sock, 1);
    mprFree(conn);
    return 0;
  }
  joinHost(conn);
  pthread_mutex_unlock(&host->mutex);
  int timeout = host->keepAliveTimeout;
  if (conn->secure) {
    // The handshake, like a begun head, is due within the timeout.
    cpriv(conn)->headDeadline = nowMs() + conn->timeout;
    timeout = conn->timeout;
  }
  if (watchFd(mprGetMpr(conn), sock->fd, onConnEvent, conn, timeout, false, true) < 0)
    maCloseConn(conn);
  return 0;
}

MaConn *maCreateConn(MaHttp *http, MaListen *listen, MaHost *host, MprSocket *sock, cchar *ip,
                     int port) {
  MaConn *conn = createConn(http, listen, host, sock, ip, port);
  if (!conn) return nullptr;
  pthread_mutex_lock(&host->mutex);
  joinHost(conn);
  pthread_mutex_unlock(&host->mutex);
  return conn;
}

void maCloseConn(MaConn *conn) {
  if (!conn) return;
  removeConn(conn);
  if (conn->request && cpriv(conn)->phase == Phase::Body) {
    // Closed while its body was awaited: the request fails and its stages
    // close (a child they run is stopped).
    endRequestBody(conn, true);
    finishPipeline(conn);
  }
  if (conn->request) maFreeRequest(conn);
  if (conn->sock && conn->sock->fd >= 0) {
    int fd = conn->sock->fd;
    sslShutdown(conn->sock);
    // Drain what the client still sent so that closing does not reset the
    // answer it has not read yet.
    shutdown(fd, SHUT_WR);
    char buf[4096];
    for (int i = 0; i < 64 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; i++) {
    }
    mprCloseSocket(conn->sock, 0);
  }
  mprFree(conn);
}

int maCreateRequest(MaConn *conn) {
  if (conn->request) maFreeRequest(conn);
  MaRequest *req = static_cast<MaRequest *>(mprAllocZeroed(conn, sizeof(MaRequest)));
  MaResponse *resp = static_cast<MaResponse *>(mprAllocZeroed(conn, sizeof(MaResponse)));
  if (!req || !resp) {
    mprFree(req);
    mprFree(resp);
    return MPR_ERR_NO_MEMORY;
  }
  req->conn = conn;
  req->arena = req;
  req->length = -1;
  req->host = conn->host;
  req->headers = mprCreateHash(req, MPR_HASH_CASELESS);
  req->formVars = mprCreateHash(req, 0);
  req->envVars = mprCreateHash(req, 0);
  resp->conn = conn;
  resp->arena = resp;
  resp->code = 200;
  resp->entityLength = -1;
  resp->headers = mprCreateHash(resp, MPR_HASH_CASELESS);
  conn->request = req;
  conn->response = resp;
  ConnPriv *cp = cpriv(conn);
  cp->tx.clear();
  cp->rx.clear();
  cp->scheduleHead = cp->scheduleTail = nullptr;
  cp->keepAlive = false;
  cp->headersWritten = cp->endWritten = false;
  cp->varCount = 0;
  cp->varBytes = 0;
  if (conn->host) {
    // The host's date text changes once a second: each worker updates it
    // (under the host's lock) only when its own last update is older.
    thread_local MaHost *lastHost = nullptr;
    thread_local time_t lastSecond = 0;
    time_t now = time(nullptr);
    if (lastHost != conn->host || lastSecond != now) {
      lastHost = conn->host;
      lastSecond = now;
      char *date = mprFormatHttpDate(req, now);
      pthread_mutex_lock(&conn->host->mutex);
      snprintf(conn->host->currentDate, sizeof conn->host->currentDate, "%s", date ? date : "");
      pthread_mutex_unlock(&conn->host->mutex);
      mprFree(date);
    }
  }
  return 0;
}

void maFreeRequest(MaConn *conn) {
  // The response goes first: its destructors may still look at the request.
  MaResponse *resp = conn->response;
  conn->response = nullptr;
  if (resp) {
    conn->response = resp;
    mprFree(resp);
    conn->response = nullptr;
  }
  ConnPriv *cp = cpriv(conn);
  cp->tx.clear();
  cp->rx.clear();
  cp->scheduleHead = cp->scheduleTail = nullptr;
  if (cp->send.fd >= 0) close(cp->send.fd);
  cp->send = FileSend();
  cp->body = BodyState();
  cp->hold = InputHold();
  cp->phase = Phase::None;
  cp->phaseTimedOut = cp->phaseBlocking = false;
  dropMappedDoc(cp);
  MaRequest *req = conn->request;
  if (req) {
    mprFree(req);
    conn->request = nullptr;
  }
}

int maServiceConn(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  for (;;) {
    if (cp->phase == Phase::None) {
      int consumed = 0, rc;
      // The whole head must arrive within the timeout, however slowly it
      // trickles in.
      long long deadline = nowMs() + conn->timeout;
      if (cp->headDeadline && mprGetBufLength(conn->input) > 0 && cp->headDeadline < deadline)
        deadline = cp->headDeadline;
      cp->headDeadline = 0;
      for (;;) {
        // Blank lines ahead of a request are allowed.
        while (mprGetBufLength(conn->input) >= 2 && conn->input->start[0] == '\r' &&
               conn->input->start[1] == '\n')
          mprAdjustBufStart(conn->input, 2);
        rc = parseHead(conn, conn->input->start, mprGetBufLength(conn->input), &consumed);
        if (rc != 0) break;
        long long left = deadline - nowMs();
        int n = left > 0 ? readInput(conn, static_cast<int>(left)) : -1;
        if (n <= 0) {
          if (mprGetBufLength(conn->input) > 0)
            mprLog(conn, 4, "Incomplete request from %s:%d", conn->remoteIpAddr, conn->remotePort);
          return 0;
        }
      }
      if (rc < 0) return 0;
      mprAdjustBufStart(conn->input, consumed);
      cp->requestCount++;
      conn->keepAliveCount--;
      routeRequest(conn);
      startPipeline(conn);
      // The body is due within the timeout from the end of the head.
      if (cp->body.mode != BodyState::None) cp->phaseDeadline = nowMs() + conn->timeout;
      cp->phase = Phase::Body;
    }
    if (cp->phase == Phase::Body) {
      if (!serveBody(conn)) return 2;
      finishPipeline(conn);
      cp->phase = Phase::Send;
    }
    if (cp->send.fd >= 0 && !serveSend(conn)) return 2;
    // Decided once the request is freed: its completion steps (destructors
    // in its memory) may end the connection, and a next request already
    // read must not run on it then.
    maFreeRequest(conn);
    bool keep = cp->keepAlive && !cp->closeAfter && !cp->writeFailed && !conn->disconnected &&
                conn->keepAliveCount > 0 && !mprIsExiting(conn) && conn->sock &&
                !(conn->sock->flags & MPR_SOCKET_DISCONNECTED);
    cp->closeAfter = false;
    if (!keep) return 0;
    if (!headReady(conn)) {
      if (mprGetBufLength(conn->input) > 0) cp->headDeadline = nowMs() + conn->timeout;
      return 1;
    }
  }
}

void maHoldInput(MaConn *conn, int fd, int timeoutMs, void (*resume)(MaQueue *q, int timedOut),
                 MaQueue *q) {
  InputHold &h = cpriv(conn)->hold;
  h.fd = fd;
  h.armed = true;
  h.deadline = nowMs() + std::max(timeoutMs, 1);
  h.resume = resume;
  h.q = q;
}

void maSetNoKeepAlive(MaConn *conn) {
  conn->keepAliveCount = 0;
  cpriv(conn)->keepAlive = false;
}

} // extern "C"
