// Internal pieces shared by the kit's sources.
#ifndef QUARN_KIT_INTERNAL_H
#define QUARN_KIT_INTERNAL_H

#include <quarn/kit.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <vector>

struct MprCmd;

namespace kit {

// A mutex that spins briefly before it sleeps: the event and worker tables
// are held for a few instructions at a time by many threads.
class SpinMutex {
public:
  SpinMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~SpinMutex() { pthread_mutex_destroy(&m_); }
  SpinMutex(const SpinMutex &) = delete;
  SpinMutex &operator=(const SpinMutex &) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }

private:
  pthread_mutex_t m_;
};

using WatchProc = void (*)(void *data, int timedOut);

// The event thread watches the listeners (level-triggered), the deadlines
// (a timer wheel) and its wake eventfd. Other descriptors are watched once
// (epoll one-shot) in a second epoll set on which the workers wait
// themselves: a readable descriptor's callback runs on the worker that got
// it, a timed-out one's on the event thread. Watches are indexed by
// descriptor.
struct EventService {
  SpinMutex mutex;
  int epfd = -1;   // listeners, wakeFd
  int connEp = -1; // watched descriptors and the workers' jobFd
  int wakeFd = -1; // eventfd
  struct Watch {
    WatchProc proc = nullptr; // null: not watched
    void *data = nullptr;
    long long deadline = 0; // monotonic ms, 0 = none
    uint32_t generation = 0;
    int prev = -1, next = -1;           // neighbours in its wheel slot (descriptors)
    bool idle = false;                  // a connection between requests: may give way to a new one
    bool head = false;                  // idle is a head not complete: gives way only while slow
    long long openedAt = 0;             // head: when its connection opened (monotonic ms)
    int headBytes = 0;                  // head: bytes of it received so far
    int idlePrev = -1, idleNext = -1;   // neighbours in the idle list, oldest first
    bool stalled = false;               // a CGI answer its client takes nothing of
    long long stalledSince = 0;         // stalled: when the client last took output
    int stallPrev = -1, stallNext = -1; // neighbours in the stalled list
  };
  std::vector<Watch> watches; // by descriptor
  size_t watchCount = 0;
  // Timer wheel: slot (deadline / kSlotMs) % slots holds a list of the
  // watches due then (or a whole turn later); a slot fires once its time
  // has passed, so a deadline is met at most one slot late, never early.
  static constexpr int kSlotMs = 32;
  std::vector<int> wheel = std::vector<int>(4096, -1);
  long long wheelDone = 0;          // last slot time (ms / kSlotMs) already fired
  long long sleepUntil = 0;         // the thread's planned wake-up, 0 = none
  int idleHead = -1, idleTail = -1; // idle connections, the longest idle first
  int stallHead = -1;               // stalled CGI answers (any order)
  std::vector<MprSocket *> listeners;
  // Accepted sockets open, and their cap (below the descriptor limit, which
  // is raised to its hard limit at start).
  std::atomic<int> connections{0};
  int connectionCap = 0;
  // CGI programs running, and their bound (within the same budget).
  std::atomic<int> commands{0};
  int commandCap = 0;
  bool listenersPaused = false; // out of descriptors: accepting resumes later
  long long resumeAt = 0;
  bool pauseLogged = false;
  std::thread thread;
  bool running = false;
  bool drained = false; // stopping, and no descriptor is watched any more
};

// Jobs from other threads wait in the queue and make jobFd readable (it
// stays readable while jobs wait or the pool stops); a job a worker queues
// for itself runs on it next, without a wake-up.
struct WorkerPool {
  SpinMutex mutex;
  std::condition_variable_any idle;
  std::deque<std::pair<void (*)(void *), void *>> jobs;
  std::vector<std::thread> threads;
  int jobFd = -1;             // eventfd
  std::atomic<int> active{0}; // workers busy with a job or a watch
  bool stopping = false;
};

struct MprPriv {
  EventService events;
  WorkerPool workers;
  std::mutex stopMutex;
  std::condition_variable stopCond;
  int gracefulSignal = 0; // set by the signal handler, read by the event thread
  int logLevel = 0;
  bool logFixed = false; // a target was set by the program; ErrorLog keeps it
  int logFd = 2;
  bool ownsLogFd = false;
};

MprPriv *priv(Mpr *mpr);
long long nowMs();
// The HTTP date text of t, kept per thread (valid until two other times
// have been formatted on this thread).
const char *httpDateText(time_t t);
// What a watch waits for: input (or the peer's end), room to write, or
// either. kWatchIdle: a connection between requests, which is closed
// (its callback gets kEvicted) when a new connection needs its descriptor.
// kWatchHead: a connection whose head is incomplete (or not begun), closed
// so only while it has sent fewer than kMinHeadRate bytes a second since
// it opened. kWatchStalled: a request whose program holds a place under
// the CGI bound while its client takes none of the answer (since openedAt:
// when it last took some); closed (kEvicted) for a request that finds no
// place.
enum WatchFor {
  kWatchRead = 1,
  kWatchWrite = 2,
  kWatchIdle = 4,
  kWatchHead = 8,
  kWatchStalled = 16
};
constexpr int kEvicted = 2;
constexpr int kMinHeadRate = 100;
// Watch fd once; -1 when the runtime is stopping (caller closes), 0 once
// the watch is set or already handed to its callback. fresh: fd
// was never watched (a new connection), so it joins the epoll set at once.
// A head's watch tells when its connection opened and how much it sent.
int watchFd(Mpr *mpr, int fd, WatchProc proc, void *data, int timeoutMs, int events = kWatchRead,
            bool fresh = false, long long openedAt = 0, int headBytes = 0);
void unwatchFd(Mpr *mpr, int fd);
void addListener(Mpr *mpr, MprSocket *sp);
void removeListener(Mpr *mpr, MprSocket *sp);
void wakeEvents(Mpr *mpr);

// Accept a connection on a listener that is ready (runs on the event
// thread): one, or none when the queue is empty. Answers 0,
// the errno of an accept that failed for want of descriptors or memory
// with no idle connection to close for it, or kAtCap.
constexpr int kAtCap = -1;
int acceptOn(MprSocket *listener);
// Close the connection that has been idle longest (one without input
// waiting), or a head too slow, on the event thread: false when there is
// none.
bool evictIdle(Mpr *mpr);
// Close the stalled CGI answer (kWatchStalled) whose client has taken
// nothing for the longest time, at least minMs: true when one was.
bool evictStalled(Mpr *mpr, int minMs);
// An accepted socket counts against the cap from accept to close
// (kSocketCounted in its flags until then).
constexpr int kSocketCounted = 0x1000;
void countConnection(Mpr *mpr, int delta);
bool atConnectionCap(Mpr *mpr);
// A CGI program's place under the bound: false when every place is taken.
bool takeCommand(Mpr *mpr);
void releaseCommand(Mpr *mpr);
// While set (on this thread), a place a freed command gives up goes to heir
// (when it has none), not to the first waiting one.
void setPlaceHeir(MprCmd *heir);
// The bound (0: none).
int commandBound(Mpr *mpr);

std::string vformat(cchar *fmt, va_list args);
// Log target from the configuration file: ignored when the program set one.
int setConfigLogTarget(MprCtx ctx, cchar *target);

} // namespace kit

#endif

#ifndef QUARN_KIT_INTERNAL_HTTP
#define QUARN_KIT_INTERNAL_HTTP
namespace kit {

struct HttpPriv {
  std::vector<MaStage *> stages;
  std::vector<MaModule *> modules;
  std::vector<const MaModuleConfig *> moduleConfigs; // by module index
};

struct ServerPriv {
  std::vector<MaHost *> hosts;
  std::vector<MaListen *> listens;
  std::vector<std::string> namedAddresses; // NameVirtualHost
  std::string chroot;
  bool chrootSet = false;
  int threads = 0;
  bool mainAddressSet = false;      // the first Listen gave the main host its address
  std::vector<void *> moduleConfig; // each module's server settings, by index
};

struct HostPriv {
  std::vector<MaLocation *> locations;
  std::vector<MaAlias *> aliases;
  std::vector<MaDir *> dirs;
  std::list<MaConn *> conns;
  std::unordered_map<std::string, int> connsByAddr; // open connections per client address
  bool named = false;                               // a named virtual host
  std::string uploadDir = "/tmp";
  int64_t uploadLimit = 100LL * 1024 * 1024;
  std::vector<void *> moduleConfig; // each module's host settings, by index
};

// Decode a chunked body incrementally: answers bytes consumed from in,
// appends data to out; *done at the last chunk; -1 malformed. State 1: in
// a chunk's data, remaining bytes still to come.
struct ChunkState {
  int state = 0;
  long long remaining = 0;
  std::string line;
  int trailerLines = 0;
};

// The request body while it arrives.
struct BodyState {
  enum Mode { None, Read, Discard } mode = None;
  ChunkState chunk;
  int64_t total = 0;    // body bytes passed on
  int64_t left = 0;     // discard: bytes still to read away
  int64_t progress = 0; // input bytes taken since the deadline last moved
};

// The answer's bytes the socket has not taken yet: the connector's output
// (head, body, chunk framing), then the rest of a file the handler handed
// over (plain: by sendfile; TLS: read into buf a piece at a time).
struct Outbox {
  std::string buf;
  size_t sent = 0; // of buf
  int fileFd = -1;
  int64_t fileSize = 0;
  int64_t fileOff = 0;
  std::string path; // a file sent in full goes to the open-document cache
  struct stat st = {};
  int64_t written = 0;      // bytes the socket took for this request
  bool stalled = false;     // the socket had no room at the last try
  long long progressAt = 0; // when the socket last took bytes (or first had no room)
  bool wantsRead = false;   // TLS: the session must read before it can write on
};

// A stage's hold (maHoldInput, maHoldOutput): wait for fd (-1: for the
// answer written so far to go out), then resume.
struct Hold {
  bool active = false;
  int fd = -1;
  bool armed = false; // set, not yet waited for
  long long deadline = 0;
  void (*resume)(MaQueue *q, int timedOut) = nullptr;
  MaQueue *q = nullptr;
  int64_t outputAt = 0; // output waiting when it was set
};

// What a served request waits for between workers: its body, the rest of
// its handler's answer (a hold), or room to send what is written.
enum class Phase { None, Body, Run, Send };

struct ConnPriv {
  std::list<MaConn *>::iterator hostPos; // in the host's list while inHost
  bool inHost = false;
  std::vector<MaQueue *> tx; // handler, filters, connector
  std::vector<MaQueue *> rx; // input filters, handler
  MaQueue *scheduleHead = nullptr;
  MaQueue *scheduleTail = nullptr;
  bool keepAlive = false;
  bool headersWritten = false;
  bool endWritten = false;
  bool writeFailed = false;
  bool closeAfter = false;
  int requestCount = 0;
  int varCount = 0;           // request variables the client's input created
  int64_t varBytes = 0;       // their names and values
  long long headDeadline = 0; // when the head begun in the input must be complete
  long long openedAt = 0;     // when the connection was accepted
  BodyState body;
  Hold hold;
  Outbox out;
  int waitEp = -1;     // epoll of a hold's descriptor and the socket, when both are awaited
  int waitEpHold = -1; // the hold descriptor in it
  bool opened = false; // the request's stages were opened (and are to be closed)
  Phase phase = Phase::None;
  long long phaseDeadline = 0; // when the body is due
  bool phaseBlocking = false;  // no watch can be had (stopping): wait on the worker
  bool toldGone = false;       // a hold was resumed at once because the client is gone
  // The document mapFile opened for the file handler (its stat taken from
  // the open descriptor), until runFile takes it or the request ends.
  int docFd = -1;
  struct stat docStat = {};
  bool docCached = false; // mapFile found docStat through the open-document cache
};
// Close the document the request mapped and nothing took.
void dropMappedDoc(ConnPriv *cp);

HttpPriv *hpriv(MaHttp *http);
ServerPriv *spriv(MaServer *server);
HostPriv *hostPriv(MaHost *host);
ConnPriv *cpriv(MaConn *conn);

// Map the request's URL to location, alias and file name.
void mapLocation(MaConn *conn);
// Head parsing on a connection's input: the request line and the header
// block are split and parsed. Answers 1 parsed (maybe failed), 0 need more
// bytes, -1 the connection must close without an answer.
int parseHead(MaConn *conn, const char *data, int len, int *consumed);
// Length of the head at data (through its blank line, CR LF or a bare LF
// either side), 0 while no blank line has arrived; *bare is set when that
// blank line is not CR LF CR LF.
int findHeadEnd(const char *data, int len, bool *bare);
int decodeChunked(ChunkState &cs, const char *in, int len, std::string &out, bool *done);
// Route: rewrite pass, handler and filter selection, mapping.
void routeRequest(MaConn *conn);
// The request's pipeline on the connection: open and start its stages and
// begin the body; once the body is in, run the handler (which may hold its
// answer for later: maHoldOutput); once the handler is done, end the
// answer (its end packet, or the prepared body of a failure) and close
// the stages.
void startPipeline(MaConn *conn);
void runHandler(MaConn *conn);
void completePipeline(MaConn *conn);
// Close the stages of a request given up (its connection closes).
void closeStages(MaConn *conn);
// A failed or redirected request: answered with its prepared body.
inline bool answered(MaRequest *req) {
  return req->failed || req->redirected;
}
// The request body: begin (limit, 100 Continue), pass on what the input
// holds (false while more is needed), end early at end of input or past
// the deadline (the request fails, the connection closes).
void beginRequestBody(MaConn *conn);
bool pumpRequestBody(MaConn *conn);
void endRequestBody(MaConn *conn, bool timedOut);
// The net connector's put callback. What it writes goes to the outbox and
// is sent without waiting; what the socket does not take waits there, and
// the connector's queue counts it (at most kOutputBound is taken from the
// queue before it, so producers are paced by the client).
constexpr int kOutputBound = 64 * 1024;
void connectorPut(MaQueue *q, MaPacket *packet);
// Bytes of the answer written but not yet taken by the socket.
int64_t pendingOutput(MaConn *conn);
// Those and the bytes queued on the outgoing pipeline.
int64_t outputWaiting(MaConn *conn);
// Send what the outbox holds as the socket takes it, never waiting.
enum class Flush { Done, Wait, Failed };
Flush flushOutput(MaConn *conn);
// Move queued packets on to the connector and send, while that makes
// progress. Failed: the output was dropped (the client is gone).
Flush pumpOutput(MaConn *conn);
// The client has not taken a byte for the timeout: its answer is dropped
// (the connection closes; a stage that produces more stops).
void dropOutput(MaConn *conn);
// Bytes a stage of the kit writes outside the pipeline (100 Continue).
void writeRaw(MaConn *conn, const char *data, size_t len);
// A connection whose outgoing pipeline only passes packets on can take a
// file's bytes straight from its descriptor: on a plain socket the head and
// the body go in one writev, or by sendfile for large files; through TLS
// in session writes of 64 KiB.
// sendFileDirect answers true when it kept fd for a send that goes on
// after the pipeline (the outbox; the caller must not close it). A
// borrowed descriptor (the open-document cache's) is taken out of the
// cache for it (docCacheGive), else a copy is kept.
bool canSendFileDirect(MaConn *conn);
bool sendFileDirect(MaConn *conn, int fd, int64_t size, bool borrowed = false);

// Each thread keeps the documents it served last open (16, the oldest
// closed first). docCacheCheck: the path has an entry that still names the
// same, unchanged file (by a stat of the path; *st is filled); an entry
// that does not is closed. docCacheFd: the entry's descriptor, borrowed
// until this thread looks up another document, when it is the file of st;
// else -1. docCacheKeep: the cache takes fd (regular file, stat st).
bool docCacheCheck(const char *path, struct stat *st);
int docCacheFd(const char *path, const struct stat &st);
// The cache lets go of fd (this thread's entry): the caller owns it now.
bool docCacheGive(int fd);
void docCacheKeep(const char *path, int fd, const struct stat &st);
// Open the request's document `path` (flags as for open; O_PATH to look it
// up only) with its fstat, so that what is opened lies beneath the
// directory of the request's alias: a link is followed only while it stays
// inside. `content`: the file is to be sent as it is, so a page source
// (pageSource, by the name asked for or the file a link leads to) is
// refused. -1 with errno (ENOENT for a file outside or refused).
int openDocument(MaConn *conn, const char *path, int flags, struct stat *st, bool content);
// A file that pages include (".inc") or whose extension a handler of the
// host runs as a program, in any case: never sent as content.
bool pageSource(MaConn *conn, const char *path);
// The open file fd (stat st) is one that a location of any host runs as a
// program (SetHandler of a handler that runs programs): the file its
// prefix maps to, or one below it when that is a directory (but for what a
// location within serves by a handler that runs none). Never content.
bool programFile(MaConn *conn, int fd, const struct stat &st);
void createPipeline(MaConn *conn, MaStage *handler, const std::vector<MaStage *> &filters,
                    const std::vector<MaStage *> &inputFilters);
void writeHeaders(MaConn *conn);
void removeConn(MaConn *conn);
// Wait on this thread until fd is ready for events (poll's) or the
// deadline (monotonic ms) passes.
bool waitReady(int fd, short events, long long deadline);
// Count one variable made from the client's input (name and value bytes);
// false, with the request failed with 413, once over the bounds.
bool takeRequestVar(MaConn *conn, size_t bytes);
// Whether a variable the client names may enter the request's form
// variables (the program's hook decides).
bool takeFormVarName(MaConn *conn, cchar *name);
// Parse url-encoded "a=1&b=2" into table; with conn, within its bounds.
void addVars(MaConn *conn, MprHashTable *table, cchar *buf, int len);
char *decodePath(MprCtx ctx, const char *s);
// Each registered module's settings for a new host or location (a nested
// location merged from its parent); a virtual host's merged from its
// parent host.
void createHostConfigs(MaHost *host);
void createLocationConfigs(MaLocation *location);
void mergeHostConfigs(MaHost *host, MaHost *parent);

} // namespace kit
#endif
