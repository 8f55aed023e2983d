// The request body reader: reads the body (Content-Length or chunked) from
// the connection into the incoming pipeline, answers 100 Continue, enforces
// the body limit and reads away a small body of a request already answered.
#include "kit_internal.h"

#include <cstring>

namespace kit {

namespace {

constexpr int kDiscardLimit = 64 * 1024;

} // namespace

void readRequestBody(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  MaRequest *req = conn->request;
  MaHttp *http = conn->http;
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
}

} // namespace kit
