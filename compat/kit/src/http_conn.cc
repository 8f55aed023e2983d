// Connection life cycle: accept, watching for a request head on the event
// thread, service on a worker, keep-alive, request objects and close.
#include "kit_internal.h"
#include "kit_ssl_internal.h"
#include <quarn/kit_ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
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
  int events = kWatchRead | kWatchIdle;
  // A begun head, like a TLS handshake, must be complete within the
  // connection's timeout; only a connection between requests may idle, and
  // a begun head gives way to a new connection while it comes too slowly.
  bool handshaking = sslActive(conn->sock) && !sslHandshakeDone(conn->sock);
  int begun = mprGetBufLength(conn->input);
  if (begun > 0 || handshaking) {
    // A handshake under way is a head not begun: its bytes are the TLS
    // session's, none of them in the input yet.
    events = kWatchRead | (begun > 0 || handshaking ? kWatchHead : 0);
    long long left = cp->headDeadline - nowMs();
    if (left <= 0) {
      mprLog(conn, 4, "Request head from %s:%d too slow", conn->remoteIpAddr, conn->remotePort);
      maCloseConn(conn);
      return;
    }
    timeout = static_cast<int>(left);
  }
  // A first head is paced from the connection's start, a later one from
  // its own first byte.
  long long since = cp->requestCount ? cp->headDeadline - conn->timeout : cp->openedAt;
  if (watchFd(mprGetMpr(conn), conn->sock->fd, onConnEvent, conn, timeout, events, false, since,
              begun) == 0)
    return;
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
    n = sslRead(conn->sock, buf, sizeof buf);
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
  if (timedOut == kEvicted) {
    // Its descriptor is wanted for a new connection (on the event thread).
    mprLog(conn, 4, "Closing %s from %s:%d for a new one",
           mprGetBufLength(conn->input) > 0 ? "slow head" : "idle connection", conn->remoteIpAddr,
           conn->remotePort);
    maCloseConn(conn);
    return;
  }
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

// What a waiting request waits for: a descriptor, the events, the deadline.
struct WaitPlan {
  int fd = -1;
  int events = kWatchRead;
  long long deadline = 0;
};

bool epollSet(int ep, int fd, uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.fd = fd;
  return epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e) == 0 ||
         (errno == ENOENT && epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) == 0);
}

// The epoll set of the hold's descriptor and the socket (made once per
// request), or -1.
int holdAndSocket(ConnPriv *cp, int sock, int sendFor) {
  if (cp->waitEp < 0 && (cp->waitEp = epoll_create1(EPOLL_CLOEXEC)) < 0) return -1;
  if (cp->waitEpHold != cp->hold.fd) {
    if (cp->waitEpHold >= 0) epoll_ctl(cp->waitEp, EPOLL_CTL_DEL, cp->waitEpHold, nullptr);
    cp->waitEpHold = -1;
    if (!epollSet(cp->waitEp, cp->hold.fd, EPOLLIN)) return -1;
    cp->waitEpHold = cp->hold.fd;
  }
  return epollSet(cp->waitEp, sock, sendFor == kWatchRead ? EPOLLIN : EPOLLOUT) ? cp->waitEp : -1;
}

// A stage's hold waits for its descriptor (the body or the answer goes on
// once it is ready) and, while written output waits, for room in the
// socket too; the body waits for input, and for room while output waits;
// an answer written in full waits for room.
WaitPlan planWait(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  int sock = conn->sock ? conn->sock->fd : -1;
  bool pending = pendingOutput(conn) > 0;
  int sendFor = cp->out.wantsRead ? kWatchRead : kWatchWrite;
  long long sendDeadline = cp->out.progressAt + conn->timeout;
  WaitPlan w;
  if (cp->hold.active && cp->hold.fd >= 0) {
    w.fd = cp->hold.fd;
    w.deadline = cp->hold.deadline;
    if (pending && sock >= 0) {
      int ep = holdAndSocket(cp, sock, sendFor);
      if (ep >= 0) {
        w.fd = ep;
        w.deadline = std::min(w.deadline, sendDeadline);
      }
    }
    return w;
  }
  w.fd = sock;
  if (cp->hold.active) {
    w.events = sendFor;
    w.deadline = std::min(cp->hold.deadline, sendDeadline);
  } else if (cp->phase == Phase::Body) {
    w.events = kWatchRead | (pending ? sendFor : 0);
    w.deadline = pending ? std::min(cp->phaseDeadline, sendDeadline) : cp->phaseDeadline;
  } else {
    w.events = sendFor;
    w.deadline = sendDeadline;
  }
  return w;
}

// At a wait point: false to go and wait off the worker (the request's
// service answers 2); true once the wait is over here, when no watch could
// be had (stopping). What ended the wait is told by the deadlines.
bool waitHere(MaConn *conn) {
  if (!cpriv(conn)->phaseBlocking) return false;
  WaitPlan w = planWait(conn);
  short events = static_cast<short>(((w.events & kWatchRead) ? POLLIN : 0) |
                                    ((w.events & kWatchWrite) ? POLLOUT : 0));
  waitReady(w.fd, events, w.deadline);
  return true;
}

void serviceWorker(void *data) {
  MaConn *conn = static_cast<MaConn *>(data);
  ConnPriv *cp = cpriv(conn);
  for (;;) {
    int rc = maServiceConn(conn);
    if (rc == 2) {
      // The request waits for its body, its handler or room to send: on
      // the event thread, so that a slow client or program holds no worker.
      WaitPlan w = planWait(conn);
      long long left = std::clamp(w.deadline - nowMs(), 1LL, static_cast<long long>(INT_MAX));
      // A CGI answer its client takes nothing of may give its program's
      // place to a new request.
      bool stalled = cp->out.stalled && pendingOutput(conn) > 0 && conn->response &&
                     conn->http->cgiHandler && conn->response->handler == conn->http->cgiHandler;
      if (watchFd(mprGetMpr(conn), w.fd, onPhaseEvent, conn, static_cast<int>(left),
                  w.events | (stalled ? kWatchStalled : 0), false, cp->out.progressAt) == 0)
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

// A waiting request's descriptor is ready (on a worker), or its deadline
// passed (on the event thread: the work goes to a worker).
void onPhaseEvent(void *data, int timedOut) {
  MaConn *conn = static_cast<MaConn *>(data);
  if (timedOut == kEvicted) {
    // Its program's place is wanted for a new request (on that one's
    // worker); closing stops the program.
    mprLog(conn, 2, "Closing stalled CGI client %s:%d for a new request", conn->remoteIpAddr,
           conn->remotePort);
    maCloseConn(conn);
    return;
  }
  if (timedOut) {
    // A stop hands every watch back: the request then finishes in time.
    if (mprIsExiting(conn) && nowMs() < planWait(conn).deadline) cpriv(conn)->phaseBlocking = true;
    dispatch(conn);
    return;
  }
  serviceWorker(conn);
}

// Send what waits without waiting. A client whose socket has had no room
// for the timeout loses its answer (the connection closes, a stage that
// produces more stops); what it might take at that moment does not count.
Flush sendOn(MaConn *conn) {
  const Outbox &o = cpriv(conn)->out;
  if (o.stalled && pendingOutput(conn) > 0 && nowMs() >= o.progressAt + conn->timeout) {
    mprLog(conn, 4, "Client %s:%d stopped reading", conn->remoteIpAddr, conn->remotePort);
    dropOutput(conn);
    return Flush::Failed;
  }
  return pumpOutput(conn);
}

// A stage's hold, just set, is waited for (mustWait) before it resumes:
// false to go and wait. Once the client has taken output that waited when
// it was set, the stage goes on at once (it may have held back for want of
// room), and once the client is gone it is told at once.
bool waitForHold(MaConn *conn, bool mustWait) {
  ConnPriv *cp = cpriv(conn);
  if (!cp->hold.armed) return true;
  cp->hold.armed = false;
  if (conn->disconnected && !cp->toldGone) {
    cp->toldGone = true;
    return true;
  }
  if (outputWaiting(conn) < cp->hold.outputAt) return true;
  return !mustWait || waitHere(conn);
}

void resumeHold(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  Hold h = cp->hold;
  cp->hold = Hold();
  h.resume(h.q, nowMs() >= h.deadline);
}

// Move the body on as it arrives: true once it is in (or given up), false
// to wait for more. Every 64 KiB taken moves the deadline to a full
// timeout from then, so a body must keep at least that rate.
bool serveBody(MaConn *conn) {
  constexpr int64_t kBodyStep = 64 * 1024;
  ConnPriv *cp = cpriv(conn);
  for (;;) {
    sendOn(conn);
    if (cp->hold.active) {
      // A stage's hold: wait for its descriptor, then let it go on.
      if (!waitForHold(conn, true)) return false;
      resumeHold(conn);
      continue;
    }
    bool done = pumpRequestBody(conn);
    if (cp->hold.active) continue;
    if (done) return true;
    if (cp->body.progress >= kBodyStep) {
      cp->phaseDeadline = nowMs() + conn->timeout;
      cp->body.progress = 0;
    }
    int n = conn->sock && conn->sock->fd >= 0 ? readNow(conn) : -1;
    if (n > 0) continue;
    if (n != kWouldBlock) {
      endRequestBody(conn, false);
      return true;
    }
    if (nowMs() >= cp->phaseDeadline) {
      mprLog(conn, 4, "Request body from %s:%d too slow", conn->remoteIpAddr, conn->remotePort);
      endRequestBody(conn, true);
      return true;
    }
    if (!waitHere(conn)) return false;
  }
}

// The handler's answer goes on while it holds (maHoldOutput): true once
// the handler is done, false to wait.
bool serveRun(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  for (;;) {
    Flush f = sendOn(conn);
    if (!cp->hold.active) return true;
    // A hold without a descriptor waits only while written output does.
    if (!waitForHold(conn, cp->hold.fd >= 0 || f == Flush::Wait)) return false;
    resumeHold(conn);
  }
}

// Send the answer as the socket takes it: true once sent (or given up),
// false to wait for room.
bool serveSend(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  for (;;) {
    if (sendOn(conn) != Flush::Wait) {
      // A stage held packets back: the answer cannot be completed.
      if (!cp->endWritten && !cp->writeFailed) cp->closeAfter = true;
      return true;
    }
    if (!waitHere(conn)) return false;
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
  cpriv(conn)->openedAt = nowMs();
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
  // Nothing has arrived yet: it may give way to a newer connection, once
  // its first bytes are overdue (not in the moment between the accept and
  // their arrival).
  if (watchFd(mprGetMpr(conn), sock->fd, onConnEvent, conn, timeout,
              kWatchRead | kWatchIdle | kWatchHead, true, cpriv(conn)->openedAt, 0) < 0)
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
    runHandler(conn);
    completePipeline(conn);
  } else if (conn->request && cpriv(conn)->phase == Phase::Run) {
    closeStages(conn);
  }
  if (conn->request) maFreeRequest(conn);
  if (conn->sock && conn->sock->fd >= 0) {
    int fd = conn->sock->fd;
    sslShutdown(conn->sock);
    // Drain what the client still sent so that closing does not reset the
    // answer it has not read yet (the close sends the end).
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
  if (cp->out.fileFd >= 0) close(cp->out.fileFd);
  cp->out = Outbox();
  if (cp->waitEp >= 0) close(cp->waitEp);
  cp->waitEp = cp->waitEpHold = -1;
  cp->body = BodyState();
  cp->hold = Hold();
  cp->phase = Phase::None;
  cp->phaseBlocking = cp->toldGone = false;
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
      int consumed = 0;
      // The whole head must arrive within the timeout, however slowly it
      // trickles in.
      long long deadline = nowMs() + conn->timeout;
      if (cp->headDeadline && mprGetBufLength(conn->input) > 0 && cp->headDeadline < deadline)
        deadline = cp->headDeadline;
      cp->headDeadline = 0;
      int rc;
      for (;;) {
        // Blank lines ahead of a request are allowed.
        while (mprGetBufLength(conn->input) >= 2 && conn->input->start[0] == '\r' &&
               conn->input->start[1] == '\n')
          mprAdjustBufStart(conn->input, 2);
        rc = parseHead(conn, conn->input->start, mprGetBufLength(conn->input), &consumed);
        if (rc != 0) break;
        if (!mprIsExiting(conn)) {
          // Not complete yet: the rest is waited for off the worker.
          cp->headDeadline = deadline;
          return 1;
        }
        // Stopping, no watch can be had: the rest of a begun head is
        // awaited here, within its time.
        int n = readNow(conn);
        if (n == kWouldBlock && waitReady(conn->sock->fd, POLLIN, deadline)) continue;
        if (n <= 0 || n == kInputFull) {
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
      runHandler(conn);
      cp->phase = Phase::Run;
    }
    if (cp->phase == Phase::Run) {
      if (!serveRun(conn)) return 2;
      completePipeline(conn);
      cp->phase = Phase::Send;
    }
    if (!serveSend(conn)) return 2;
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
  maHoldOutput(conn, fd, timeoutMs, resume, q);
}

void maHoldOutput(MaConn *conn, int fd, int timeoutMs, void (*resume)(MaQueue *q, int timedOut),
                  MaQueue *q) {
  Hold &h = cpriv(conn)->hold;
  h.active = true;
  h.outputAt = outputWaiting(conn);
  h.fd = fd;
  h.armed = true;
  h.deadline = nowMs() + std::max(timeoutMs, 1);
  h.resume = resume;
  h.q = q;
}

int maCloseStalledClient(MaConn *conn, MprCmd *heir, int minStallMs) {
  // The stalled connection is closed on this thread: its program's place
  // is freed here, and handed to heir.
  setPlaceHeir(heir);
  bool closed = evictStalled(mprGetMpr(conn), minStallMs);
  setPlaceHeir(nullptr);
  return closed ? 1 : 0;
}

void maSetNoKeepAlive(MaConn *conn) {
  conn->keepAliveCount = 0;
  cpriv(conn)->keepAlive = false;
}

} // extern "C"
