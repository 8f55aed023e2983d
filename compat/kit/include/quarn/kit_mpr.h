/* The kit's runtime: memory contexts, strings and codecs, hash tables,
 * buffers, logging, the event thread and worker pool, signals and sockets.
 *
 * C interface; the implementation is C++ and lets no exception out.
 * Strings handed out by the kit live in the memory context of the object
 * that owns them. */
#ifndef QUARN_KIT_MPR_H
#define QUARN_KIT_MPR_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const char cchar;
typedef void *MprCtx;

/* ---- Error codes ---- */
#define MPR_ERR_OK 0
#define MPR_ERR_GENERAL -1
#define MPR_ERR_BAD_ARGS -4
#define MPR_ERR_BAD_SYNTAX -8
#define MPR_ERR_CANT_ACCESS -12
#define MPR_ERR_CANT_CREATE -14
#define MPR_ERR_CANT_OPEN -16
#define MPR_ERR_CANT_READ -17
#define MPR_ERR_CANT_WRITE -18
#define MPR_ERR_NO_MEMORY -30
#define MPR_ERR_TOO_MANY -32
#define MPR_ERR_TIMEOUT -34

/* ---- Memory contexts ----
 * Every block has a parent; freeing a block runs its destructor, then frees
 * its children (newest first), then the block. A destructor answering
 * non-zero keeps the block (and its children) alive. */
typedef int (*MprDestructor)(void *ptr);

void *mprAlloc(MprCtx parent, size_t size);
void *mprAllocZeroed(MprCtx parent, size_t size);
void *mprAllocWithDestructor(MprCtx parent, size_t size, MprDestructor destructor);
void *mprRealloc(MprCtx parent, void *ptr, size_t size);
int mprFree(void *ptr);
void mprSetDestructor(void *ptr, MprDestructor destructor);
MprCtx mprGetParent(MprCtx ptr);
void mprStealBlock(MprCtx newParent, void *ptr);
/* Number of live blocks below ptr (for leak checks in tests). */
int mprGetChildCount(MprCtx ptr);
char *mprStrdup(MprCtx ctx, cchar *s);
char *mprStrndup(MprCtx ctx, cchar *s, size_t len);
char *mprAsprintf(MprCtx ctx, int maxSize, cchar *fmt, ...) __attribute__((format(printf, 3, 4)));
char *mprVasprintf(MprCtx ctx, int maxSize, cchar *fmt, va_list args);
void *mprMemdup(MprCtx ctx, const void *ptr, size_t size);

/* ---- Strings and codecs ---- */
/* Bounded copy: copies src into dest (destMax bytes) only when it fits with
 * its terminator; a value as long as the field or longer is not stored and
 * the answer is -1. Otherwise the length copied. */
int mprStrcpy(char *dest, int destMax, cchar *src);
int mprStrcmpAnyCase(cchar *a, cchar *b);
int mprStrcmpAnyCaseCount(cchar *a, cchar *b, int n);
/* %-encode everything outside the unreserved set (space as '+' when form). */
char *mprUrlEncode(MprCtx ctx, cchar *s);
/* Decode %XX and '+' (as space); NULL when a %-escape is malformed. */
char *mprUrlDecode(MprCtx ctx, cchar *s);
char *mprEscapeHtml(MprCtx ctx, cchar *s);
char *mprEscapeCmd(MprCtx ctx, cchar *s, int escChar);
/* Normalise a URL path: resolve "." and "..", collapse "//". NULL when the
 * path climbs above its root. */
char *mprNormalizePath(MprCtx ctx, cchar *path);
char *mprJoinPath(MprCtx ctx, cchar *dir, cchar *name);
/* RFC 1123 date text of t (GMT). */
char *mprFormatHttpDate(MprCtx ctx, time_t t);

typedef struct MprUri {
  char *originalUri;
  char *scheme; /* NULL when relative */
  char *host;
  int port; /* 0 when absent */
  char *path;
  char *ext; /* extension of the last path segment, without the dot */
  char *query;
  char *reference;
} MprUri;

MprUri *mprParseUri(MprCtx ctx, cchar *uri);
char *mprFormatUri(MprCtx ctx, cchar *scheme, cchar *host, int port, cchar *path, cchar *query);

/* ---- Hash tables (insertion-ordered) ---- */
typedef struct MprHash {
  char *key;
  const void *data;
} MprHash;
typedef struct MprHashTable MprHashTable;
#define MPR_HASH_CASELESS 0x1

MprHashTable *mprCreateHash(MprCtx ctx, int flags);
MprHash *mprAddHash(MprHashTable *table, cchar *key, const void *data);
/* Adds a copy of the string value (owned by the table). */
MprHash *mprAddHashString(MprHashTable *table, cchar *key, cchar *value);
const void *mprLookupHash(MprHashTable *table, cchar *key);
MprHash *mprLookupHashEntry(MprHashTable *table, cchar *key);
int mprRemoveHash(MprHashTable *table, cchar *key);
int mprGetHashCount(MprHashTable *table);
MprHash *mprGetFirstHash(MprHashTable *table);
MprHash *mprGetNextHash(MprHashTable *table, MprHash *last);

/* ---- Growable buffers ---- */
typedef struct MprBuf {
  char *data;  /* start of storage */
  char *start; /* first unread byte */
  char *end;   /* one past the last byte */
  int size;    /* allocated bytes */
  int maxSize; /* growth limit; 0 = none */
} MprBuf;

MprBuf *mprCreateBuf(MprCtx ctx, int initialSize, int maxSize);
int mprGetBufLength(MprBuf *bp);
char *mprGetBufStart(MprBuf *bp);
int mprPutBlockToBuf(MprBuf *bp, const char *ptr, int size);
int mprPutStringToBuf(MprBuf *bp, cchar *str);
int mprPutFmtToBuf(MprBuf *bp, cchar *fmt, ...) __attribute__((format(printf, 2, 3)));
void mprAdjustBufStart(MprBuf *bp, int count);
void mprFlushBuf(MprBuf *bp);
/* Make sure a terminating NUL follows the data (not counted). */
void mprAddNullToBuf(MprBuf *bp);

/* ---- Logging ----
 * Level 0 always shows; messages above the log level are dropped. The log
 * goes to stderr, or to the file given by mprSetLogFile. */
void mprLog(MprCtx ctx, int level, cchar *fmt, ...) __attribute__((format(printf, 3, 4)));
void mprError(MprCtx ctx, cchar *fmt, ...) __attribute__((format(printf, 2, 3)));
void mprSetLogLevel(MprCtx ctx, int level);
int mprGetLogLevel(MprCtx ctx);
/* "path[:level]" or "stderr[:level]"; 0 on success. */
int mprSetLogTarget(MprCtx ctx, cchar *target);

/* ---- Runtime ---- */
typedef struct Mpr Mpr;
typedef struct MprSocketService MprSocketService;

struct Mpr {
  char *name;
  char *appPath;
  int argc;
  char **argv;
  MprSocketService *socketService;
  int exitStrategy; /* MPR_EXIT_* once a stop was asked for */
  void *priv;
};

#define MPR_EXIT_NONE 0
#define MPR_EXIT_GRACEFUL 1
#define MPR_EXIT_IMMEDIATE 2

/* Create the runtime: the root memory context. One runtime per process. */
Mpr *mprCreate(int argc, char **argv);
Mpr *mprGetMpr(MprCtx ctx);
/* Install handlers: SIGINT/SIGTERM stop at once, SIGQUIT/SIGUSR1 stop
 * gracefully (requests in progress complete), SIGPIPE ignored. */
void mprInstallSignalHandlers(Mpr *mpr);
/* Start the event thread and a pool of worker threads. */
int mprStart(Mpr *mpr, int workers);
/* Block until a stop is asked for; a graceful stop waits for the requests in
 * progress (at most timeoutMs). Answers the exit strategy. */
int mprServiceEvents(Mpr *mpr, int timeoutMs);
void mprTerminate(MprCtx ctx, int strategy);
/* Stop threads and free the runtime. */
void mprDestroy(Mpr *mpr);
int mprIsExiting(MprCtx ctx);
/* Queue fn(data) on the worker pool. */
int mprStartWorker(MprCtx ctx, void (*fn)(void *data), void *data);

/* ---- Sockets ---- */
typedef struct MprSocket MprSocket;
typedef int (*MprSocketPrebindProc)(MprSocket *sp);
typedef int (*MprSocketAcceptProc)(void *data, MprSocket *sp, cchar *ip, int port);

#define MPR_SOCKET_NOREUSE 0x1
#define MPR_SOCKET_LISTENER 0x2
#define MPR_SOCKET_CLOSED 0x4
#define MPR_SOCKET_EOF 0x8
#define MPR_SOCKET_DISCONNECTED 0x10
#define MPR_SOCKET_NONBLOCKING 0x20 /* the descriptor is already non-blocking */

struct MprSocketService {
  MprSocketPrebindProc prebind;
  pthread_mutex_t mutex;
};

struct MprSocket {
  int fd;
  int flags;
  char *ipAddr; /* configured (listener) or local (accepted) address text */
  int port;
  pthread_mutex_t mutex;
  MprSocketService *service;
  MprSocket *listenSock; /* listener that accepted this socket */
  MprSocketAcceptProc acceptFn;
  void *acceptData;
  void *priv;
  char *boundAddr; /* listener bound to one address: its text (every accepted socket's local
                      address); NULL for a wildcard */
};

MprSocket *mprCreateSocket(MprCtx ctx);
/* Store the pre-bind hook in the runtime's socket service (one per process;
 * a later call replaces it). */
void mprSetSocketPrebindCallback(MprCtx ctx, MprSocketPrebindProc fn);
/* Create, mark close-on-exec, SO_REUSEADDR (unless MPR_SOCKET_NOREUSE), run
 * the pre-bind hook under the socket lock, bind and listen. Answers the
 * descriptor, or MPR_ERR_CANT_OPEN with sp->fd == -1. */
int listenSocket(MprSocket *sp, cchar *ip, int port, int flags);
/* listenSocket plus registration with the event thread. */
int mprOpenServerSocket(MprSocket *sp, cchar *ip, int port, MprSocketAcceptProc acceptFn,
                        void *data, int flags);
void mprCloseSocket(MprSocket *sp, int graceful);
/* Shut the connection down in both directions; the descriptor stays until
 * the socket is closed. */
void mprDisconnectSocket(MprSocket *sp);
int mprGetSocketFd(MprSocket *sp);

#ifdef __cplusplus
}
#endif

#endif
