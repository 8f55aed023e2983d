// The net connector: the last queue of every outgoing pipeline. It writes
// the response head and the body (chunked, or cut to the entity length) to
// the client, plain or through TLS.
#include "kit_internal.h"
#include "kit_ssl_internal.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace kit {

namespace {

// A connection that closes after this answer leaves its host's count before
// the answer's last bytes go out: a client that reconnects as soon as it
// has them must not find its old connection still counted against it.
void leavingAfterThis(MaConn *conn) {
  if (cpriv(conn)->closeAfter) removeConn(conn);
}

bool allowsBody(int code) {
  return code >= 200 && code != 204 && code != 304;
}

void flushOut(MaConn *conn, std::string &out) {
  if (out.empty()) return;
  if (!writeAll(conn, out.data(), out.size())) cpriv(conn)->writeFailed = true;
  out.clear();
}

struct ConnectorState {
  std::string out;
};

int freeConnectorState(void *ptr) {
  delete *static_cast<ConnectorState **>(ptr);
  return 0;
}

ConnectorState *connectorState(MaQueue *q) {
  if (!q->queueData) {
    auto **holder = static_cast<ConnectorState **>(
        mprAllocWithDestructor(q, sizeof(ConnectorState *), freeConnectorState));
    *holder = new ConnectorState();
    q->queueData = holder;
  }
  return *static_cast<ConnectorState **>(q->queueData);
}

} // namespace

void connectorPut(MaQueue *q, MaPacket *packet) {
  MaConn *conn = q->conn;
  MaResponse *resp = conn->response;
  MaRequest *req = conn->request;
  ConnPriv *cp = cpriv(conn);
  ConnectorState *st = connectorState(q);
  if (cp->endWritten) {
    maFreePacket(q, packet);
    return;
  }
  if (!cp->headersWritten) writeHeaders(conn);
  bool body = req->method != MA_REQ_HEAD && allowsBody(resp->code);
  int len = maGetPacketLength(packet);
  if ((packet->flags & MA_PACKET_DATA) && len > 0 && body) {
    if (resp->flags & MA_RESP_CHUNKED) {
      char hdr[24];
      snprintf(hdr, sizeof hdr, "%x\r\n", len);
      st->out += hdr;
      st->out.append(packet->content->start, static_cast<size_t>(len));
      st->out += "\r\n";
    } else {
      int64_t room = resp->entityLength >= 0 ? resp->entityLength - resp->bytesWritten : len;
      if (room < len) len = static_cast<int>(room < 0 ? 0 : room);
      st->out.append(packet->content->start, static_cast<size_t>(len));
    }
    resp->bytesWritten += len;
  }
  if (packet->flags & MA_PACKET_END) {
    if ((resp->flags & MA_RESP_CHUNKED) && body) st->out += "0\r\n\r\n";
    cp->endWritten = true;
    if (resp->entityLength >= 0 && body && resp->bytesWritten < resp->entityLength)
      cp->closeAfter = true; // short body: the client must not wait for more
  }
  maFreePacket(q, packet);
  if (cp->endWritten) leavingAfterThis(conn);
  if (st->out.size() >= 65536 || cp->endWritten) flushOut(conn, st->out);
}

namespace {

// After a write that found no room: wait for room until the deadline,
// which is set a timeout after the last write that made progress (0: it
// did, the clock starts now).
bool waitRoom(int fd, long long &deadline, int timeoutMs) {
  if (!deadline) deadline = nowMs() + timeoutMs;
  return waitReady(fd, POLLOUT, deadline);
}

// The socket is non-blocking: a client that takes nothing for the timeout
// fails the write, however the answer was split into calls.
bool sendAll(MaConn *conn, const char *data, size_t len) {
  if (!conn->sock || conn->sock->fd < 0) return false;
  if (sslActive(conn->sock)) return sslWriteAll(conn->sock, data, len, conn->timeout);
  long long deadline = 0;
  while (len) {
    ssize_t n = send(conn->sock->fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
      deadline = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        waitRoom(conn->sock->fd, deadline, conn->timeout))
      continue;
    return false;
  }
  return true;
}

} // namespace

bool writeAll(MaConn *conn, const char *data, size_t len) {
  if (sendAll(conn, data, len)) return true;
  // The client is gone or stopped reading for the timeout: a handler that
  // produces more (CGI) stops.
  conn->disconnected = 1;
  return false;
}

void writeHeaders(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  MaResponse *resp = conn->response;
  MaRequest *req = conn->request;
  cp->headersWritten = true;
  resp->flags |= MA_RESP_HEADERS_SENT;
  bool http11 = !req->protocol || strcmp(req->protocol, "HTTP/1.1") == 0;
  bool body = allowsBody(resp->code);
  if (resp->entityLength < 0 && body) {
    if (http11)
      resp->flags |= MA_RESP_CHUNKED;
    else
      cp->keepAlive = false;
  }
  bool keep = cp->keepAlive && !cp->closeAfter && conn->keepAliveCount > 0 && !mprIsExiting(conn);
  MaQueue *connector = cp->tx.empty() ? nullptr : cp->tx.back();
  std::string local;
  // Built straight into the connector's output, which the body joins.
  std::string &h = connector ? connectorState(connector)->out : local;
  char num[24];
  auto addNumber = [&](long long v) {
    auto r = std::to_chars(num, num + sizeof num, v);
    h.append(num, static_cast<size_t>(r.ptr - num));
  };
  h += req->protocol ? req->protocol : "HTTP/1.1";
  h += ' ';
  addNumber(resp->code);
  h += ' ';
  h += maGetHttpCodeString(resp->code);
  h += "\r\nDate: ";
  h += httpDateText(time(nullptr));
  h += "\r\n";
  if (body) {
    if (resp->mimeType) {
      h += "Content-Type: ";
      h += resp->mimeType;
      h += "\r\n";
    }
    if (resp->flags & MA_RESP_CHUNKED) {
      h += "Transfer-Encoding: chunked\r\n";
    } else if (resp->entityLength >= 0) {
      h += "Content-Length: ";
      addNumber(resp->entityLength);
      h += "\r\n";
    }
  }
  if (resp->flags & MA_RESP_NO_CACHE) h += "Cache-Control: no-cache\r\n";
  if (resp->lastModified) {
    h += "Last-Modified: ";
    h += httpDateText(resp->lastModified);
    h += "\r\n";
  }
  if (resp->etag) {
    h += "ETag: \"";
    h += resp->etag;
    h += "\"\r\n";
  }
  for (MprHash *hp = mprGetFirstHash(resp->headers); hp; hp = mprGetNextHash(resp->headers, hp)) {
    // Values hold several lines of one header separated by '\n'.
    const char *v = static_cast<cchar *>(hp->data);
    for (;;) {
      const char *e = strchr(v, '\n');
      size_t n = e ? static_cast<size_t>(e - v) : strlen(v);
      h += hp->key;
      h += ": ";
      h.append(v, n);
      h += "\r\n";
      if (!e) break;
      v = e + 1;
    }
  }
  h += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  if (!keep) cp->closeAfter = true;
  h += "\r\n";
  if (!connector && !writeAll(conn, h.data(), h.size())) cp->writeFailed = true;
}

namespace {

constexpr int64_t kWritevLimit = 16 * 1024; // larger files go by sendfile

// Write iov[0..n) in full on a plain socket (partial writes resumed),
// within the timeout without progress.
bool writevAll(int fd, iovec *iov, int n, int timeoutMs) {
  long long deadline = 0;
  while (n > 0) {
    ssize_t w = writev(fd, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitRoom(fd, deadline, timeoutMs)) continue;
      return false;
    }
    deadline = 0;
    while (n > 0 && static_cast<size_t>(w) >= iov->iov_len) {
      w -= static_cast<ssize_t>(iov->iov_len);
      iov++;
      n--;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char *>(iov->iov_base) + w;
      iov->iov_len -= static_cast<size_t>(w);
    }
  }
  return true;
}

} // namespace

bool canSendFileDirect(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  MaRequest *req = conn->request;
  MaResponse *resp = conn->response;
  if (!conn->sock || conn->sock->fd < 0 || cp->tx.size() < 2) return false;
  if (cp->headersWritten || cp->endWritten || req->method == MA_REQ_HEAD || resp->code != 200)
    return false;
  // Every stage between the handler and the connector passes packets on.
  for (size_t i = 1; i + 1 < cp->tx.size(); i++) {
    MaStage *st = cp->tx[i]->stage;
    if (st->outgoingData || st->outgoingService || cp->tx[i]->put != cp->tx.front()->put)
      return false;
  }
  return cp->tx.back()->put == connectorPut && !cp->tx.back()->first;
}

bool sendFileDirect(MaConn *conn, int fd, int64_t size, bool borrowed) {
  ConnPriv *cp = cpriv(conn);
  MaResponse *resp = conn->response;
  resp->entityLength = size;
  writeHeaders(conn);
  std::string &head = connectorState(cp->tx.back())->out;
  int sock = conn->sock->fd;
  bool ok;
  int64_t sent = 0;
  if (sslActive(conn->sock)) {
    // TLS: the head with the first 64 KiB of the body, then the rest, in
    // writes of the session.
    for (ok = true; ok;) {
      size_t base = head.size();
      size_t want = static_cast<size_t>(std::min<int64_t>(size - sent, 65536));
      head.resize(base + want);
      ssize_t n = 0;
      while (want && (n = pread(fd, head.data() + base, want, sent)) < 0 && errno == EINTR) {
      }
      if (n < 0) n = 0;
      head.resize(base + static_cast<size_t>(n));
      sent += n;
      if (n == 0 || sent >= size) leavingAfterThis(conn);
      if (!head.empty()) ok = sslWriteAll(conn->sock, head.data(), head.size(), conn->timeout);
      head.clear();
      if (n == 0 || sent >= size) break;
    }
  } else if (size <= kWritevLimit) {
    // Head and body in one writev.
    thread_local std::vector<char> body(kWritevLimit);
    while (sent < size) {
      ssize_t n = pread(fd, body.data() + sent, static_cast<size_t>(size - sent), sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += n;
    }
    iovec iov[2] = {{head.data(), head.size()}, {body.data(), static_cast<size_t>(sent)}};
    leavingAfterThis(conn);
    ok = writevAll(sock, iov, 2, conn->timeout);
  } else {
    // Head, then the body by sendfile, as the socket takes them: the
    // connection waits for room on the event thread, holding no worker.
    // The send may go on on another thread: it takes the descriptor from
    // the cache (or a copy of it).
    if (borrowed && !docCacheGive(fd) && (fd = fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0) {
      head.clear();
      cp->endWritten = true;
      cp->closeAfter = cp->writeFailed = true;
      conn->disconnected = 1;
      return false;
    }
    leavingAfterThis(conn);
    FileSend &fs = cp->send;
    fs.fd = fd;
    fs.size = size;
    fs.off = 0;
    fs.head.swap(head);
    fs.headSent = 0;
    resp->bytesWritten = size;
    cp->endWritten = true;
    return true;
  }
  head.clear();
  resp->bytesWritten = sent;
  cp->endWritten = true;
  if (sent < size) cp->closeAfter = true; // short body: the client must not wait for more
  if (!ok) {
    cp->writeFailed = true;
    conn->disconnected = 1;
  }
  return false;
}

bool sendPendingFile(MaConn *conn) {
  // A fast reader takes the answer at once: the socket is given a moment
  // before the connection goes to wait on the event thread.
  constexpr int kInlineWaitMs = 2;
  ConnPriv *cp = cpriv(conn);
  FileSend &fs = cp->send;
  int sock = conn->sock ? conn->sock->fd : -1;
  bool waited = false;
  for (;;) {
    ssize_t n;
    if (fs.headSent < fs.head.size()) {
      n = send(sock, fs.head.data() + fs.headSent, fs.head.size() - fs.headSent,
               MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
      if (n > 0) fs.headSent += static_cast<size_t>(n);
    } else if (fs.off < fs.size) {
      off_t off = fs.off;
      n = sendfile(sock, fs.fd, &off,
                   static_cast<size_t>(std::min<int64_t>(fs.size - off, 1 << 30)));
      fs.off = off;
      if (n == 0) break; // the file got shorter: the body ends short
    } else {
      break;
    }
    if (n > 0) {
      waited = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd = {sock, POLLOUT, 0};
      if (!waited && poll(&pfd, 1, kInlineWaitMs) > 0) {
        waited = true;
        continue;
      }
      return false;
    }
    dropPendingFile(conn);
    return true;
  }
  if (fs.off == fs.size && !fs.path.empty())
    docCacheKeep(fs.path.c_str(), fs.fd, fs.st);
  else
    close(fs.fd);
  fs.fd = -1;
  conn->response->bytesWritten = fs.off;
  if (fs.off < fs.size) cp->closeAfter = true; // short body: the client must not wait for more
  return true;
}

void dropPendingFile(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  FileSend &fs = cp->send;
  if (fs.fd >= 0) close(fs.fd);
  fs.fd = -1;
  if (conn->response) conn->response->bytesWritten = fs.off;
  cp->writeFailed = true;
  cp->closeAfter = true;
  conn->disconnected = 1;
}

} // namespace kit
