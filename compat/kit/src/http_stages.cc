// The kit's own stages: authentication, chunk and range filters, the
// directory and file handlers.
#include "kit_internal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kVersion = "3.2.3";

MaModule *simpleStage(MaHttp *http, cchar *name, int kind, int flags, MaStage **out) {
  MaModule *module = maCreateModule(http, name, kVersion, nullptr);
  if (!module) return nullptr;
  MaStage *stage = kind == MA_STAGE_HANDLER ? maCreateHandler(http, name, flags)
                                            : maCreateFilter(http, name, flags);
  if (!stage) {
    maUnloadModule(http, module);
    return nullptr;
  }
  stage->module = module;
  if (out) *out = stage;
  return module;
}

// A file read into packets for stages that work on them.
struct FileFeed {
  int fd;
  int64_t off;
  int64_t left;
};

int closeFeed(void *ptr) {
  FileFeed *f = static_cast<FileFeed *>(ptr);
  if (f->fd >= 0) close(f->fd);
  f->fd = -1;
  return 0;
}

// Read on while the pipeline holds little; then wait until the client has
// taken what was written.
void feedFile(MaQueue *q, int) {
  MaConn *conn = q->conn;
  FileFeed *f = static_cast<FileFeed *>(q->queueData);
  while (f->left > 0 && !conn->disconnected && !conn->request->failed) {
    if (kit::outputWaiting(conn) > kit::kOutputBound) {
      maHoldOutput(conn, -1, conn->timeout, feedFile, q);
      return;
    }
    int want = static_cast<int>(std::min<int64_t>(f->left, q->packetSize));
    MaPacket *p = maCreateDataPacket(conn, want);
    ssize_t n;
    do {
      n = pread(f->fd, p->content->end, static_cast<size_t>(want), f->off);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      maFreePacket(q, p);
      break;
    }
    p->content->end += n;
    f->off += n;
    f->left -= n;
    maPutForService(q, p, 1);
    maServiceQueues(conn);
  }
  closeFeed(f);
  maPutForService(q, maCreateEndPacket(conn), 1);
}

int runFile(MaQueue *q) {
  MaConn *conn = q->conn;
  MaRequest *req = conn->request;
  MaResponse *resp = conn->response;
  kit::ConnPriv *cp = kit::cpriv(conn);
  struct stat st;
  int fd = cp->docFd; // mapped and checked for this request
  cp->docFd = -1;
  bool borrowed = false; // the open-document cache's descriptor
  if (fd < 0 && cp->docCached && (fd = kit::docCacheFd(req->filename, cp->docStat)) >= 0)
    borrowed = true;
  cp->docCached = false;
  if (fd >= 0) {
    st = cp->docStat;
  } else if (req->filename) {
    // Mapped after the request was rewritten: opened as mapFile does.
    fd = kit::openDocument(conn, req->filename, O_RDONLY | O_NONBLOCK, &st, true);
  }
  if (fd < 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0 && !borrowed) close(fd);
    maFailRequest(conn, 404, "Can't open document");
    return 0;
  }
  cchar *ext = req->parsedUri ? req->parsedUri->ext : nullptr;
  cchar *type = maLookupMimeType(req->host ? req->host : conn->host, ext);
  resp->mimeType = mprStrdup(resp, type ? type : "application/octet-stream");
  resp->entityLength = st.st_size;
  resp->lastModified = st.st_mtime;
  char etag[3 * 17];
  char *e = etag;
  for (unsigned long long v :
       {static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
        static_cast<unsigned long long>(st.st_mtime)}) {
    if (e != etag) *e++ = '-';
    e = std::to_chars(e, etag + sizeof etag, v, 16).ptr;
  }
  resp->etag = mprStrndup(resp, etag, static_cast<size_t>(e - etag));
  // A descriptor done with stays open for the next request of the file.
  auto release = [&] {
    if (!borrowed) kit::docCacheKeep(req->filename, fd, st);
  };
  if (kit::canSendFileDirect(conn)) {
    if (!kit::sendFileDirect(conn, fd, st.st_size, borrowed)) {
      release();
    } else {
      cp->out.path = req->filename;
      cp->out.st = st;
    }
    maPutForService(q, maCreateEndPacket(conn), 1);
    return 0;
  }
  maPutForService(q, maCreateHeaderPacket(conn), 1);
  if (req->method == MA_REQ_HEAD || st.st_size == 0) {
    release();
    maPutForService(q, maCreateEndPacket(conn), 1);
    return 0;
  }
  // Into packets for the stages after the handler, as the client takes
  // them: the feed owns a descriptor of the file meanwhile.
  if (borrowed && !kit::docCacheGive(fd) && (fd = fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0) {
    maFailRequest(conn, 500, "Can't read document");
    return 0;
  }
  auto *feed = static_cast<FileFeed *>(mprAllocWithDestructor(q, sizeof(FileFeed), closeFeed));
  if (!feed) {
    close(fd);
    maFailRequest(conn, 500, "Can't read document");
    return 0;
  }
  feed->fd = fd;
  feed->left = st.st_size;
  feed->off = 0;
  q->queueData = feed;
  feedFile(q, 0);
  return 0;
}

int runDir(MaQueue *q) {
  MaConn *conn = q->conn;
  MaRequest *req = conn->request;
  size_t n = strlen(req->url);
  if (n && req->url[n - 1] != '/') {
    cchar *query = req->parsedUri ? req->parsedUri->query : nullptr;
    char *target = mprAsprintf(req, -1, "%s/%s%s", req->url, query ? "?" : "", query ? query : "");
    // Temporary: the policy that mapped the request here may change.
    maRedirect(conn, 302, target);
    return 0;
  }
  maFailRequest(conn, 403, "Directory listing is not allowed");
  return 0;
}

} // namespace

extern "C" {

MaModule *maAuthFilterInit(MaHttp *http, cchar *path) {
  return simpleStage(http, "authFilter", MA_STAGE_FILTER, MA_STAGE_ALL, nullptr);
}

MaModule *maChunkFilterInit(MaHttp *http, cchar *path) {
  // Chunked framing in both directions is done by the connection itself;
  // the stage keeps its place in the stage table.
  return simpleStage(http, "chunkFilter", MA_STAGE_FILTER, MA_STAGE_ALL, nullptr);
}

MaModule *maRangeFilterInit(MaHttp *http, cchar *path) {
  return simpleStage(http, "rangeFilter", MA_STAGE_FILTER, MA_REQ_GET | MA_REQ_HEAD, nullptr);
}

MaModule *maDirHandlerInit(MaHttp *http, cchar *path) {
  MaStage *stage = nullptr;
  MaModule *m = simpleStage(http, "dirHandler", MA_STAGE_HANDLER,
                            MA_REQ_GET | MA_REQ_HEAD | MA_REQ_POST | MA_STAGE_VIRTUAL, &stage);
  if (m) {
    stage->run = runDir;
    http->dirHandler = stage;
  }
  return m;
}

MaModule *maFileHandlerInit(MaHttp *http, cchar *path) {
  MaStage *stage = nullptr;
  MaModule *m = simpleStage(http, "fileHandler", MA_STAGE_HANDLER,
                            MA_REQ_GET | MA_REQ_HEAD | MA_REQ_POST, &stage);
  if (m) {
    stage->run = runFile;
    http->fileHandler = stage;
  }
  return m;
}

} // extern "C"
