// The net connector: the last queue of every outgoing pipeline. It writes
// the response head and the body (chunked, or cut to the entity length) to
// the client, plain or through TLS, without ever waiting: what the socket
// does not take waits in the connection's outbox, and the connection waits
// for room on the event thread.
#include "kit_internal.h"
#include "kit_ssl_internal.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Coalesced output is sent once this much waits (or at the answer's end, or
// before the request waits for anything).
constexpr size_t kFlushAt = 64 * 1024;
constexpr int64_t kWritevLimit = 16 * 1024; // larger plain files go by sendfile
// File bytes read per session write: two records, and a buffer below the
// C library's 64 KiB mark, whose free would consolidate and trim the heap
// (the next answer's buffer then faults its pages in again).
constexpr int64_t kTlsPiece = 32 * 1024;
constexpr ssize_t kWouldBlock = -2; // a session write waits for the socket
constexpr ssize_t kBroken = -3;     // a session write failed

MaQueue *connectorQueue(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  return !cp->tx.empty() && cp->tx.back()->put == connectorPut ? cp->tx.back() : nullptr;
}

// The connector's queue counts what waits in the outbox, so that the queue
// before it holds packets back while the client is behind.
void countPending(MaConn *conn) {
  if (MaQueue *q = connectorQueue(conn))
    q->count = static_cast<int>(std::min<int64_t>(pendingOutput(conn), 1 << 30));
}

// The file is read (TLS) or sent (plain) to its end, or it got shorter.
// Sent in full, it goes to the open-document cache of this thread.
void endFile(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  Outbox &o = cp->out;
  if (o.fileOff >= o.fileSize && !o.path.empty())
    docCacheKeep(o.path.c_str(), o.fileFd, o.st);
  else
    close(o.fileFd);
  if (o.fileOff < o.fileSize) {
    cp->closeAfter = true; // short body: the client must not wait for more
    if (conn->response) conn->response->bytesWritten -= o.fileSize - o.fileOff;
  }
  o.fileFd = -1;
  o.path.clear();
}

} // namespace

int64_t pendingOutput(MaConn *conn) {
  const Outbox &o = cpriv(conn)->out;
  return static_cast<int64_t>(o.buf.size() - o.sent) + (o.fileFd >= 0 ? o.fileSize - o.fileOff : 0);
}

int64_t outputWaiting(MaConn *conn) {
  int64_t n = 0;
  for (MaQueue *q : cpriv(conn)->tx)
    n += q->count;
  return n;
}

void dropOutput(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  Outbox &o = cp->out;
  if (o.fileFd >= 0) close(o.fileFd);
  o.fileFd = -1;
  o.path.clear();
  o.buf.clear();
  o.sent = 0;
  o.stalled = false;
  cp->writeFailed = true;
  cp->closeAfter = true;
  // A handler that produces more (CGI) stops.
  conn->disconnected = 1;
  countPending(conn);
}

Flush flushOutput(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  Outbox &o = cp->out;
  if (pendingOutput(conn) == 0) {
    o.buf.clear();
    o.sent = 0;
    o.stalled = false;
    return Flush::Done;
  }
  if (!conn->sock || conn->sock->fd < 0) {
    dropOutput(conn);
    return Flush::Failed;
  }
  MprSocket *sp = conn->sock;
  bool tls = sslActive(sp);
  int fd = sp->fd;
  if (!o.stalled) o.progressAt = nowMs();
  // A fast reader takes the answer at once: the socket is given a moment
  // (again after each step that moved bytes) before the connection goes
  // to wait on the event thread.
  constexpr int kInlineWaitMs = 2;
  bool waited = false;
  for (;;) {
    ssize_t n;
    size_t unsent = o.buf.size() - o.sent;
    if (unsent) {
      if (tls) {
        n = sslWrite(sp, o.buf.data() + o.sent, unsent, &o.wantsRead);
        if (n <= 0) n = n == 0 ? kWouldBlock : kBroken;
      } else {
        int more = o.fileFd >= 0 ? MSG_MORE : 0;
        n = send(fd, o.buf.data() + o.sent, unsent, MSG_NOSIGNAL | MSG_DONTWAIT | more);
        o.wantsRead = false;
      }
      if (n > 0) o.sent += static_cast<size_t>(n);
    } else {
      o.buf.clear();
      o.sent = 0;
      if (o.fileFd < 0) {
        o.stalled = false;
        countPending(conn);
        return Flush::Done;
      }
      if (o.fileOff >= o.fileSize) {
        endFile(conn);
        continue;
      }
      if (tls) {
        // The next piece of the file, for the session to write.
        size_t want = static_cast<size_t>(std::min(o.fileSize - o.fileOff, kTlsPiece));
        o.buf.resize(want);
        ssize_t r;
        while ((r = pread(o.fileFd, o.buf.data(), want, o.fileOff)) < 0 && errno == EINTR) {
        }
        o.buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
        if (r <= 0)
          endFile(conn); // the file got shorter: the body ends short
        else
          o.fileOff += r;
        continue;
      }
      off_t off = o.fileOff;
      n = sendfile(fd, o.fileFd, &off,
                   static_cast<size_t>(std::min<int64_t>(o.fileSize - o.fileOff, 1 << 30)));
      if (n == 0) {
        endFile(conn); // the file got shorter: the body ends short
        continue;
      }
      if (n > 0) o.fileOff = off;
      o.wantsRead = false;
    }
    if (n > 0) {
      o.written += n;
      o.progressAt = nowMs();
      waited = false;
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == kWouldBlock || (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      pollfd pfd = {fd, static_cast<short>(o.wantsRead ? POLLIN : POLLOUT), 0};
      if (!waited && poll(&pfd, 1, kInlineWaitMs) > 0) {
        waited = true;
        continue;
      }
      o.stalled = true;
      countPending(conn);
      return Flush::Wait;
    }
    dropOutput(conn);
    return Flush::Failed;
  }
}

Flush pumpOutput(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  for (;;) {
    // Queues that held packets back for want of room go on.
    bool resumed = false;
    for (size_t i = 0; i + 1 < cp->tx.size(); i++)
      if (MaQueue *q = cp->tx[i]; q->blocked) {
        q->blocked = 0;
        if (q->first) {
          maScheduleQueue(q);
          resumed = true;
        }
      }
    if (resumed) maServiceQueues(conn);
    int64_t written = cp->out.written;
    Flush f = flushOutput(conn);
    if (f == Flush::Failed || cp->out.written == written) return f;
    // Round again while the socket takes bytes and a queue waits for room.
    bool blocked = false;
    for (size_t i = 0; i + 1 < cp->tx.size(); i++)
      blocked |= cp->tx[i]->blocked != 0;
    if (!blocked) return f;
  }
}

void writeRaw(MaConn *conn, const char *data, size_t len) {
  cpriv(conn)->out.buf.append(data, len);
  flushOutput(conn);
}

void connectorPut(MaQueue *q, MaPacket *packet) {
  MaConn *conn = q->conn;
  MaResponse *resp = conn->response;
  MaRequest *req = conn->request;
  ConnPriv *cp = cpriv(conn);
  std::string &out = cp->out.buf;
  if (cp->endWritten) {
    maFreePacket(q, packet);
    return;
  }
  if (!cp->headersWritten) writeHeaders(conn);
  bool body = req->method != MA_REQ_HEAD && allowsBody(resp->code);
  int len = maGetPacketLength(packet);
  if ((packet->flags & MA_PACKET_DATA) && len > 0 && body && !cp->writeFailed) {
    if (resp->flags & MA_RESP_CHUNKED) {
      char hdr[24];
      snprintf(hdr, sizeof hdr, "%x\r\n", len);
      out += hdr;
      out.append(packet->content->start, static_cast<size_t>(len));
      out += "\r\n";
    } else {
      int64_t room = resp->entityLength >= 0 ? resp->entityLength - resp->bytesWritten : len;
      if (room < len) len = static_cast<int>(room < 0 ? 0 : room);
      out.append(packet->content->start, static_cast<size_t>(len));
    }
    resp->bytesWritten += len;
  }
  if (packet->flags & MA_PACKET_END) {
    if ((resp->flags & MA_RESP_CHUNKED) && body) out += "0\r\n\r\n";
    cp->endWritten = true;
    if (resp->entityLength >= 0 && body && resp->bytesWritten < resp->entityLength)
      cp->closeAfter = true; // short body: the client must not wait for more
  }
  maFreePacket(q, packet);
  if (cp->endWritten) leavingAfterThis(conn);
  if (cp->writeFailed) {
    out.clear();
    cp->out.sent = 0;
  }
  countPending(conn);
  if (out.size() - cp->out.sent >= kFlushAt || cp->endWritten) flushOutput(conn);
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
  // Built straight into the outbox, which the body joins.
  std::string &h = cp->out.buf;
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
}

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
  Outbox &o = cp->out;
  bool tls = sslActive(conn->sock);
  // What goes with the head: all of a small plain file (one write), the
  // first piece through TLS (a small answer is one record); a larger plain
  // file follows by sendfile.
  int64_t first = tls ? std::min(size, kTlsPiece) : size <= kWritevLimit ? size : 0;
  int64_t got = 0;
  if (first > 0) {
    size_t base = o.buf.size();
    o.buf.resize(base + static_cast<size_t>(first));
    while (got < first) {
      ssize_t n = pread(fd, o.buf.data() + base + got, static_cast<size_t>(first - got), got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    o.buf.resize(base + static_cast<size_t>(got));
  }
  bool more = got == first && got < size;
  if (more && borrowed && !docCacheGive(fd) && (fd = fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0) {
    // The rest cannot be sent: the answer ends short.
    more = false;
  }
  cp->endWritten = true;
  if (more) {
    // The rest goes as the socket takes it (the send may go on on another
    // thread: the descriptor is the outbox's now).
    o.fileFd = fd;
    o.fileSize = size;
    o.fileOff = got;
    resp->bytesWritten = size;
  } else {
    resp->bytesWritten = got;
    if (got < size) cp->closeAfter = true; // short body: the client must not wait for more
  }
  leavingAfterThis(conn);
  countPending(conn);
  return more;
}

} // namespace kit
