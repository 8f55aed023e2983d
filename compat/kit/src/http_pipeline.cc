// Request routing (rewrite pass, handler and filter selection, mapping to a
// document) and the pipeline: its queues, stage open/start/run/close and the
// answer of a failed or redirected request.
#include "kit_internal.h"
#include "kit_ssl_internal.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kit {

namespace {

// The handler for a file extension, or nullptr.
MaStage *extensionHandler(MaLocation *loc, cchar *ext) {
  return ext && *ext
             ? static_cast<MaStage *>(const_cast<void *>(mprLookupHash(loc->extensions, ext)))
             : nullptr;
}

// A path with more after a script ("/index.php/a/b"): the extension of the
// leading part that is an existing file (only one can be: nothing lies below
// a file), when a handler that runs programs takes it; else nullptr.
cchar *scriptExtension(MaConn *conn) {
  MaRequest *req = conn->request;
  MaAlias *alias = req->alias;
  if (!alias || !req->url || static_cast<int>(strlen(req->url)) < alias->prefixLen) return nullptr;
  const char *rest = req->url + alias->prefixLen;
  if (!*rest) return nullptr; // the alias itself: no part below it
  struct stat st;
  for (const char *slash = strchr(rest + 1, '/'); slash; slash = strchr(slash + 1, '/')) {
    std::string part(rest, static_cast<size_t>(slash - rest));
    std::string path = alias->filename ? std::string(alias->filename) + "/" + part : part;
    if (stat(path.c_str(), &st) < 0) return nullptr;
    if (!S_ISREG(st.st_mode)) continue;
    size_t base = part.rfind('/'), dot = part.rfind('.');
    if (dot == std::string::npos || (base != std::string::npos && dot < base)) return nullptr;
    char *ext = mprStrdup(req, part.c_str() + dot + 1);
    MaStage *h = extensionHandler(req->location, ext);
    return h && (h->flags & MA_STAGE_ENV_VARS) ? ext : nullptr;
  }
  return nullptr;
}

// The extension that chooses the handler: the URL's, or a script's when the
// URL is a script followed by an extra path ("/a.php/x.css" is a.php's).
cchar *mappedExtension(MaConn *conn) {
  MaRequest *req = conn->request;
  MaLocation *loc = req->location;
  cchar *ext = req->parsedUri ? req->parsedUri->ext : nullptr;
  bool runsPrograms = false;
  for (int i = 0; i < loc->handlerCount; i++)
    runsPrograms |= (loc->handlers[i]->flags & MA_STAGE_ENV_VARS) != 0;
  if (runsPrograms && !extensionHandler(loc, ext))
    if (cchar *scriptExt = scriptExtension(conn)) ext = scriptExt;
  return ext;
}

// The handler chosen by the location or the extension; with askMatch false
// the handlers that choose by a match callback are passed over.
MaStage *chooseHandler(MaConn *conn, bool askMatch) {
  MaRequest *req = conn->request;
  MaLocation *loc = req->location;
  MaHttp *http = conn->http;
  if (!loc) return http->fileHandler;
  if (loc->handler) return loc->handler;
  cchar *ext = mappedExtension(conn);
  for (int i = 0; i < loc->handlerCount; i++) {
    MaStage *h = loc->handlers[i];
    if (h->match) {
      if (!askMatch) continue;
      if (h->match(conn, h, req->url)) return h;
      if (req->failed || req->redirected) return nullptr;
    } else if (ext && mprLookupHash(loc->extensions, ext) == h) {
      return h;
    }
  }
  MaStage *h = static_cast<MaStage *>(const_cast<void *>(mprLookupHash(loc->extensions, "")));
  return h ? h : http->fileHandler;
}

MaStage *selectHandler(MaConn *conn) {
  return chooseHandler(conn, true);
}

// For a handler that runs programs (CGI variables): when the mapped name
// does not exist, the first part of the URL that names a file is the
// script and the rest is its extra path. The URL was decoded and
// normalised as a whole, so the extra path holds no control character and
// never climbs above the root.
void splitPathInfo(MaConn *conn, MaStage *handler) {
  MaRequest *req = conn->request;
  MaAlias *alias = req->alias;
  struct stat st;
  if (stat(req->filename, &st) == 0 || errno != ENOTDIR) return;
  const char *rest = req->url + alias->prefixLen;
  for (const char *slash = strchr(rest + 1, '/'); slash; slash = strchr(slash + 1, '/')) {
    std::string part(rest, static_cast<size_t>(slash - rest));
    char *script = mprJoinPath(req, alias->filename, part.c_str());
    if (stat(script, &st) < 0) return;
    if (!S_ISREG(st.st_mode)) continue;
    // Chosen by its extension, the script is one the handler takes.
    const char *sbase = strrchr(part.c_str(), '/');
    const char *sdot = strrchr(sbase ? sbase : part.c_str(), '.');
    if (MaLocation *loc = req->location; loc && !loc->handler) {
      MaStage *own = extensionHandler(loc, sdot ? sdot + 1 : nullptr);
      if (!own)
        own = static_cast<MaStage *>(const_cast<void *>(mprLookupHash(loc->extensions, "")));
      if (own != handler) return;
    }
    MaHost *host = req->host ? req->host : conn->host;
    req->filename = script;
    req->scriptName = mprStrndup(req, req->url, static_cast<size_t>(slash - req->url));
    req->pathInfo = mprStrdup(req, slash);
    req->pathTranslated = mprJoinPath(req, host->documentRoot, slash);
    // The script's extension chooses its type and action program.
    const char *base = strrchr(req->scriptName, '/');
    const char *dot = base ? strrchr(base, '.') : nullptr;
    if (req->parsedUri) req->parsedUri->ext = dot ? mprStrdup(req, dot + 1) : nullptr;
    return;
  }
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
  if (handler->flags & MA_STAGE_ENV_VARS) splitPathInfo(conn, handler);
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
  ConnPriv *cp = cpriv(conn);
  dropMappedDoc(cp);
  // The file handler reads what it maps: one open and its fstat serve both
  // (never blocking on a FIFO put in the file's place). Other handlers
  // look the file up only.
  bool content = handler == conn->http->fileHandler;
  int how = content ? O_RDONLY | O_NONBLOCK : O_PATH;
  // A document this thread has open: runFile borrows its descriptor.
  if (content && !pageSource(conn, req->filename) && docCacheCheck(req->filename, &st)) {
    cp->docStat = st;
    cp->docCached = true;
    return handler;
  }
  int fd = openDocument(conn, req->filename, how, &st, content);
  if (fd >= 0 && content && S_ISREG(st.st_mode)) {
    cp->docFd = fd;
    cp->docStat = st;
    return handler;
  }
  if (fd >= 0) close(fd);
  if (fd < 0 || (content && !S_ISDIR(st.st_mode))) {
    maFailRequest(conn, 404, "Can't open document");
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) {
    size_t n = strlen(req->url);
    if (n && req->url[n - 1] == '/') {
      cchar *index = req->dir && req->dir->indexName ? req->dir->indexName : "index.html";
      char *path = mprJoinPath(req, req->filename, index);
      struct stat ist;
      int ifd = openDocument(conn, path, how, &ist, content);
      if (ifd >= 0 && S_ISREG(ist.st_mode)) {
        req->filename = path;
        cchar *dot = strrchr(index, '.');
        if (req->parsedUri) req->parsedUri->ext = dot ? mprStrdup(req, dot + 1) : nullptr;
        if (content) {
          cp->docFd = ifd;
          cp->docStat = ist;
        } else {
          close(ifd);
        }
        return handler;
      }
      if (ifd >= 0) close(ifd);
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

// The handler produced nothing and has no way to (no run, service or
// data callback): an empty 200 would hide the fault.
bool servesNothing(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  MaStage *h = conn->response->handler;
  if (h == conn->http->passHandler || h->run || h->outgoingService || h->outgoingData ||
      cp->headersWritten || cp->endWritten)
    return false;
  for (MaQueue *q : cp->tx)
    if (q->first) return false;
  return true;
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
  for (MaQueue *q : cp->tx) {
    while (MaPacket *p = maGet(q))
      maFreePacket(q, p);
    q->scheduled = q->blocked = 0;
    q->scheduleNext = nullptr;
  }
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

} // namespace

void dropMappedDoc(ConnPriv *cp) {
  if (cp->docFd >= 0) close(cp->docFd);
  cp->docFd = -1;
  cp->docCached = false;
}

namespace {

struct DocEntry {
  std::string path;
  int fd = -1;
  struct stat st = {};
};

struct DocCache {
  static constexpr size_t kEntries = 16;
  DocEntry entries[kEntries];
  size_t next = 0; // the oldest entry, replaced next
  ~DocCache() {
    for (DocEntry &e : entries)
      if (e.fd >= 0) close(e.fd);
  }
  DocEntry *find(const char *path) {
    for (DocEntry &e : entries)
      if (e.fd >= 0 && e.path == path) return &e;
    return nullptr;
  }
  static void drop(DocEntry &e) {
    close(e.fd);
    e.fd = -1;
    e.path.clear();
  }
};
thread_local DocCache tDocs;

// The same file, unchanged: a change of content, size, mode or owner
// moves its times.
bool sameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

bool docCacheCheck(const char *path, struct stat *st) {
  DocEntry *e = tDocs.find(path);
  if (!e) return false;
  if (stat(path, st) == 0 && S_ISREG(st->st_mode) && sameFile(*st, e->st)) return true;
  DocCache::drop(*e);
  return false;
}

int docCacheFd(const char *path, const struct stat &st) {
  DocEntry *e = tDocs.find(path);
  return e && sameFile(st, e->st) ? e->fd : -1;
}

bool docCacheGive(int fd) {
  for (DocEntry &e : tDocs.entries)
    if (e.fd == fd) {
      e.fd = -1;
      e.path.clear();
      return true;
    }
  return false;
}

void docCacheKeep(const char *path, int fd, const struct stat &st) {
  DocEntry *e = tDocs.find(path);
  if (!e) {
    e = &tDocs.entries[tDocs.next];
    tDocs.next = (tDocs.next + 1) % DocCache::kEntries;
  }
  if (e->fd >= 0) DocCache::drop(*e);
  e->path = path;
  e->fd = fd;
  e->st = st;
}

namespace {

// The path a descriptor names now, "" when it can't be told (no /proc).
std::string descriptorPath(int fd) {
  char link[32], buf[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buf, sizeof buf);
  return n > 0 && n < static_cast<ssize_t>(sizeof buf) ? std::string(buf, static_cast<size_t>(n))
                                                       : std::string();
}

bool beneath(const std::string &path, const std::string &dir) {
  if (dir.empty() || path.empty() || path[0] != '/') return false;
  if (dir == "/") return true;
  return path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

// openat2 with RESOLVE_BENEATH: every step of the name, links included,
// stays below dirfd (the kernel refuses one that leaves with EXDEV).
int openat2Beneath(int dirfd, const char *name, int flags) {
#ifdef SYS_openat2
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, dirfd, name, &how, sizeof how));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Open `name` below `dir` so that what is opened lies beneath it. A name
// without a link at its end is left to the kernel (one openat2). A link at
// its end, one that leaves and comes back (an absolute link), or a kernel
// without openat2: the file is opened and its real path, told by the open
// descriptor, compared with the directory's; a link swapped in meanwhile
// can change what is opened, never where it lies. *real: that path when
// it was looked up, else unchanged. EXDEV: the file lies outside.
int openBeneath(const char *dir, const char *name, int flags, std::string *real) {
  int dfd = open(*dir ? dir : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  flags |= O_CLOEXEC;
  int fd = openat2Beneath(dfd, name, flags | O_NOFOLLOW);
  int err = errno;
  bool verify = false;
  if (fd >= 0) {
    // With O_PATH a link at the end is opened itself.
    struct stat st;
    if ((flags & O_PATH) && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      close(fd);
      fd = -1;
      verify = true;
    }
  } else {
    verify = err == ELOOP || err == EXDEV || err == ENOSYS || err == EPERM || err == EINVAL ||
             err == E2BIG;
  }
  if (verify) {
    fd = openat(dfd, name, flags);
    err = errno;
    if (fd >= 0) {
      std::string path = descriptorPath(fd);
      if (!beneath(path, descriptorPath(dfd))) {
        close(fd);
        fd = -1;
        err = EXDEV;
      } else if (real) {
        *real = path;
      }
    }
  }
  close(dfd);
  errno = err;
  return fd;
}

} // namespace

bool pageSource(MaConn *conn, const char *path) {
  const char *base = strrchr(path, '/');
  const char *dot = strrchr(base ? base : path, '.');
  if (!dot || !dot[1]) return false;
  const char *ext = dot + 1;
  if (strcasecmp(ext, "inc") == 0) return true;
  MaHost *own = conn->request && conn->request->host ? conn->request->host : conn->host;
  if (!own || !own->server) return false;
  // What one host runs is a page source on every host.
  for (MaHost *host : spriv(own->server)->hosts)
    for (MaLocation *loc : hostPriv(host)->locations)
      for (MprHash *hp = mprGetFirstHash(loc->extensions); hp;
           hp = mprGetNextHash(loc->extensions, hp)) {
        auto *stage = static_cast<const MaStage *>(hp->data);
        if (*hp->key && stage && (stage->flags & MA_STAGE_ENV_VARS) &&
            strcasecmp(hp->key, ext) == 0)
          return true;
      }
  return false;
}

bool programFile(MaConn *conn, int fd, const struct stat &st) {
  MaHost *own = conn->request && conn->request->host ? conn->request->host : conn->host;
  if (!own || !own->server) return false;
  std::string real; // the opened file's path, told once a directory is compared
  for (MaHost *host : spriv(own->server)->hosts)
    for (MaLocation *loc : hostPriv(host)->locations) {
      if (!loc->handler || !(loc->handler->flags & MA_STAGE_ENV_VARS)) continue;
      MaAlias *alias = maLookupAlias(host, loc->prefix);
      if (!alias || alias->redirectCode) continue;
      std::string target = std::string(alias->filename) + "/" + (loc->prefix + alias->prefixLen);
      while (target.size() > 1 && target.back() == '/')
        target.pop_back();
      struct stat ts;
      if (stat(target.c_str(), &ts) < 0) continue;
      if (S_ISREG(ts.st_mode) && ts.st_dev == st.st_dev && ts.st_ino == st.st_ino) return true;
      if (!S_ISDIR(ts.st_mode)) continue;
      char dir[PATH_MAX];
      if (!realpath(target.c_str(), dir)) continue;
      if (real.empty()) real = descriptorPath(fd);
      if (!beneath(real, dir)) continue;
      // Below the directory, unless a location within it serves it by a
      // handler of its own that runs no programs.
      std::string url = loc->prefix;
      while (!url.empty() && url.back() == '/')
        url.pop_back();
      url += real.substr(strcmp(dir, "/") == 0 ? 0 : strlen(dir));
      MaLocation *best = maLookupBestLocation(host, url.c_str());
      if (!best->handler || (best->handler->flags & MA_STAGE_ENV_VARS)) return true;
    }
  return false;
}

int openDocument(MaConn *conn, const char *path, int flags, struct stat *st, bool content) {
  MaRequest *req = conn->request;
  MaHost *host = req && req->host ? req->host : conn->host;
  // The directory the name lies in: the alias's, else the document root.
  const char *dir = nullptr;
  size_t len = 0;
  for (const char *d :
       {req && req->alias ? req->alias->filename : nullptr, host ? host->documentRoot : nullptr}) {
    size_t n = d ? strlen(d) : 0;
    if (d && strncmp(path, d, n) == 0 &&
        (n == 0 || d[n - 1] == '/' || path[n] == '/' || path[n] == '\0')) {
      dir = d;
      len = n;
      break;
    }
  }
  if (!dir) {
    mprLog(conn, 2, "Document %s lies outside its alias", path);
    errno = ENOENT;
    return -1;
  }
  if (content && pageSource(conn, path)) {
    mprLog(conn, 2, "Document %s is a page source", path);
    errno = ENOENT;
    return -1;
  }
  const char *name = path + len;
  while (*name == '/')
    name++;
  std::string real;
  int fd = openBeneath(dir, *name ? name : ".", flags, &real);
  if (fd < 0) {
    if (errno == EXDEV) {
      mprLog(conn, 2, "Document %s lies outside %s", path, dir);
      errno = ENOENT;
    }
    return -1;
  }
  if (fstat(fd, st) < 0 || (content && !real.empty() && pageSource(conn, real.c_str())) ||
      (content && programFile(conn, fd, *st))) {
    mprLog(conn, 2, "Document %s leads to a page source", path);
    close(fd);
    errno = ENOENT;
    return -1;
  }
  return fd;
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
  // What waits in the connection's outbox counts here: the queue before it
  // holds packets back while the client is behind.
  cp->tx.back()->max = kOutputBound;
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
    addVars(conn, req->formVars, req->parsedUri->query,
            static_cast<int>(strlen(req->parsedUri->query)));
  createPipeline(conn, handler, filters, inputFilters);
  (void)resp;
}

void startPipeline(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  MaRequest *req = conn->request;
  MaHttp *http = conn->http;
  MaStage *handler = conn->response->handler;
  MaQueue *hq = cp->tx.front();
  cp->opened = false;
  if (!answered(req) && handler != http->passHandler) {
    cp->opened = true;
    for (size_t i = 0; i + 1 < cp->tx.size() && !answered(req); i++)
      if (cp->tx[i]->stage->open) cp->tx[i]->stage->open(cp->tx[i]);
    for (size_t i = 0; i + 1 < cp->rx.size() && !answered(req); i++)
      if (cp->rx[i]->stage->open) cp->rx[i]->stage->open(cp->rx[i]);
    if (!answered(req) && (handler->flags & MA_STAGE_ENV_VARS)) maCreateEnvVars(conn);
    if (!answered(req) && handler->start) handler->start(hq);
  }
  beginRequestBody(conn);
}

void runHandler(MaConn *conn) {
  MaRequest *req = conn->request;
  MaStage *handler = conn->response->handler;
  if (!answered(req) && handler->run && handler->run(cpriv(conn)->tx.front()) < 0 && !answered(req))
    maFailRequest(conn, 500, "Handler failed");
}

void closeStages(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  if (!cp->opened) return;
  cp->opened = false;
  for (size_t i = 0; i + 1 < cp->tx.size(); i++)
    if (cp->tx[i]->stage->close) cp->tx[i]->stage->close(cp->tx[i]);
  for (size_t i = 0; i + 1 < cp->rx.size(); i++)
    if (cp->rx[i]->stage->close) cp->rx[i]->stage->close(cp->rx[i]);
}

void completePipeline(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  MaRequest *req = conn->request;
  MaResponse *resp = conn->response;
  MaQueue *hq = cp->tx.front();
  if (!answered(req) && servesNothing(conn)) maFailRequest(conn, 404, "Nothing to serve");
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
  // What the queues still hold goes out as the client takes it.
  closeStages(conn);
  mprLog(conn, 3, "%s %s %d", req->methodName ? req->methodName : "-", req->uri ? req->uri : "-",
         resp->code);
}

} // namespace kit

using namespace kit;

extern "C" {

void maRouteRequest(MaConn *conn) {
  if (conn->request) routeRequest(conn);
}

char *maScriptUrl(MaConn *conn) {
  MaRequest *req = conn ? conn->request : nullptr;
  if (!req || !req->url) return nullptr;
  MaAlias *alias = req->alias;
  if (!alias || static_cast<int>(strlen(req->url)) < alias->prefixLen) return req->url;
  const char *rest = req->url + alias->prefixLen;
  if (!*rest) return req->url; // the alias itself: no part below it
  struct stat st;
  for (const char *slash = strchr(rest + 1, '/'); slash; slash = strchr(slash + 1, '/')) {
    std::string part(rest, static_cast<size_t>(slash - rest));
    std::string path = alias->filename ? std::string(alias->filename) + "/" + part : part;
    if (stat(path.c_str(), &st) < 0) break;
    if (S_ISREG(st.st_mode))
      return mprStrndup(req, req->url, static_cast<size_t>(slash - req->url));
  }
  return req->url;
}

int maMapsToFileHandler(MaConn *conn) {
  MaRequest *req = conn ? conn->request : nullptr;
  if (!req || !req->url || !req->location || !req->alias || req->alias->redirectCode) return 0;
  return chooseHandler(conn, false) == conn->http->fileHandler ? 1 : 0;
}

} // extern "C"
