/* The kit's HTTP layer: service, servers, listeners, hosts, locations,
 * modules and stages, connections and requests, the request pipeline of
 * queues and packets. Built on the runtime of <quarn/kit_mpr.h>; the
 * configuration language is in <quarn/kit_config.h>, included here. */
#ifndef QUARN_KIT_HTTP_H
#define QUARN_KIT_HTTP_H

#include <quarn/kit_mpr.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MaHttp MaHttp;
typedef struct MaServer MaServer;
typedef struct MaHost MaHost;
typedef struct MaListen MaListen;
typedef struct MaLocation MaLocation;
typedef struct MaAlias MaAlias;
typedef struct MaDir MaDir;
typedef struct MaModule MaModule;
typedef struct MaStage MaStage;
typedef struct MaConn MaConn;
typedef struct MaRequest MaRequest;
typedef struct MaResponse MaResponse;
typedef struct MaQueue MaQueue;
typedef struct MaPacket MaPacket;
typedef struct MaConfigState MaConfigState;
typedef struct MprSsl MprSsl;

/* Method bits of requests and of stage flags */
#define MA_REQ_DELETE 0x1
#define MA_REQ_GET 0x2
#define MA_REQ_HEAD 0x4
#define MA_REQ_OPTIONS 0x8
#define MA_REQ_POST 0x10
#define MA_REQ_PUT 0x20
#define MA_REQ_TRACE 0x40
#define MA_STAGE_ALL 0x7f
/* Other stage flags */
#define MA_STAGE_VARS 0x1000     /* query and form body become form variables */
#define MA_STAGE_ENV_VARS 0x2000 /* build environment variables before start */
#define MA_STAGE_THREAD 0x4000   /* kept for the stage table; no request keeps a worker */
#define MA_STAGE_VIRTUAL 0x40000 /* no document is looked up */
/* Stage kinds */
#define MA_STAGE_HANDLER 0x100000
#define MA_STAGE_FILTER 0x200000
#define MA_STAGE_CONNECTOR 0x400000
#define MA_STAGE_MODULE 0x800000

/* Parse callback: 1 taken, 0 not mine, negative bad value. */
typedef int (*MaParseProc)(MaHttp *http, cchar *key, char *value, MaConfigState *state);
/* Rewrite callback: 0 go on, 1 run the rewrite pass again. */
typedef int (*MaRewriteProc)(MaConn *conn);
typedef int (*MaMatchProc)(MaConn *conn, MaStage *stage, cchar *url);
typedef void (*MaQueueProc)(MaQueue *q);
typedef int (*MaRunProc)(MaQueue *q);
typedef void (*MaPacketProc)(MaQueue *q, MaPacket *packet);

struct MaStage {
  char *name;
  int flags;
  MaParseProc parse;
  MaRewriteProc rewrite;
  MaMatchProc match;
  MaQueueProc open;
  MaQueueProc start;
  MaRunProc run;
  MaQueueProc close;
  MaPacketProc incomingData;
  MaPacketProc outgoingData;
  MaQueueProc outgoingService;
  void *stageData;
  MaModule *module;
  int configuredOnly; /* a handler only for locations that name it: never one
                         of the default location's handlers (maConfigureServer) */
};

struct MaModule {
  char *name;
  char *version;
  char *path;
  void *moduleData;
  MaHttp *http;
  void (*unload)(MaModule *module);
};

/* ---- Hooks ----
 * Through hooks the program changes the kit's behaviour at fixed points.
 * Every hook is installed the same way: one setter call with its owner and
 * the function (NULL removes it; a later call replaces it). The HTTP
 * layer's hooks belong to the MaHttp (maSet...Hook below, kept in
 * MaHttp.hooks, which the kit reads); the runtime's pre-bind hook belongs
 * to the runtime (mprSetSocketPrebindCallback, <quarn/kit_mpr.h>). */
/* Under the host's connection lock: 1 admit the new connection, 0 refuse. */
typedef int (*MaAcceptHook)(MaHost *host, MprSocket *sock, cchar *clientIp, int clientPort);
/* Called for each request header as it is parsed: 1 store it, 0 drop it
 * (the hook may fail the request). */
typedef int (*MaHeaderHook)(MaConn *conn, cchar *name, cchar *value);
/* Target of the redirect for a failed request when the location configures
 * no error document; NULL: answer with the kit's error body. */
typedef char *(*MaErrorPageHook)(MaConn *conn, int status);
/* Registers the stages: called by the first server creation of the
 * process. Without one, the kit's own stages are registered. */
typedef MaModule *(*MaStaticModulesProc)(MaHttp *http);
/* Called with the full path before a configuration file is read; returns
 * only when the file may be read (the program's pre-check ends the process
 * otherwise). */
typedef void (*MaConfigCheckProc)(cchar *path);
/* Called when a Location or VirtualHost block closes, and for the main
 * host's location at the end of the file. */
typedef void (*MaFinalizeLocationProc)(MaHttp *http, MaHost *host, MaLocation *location);
/* Called for each variable a client names (query, form body, upload field)
 * before it enters the request's form variables: 1 take it, 0 drop it. */
typedef int (*MaFormVarHook)(MaConn *conn, cchar *name);

typedef struct MaHooks {
  MaAcceptHook accept;
  MaHeaderHook header;
  MaErrorPageHook errorPage;
  MaStaticModulesProc staticModules;
  MaConfigCheckProc configCheck;
  MaFinalizeLocationProc finalizeLocation;
  MaFormVarHook formVar;
} MaHooks;

struct MaHttp {
  Mpr *mpr;
  MaServer *defaultServer;
  MaStage *netConnector;
  MaStage *passHandler;
  MaStage *fileHandler;
  MaStage *dirHandler;
  MaStage *cgiHandler;
  MaHooks hooks;        /* installed with the maSet...Hook functions */
  int limitHeaderSize;  /* bytes of request line plus headers */
  int limitHeaderCount; /* header lines */
  int limitUriSize;
  int64_t limitBodySize;
  int limitRewrites;
  int limitRequestVars;        /* query, form and upload variables of a request */
  int64_t limitRequestVarSize; /* their names and values together, bytes */
  void *priv;
};

struct MaServer {
  MaHttp *http;
  char *name;
  char *serverRoot;
  MaHost *defaultHost;
  void *priv; /* hosts and listeners */
};

struct MaListen {
  MaServer *server;
  char *ipAddr; /* configured address text ("" = every address) */
  int port;
  int secure;
  MprSocket *sock;
  MaHost *defaultHost;
  MprSsl *ssl; /* TLS configuration of a secure listener */
};

struct MaAlias {
  char *prefix;
  int prefixLen;
  char *filename; /* directory the prefix maps to */
  char *uri;      /* redirect target when code is set */
  int redirectCode;
};

struct MaDir {
  char *path;
  char *indexName;
};

struct MaLocation {
  char *prefix;
  int prefixLen;
  MaLocation *parent;
  MaStage *handler;         /* SetHandler */
  MprHashTable *extensions; /* extension -> handler (AddHandler) */
  MaStage **handlers;       /* handlers in the order they were added */
  int handlerCount;
  MaStage **outputFilters;
  int outputFilterCount;
  MaStage **inputFilters;
  int inputFilterCount;
  MprHashTable *errorDocuments; /* status text -> target */
  int flags;
  MaHost *host;        /* the host the location belongs to */
  void **moduleConfig; /* each module's settings, by index (maGetLocationConfig) */
  int moduleConfigCount;
};

struct MaHost {
  MaServer *server;
  char *name;       /* host name (virtual host) */
  char *ipAddrPort; /* "ip:port" of its address */
  char *documentRoot;
  int secure;
  int timeout;          /* request read timeout, ms */
  int keepAliveTimeout; /* idle keep-alive, ms */
  int maxKeepAlive;     /* requests per connection */
  char currentDate[40]; /* date text of the latest request (under mutex) */
  MaLocation *location; /* default location "/" */
  MprHashTable *mimeTypes;
  pthread_mutex_t mutex; /* guards the connection list */
  void *priv;            /* locations, aliases, dirs, connection list */
};

struct MaRequest {
  MaConn *conn;
  MprCtx arena;
  char *methodName;
  int method; /* MA_REQ_* */
  char *uri;  /* as received */
  char *protocol;
  MprUri *parsedUri;
  char *url; /* decoded and normalised path */
  char *hostName;
  MaHost *host;
  MaLocation *location;
  MaAlias *alias;
  MaDir *dir;
  char *filename;        /* mapped file (the script when there is an extra path) */
  char *pathInfo;        /* extra path after the script, NULL when none */
  char *scriptName;      /* URL of the script when there is an extra path */
  char *pathTranslated;  /* document root joined with the extra path */
  MprHashTable *headers; /* name (any case) -> value */
  MprHashTable *formVars;
  MprHashTable *envVars;
  char *contentType;
  char *cookie;
  int64_t length; /* Content-Length, -1 unknown */
  int64_t remainingContent;
  int chunked;
  int expectContinue;
  int uploading;
  int failed;
  int errorReported;
  int redirected;
  char *authType;
  char *user;
  char *group;
  int headerCount;
  const char *(*redirectCallback)(MaConn *conn, int status, cchar *target);
  void (*envCallback)(MaConn *conn);
  void (*forkCallback)(void *arg);
  void *forkData;
  void *priv;
};

#define MA_RESP_NO_CACHE 0x1
#define MA_RESP_HEADERS_SENT 0x2
#define MA_RESP_CHUNKED 0x4

struct MaResponse {
  MaConn *conn;
  MprCtx arena;
  int code;
  char *mimeType;
  MprHashTable *headers;
  int flags;
  int64_t entityLength; /* -1 unset: chunked (1.1) or close */
  int64_t bytesWritten;
  char *altBody; /* body of a redirect or error */
  MaStage *handler;
  MaQueue *queue; /* handler's outgoing queue */
  char *etag;
  time_t lastModified;
};

struct MaConn {
  MaHttp *http;
  MprCtx arena;
  MprSocket *sock;
  MaListen *listen;
  MaHost *host; /* default host of the listening address */
  char *ipAddr; /* listening address text */
  int port;
  int secure;
  char *remoteIpAddr;
  int remotePort;
  MaRequest *request;
  MaResponse *response;
  void *data;         /* the program's per-connection record */
  int keepAliveCount; /* requests left; 0 = close after this one */
  int disconnected;   /* aborted, or a write to the client failed */
  int dedicated;      /* unused: no request keeps a worker */
  int timeout;
  MprBuf *input;
  void *priv;
};

/* Packets */
#define MA_PACKET_HEADER 0x1
#define MA_PACKET_DATA 0x2
#define MA_PACKET_END 0x4

struct MaPacket {
  int flags;
  MprBuf *content; /* NULL for header and end packets */
  MaPacket *next;
};

/* Queues: one per stage of the outgoing pipeline (handler, filters,
 * connector). */
struct MaQueue {
  MaStage *stage;
  MaConn *conn;
  MaQueue *nextQ;
  MaQueue *prevQ;
  MaPacket *first;
  MaPacket *last;
  int count;      /* bytes queued */
  int max;        /* flow-control limit */
  int packetSize; /* largest packet the queue wants */
  int scheduled;
  int disabled;
  int blocked; /* its service found the next queue full: serviced again once
                  the client has taken what waits */
  void *queueData;
  MaQueue *scheduleNext;
  MaPacketProc put; /* how the queue takes a packet from its neighbour */
};

/* Service, servers, hosts */
MaHttp *maCreateHttp(MprCtx ctx);
/* The hooks (see Hooks above). */
void maSetAcceptHook(MaHttp *http, MaAcceptHook fn);
void maSetHeaderHook(MaHttp *http, MaHeaderHook fn);
void maSetErrorPageHook(MaHttp *http, MaErrorPageHook fn);
void maSetStaticModulesHook(MaHttp *http, MaStaticModulesProc fn);
void maSetConfigCheckHook(MaHttp *http, MaConfigCheckProc fn);
void maSetFinalizeLocationHook(MaHttp *http, MaFinalizeLocationProc fn);
void maSetFormVarHook(MaHttp *http, MaFormVarHook fn);
/* Register the kit's own stages (used by the default static-module hook
 * and by programs that list them themselves). */
MaModule *maLoadKitModules(MaHttp *http);
MaServer *maCreateServer(MaHttp *http, cchar *name, cchar *root, cchar *ipAddr, int port);
/* Configure for serving documentRoot on ip:port without a configuration
 * file: one host with the default location and handlers. */
int maConfigureServer(MaServer *server, cchar *configFile, cchar *serverRoot, cchar *documentRoot,
                      cchar *ipAddr, int port);
MaListen *maCreateListen(MaServer *server, cchar *ipAddr, int port, int secure);
/* Listeners of the server in creation order (NULL past the end). */
MaListen *maGetListen(MaServer *server, int index);
MaHost *maCreateHost(MaServer *server, cchar *name, cchar *ipAddr, int port);
MaHost *maLookupDefaultHost(MaServer *server, cchar *ipAddr, int port);
MaHost *maLookupVirtualHost(MaServer *server, MaHost *defaultHost, cchar *hostName);
void maSetDocumentRoot(MaHost *host, cchar *dir);
/* Open every listener; the first failure stops (negative answer). */
int maStartServer(MaServer *server);
void maStopServer(MaServer *server);

MaLocation *maCreateLocation(MaHost *host, cchar *prefix, MaLocation *parent);
MaLocation *maLookupBestLocation(MaHost *host, cchar *url);
int maAddHandler(MaHttp *http, MaLocation *location, cchar *name, cchar *extensions);
int maSetHandler(MaHttp *http, MaLocation *location, cchar *name);
int maAddFilter(MaHttp *http, MaLocation *location, cchar *name, int outgoing);
int maAddErrorDocument(MaLocation *location, int code, cchar *url);
cchar *maLookupErrorDocument(MaLocation *location, int code);
MaAlias *maCreateAlias(MaHost *host, cchar *prefix, cchar *filename, int redirectCode);
MaAlias *maLookupAlias(MaHost *host, cchar *url);
void maAddMimeType(MaHost *host, cchar *ext, cchar *mimeType);
cchar *maLookupMimeType(MaHost *host, cchar *ext);
/* Number of the host's open connections. */
int maGetHostConnCount(MaHost *host);
/* Open connections of the host whose client address text is ip (kept as a
 * count per address, under the host's lock). */
int maCountConnsFrom(MaHost *host, cchar *ip);
/* Apply fn to each open connection of the host under its lock. */
void maForEachConn(MaHost *host, void (*fn)(MaConn *conn, void *arg), void *arg);

/* ---- Per-module configuration ----
 * A module declares one static MaModuleConfig: its directives and the
 * callbacks that create its settings for a server, a host and a location
 * (allocated below that object, so they go with it) and merge the settings
 * a new virtual host or nested location starts from (the main host's, the
 * enclosing location's) into its new ones. The kit keeps the settings per
 * server, host and location; the module reaches its own by the index
 * maAddModuleConfig answered. A NULL create callback: no settings at that
 * level; a NULL merge callback: nothing inherited. */
#define MA_CONFIG_SERVER 1
#define MA_CONFIG_HOST 2
#define MA_CONFIG_LOCATION 3

/* Directive callback, given the module's settings at the entry's level for
 * the block being read: 1 taken, 0 not taken, negative bad value. */
typedef int (*MaDirectiveProc)(MaConfigState *state, void *settings, cchar *key, char *value);
typedef struct MaDirective {
  const char *name; /* compared without regard to case; NULL ends the table */
  int level;        /* MA_CONFIG_*: whose settings the callback gets */
  MaDirectiveProc parse;
} MaDirective;

typedef struct MaModuleConfig {
  const char *name;
  const MaDirective *directives;
  void *(*createServer)(MaServer *server);
  void *(*createHost)(MaHost *host);
  void (*mergeHost)(void *settings, const void *parent);
  void *(*createLocation)(MaLocation *location);
  void (*mergeLocation)(void *settings, const void *parent);
} MaModuleConfig;

/* Register a module's table (before the hosts are configured): its index,
 * the same one for the same table. */
int maAddModuleConfig(MaHttp *http, const MaModuleConfig *config);
/* The module's settings of a server, host or location (NULL when it keeps
 * none at that level). */
void *maGetServerConfig(MaServer *server, int index);
void *maGetHostConfig(MaHost *host, int index);
void *maGetLocationConfig(MaLocation *location, int index);
/* Run the entry of the module's directive table named key, with the
 * settings of its level for the state's block: the entry's answer, 0 when
 * the table has no such directive (for a stage's parse callback). */
int maParseModuleDirective(MaHttp *http, int index, cchar *key, char *value, MaConfigState *state);

/* Modules and stages */
MaModule *maCreateModule(MaHttp *http, cchar *name, cchar *version, cchar *path);
void maSetModuleData(MaModule *module, void *data);
MaModule *maLookupModule(MaHttp *http, cchar *name);
void *maLookupModuleData(MaHttp *http, cchar *name);
/* Unload: run its unload callback, drop it and its stages. */
void maUnloadModule(MaHttp *http, MaModule *module);
MaStage *maCreateStage(MaHttp *http, cchar *name, int flags);
MaStage *maCreateHandler(MaHttp *http, cchar *name, int flags);
MaStage *maCreateFilter(MaHttp *http, cchar *name, int flags);
MaStage *maCreateConnector(MaHttp *http, cchar *name, int flags);
MaStage *maLookupStage(MaHttp *http, cchar *name);
/* Stages in registration order (NULL past the end). */
MaStage *maGetStage(MaHttp *http, int index);

/* The kit's stage initialisers */
MaModule *maAuthFilterInit(MaHttp *http, cchar *path);
MaModule *maChunkFilterInit(MaHttp *http, cchar *path);
MaModule *maDirHandlerInit(MaHttp *http, cchar *path);
MaModule *maFileHandlerInit(MaHttp *http, cchar *path);
MaModule *maRangeFilterInit(MaHttp *http, cchar *path);

/* Connections and requests */
/* The kit's accept callback. 0: refused or taken; 1: failed. */
int maAcceptConn(MprSocket *sock, MaServer *server, cchar *ip, int port);
/* Create a connection on an accepted socket and add it to the host. */
MaConn *maCreateConn(MaHttp *http, MaListen *listen, MaHost *host, MprSocket *sock, cchar *ip,
                     int port);
/* Serve requests of the connection until it has no complete input waiting
 * (answers 1: keep for more, 0: to be closed, 2: the request waits for its
 * body, its handler's hold or room to send its answer; call again when
 * that is ready). Runs on a worker. */
int maServiceConn(MaConn *conn);
void maCloseConn(MaConn *conn);
/* Parse a complete request line / header block (CRLF-terminated lines).
 * Failures go through maFailRequest. */
int parseRequestLine(MaConn *conn, char *line, int len);
int parseRequestHeaders(MaConn *conn, char *headers, int len);
/* Parse one request head (request line and headers up to the blank line)
 * from data into a new request on conn. Answers 1 parsed (the request may
 * have failed), 0 more bytes needed, -1 the connection must close. With
 * maRouteRequest this lets stages be driven on a connection made by
 * maCreateConn without a socket. */
int maParseRequestHead(MaConn *conn, const char *data, int len, int *consumed);
/* Rewrite pass, handler and filter selection, mapping to a document. */
void maRouteRequest(MaConn *conn);
/* Whether the request, as its path stands, goes to the file handler: its
 * location and extension choose no other handler (the extension of a
 * script followed by an extra path is the script's: "/a.php/x.css" is
 * a.php's). Handlers that choose by a match callback are not asked: a
 * caller that owns one decides for its own URLs. */
int maMapsToFileHandler(MaConn *conn);
/* The request's URL without its extra path: the leading part that names
 * an existing file when more path follows it ("/a.php" of "/a.php/x"),
 * else the URL itself. */
char *maScriptUrl(MaConn *conn);
/* Create an empty request and response on conn (used by the reader). */
int maCreateRequest(MaConn *conn);
void maFreeRequest(MaConn *conn);

void maSetRequestUri(MaConn *conn, cchar *uri, cchar *query);
void maSetRedirectCallback(MaConn *conn,
                           const char *(*fn)(MaConn *conn, int status, cchar *target));
void maSetEnvCallback(MaConn *conn, void (*fn)(MaConn *conn));
void maSetForkCallback(MaConn *conn, void (*fn)(void *arg), void *arg);
cchar *maGetHeader(MaConn *conn, cchar *name);
void maSetHeader(MaConn *conn, int allowMultiple, cchar *key, cchar *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void maSetResponseCode(MaConn *conn, int code);
void maSetResponseMimeType(MaConn *conn, cchar *mimeType);
void maSetEntityLength(MaConn *conn, int64_t len);
void maDontCacheResponse(MaConn *conn);
void maSetFormVar(MaConn *conn, cchar *var, cchar *value);
void maSetIntFormVar(MaConn *conn, cchar *var, int value);
cchar *maGetFormVar(MaConn *conn, cchar *var, cchar *defaultValue);
int maGetIntFormVar(MaConn *conn, cchar *var, int defaultValue);
/* Parse url-encoded "a=1&b=2" into table. */
void maAddVars(MprHashTable *table, cchar *buf, int len);
/* Parse the body queued on q as form variables into table (NULL: the
 * request's form variables). */
void maAddVarsFromQueue(MprHashTable *table, MaQueue *q);
/* CGI-style variables: HTTP_* from headers plus the request's variables. */
void maCreateEnvVars(MaConn *conn);
void maSetNoKeepAlive(MaConn *conn);
/* From a stage's incoming-data callback: its consumer takes no more for
 * now. The request's body is not read on until fd is readable or timeoutMs
 * pass; the worker is free meanwhile. Then resume(q, timedOut) runs on a
 * worker (it may hold again). */
void maHoldInput(MaConn *conn, int fd, int timeoutMs, void (*resume)(MaQueue *q, int timedOut),
                 MaQueue *q);
/* From a handler's run callback (or the resume it gave): its answer is not
 * complete. The request waits, holding no worker, until fd is readable
 * (-1: none), or timeoutMs pass; while output it wrote waits for the
 * client, it waits for room to send too (without fd, for that alone).
 * Then resume(q, timedOut) runs on a worker; it may hold again, else the
 * answer is complete when it returns. Once the client is gone (the
 * connection's disconnected is set) resume runs without waiting for fd. */
void maHoldOutput(MaConn *conn, int fd, int timeoutMs, void (*resume)(MaQueue *q, int timedOut),
                  MaQueue *q);
/* A request that finds every CGI program place taken: close the connection
 * whose client has taken none of its CGI answer for the longest time, at
 * least minStallMs; its program stops and its place goes to heir (which
 * then starts without waiting). 1 when one was closed. */
struct MprCmd;
int maCloseStalledClient(MaConn *conn, struct MprCmd *heir, int minStallMs);
cchar *maGetHttpCodeString(int code);

/* Failure and redirect */
void maFailRequest(MaConn *conn, int code, cchar *fmt, ...) __attribute__((format(printf, 3, 4)));
void maFailConnection(MaConn *conn, int code, cchar *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void maAbortConnection(MaConn *conn, int code, cchar *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* The common failure path. */
void reportRequestError(MaConn *conn, int code, cchar *fmt, va_list args);
/* Redirect with code (300-399, else 302) to url made absolute; a target
 * the request's redirect callback changes goes out with 302. */
void maRedirect(MaConn *conn, int code, cchar *url);

/* Packets and queues */
MaPacket *maCreatePacket(MaConn *conn, int size);
MaPacket *maCreateDataPacket(MaConn *conn, int size);
MaPacket *maCreateHeaderPacket(MaConn *conn);
MaPacket *maCreateEndPacket(MaConn *conn);
int maGetPacketLength(MaPacket *packet);
void maFreePacket(MaQueue *q, MaPacket *packet);
void maPutForService(MaQueue *q, MaPacket *packet, int serviceQ);
void maJoinForService(MaQueue *q, MaPacket *packet, int serviceQ);
void maPutNext(MaQueue *q, MaPacket *packet);
MaPacket *maGet(MaQueue *q);
void maPutBack(MaQueue *q, MaPacket *packet);
int maWillNextQueueAccept(MaQueue *q, MaPacket *packet);
void maScheduleQueue(MaQueue *q);
void maServiceQueues(MaConn *conn);
/* Service callback that moves packets to the next queue while it accepts. */
void maDefaultOutgoingServiceStage(MaQueue *q);
/* Write a formatted data packet on q (handler convenience). */
int maWrite(MaQueue *q, cchar *fmt, ...) __attribute__((format(printf, 2, 3)));
int maWriteBlock(MaQueue *q, cchar *buf, int size);

#ifdef __cplusplus
}
#endif

#include <quarn/kit_config.h>
#endif
