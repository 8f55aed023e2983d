// Request routing (rewrite pass, handler and filter selection, mapping),
// the pipeline of queues and packets, and the net connector.
#include "kit_internal.h"
#include "kit_ssl_internal.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kit {
int readBodyInput(MaConn *conn);

namespace {

constexpr int kDiscardLimit = 64 * 1024;

bool allowsBody(int code) {
  return code >= 200 && code != 204 && code != 304;
}

MaStage *selectHandler(MaConn *conn) {
  MaRequest *req = conn->request;
  MaLocation *loc = req->location;
  MaHttp *http = conn->http;
  if (!loc) return http->fileHandler;
  if (loc->handler) return loc->handler;
  cchar *ext = req->parsedUri ? req->parsedUri->ext : nullptr;
  for (int i = 0; i < loc->handlerCount; i++) {
    MaStage *h = loc->handlers[i];
    if (h->match) {
      if (h->match(conn, h, req->url)) return h;
      if (req->failed || req->redirected) return nullptr;
    } else if (ext && mprLookupHash(loc->extensions, ext) == h) {
      return h;
    }
  }
  MaStage *h = static_cast<MaStage *>(const_cast<void *>(mprLookupHash(loc->extensions, "")));
  return h ? h : http->fileHandler;
}

// Map a document handler's request to a file; may switch to the directory
// handler, redirect or fail.
MaStage *mapFile(MaConn *conn, MaStage *handler) {
  MaRequest *req = conn->request;
  MaAlias *alias = req->alias;
  if (!alias) {
    maFailRequest(conn, 404, "No alias for %s", req->url);
    return nullptr;
  }
  if (alias->redirectCode) {
    maRedirect(conn, alias->redirectCode, alias->uri);
    return nullptr;
  }
  req->filename = mprJoinPath(req, alias->filename, req->url + alias->prefixLen);
  if (MaHost *host = req->host ? req->host : conn->host) {
    // The Directory block holding the file (the longest path that fits).
    size_t best = 0;
    for (MaDir *dir : hostPriv(host)->dirs) {
      size_t n = strlen(dir->path);
      if ((!req->dir || n >= best) && strncmp(req->filename, dir->path, n) == 0 &&
          (n == 0 || req->filename[n] == '/' || req->filename[n] == '\0' ||
           dir->path[n - 1] == '/')) {
        req->dir = dir;
        best = n;
      }
    }
  }
  struct stat st;
  if (stat(req->filename, &st) < 0) {
    maFailRequest(conn, 404, "Can't open document");
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) {
    size_t n = strlen(req->url);
    if (n && req->url[n - 1] == '/') {
      cchar *index = req->dir && req->dir->indexName ? req->dir->indexName : "index.html";
      char *path = mprJoinPath(req, req->filename, index);
      struct stat ist;
      if (stat(path, &ist) == 0 && S_ISREG(ist.st_mode)) {
        req->filename = path;
        cchar *dot = strrchr(index, '.');
        if (req->parsedUri) req->parsedUri->ext = dot ? mprStrdup(req, dot + 1) : nullptr;
        return handler;
      }
    }
    if (conn->http->dirHandler) return conn->http->dirHandler;
    maFailRequest(conn, 403, "Directory listing is not allowed");
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    maFailRequest(conn, 404, "Can't open document");
    return nullptr;
  }
  return handler;
}

bool stageAccepts(MaStage *stage, MaConn *conn) {
  if (!(stage->flags & conn->request->method & MA_STAGE_ALL)) return false;
  if (stage->match) return stage->match(conn, stage, conn->request->url) != 0;
  return true;
}

void defaultTxPut(MaQueue *q, MaPacket *packet) {
  if (q->stage->outgoingData)
    q->stage->outgoingData(q, packet);
  else if (q->stage->outgoingService)
    maPutForService(q, packet, 1);
  else
    maPutNext(q, packet);
}

void defaultRxPut(MaQueue *q, MaPacket *packet) {
  if (q->stage->incomingData) {
    q->stage->incomingData(q, packet);
    return;
  }
  if (q->nextQ) {
    maPutNext(q, packet);
    return;
  }
  // A handler that takes form variables keeps the body and reads a form
  // body into them; other handlers without an incoming-data callback have
  // no use for it.
  MaConn *conn = q->conn;
  MaRequest *req = conn->request;
  if (packet->flags & MA_PACKET_DATA) {
    if (q->stage->flags & MA_STAGE_VARS)
      maJoinForService(q, packet, 0);
    else
      maFreePacket(q, packet);
    return;
  }
  if ((q->stage->flags & MA_STAGE_VARS) && req->contentType &&
      strncasecmp(req->contentType, "application/x-www-form-urlencoded", 33) == 0)
    maAddVarsFromQueue(req->formVars, q);
  maFreePacket(q, packet);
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
  if (st->out.size() >= 65536 || cp->endWritten) flushOut(conn, st->out);
}

MaQueue *createQueue(MaConn *conn, MaStage *stage, MaPacketProc put) {
  MaQueue *q = static_cast<MaQueue *>(mprAllocZeroed(conn->response, sizeof(MaQueue)));
  if (!q) return nullptr;
  q->stage = stage;
  q->conn = conn;
  q->max = 256 * 1024;
  q->packetSize = 64 * 1024;
  q->put = put;
  return q;
}

// Answer with the response's prepared body (redirect or error), dropping
// whatever the handler had queued.
void sendAltBody(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  MaResponse *resp = conn->response;
  if (cp->headersWritten) {
    cp->closeAfter = true;
    return;
  }
  for (MaQueue *q : cp->tx)
    while (MaPacket *p = maGet(q))
      maFreePacket(q, p);
  cp->scheduleHead = cp->scheduleTail = nullptr;
  MaQueue *connector = cp->tx.back();
  int len = resp->altBody ? static_cast<int>(strlen(resp->altBody)) : 0;
  resp->entityLength = len;
  if (!resp->mimeType) resp->mimeType = mprStrdup(resp, "text/html");
  connector->put(connector, maCreateHeaderPacket(conn));
  if (len) {
    MaPacket *p = maCreateDataPacket(conn, len);
    mprPutBlockToBuf(p->content, resp->altBody, len);
    connector->put(connector, p);
  }
  connector->put(connector, maCreateEndPacket(conn));
}

bool answered(MaRequest *req) {
  return req->failed || req->redirected;
}

} // namespace

bool writeAll(MaConn *conn, const char *data, size_t len) {
  if (!conn->sock || conn->sock->fd < 0) return false;
  if (sslActive(conn->sock)) return sslWriteAll(conn->sock, data, len, conn->timeout);
  while (len) {
    ssize_t n = send(conn->sock->fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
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
  std::string h = req->protocol ? req->protocol : "HTTP/1.1";
  h += " " + std::to_string(resp->code) + " " + maGetHttpCodeString(resp->code) + "\r\n";
  char *date = mprFormatHttpDate(resp, time(nullptr));
  h += std::string("Date: ") + date + "\r\n";
  if (body) {
    if (resp->mimeType) h += std::string("Content-Type: ") + resp->mimeType + "\r\n";
    if (resp->flags & MA_RESP_CHUNKED)
      h += "Transfer-Encoding: chunked\r\n";
    else if (resp->entityLength >= 0)
      h += "Content-Length: " + std::to_string(resp->entityLength) + "\r\n";
  }
  if (resp->flags & MA_RESP_NO_CACHE) h += "Cache-Control: no-cache\r\n";
  if (resp->lastModified) {
    char *lm = mprFormatHttpDate(resp, resp->lastModified);
    h += std::string("Last-Modified: ") + lm + "\r\n";
  }
  if (resp->etag) h += std::string("ETag: \"") + resp->etag + "\"\r\n";
  for (MprHash *hp = mprGetFirstHash(resp->headers); hp; hp = mprGetNextHash(resp->headers, hp)) {
    // Values hold several lines of one header separated by '\n'.
    std::string v = static_cast<cchar *>(hp->data);
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find('\n', i);
      if (j == std::string::npos) j = v.size();
      h += std::string(hp->key) + ": " + v.substr(i, j - i) + "\r\n";
      i = j + 1;
    }
  }
  h += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  if (!keep) cp->closeAfter = true;
  h += "\r\n";
  MaQueue *connector = cp->tx.empty() ? nullptr : cp->tx.back();
  if (connector) {
    connectorState(connector)->out += h;
  } else if (!writeAll(conn, h.data(), h.size())) {
    cp->writeFailed = true;
  }
}

void createPipeline(MaConn *conn, MaStage *handler, const std::vector<MaStage *> &filters,
                    const std::vector<MaStage *> &inputFilters) {
  ConnPriv *cp = cpriv(conn);
  MaHttp *http = conn->http;
  cp->tx.clear();
  cp->rx.clear();
  cp->tx.push_back(createQueue(conn, handler, defaultTxPut));
  for (MaStage *f : filters)
    cp->tx.push_back(createQueue(conn, f, defaultTxPut));
  cp->tx.push_back(createQueue(conn, http->netConnector, connectorPut));
  for (size_t i = 0; i < cp->tx.size(); i++) {
    cp->tx[i]->nextQ = i + 1 < cp->tx.size() ? cp->tx[i + 1] : nullptr;
    cp->tx[i]->prevQ = i ? cp->tx[i - 1] : nullptr;
  }
  cp->tx.back()->max = 1 << 30;
  for (MaStage *f : inputFilters)
    cp->rx.push_back(createQueue(conn, f, defaultRxPut));
  cp->rx.push_back(createQueue(conn, handler, defaultRxPut));
  for (size_t i = 0; i < cp->rx.size(); i++) {
    cp->rx[i]->nextQ = i + 1 < cp->rx.size() ? cp->rx[i + 1] : nullptr;
    cp->rx[i]->prevQ = i ? cp->rx[i - 1] : nullptr;
  }
  conn->response->handler = handler;
  conn->response->queue = cp->tx.front();
}

void routeRequest(MaConn *conn) {
  MaRequest *req = conn->request;
  MaResponse *resp = conn->response;
  MaHttp *http = conn->http;
  std::vector<MaStage *> filters, inputFilters;
  MaStage *handler = nullptr;
  if (!answered(req) && req->location) {
    for (int pass = 0;; pass++) {
      if (pass >= http->limitRewrites) {
        maFailRequest(conn, 500, "Too many request rewrites");
        break;
      }
      bool again = false;
      MaLocation *loc = req->location;
      for (int i = 0; i < loc->handlerCount && !answered(req); i++) {
        MaStage *h = loc->handlers[i];
        if (h->rewrite && h->rewrite(conn) == 1) again = true;
      }
      if (!again || answered(req)) break;
    }
  }
  if (!answered(req) && req->location) {
    handler = selectHandler(conn);
    if (handler && !answered(req)) {
      if (!(handler->flags & req->method & MA_STAGE_ALL)) {
        maFailRequest(conn, 405, "HTTP method \"%s\" is not supported by handler %s",
                      req->methodName, handler->name);
      } else if (!(handler->flags & MA_STAGE_VIRTUAL)) {
        handler = mapFile(conn, handler);
      }
    } else if (!handler && !answered(req)) {
      maFailRequest(conn, 404, "No handler for %s", req->url);
    }
  }
  if (!answered(req) && handler) {
    MaLocation *loc = req->location;
    for (int i = 0; i < loc->outputFilterCount && !answered(req); i++)
      if (stageAccepts(loc->outputFilters[i], conn)) filters.push_back(loc->outputFilters[i]);
    for (int i = 0; i < loc->inputFilterCount && !answered(req); i++)
      if (stageAccepts(loc->inputFilters[i], conn)) inputFilters.push_back(loc->inputFilters[i]);
  }
  if (answered(req) || !handler) {
    handler = http->passHandler;
    filters.clear();
    inputFilters.clear();
  }
  if ((handler->flags & MA_STAGE_VARS) && req->parsedUri && req->parsedUri->query)
    maAddVars(req->formVars, req->parsedUri->query,
              static_cast<int>(strlen(req->parsedUri->query)));
  createPipeline(conn, handler, filters, inputFilters);
  (void)resp;
}

void runPipeline(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  MaRequest *req = conn->request;
  MaResponse *resp = conn->response;
  MaHttp *http = conn->http;
  MaStage *handler = resp->handler;
  MaQueue *hq = cp->tx.front();
  bool opened = false;
  if (!answered(req) && handler != http->passHandler) {
    opened = true;
    for (size_t i = 0; i + 1 < cp->tx.size() && !answered(req); i++)
      if (cp->tx[i]->stage->open) cp->tx[i]->stage->open(cp->tx[i]);
    for (size_t i = 0; i + 1 < cp->rx.size() && !answered(req); i++)
      if (cp->rx[i]->stage->open) cp->rx[i]->stage->open(cp->rx[i]);
    if (!answered(req) && (handler->flags & MA_STAGE_ENV_VARS)) maCreateEnvVars(conn);
    if (!answered(req) && handler->start) handler->start(hq);
  }

  // Request body.
  bool hasBody = req->chunked || req->length > 0;
  if (hasBody && answered(req)) {
    // Not wanted: read a small body away to keep the connection, else close.
    if (!req->chunked && !req->expectContinue && req->length <= kDiscardLimit) {
      int64_t left = req->length;
      while (left > 0) {
        int have = mprGetBufLength(conn->input);
        if (have == 0 && readBodyInput(conn) <= 0) {
          cp->closeAfter = true;
          break;
        }
        have = mprGetBufLength(conn->input);
        int n = static_cast<int>(std::min<int64_t>(have, left));
        mprAdjustBufStart(conn->input, n);
        left -= n;
      }
    } else {
      cp->closeAfter = true;
    }
  } else if (!answered(req)) {
    MaQueue *rq = cp->rx.front();
    if (hasBody && req->length > http->limitBodySize) {
      cp->closeAfter = true;
      maFailRequest(conn, 413, "Request body too large");
    } else if (hasBody) {
      if (req->expectContinue && req->protocol && strcmp(req->protocol, "HTTP/1.1") == 0) {
        static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!writeAll(conn, cont, sizeof cont - 1)) cp->writeFailed = true;
      }
      ChunkState cs;
      int64_t total = 0;
      bool done = false;
      while (!done && !cp->writeFailed) {
        if (mprGetBufLength(conn->input) == 0 && readBodyInput(conn) <= 0) {
          cp->closeAfter = true;
          maFailConnection(conn, 400, "Incomplete request body");
          break;
        }
        char *start = conn->input->start;
        int have = mprGetBufLength(conn->input);
        std::string data;
        int used;
        if (req->chunked) {
          used = decodeChunked(cs, start, have, data, &done);
          if (used < 0) {
            cp->closeAfter = true;
            maFailRequest(conn, 400, "Bad chunked body");
            break;
          }
        } else {
          used = static_cast<int>(std::min<int64_t>(have, req->remainingContent));
          data.assign(start, static_cast<size_t>(used));
          req->remainingContent -= used;
          done = req->remainingContent == 0;
        }
        mprAdjustBufStart(conn->input, used);
        total += static_cast<int64_t>(data.size());
        if (total > http->limitBodySize) {
          cp->closeAfter = true;
          maFailRequest(conn, 413, "Request body too large");
          break;
        }
        if (!data.empty()) {
          MaPacket *p = maCreateDataPacket(conn, static_cast<int>(data.size()));
          mprPutBlockToBuf(p->content, data.data(), static_cast<int>(data.size()));
          rq->put(rq, p);
        }
        if (answered(req)) {
          cp->closeAfter = !done;
          break;
        }
      }
    }
    if (!answered(req)) rq->put(rq, maCreateEndPacket(conn));
  }

  if (!answered(req) && handler->run && handler->run(hq) < 0 && !answered(req))
    maFailRequest(conn, 500, "Handler failed");
  if (answered(req)) {
    sendAltBody(conn);
  } else {
    maServiceQueues(conn);
    if (!cp->endWritten && !cp->writeFailed) {
      maPutForService(hq, maCreateEndPacket(conn), 1);
      maServiceQueues(conn);
    }
    if (answered(req)) sendAltBody(conn);
  }
  if (!cp->endWritten && !cp->writeFailed) {
    // A stage held packets back: the response cannot be completed.
    cp->closeAfter = true;
  }
  if (opened) {
    for (size_t i = 0; i + 1 < cp->tx.size(); i++)
      if (cp->tx[i]->stage->close) cp->tx[i]->stage->close(cp->tx[i]);
    for (size_t i = 0; i + 1 < cp->rx.size(); i++)
      if (cp->rx[i]->stage->close) cp->rx[i]->stage->close(cp->rx[i]);
  }
  mprLog(conn, 3, "%s %s %d", req->methodName ? req->methodName : "-", req->uri ? req->uri : "-",
         resp->code);
}

} // namespace kit

using namespace kit;

extern "C" {

int maParseRequestHead(MaConn *conn, const char *data, int len, int *consumed) {
  return parseHead(conn, data, len, consumed);
}

void maRouteRequest(MaConn *conn) {
  if (conn->request) routeRequest(conn);
}

// ---- Packets and queues ----

MaPacket *maCreatePacket(MaConn *conn, int size) {
  MprCtx ctx = conn->response ? static_cast<MprCtx>(conn->response) : conn;
  MaPacket *p = static_cast<MaPacket *>(mprAllocZeroed(ctx, sizeof(MaPacket)));
  if (!p) return nullptr;
  if (size > 0) p->content = mprCreateBuf(p, size, 0);
  return p;
}

MaPacket *maCreateDataPacket(MaConn *conn, int size) {
  MaPacket *p = maCreatePacket(conn, size > 0 ? size : 256);
  if (p) p->flags = MA_PACKET_DATA;
  return p;
}

MaPacket *maCreateHeaderPacket(MaConn *conn) {
  MaPacket *p = maCreatePacket(conn, 0);
  if (p) p->flags = MA_PACKET_HEADER;
  return p;
}

MaPacket *maCreateEndPacket(MaConn *conn) {
  MaPacket *p = maCreatePacket(conn, 0);
  if (p) p->flags = MA_PACKET_END;
  return p;
}

int maGetPacketLength(MaPacket *packet) {
  return packet && packet->content ? mprGetBufLength(packet->content) : 0;
}

void maFreePacket(MaQueue *q, MaPacket *packet) {
  mprFree(packet);
}

void maPutForService(MaQueue *q, MaPacket *packet, int serviceQ) {
  if (!q || !packet) return;
  packet->next = nullptr;
  if (q->last)
    q->last->next = packet;
  else
    q->first = packet;
  q->last = packet;
  q->count += maGetPacketLength(packet);
  if (serviceQ) maScheduleQueue(q);
}

void maJoinForService(MaQueue *q, MaPacket *packet, int serviceQ) {
  if (q->last && (q->last->flags & MA_PACKET_DATA) && (packet->flags & MA_PACKET_DATA) &&
      q->last->content && packet->content) {
    int len = maGetPacketLength(packet);
    mprPutBlockToBuf(q->last->content, packet->content->start, len);
    q->count += len;
    maFreePacket(q, packet);
    if (serviceQ) maScheduleQueue(q);
    return;
  }
  maPutForService(q, packet, serviceQ);
}

void maPutNext(MaQueue *q, MaPacket *packet) {
  if (!q->nextQ) {
    maFreePacket(q, packet);
    return;
  }
  q->nextQ->put(q->nextQ, packet);
}

MaPacket *maGet(MaQueue *q) {
  MaPacket *p = q->first;
  if (!p) return nullptr;
  q->first = p->next;
  if (!q->first) q->last = nullptr;
  p->next = nullptr;
  q->count -= maGetPacketLength(p);
  return p;
}

void maPutBack(MaQueue *q, MaPacket *packet) {
  packet->next = q->first;
  q->first = packet;
  if (!q->last) q->last = packet;
  q->count += maGetPacketLength(packet);
}

int maWillNextQueueAccept(MaQueue *q, MaPacket *packet) {
  MaQueue *next = q->nextQ;
  if (!next) return 0;
  if (next->count + maGetPacketLength(packet) <= next->max) return 1;
  maScheduleQueue(next);
  return 0;
}

void maScheduleQueue(MaQueue *q) {
  if (!q || q->scheduled || q->disabled) return;
  ConnPriv *cp = cpriv(q->conn);
  q->scheduled = 1;
  q->scheduleNext = nullptr;
  if (cp->scheduleTail)
    cp->scheduleTail->scheduleNext = q;
  else
    cp->scheduleHead = q;
  cp->scheduleTail = q;
}

void maServiceQueues(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  // Bounded: a service that keeps rescheduling itself cannot spin forever.
  for (int rounds = 0; cp->scheduleHead && rounds < 100000; rounds++) {
    MaQueue *q = cp->scheduleHead;
    cp->scheduleHead = q->scheduleNext;
    if (!cp->scheduleHead) cp->scheduleTail = nullptr;
    q->scheduled = 0;
    q->scheduleNext = nullptr;
    if (q->stage->outgoingService && q->put != connectorPut)
      q->stage->outgoingService(q);
    else
      maDefaultOutgoingServiceStage(q);
  }
}

void maDefaultOutgoingServiceStage(MaQueue *q) {
  while (MaPacket *p = maGet(q)) {
    if (!maWillNextQueueAccept(q, p)) {
      maPutBack(q, p);
      break;
    }
    maPutNext(q, p);
  }
}

int maWriteBlock(MaQueue *q, cchar *buf, int size) {
  if (size <= 0) return 0;
  MaPacket *p = maCreateDataPacket(q->conn, size);
  if (!p) return MPR_ERR_NO_MEMORY;
  mprPutBlockToBuf(p->content, buf, size);
  maPutForService(q, p, 1);
  return size;
}

int maWrite(MaQueue *q, cchar *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return maWriteBlock(q, s.data(), static_cast<int>(s.size()));
}

// ---- Request and response accessors ----

void maSetRequestUri(MaConn *conn, cchar *uri, cchar *query) {
  MaRequest *req = conn->request;
  if (!req || !uri) return;
  MprUri *old = req->parsedUri;
  MprUri *up = mprParseUri(req, uri);
  if (!up) return;
  if (query)
    up->query = mprStrdup(up, query);
  else if (!up->query && old && old->query)
    up->query = mprStrdup(up, old->query);
  char *decoded = decodePath(req, up->path);
  char *url = decoded && decoded[0] == '/' ? mprNormalizePath(req, decoded) : nullptr;
  if (!url) {
    maFailRequest(conn, 400, "Bad URL");
    return;
  }
  req->parsedUri = up;
  req->url = url;
  req->filename = nullptr;
  mapLocation(conn);
}

void maSetRedirectCallback(MaConn *conn, const char *(*fn)(MaConn *, int, cchar *)) {
  if (conn->request) conn->request->redirectCallback = fn;
}

void maSetEnvCallback(MaConn *conn, void (*fn)(MaConn *)) {
  if (conn->request) conn->request->envCallback = fn;
}

void maSetForkCallback(MaConn *conn, void (*fn)(void *), void *arg) {
  if (!conn->request) return;
  conn->request->forkCallback = fn;
  conn->request->forkData = arg;
}

cchar *maGetHeader(MaConn *conn, cchar *name) {
  return conn->request ? static_cast<cchar *>(mprLookupHash(conn->request->headers, name))
                       : nullptr;
}

void maSetHeader(MaConn *conn, int allowMultiple, cchar *key, cchar *fmt, ...) {
  MaResponse *resp = conn->response;
  if (!resp || !key) return;
  va_list ap;
  va_start(ap, fmt);
  std::string v = vformat(fmt, ap);
  va_end(ap);
  // Header text never carries line breaks.
  for (auto &c : v)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  for (cchar *k = key; *k; k++)
    if (!isgraph(static_cast<unsigned char>(*k)) || *k == ':') return;
  cchar *old = static_cast<cchar *>(mprLookupHash(resp->headers, key));
  if (allowMultiple && old) v = std::string(old) + "\n" + v;
  mprAddHashString(resp->headers, key, v.c_str());
}

void maSetResponseCode(MaConn *conn, int code) {
  if (conn->response) conn->response->code = code;
}

void maSetResponseMimeType(MaConn *conn, cchar *mimeType) {
  if (conn->response) conn->response->mimeType = mprStrdup(conn->response, mimeType);
}

void maSetEntityLength(MaConn *conn, int64_t len) {
  if (conn->response) conn->response->entityLength = len;
}

void maDontCacheResponse(MaConn *conn) {
  if (conn->response) conn->response->flags |= MA_RESP_NO_CACHE;
}

void maSetFormVar(MaConn *conn, cchar *var, cchar *value) {
  if (conn->request) mprAddHashString(conn->request->formVars, var, value);
}

void maSetIntFormVar(MaConn *conn, cchar *var, int value) {
  maSetFormVar(conn, var, std::to_string(value).c_str());
}

cchar *maGetFormVar(MaConn *conn, cchar *var, cchar *defaultValue) {
  cchar *v =
      conn->request ? static_cast<cchar *>(mprLookupHash(conn->request->formVars, var)) : nullptr;
  return v ? v : defaultValue;
}

int maGetIntFormVar(MaConn *conn, cchar *var, int defaultValue) {
  cchar *v = maGetFormVar(conn, var, nullptr);
  return v ? atoi(v) : defaultValue;
}

void maAddVars(MprHashTable *table, cchar *buf, int len) {
  if (!table || !buf) return;
  std::string s(buf, static_cast<size_t>(len));
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('&', i);
    if (j == std::string::npos) j = s.size();
    std::string pair = s.substr(i, j - i);
    i = j + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k = pair.substr(0, eq), v = eq == std::string::npos ? "" : pair.substr(eq + 1);
    char *dk = mprUrlDecode(nullptr, k.c_str());
    char *dv = mprUrlDecode(nullptr, v.c_str());
    if (dk && dv && *dk) mprAddHashString(table, dk, dv);
    mprFree(dk);
    mprFree(dv);
  }
}

void maAddVarsFromQueue(MprHashTable *table, MaQueue *q) {
  MaConn *conn = q->conn;
  if (!table) table = conn->request->formVars;
  std::string body;
  for (MaPacket *p = q->first; p; p = p->next)
    if (p->content) body.append(p->content->start, static_cast<size_t>(maGetPacketLength(p)));
  maAddVars(table, body.data(), static_cast<int>(body.size()));
}

void maCreateEnvVars(MaConn *conn) {
  MaRequest *req = conn->request;
  if (!req) return;
  for (MprHash *hp = mprGetFirstHash(req->headers); hp; hp = mprGetNextHash(req->headers, hp)) {
    // "Proxy" would become HTTP_PROXY, which programs take as their proxy.
    if (strcasecmp(hp->key, "proxy") == 0) continue;
    std::string name = "HTTP_";
    for (cchar *k = hp->key; *k; k++)
      name += *k == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(*k)));
    mprAddHashString(req->envVars, name.c_str(), static_cast<cchar *>(hp->data));
  }
  if (req->envCallback) req->envCallback(conn);
}

cchar *maGetHttpCodeString(int code) {
  switch (code) {
  case 100:
    return "Continue";
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 204:
    return "No Content";
  case 206:
    return "Partial Content";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Moved Temporarily";
  case 303:
    return "See Other";
  case 304:
    return "Not Modified";
  case 307:
    return "Temporary Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Unsupported Method";
  case 408:
    return "Request Timeout";
  case 411:
    return "Length Required";
  case 413:
    return "Request Too Large";
  case 414:
    return "Request-URI Too Large";
  case 417:
    return "Expectation Failed";
  case 431:
    return "Request Header Fields Too Large";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  case 505:
    return "Http Version Not Supported";
  default:
    return "Custom error";
  }
}

} // extern "C"
