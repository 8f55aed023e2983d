// HTTP service, servers, hosts, locations, aliases, modules and stages.
#include "kit_internal.h"

#include <quarn/test_reset.h>

#include <atomic>
#include <cstring>
#include <new>
#include <unistd.h>

namespace kit {

namespace {

// One flag for the whole process, not one per MaHttp: the first maCreateServer to flip it from
// false to true loads the modules, and later servers skip that step until resetStaticModules
// clears it.
std::atomic<bool> gStaticModulesLoaded{false};

void resetStaticModules() {
  gStaticModulesLoaded = false;
}
QUARN_TEST_RESET(resetStaticModules);

// The block holds just a pointer to the C++ object, so the destructor goes through that slot to
// delete it. T must be the type that attachPriv created, because the void pointer carries no type
// of its own. An empty slot does no harm, as deleting null does nothing.
template <class T> int destroyPriv(void *ptr) {
  void **slot = static_cast<void **>(ptr);
  delete static_cast<T *>(*slot);
  *slot = nullptr;
  return 0;
}

// Attach a C++ private part to a context block: the holder's destructor
// deletes it when the block is freed.
template <class T> T *attachPriv(MprCtx owner) {
  // The holder is a small block of its own, allocated under owner, so owner can stay a plain C
  // struct and still have a C++ object with containers released along with it.
  void **holder =
      static_cast<void **>(mprAllocWithDestructor(owner, sizeof(void *), destroyPriv<T>));
  if (!holder) return nullptr;
  // The nothrow form keeps a C++ exception from passing through the C callers. On failure the
  // holder keeps a null and the caller gets null.
  T *p = new (std::nothrow) T();
  *holder = p;
  return p;
}

// Only the mutex needs work here. The strings, the hash and the private part are blocks allocated
// under the host and go with it.
int freeHost(void *ptr) {
  pthread_mutex_destroy(&static_cast<MaHost *>(ptr)->mutex);
  return 0;
}

// Extensions are written without the dot, which is also the form maAddMimeType stores.
// maCreateHost copies the table into each host's own hash, so a host can override an entry without
// touching the others.
const struct {
  const char *ext, *type;
} kMimeTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"txt", "text/plain"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"xml", "text/xml"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"ico", "image/x-icon"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"gz", "application/x-gzip"},
    {"tgz", "application/x-gzip"},
};

} // namespace

// The priv fields are void pointers and these casts check nothing, so the type named here must
// stay the same as the one given to attachPriv where the object is created.
HttpPriv *hpriv(MaHttp *http) {
  return static_cast<HttpPriv *>(http->priv);
}
ServerPriv *spriv(MaServer *server) {
  return static_cast<ServerPriv *>(server->priv);
}
HostPriv *hostPriv(MaHost *host) {
  return static_cast<HostPriv *>(host->priv);
}
ConnPriv *cpriv(MaConn *conn) {
  return static_cast<ConnPriv *>(conn->priv);
}

} // namespace kit

using namespace kit;

extern "C" {

// Builds the root object with its default limits and the two built-in stages. Servers, modules and
// stages are later allocated under it.
MaHttp *maCreateHttp(MprCtx ctx) {
  MaHttp *http = static_cast<MaHttp *>(mprAllocZeroed(ctx, sizeof(MaHttp)));
  if (!http) return nullptr;
  http->mpr = mprGetMpr(ctx);
  // This has to come before any stage is created, since maCreateStage adds to the stage list
  // inside the private part.
  http->priv = attachPriv<HttpPriv>(http);
  if (!http->priv) {
    mprFree(http);
    return nullptr;
  }
  http->limitHeaderSize = 16 * 1024;
  http->limitHeaderCount = 64;
  http->limitUriSize = 8 * 1024;
  http->limitBodySize = 100LL * 1024 * 1024;
  http->limitRewrites = 10;
  http->limitRequestVars = 10000;
  http->limitRequestVarSize = 16LL * 1024 * 1024;
  // The kit's own connector and pass handler are always there.
  http->netConnector = maCreateConnector(http, "netConnector", MA_STAGE_ALL);
  http->passHandler = maCreateHandler(http, "passHandler", MA_STAGE_ALL | MA_STAGE_VIRTUAL);
  return http;
}

void maSetAcceptHook(MaHttp *http, MaAcceptHook fn) {
  if (http) http->hooks.accept = fn;
}

void maSetHeaderHook(MaHttp *http, MaHeaderHook fn) {
  if (http) http->hooks.header = fn;
}

void maSetErrorPageHook(MaHttp *http, MaErrorPageHook fn) {
  if (http) http->hooks.errorPage = fn;
}

// Must be called before the first maCreateServer to have an effect, as that call uses the hook.
// The hook replaces maLoadKitModules rather than adding to it, so a hook that still wants the
// kit's modules has to load them itself.
void maSetStaticModulesHook(MaHttp *http, MaStaticModulesProc fn) {
  if (http) http->hooks.staticModules = fn;
}

void maSetConfigCheckHook(MaHttp *http, MaConfigCheckProc fn) {
  if (http) http->hooks.configCheck = fn;
}

void maSetFinalizeLocationHook(MaHttp *http, MaFinalizeLocationProc fn) {
  if (http) http->hooks.finalizeLocation = fn;
}

void maSetFormVarHook(MaHttp *http, MaFormVarHook fn) {
  if (http) http->hooks.formVar = fn;
}

// Registers the kit's modules in a fixed order. That order matters because maConfigureServer walks
// the stages as they were registered. The result is the last module whose init gave a non-null
// pointer, so one that gives null does not hide those before it.
MaModule *maLoadKitModules(MaHttp *http) {
  MaModule *last = maAuthFilterInit(http, nullptr);
  MaModule *m;
  if ((m = maChunkFilterInit(http, nullptr))) last = m;
  if ((m = maDirHandlerInit(http, nullptr))) last = m;
  if ((m = maFileHandlerInit(http, nullptr))) last = m;
  if ((m = maRangeFilterInit(http, nullptr))) last = m;
  if ((m = maUploadFilterInit(http, nullptr))) last = m;
  return last;
}

// With an address and a positive port the server gets a listen entry and a host at once. Otherwise
// it starts with neither, and maConfigureServer or the configuration adds them. No socket is
// opened before maStartServer.
MaServer *maCreateServer(MaHttp *http, cchar *name, cchar *root, cchar *ipAddr, int port) {
  MaServer *server = static_cast<MaServer *>(mprAllocZeroed(http, sizeof(MaServer)));
  if (!server) return nullptr;
  server->http = http;
  server->name = mprStrdup(server, name ? name : "default");
  server->serverRoot = mprStrdup(server, root ? root : ".");
  server->priv = attachPriv<ServerPriv>(server);
  if (!http->defaultServer) http->defaultServer = server;
  bool expected = false;
  // The compare and exchange lets exactly one caller through even when two threads create servers
  // together. A plain test followed by a store could load the modules twice.
  if (gStaticModulesLoaded.compare_exchange_strong(expected, true)) {
    if (http->hooks.staticModules)
      http->hooks.staticModules(http);
    else
      maLoadKitModules(http);
  }
  if (ipAddr && port > 0) {
    maCreateListen(server, ipAddr, port, 0);
    MaHost *host = maCreateHost(server, nullptr, ipAddr, port);
    if (host) server->defaultHost = host;
  }
  return server;
}

// Only records the endpoint. A null address is stored as "", which stands for every local address,
// and port 0 asks for an ephemeral port when maStartServer opens it.
MaListen *maCreateListen(MaServer *server, cchar *ipAddr, int port, int secure) {
  MaListen *lp = static_cast<MaListen *>(mprAllocZeroed(server, sizeof(MaListen)));
  if (!lp) return nullptr;
  lp->server = server;
  lp->ipAddr = mprStrdup(lp, ipAddr ? ipAddr : "");
  lp->port = port;
  lp->secure = secure;
  spriv(server)->listens.push_back(lp);
  return lp;
}

MaListen *maGetListen(MaServer *server, int index) {
  auto &ls = spriv(server)->listens;
  return index >= 0 && static_cast<size_t>(index) < ls.size() ? ls[index] : nullptr;
}

// Creates a host with its defaults, a "/" location and a catch-all alias, and registers it with
// the server. The first host of a server becomes its default.
MaHost *maCreateHost(MaServer *server, cchar *name, cchar *ipAddr, int port) {
  MaHost *host = static_cast<MaHost *>(mprAllocWithDestructor(server, sizeof(MaHost), freeHost));
  if (!host) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive, so that a callback run by maForEachConn, which holds the lock, can call
  // maGetHostConnCount or maCountConnsFrom for the same host without blocking itself.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&host->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  // Needed before the location and the alias below, because both add themselves to lists in this
  // private part.
  host->priv = attachPriv<HostPriv>(host);
  host->server = server;
  host->ipAddrPort = mprAsprintf(host, -1, "%s:%d", ipAddr ? ipAddr : "", port);
  host->name = mprStrdup(host, name ? name : host->ipAddrPort);
  // A host created without a name takes its "address:port" as name but is not marked as named, so
  // maLookupVirtualHost passes over it.
  hostPriv(host)->named = name != nullptr;
  host->documentRoot = mprStrdup(host, ".");
  host->timeout = 60000;
  host->keepAliveTimeout = 60000;
  host->maxKeepAlive = 100;
  host->mimeTypes = mprCreateHash(host, MPR_HASH_CASELESS);
  for (auto &m : kMimeTypes)
    mprAddHash(host->mimeTypes, m.ext, m.type);
  host->location = maCreateLocation(host, "/", nullptr);
  // The empty prefix matches every URL, so maLookupAlias falls back to the document root when no
  // longer prefix fits. maSetDocumentRoot finds this alias again by its zero length.
  maCreateAlias(host, "", host->documentRoot, 0);
  spriv(server)->hosts.push_back(host);
  if (!server->defaultHost) server->defaultHost = host;
  createHostConfigs(host);
  return host;
}

static bool sameAddress(MaHost *host, cchar *ipAddr, int port) {
  char key[128];
  snprintf(key, sizeof key, "%s:%d", ipAddr ? ipAddr : "", port);
  if (strcmp(host->ipAddrPort, key) == 0) return true;
  char any[32];
  snprintf(any, sizeof any, ":%d", port);
  return strcmp(host->ipAddrPort, any) == 0;
}

// Takes the first match in order of creation, so a host for every address that was created earlier
// wins over a later one with the exact address.
MaHost *maLookupDefaultHost(MaServer *server, cchar *ipAddr, int port) {
  for (MaHost *host : spriv(server)->hosts)
    if (sameAddress(host, ipAddr, port)) return host;
  return nullptr;
}

// Picks among the named hosts that share defaultHost's address and port. If there are none,
// defaultHost serves any name. If there are some but none fits, the result is null, and the caller
// must handle that.
MaHost *maLookupVirtualHost(MaServer *server, MaHost *defaultHost, cchar *hostName) {
  bool anyNamed = false;
  std::string name = hostName ? hostName : "";
  for (MaHost *host : spriv(server)->hosts) {
    if (!hostPriv(host)->named || strcmp(host->ipAddrPort, defaultHost->ipAddrPort) != 0) continue;
    anyNamed = true;
    if (mprStrcmpAnyCase(host->name, name.c_str()) == 0) return host;
    // The full name was tried first; now a port is cut off. "example.com:8080" is compared as
    // "example.com" and "[::1]:80" as "[::1]". A bare "[::1]" is left whole, since a ']' after its
    // last colon shows that the colon belongs to the address.
    size_t colon = name.rfind(':');
    if (colon != std::string::npos && name.find(']', colon) == std::string::npos &&
        mprStrcmpAnyCase(host->name, name.substr(0, colon).c_str()) == 0)
      return host;
  }
  return anyNamed ? nullptr : defaultHost;
}

// The root is kept in two places, the host and its empty-prefix alias, and both must change
// together or URLs would still map to the old directory.
void maSetDocumentRoot(MaHost *host, cchar *dir) {
  host->documentRoot = mprStrdup(host, dir);
  for (MaAlias *ap : hostPriv(host)->aliases)
    if (ap->prefixLen == 0) ap->filename = mprStrdup(ap, dir);
}

static int acceptProc(void *data, MprSocket *sp, cchar *ip, int port) {
  MaListen *lp = static_cast<MaListen *>(data);
  return maAcceptConn(sp, lp->server, ip, port);
}

// Opens each listen entry that has no socket yet, so it can be called again after new entries were
// added or after a failed start. It stops at the first failure, and the sockets opened before that
// stay open.
int maStartServer(MaServer *server) {
  for (MaListen *lp : spriv(server)->listens) {
    if (lp->sock) continue;
    lp->sock = mprCreateSocket(lp);
    if (!lp->sock) return MPR_ERR_NO_MEMORY;
    // Opened first, served once its fields are set.
    int rc = listenSocket(lp->sock, lp->ipAddr, lp->port, 0);
    if (rc < 0) {
      mprError(server, "Can't open a socket on %s, port %d", lp->ipAddr, lp->port);
      // Clearing the pointer lets a later start try this entry again, because entries with a
      // socket are skipped.
      mprFree(lp->sock);
      lp->sock = nullptr;
      return rc;
    }
    // Looked up while lp->port still has its configured value. With port 0 the hosts are
    // registered under 0 too, so this must come before the port is replaced below.
    MaHost *host = maLookupDefaultHost(server, lp->ipAddr, lp->port);
    // Addresses without a host of their own are served by the main host.
    if (!host) host = server->defaultHost;
    if (lp->port == 0) {
      // An ephemeral port: the hosts of the address follow it.
      for (MaHost *h : spriv(server)->hosts)
        if (sameAddress(h, lp->ipAddr, 0))
          h->ipAddrPort = mprAsprintf(h, -1, "%s:%d", lp->ipAddr, lp->sock->port);
    }
    // The real port replaces a configured 0 for good. A stop followed by a start therefore asks
    // for the same port again, not for a new ephemeral one.
    lp->port = lp->sock->port;
    lp->defaultHost = host;
    lp->sock->acceptFn = acceptProc;
    lp->sock->acceptData = lp;
    // Comes last because connections can be accepted from here on, and acceptProc needs the data
    // set above.
    addListener(mprGetMpr(server), lp->sock);
    mprLog(server, 1, "Listening for HTTP on %s:%d", *lp->ipAddr ? lp->ipAddr : "*", lp->port);
  }
  return 0;
}

// Closes the listening sockets but keeps the listen entries. With sock back at null, maStartServer
// can open them again.
void maStopServer(MaServer *server) {
  for (MaListen *lp : spriv(server)->listens) {
    if (!lp->sock) continue;
    mprCloseSocket(lp->sock, 0);
    mprFree(lp->sock);
    lp->sock = nullptr;
  }
}

// The configuration file is used unless both an address and a document root are given; with both,
// configFile is ignored. Without a file, the host at the address is found or created and becomes
// the server's default, with its handlers set up here.
int maConfigureServer(MaServer *server, cchar *configFile, cchar *serverRoot, cchar *documentRoot,
                      cchar *ipAddr, int port) {
  MaHttp *http = server->http;
  if (serverRoot) server->serverRoot = mprStrdup(server, serverRoot);
  if (configFile && !(ipAddr && documentRoot)) {
    std::string path = configFile;
    // A relative path is joined to the current directory, so "conf/a.conf" run from /srv becomes
    // "/srv/conf/a.conf". If the directory can't be read, the path is passed on as given.
    if (path.empty() || path[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
    }
    if (maParseConfig(server, path.c_str()) < 0) {
      mprError(server, "Can't configure server using %s", path.c_str());
      return MPR_ERR_CANT_INITIALIZE;
    }
    return 0;
  }
  MaHost *host = maLookupDefaultHost(server, ipAddr, port);
  if (!host) {
    if (!maCreateListen(server, ipAddr, port, 0)) return MPR_ERR_NO_MEMORY;
    host = maCreateHost(server, nullptr, ipAddr, port);
    if (!host) {
      mprError(server, "Can't open server on %s", ipAddr ? ipAddr : "");
      return MPR_ERR_CANT_OPEN;
    }
  }
  server->defaultHost = host;
  if (documentRoot) maSetDocumentRoot(host, documentRoot);
  // Every handler applies to the default location, in registration order,
  // but those kept for configured locations; the file handler serves
  // whatever the others leave.
  for (MaStage *stage : hpriv(http)->stages) {
    if (!(stage->flags & MA_STAGE_HANDLER) || stage == http->passHandler || stage->configuredOnly)
      continue;
    // The empty extension string registers the file handler as the catch-all, while null puts the
    // others in the handler list without tying them to extensions.
    maAddHandler(http, host->location, stage->name, stage == http->fileHandler ? "" : nullptr);
  }
  return 0;
}

// A location with a parent starts with a copy of the parent's handler, extensions, handler list
// and filters. It is a snapshot: stages added to the parent later don't reach the child. Error
// documents are not copied, since maLookupErrorDocument climbs the parent chain.
MaLocation *maCreateLocation(MaHost *host, cchar *prefix, MaLocation *parent) {
  MaLocation *lp = static_cast<MaLocation *>(mprAllocZeroed(host, sizeof(MaLocation)));
  if (!lp) return nullptr;
  lp->host = host;
  lp->prefix = mprStrdup(lp, prefix ? prefix : "/");
  lp->prefixLen = static_cast<int>(strlen(lp->prefix));
  lp->parent = parent;
  lp->extensions = mprCreateHash(lp, 0);
  lp->errorDocuments = mprCreateHash(lp, 0);
  if (parent) {
    lp->handler = parent->handler;
    for (MprHash *hp = mprGetFirstHash(parent->extensions); hp;
         hp = mprGetNextHash(parent->extensions, hp))
      mprAddHash(lp->extensions, hp->key, hp->data);
    // One slot more than n is allocated and zeroed, so the array ends with a null and is allocated
    // even when the parent's list is empty. Each location needs its own array, because a child
    // changes its lists independently.
    auto copy = [&](MaStage **src, int n, MaStage ***dst, int *dn) {
      *dst = static_cast<MaStage **>(mprAllocZeroed(lp, sizeof(MaStage *) * (n + 1)));
      if (n) memcpy(*dst, src, sizeof(MaStage *) * n);
      *dn = n;
    };
    copy(parent->handlers, parent->handlerCount, &lp->handlers, &lp->handlerCount);
    copy(parent->outputFilters, parent->outputFilterCount, &lp->outputFilters,
         &lp->outputFilterCount);
    copy(parent->inputFilters, parent->inputFilterCount, &lp->inputFilters, &lp->inputFilterCount);
  }
  hostPriv(host)->locations.push_back(lp);
  createLocationConfigs(lp);
  return lp;
}

// The longest matching prefix wins, and of equal ones the first created. The search starts from
// the "/" location, so there is a result even for a null or unmatched URL. Characters are
// compared, not path segments: "/app" also matches "/apple".
MaLocation *maLookupBestLocation(MaHost *host, cchar *url) {
  MaLocation *best = host->location;
  if (!url) return best;
  for (MaLocation *lp : hostPriv(host)->locations)
    if (strncmp(url, lp->prefix, lp->prefixLen) == 0 && lp->prefixLen > best->prefixLen) best = lp;
  return best;
}

// Adds a stage once; a repeated add leaves the list and its order as they are. The array is
// rebuilt at each add: with two stages, four slots are allocated, for the two old ones, the new
// one and the closing null.
static void appendStage(MaLocation *lp, MaStage ***list, int *count, MaStage *stage) {
  for (int i = 0; i < *count; i++)
    if ((*list)[i] == stage) return;
  MaStage **nl = static_cast<MaStage **>(mprAllocZeroed(lp, sizeof(MaStage *) * (*count + 2)));
  if (!nl) return;
  if (*count) memcpy(nl, *list, sizeof(MaStage *) * *count);
  nl[(*count)++] = stage;
  *list = nl;
}

// The extensions argument has three cases: null only adds the handler to the list, "" also makes
// it the catch-all under the empty key, and anything else is a list separated by spaces, tabs or
// commas. A later handler for the same extension is added under the same key.
int maAddHandler(MaHttp *http, MaLocation *location, cchar *name, cchar *extensions) {
  MaStage *stage = maLookupStage(http, name);
  if (!stage || !(stage->flags & MA_STAGE_HANDLER)) return MPR_ERR_CANT_ACCESS;
  appendStage(location, &location->handlers, &location->handlerCount, stage);
  if (extensions) {
    std::string exts = extensions;
    if (exts.empty()) {
      mprAddHash(location->extensions, "", stage);
    } else {
      size_t i = 0;
      // For ".html, php" the first piece is ".html", stored as "html". The comma and the space
      // give an empty piece, which is skipped, and then "php" is stored. At the last piece j is
      // the string's size, so i passes the end and the loop stops.
      while (i < exts.size()) {
        size_t j = exts.find_first_of(" \t,", i);
        if (j == std::string::npos) j = exts.size();
        std::string e = exts.substr(i, j - i);
        if (!e.empty() && e[0] == '.') e.erase(0, 1);
        if (!e.empty()) mprAddHash(location->extensions, e.c_str(), stage);
        i = j + 1;
      }
    }
  }
  return 0;
}

// Sets the one handler of the location, and also lists it, so that code walking the handler list
// meets it too. Locations created under this one afterwards inherit both.
int maSetHandler(MaHttp *http, MaLocation *location, cchar *name) {
  MaStage *stage = maLookupStage(http, name);
  if (!stage || !(stage->flags & MA_STAGE_HANDLER)) return MPR_ERR_CANT_ACCESS;
  location->handler = stage;
  appendStage(location, &location->handlers, &location->handlerCount, stage);
  return 0;
}

int maAddFilter(MaHttp *http, MaLocation *location, cchar *name, int outgoing) {
  MaStage *stage = maLookupStage(http, name);
  if (!stage || !(stage->flags & MA_STAGE_FILTER)) return MPR_ERR_CANT_ACCESS;
  if (outgoing)
    appendStage(location, &location->outputFilters, &location->outputFilterCount, stage);
  else
    appendStage(location, &location->inputFilters, &location->inputFilterCount, stage);
  return 0;
}

int maAddErrorDocument(MaLocation *location, int code, cchar *url) {
  char key[16];
  snprintf(key, sizeof key, "%d", code);
  return mprAddHashString(location->errorDocuments, key, url) ? 0 : MPR_ERR_NO_MEMORY;
}

// The nearest location wins: a document set on a child hides the parent's for the same code, and
// other codes are still found further up. Null means that no level has one.
cchar *maLookupErrorDocument(MaLocation *location, int code) {
  char key[16];
  snprintf(key, sizeof key, "%d", code);
  for (MaLocation *lp = location; lp; lp = lp->parent) {
    cchar *url = static_cast<cchar *>(mprLookupHash(lp->errorDocuments, key));
    if (url) return url;
  }
  return nullptr;
}

MaAlias *maCreateAlias(MaHost *host, cchar *prefix, cchar *filename, int redirectCode) {
  MaAlias *ap = static_cast<MaAlias *>(mprAllocZeroed(host, sizeof(MaAlias)));
  if (!ap) return nullptr;
  ap->prefix = mprStrdup(ap, prefix ? prefix : "");
  ap->prefixLen = static_cast<int>(strlen(ap->prefix));
  ap->filename = mprStrdup(ap, filename ? filename : "");
  ap->redirectCode = redirectCode;
  // For a redirect the target is the same string as filename, shared and not copied. uri stays
  // null for an alias that maps to a file, which tells the two kinds apart.
  if (redirectCode) ap->uri = ap->filename;
  hostPriv(host)->aliases.push_back(ap);
  return ap;
}

// Longest prefix wins, and the earlier alias on a tie. With prefixes "" and "/icons/", the URL
// "/icons/a.gif" takes the second and "/index.html" the first.
MaAlias *maLookupAlias(MaHost *host, cchar *url) {
  MaAlias *best = nullptr;
  for (MaAlias *ap : hostPriv(host)->aliases)
    if (strncmp(url, ap->prefix, ap->prefixLen) == 0 && (!best || ap->prefixLen > best->prefixLen))
      best = ap;
  return best;
}

// One leading dot is dropped, so ".html" and "html" set the same entry. maLookupMimeType does not
// do this and expects the extension without its dot.
void maAddMimeType(MaHost *host, cchar *ext, cchar *mimeType) {
  if (ext && *ext == '.') ext++;
  mprAddHashString(host->mimeTypes, ext, mimeType);
}

cchar *maLookupMimeType(MaHost *host, cchar *ext) {
  return ext ? static_cast<cchar *>(mprLookupHash(host->mimeTypes, ext)) : nullptr;
}

int maGetHostConnCount(MaHost *host) {
  pthread_mutex_lock(&host->mutex);
  int n = static_cast<int>(hostPriv(host)->conns.size());
  pthread_mutex_unlock(&host->mutex);
  return n;
}

// Uses find rather than the index operator, so asking about an address without connections doesn't
// leave a zero entry in the map.
int maCountConnsFrom(MaHost *host, cchar *ip) {
  if (!host || !ip) return 0;
  pthread_mutex_lock(&host->mutex);
  auto &m = hostPriv(host)->connsByAddr;
  auto it = m.find(ip);
  int n = it == m.end() ? 0 : it->second;
  pthread_mutex_unlock(&host->mutex);
  return n;
}

// The callback runs with the host's mutex held, so other threads that need the connection list
// wait until the whole walk is over. It should be short.
void maForEachConn(MaHost *host, void (*fn)(MaConn *, void *), void *arg) {
  pthread_mutex_lock(&host->mutex);
  for (MaConn *conn : hostPriv(host)->conns)
    fn(conn, arg);
  pthread_mutex_unlock(&host->mutex);
}

// ---- Modules and stages ----

MaModule *maCreateModule(MaHttp *http, cchar *name, cchar *version, cchar *path) {
  MaModule *mp = static_cast<MaModule *>(mprAllocZeroed(http, sizeof(MaModule)));
  if (!mp) return nullptr;
  mp->name = mprStrdup(mp, name);
  mp->version = mprStrdup(mp, version ? version : "");
  mp->path = path ? mprStrdup(mp, path) : nullptr;
  mp->http = http;
  hpriv(http)->modules.push_back(mp);
  return mp;
}

void maSetModuleData(MaModule *module, void *data) {
  if (module) module->moduleData = data;
}

MaModule *maLookupModule(MaHttp *http, cchar *name) {
  for (MaModule *mp : hpriv(http)->modules)
    if (strcmp(mp->name, name) == 0) return mp;
  return nullptr;
}

void *maLookupModuleData(MaHttp *http, cchar *name) {
  MaModule *mp = maLookupModule(http, name);
  return mp ? mp->moduleData : nullptr;
}

// Unloads a module that is still registered. A null or already removed module is ignored.
void maUnloadModule(MaHttp *http, MaModule *module) {
  if (!module) return;
  auto &mods = hpriv(http)->modules;
  bool found = false;
  for (auto it = mods.begin(); it != mods.end(); ++it)
    if (*it == module) {
      // Taken off the list before the unload callback runs, so that a nested call for the same
      // module finds nothing and returns.
      mods.erase(it);
      found = true;
      break;
    }
  if (!found) return;
  if (module->unload) module->unload(module);
  auto &stages = hpriv(http)->stages;
  // The name is compared as well because a stage created before its module has no module pointer.
  // The stages only leave the list here and are not freed, as they were allocated under http and
  // locations may still hold pointers to them.
  for (auto it = stages.begin(); it != stages.end();)
    if ((*it)->module == module || strcmp((*it)->name, module->name) == 0)
      it = stages.erase(it);
    else
      ++it;
  mprFree(module);
}

// Registers a stage under its name and links it to the module of that name, if one exists by then.
MaStage *maCreateStage(MaHttp *http, cchar *name, int flags) {
  if (!http || !name) return nullptr;
  MaStage *stage = static_cast<MaStage *>(mprAllocZeroed(http, sizeof(MaStage)));
  if (!stage) return nullptr;
  stage->name = mprStrdup(stage, name);
  stage->flags = flags;
  stage->module = maLookupModule(http, name);
  auto &stages = hpriv(http)->stages;
  for (auto &s : stages)
    if (strcmp(s->name, name) == 0) {
      // A second stage of the same name takes over the slot of the first, which keeps the
      // registration order and the indexes of maGetStage. Locations that already hold the old
      // stage go on using it.
      s = stage;
      return stage;
    }
  stages.push_back(stage);
  return stage;
}

// Clears the other role bits before setting its own, so that a caller can pass MA_STAGE_ALL and
// still get a stage with one role. maAddHandler and maAddFilter rely on that bit to refuse a stage
// of the wrong kind.
MaStage *maCreateHandler(MaHttp *http, cchar *name, int flags) {
  return maCreateStage(http, name,
                       (flags & ~(MA_STAGE_FILTER | MA_STAGE_CONNECTOR | MA_STAGE_MODULE)) |
                           MA_STAGE_HANDLER);
}

MaStage *maCreateFilter(MaHttp *http, cchar *name, int flags) {
  return maCreateStage(http, name,
                       (flags & ~(MA_STAGE_HANDLER | MA_STAGE_CONNECTOR | MA_STAGE_MODULE)) |
                           MA_STAGE_FILTER);
}

MaStage *maCreateConnector(MaHttp *http, cchar *name, int flags) {
  return maCreateStage(http, name,
                       (flags & ~(MA_STAGE_HANDLER | MA_STAGE_FILTER | MA_STAGE_MODULE)) |
                           MA_STAGE_CONNECTOR);
}

MaStage *maLookupStage(MaHttp *http, cchar *name) {
  if (!http || !name) return nullptr;
  for (MaStage *s : hpriv(http)->stages)
    if (strcmp(s->name, name) == 0) return s;
  return nullptr;
}

// Gives null for an index out of range, so a caller can count up from 0 until it gets null.
MaStage *maGetStage(MaHttp *http, int index) {
  auto &stages = hpriv(http)->stages;
  return index >= 0 && static_cast<size_t>(index) < stages.size() ? stages[index] : nullptr;
}

} // extern "C"
