// The request body reader: moves the body (Content-Length or chunked) from
// the connection's input into the incoming pipeline as it arrives, answers
// 100 Continue, enforces the body limit and reads away a small body of a
// request already answered. The caller waits for input between steps.
#include "kit_internal.h"

#include <cstring>

namespace kit {

namespace {

constexpr int kDiscardLimit = 64 * 1024;

void putEnd(MaConn *conn) {
  MaQueue *rq = cpriv(conn)->rx.front();
  if (!answered(conn->request)) rq->put(rq, maCreateEndPacket(conn));
}

} // namespace

void beginRequestBody(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  BodyState &b = cp->body;
  MaRequest *req = conn->request;
  MaHttp *http = conn->http;
  b = BodyState();
  bool hasBody = req->chunked || req->length > 0;
  if (hasBody && answered(req)) {
    // Not wanted: read a small body away to keep the connection, else close.
    if (!req->chunked && !req->expectContinue && req->length <= kDiscardLimit) {
      b.mode = BodyState::Discard;
      b.left = req->length;
    } else {
      cp->closeAfter = true;
    }
  } else if (!answered(req)) {
    if (hasBody && req->length > http->limitBodySize) {
      cp->closeAfter = true;
      maFailRequest(conn, 413, "Request body too large");
    } else if (hasBody) {
      if (req->expectContinue && req->protocol && strcmp(req->protocol, "HTTP/1.1") == 0) {
        static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        writeRaw(conn, cont, sizeof cont - 1);
      }
      b.mode = BodyState::Read;
    }
    if (b.mode == BodyState::None) putEnd(conn);
  }
}

bool pumpRequestBody(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  BodyState &b = cp->body;
  MaRequest *req = conn->request;
  MaHttp *http = conn->http;
  while (b.mode == BodyState::Discard) {
    int have = mprGetBufLength(conn->input);
    if (have == 0) return false;
    int n = static_cast<int>(std::min<int64_t>(have, b.left));
    mprAdjustBufStart(conn->input, n);
    b.left -= n;
    if (b.left == 0) b.mode = BodyState::None;
  }
  while (b.mode == BodyState::Read) {
    if (cp->hold.active) return false; // the stage takes no more for now
    if (cp->writeFailed) {
      b.mode = BodyState::None;
      putEnd(conn);
      break;
    }
    char *start = conn->input->start;
    int have = mprGetBufLength(conn->input);
    if (have == 0) return false;
    std::string data;
    int used;
    bool done;
    if (req->chunked) {
      used = decodeChunked(b.chunk, start, have, data, &done);
      if (used < 0) {
        b.mode = BodyState::None;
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
    b.progress += used;
    b.total += static_cast<int64_t>(data.size());
    // A chunk is refused at its size line when it cannot fit.
    int64_t announced = req->chunked && b.chunk.state == 1 ? b.chunk.remaining : 0;
    if (b.total + announced > http->limitBodySize) {
      b.mode = BodyState::None;
      cp->closeAfter = true;
      maFailRequest(conn, 413, "Request body too large");
      break;
    }
    if (!data.empty()) {
      MaQueue *rq = cp->rx.front();
      MaPacket *p = maCreateDataPacket(conn, static_cast<int>(data.size()));
      mprPutBlockToBuf(p->content, data.data(), static_cast<int>(data.size()));
      rq->put(rq, p);
    }
    if (answered(req)) {
      b.mode = BodyState::None;
      cp->closeAfter = !done;
      break;
    }
    if (done) {
      b.mode = BodyState::None;
      putEnd(conn);
    }
  }
  return true;
}

void endRequestBody(MaConn *conn, bool timedOut) {
  ConnPriv *cp = cpriv(conn);
  BodyState &b = cp->body;
  bool reading = b.mode == BodyState::Read;
  b.mode = BodyState::None;
  cp->closeAfter = true;
  if (!reading) return;
  if (timedOut)
    maFailConnection(conn, 408, "Request body too slow");
  else
    maFailConnection(conn, 400, "Incomplete request body");
}

} // namespace kit
