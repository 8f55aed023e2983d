// The CGI gateway ("cgiHandler").
#include "cgi.h"
#include "cgihead.h"

#include <quarn/kit_config.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBodyBacklog = 256 * 1024; // queued body before we wait for the child
// A program starts once its body is in, or once this much of it waits: a
// slow body holds its socket only, not a program with its descriptors.
constexpr int kStartWindow = 64 * 1024;
// Child output read ahead of the client: reading stops at this much, and
// stdout is not read while the response's queues hold more than this.
constexpr int kOutputBound = 64 * 1024;
// A program whose client has taken nothing of its answer for this long
// gives up its place to a request that finds none.
constexpr int kStallMs = 1000;

int gIndex = -1; // the module's configuration index

// Settings per host: the action programs by content type. A virtual host
// starts with its parent host's.
struct HostSettings {
  std::map<std::string, std::string> actions;
};

int destroyHostSettings(void *ptr) {
  static_cast<HostSettings *>(ptr)->~HostSettings();
  return 0;
}

void *createHost(MaHost *host) {
  void *mem = mprAllocWithDestructor(host, sizeof(HostSettings), destroyHostSettings);
  return mem ? new (mem) HostSettings() : nullptr;
}

void mergeHost(void *settings, const void *parent) {
  static_cast<HostSettings *>(settings)->actions =
      static_cast<const HostSettings *>(parent)->actions;
}

HostSettings *hostSettings(MaHost *host) {
  return gIndex >= 0 ? static_cast<HostSettings *>(maGetHostConfig(host, gIndex)) : nullptr;
}

long long monoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool containsNoCase(cchar *hay, cchar *needle) {
  return hay && strcasestr(hay, needle) != nullptr;
}

struct Gateway {
  MaConn *conn = nullptr;
  MaQueue *q = nullptr;  // handler's outgoing queue
  MaQueue *rq = nullptr; // handler's incoming queue (body waiting for the child)
  MprCmd *cmd = nullptr;
  bool bodyDone = false;
  bool inputClosed = false; // the child closed its input: the rest of the body is dropped
  bool deferred = false;
  bool refused = false; // no place for another program: answered 503
  // Waiting for a place under the bound of programs: the command, and
  // what it is to be started with.
  MprCmd *queued = nullptr;
  char **argv = nullptr;
  char **envp = nullptr;
  std::string dir;
  bool runCalled = false;
  bool redirected = false;
  // What the request waits for while the child runs (epoll): its input
  // while body waits for it, its outputs (stdout not while the client is
  // behind).
  int waitFd = -1;
  uint32_t watched[3] = {}; // events in waitFd: stdin, stdout, stderr
  int queuedSeen = 0;       // output queued for the client at the last look
  ~Gateway() {
    if (waitFd >= 0) close(waitFd);
  }
};

int freeGateway(void *ptr) {
  delete *static_cast<Gateway **>(ptr);
  return 0;
}

Gateway *gateway(MaConn *conn) {
  MaQueue *q = conn->response ? conn->response->queue : nullptr;
  if (!q) return nullptr;
  if (!q->queueData) {
    auto **holder =
        static_cast<Gateway **>(mprAllocWithDestructor(q, sizeof(Gateway *), freeGateway));
    if (!holder) return nullptr;
    *holder = new Gateway();
    (*holder)->conn = conn;
    (*holder)->q = q;
    q->queueData = holder;
  }
  return *static_cast<Gateway **>(q->queueData);
}

bool isFormBody(MaRequest *req) {
  return req->uploading ||
         (req->contentType &&
          (strncasecmp(req->contentType, "application/x-www-form-urlencoded", 33) == 0 ||
           strncasecmp(req->contentType, "multipart/form-data", 19) == 0));
}

bool failed(MaConn *conn) {
  return conn->request->failed || conn->request->redirected;
}

// Bytes on the response's queues that the client has not taken yet.
int queuedOutput(MaConn *conn) {
  int n = 0;
  for (MaQueue *q = conn->response ? conn->response->queue : nullptr; q; q = q->nextQ)
    n += q->count;
  return n;
}

// Hold the child's stdout while the client is behind; resume once the
// queues have drained. The client taking output is the child's progress
// too (its output goes on).
void paceOutput(Gateway *gw) {
  if (!gw->cmd) return;
  int queued = queuedOutput(gw->conn);
  if (queued < gw->queuedSeen) gw->cmd->lastActivity = monoMs();
  gw->queuedSeen = queued;
  gw->cmd->holdOutput = queued > kOutputBound;
}

void addEnv(MaRequest *req, cchar *name, cchar *value) {
  if (value) mprAddHashString(req->envVars, name, value);
}

// The script's variables. With an extra path, SCRIPT_FILENAME and
// PATH_TRANSLATED are the script's file followed by the extra path, on
// every route (run directly or by an action program): an interpreter such
// as php-cgi runs the file PATH_TRANSLATED names when REDIRECT_URL is set
// (it always is), and below a file lies nothing, so it finds the script
// in it; the document root joined with the extra path could name another
// page, an include or, through a link, a file out of the root.
void addScriptVars(MaRequest *req) {
  addEnv(req, "SCRIPT_NAME", req->scriptName ? req->scriptName : req->url);
  addEnv(req, "SCRIPT_FILENAME", req->filename);
  if (!req->pathInfo || !*req->pathInfo) return;
  addEnv(req, "PATH_INFO", req->pathInfo);
  if (!req->filename) return;
  std::string full = std::string(req->filename) + req->pathInfo;
  addEnv(req, "SCRIPT_FILENAME", full.c_str());
  addEnv(req, "PATH_TRANSLATED", full.c_str());
}

// The CGI variables, before the environment callback runs.
void createCgiVars(MaQueue *q) {
  MaConn *conn = q->conn;
  MaRequest *req = conn->request;
  MaHost *host = req->host ? req->host : conn->host;
  std::string num;
  addEnv(req, "AUTH_TYPE", req->authType);
  cchar *user = req->user && *req->user ? req->user : nullptr;
  addEnv(req, "AUTH_USER", user);
  addEnv(req, "AUTH_GROUP", req->group);
  addEnv(req, "AUTH_ACL", "");
  if (req->length >= 0) addEnv(req, "CONTENT_LENGTH", std::to_string(req->length).c_str());
  addEnv(req, "CONTENT_TYPE", req->contentType);
  addEnv(req, "DOCUMENT_ROOT", host->documentRoot);
  addEnv(req, "GATEWAY_INTERFACE", "CGI/1.1");
  addEnv(req, "QUERY_STRING", req->parsedUri ? req->parsedUri->query : nullptr);
  addEnv(req, "REMOTE_ADDR", conn->remoteIpAddr);
  addEnv(req, "REMOTE_PORT", std::to_string(conn->remotePort).c_str());
  mprAddHashString(req->formVars, "REDIRECT_URL", "INIT");
  addEnv(req, "REMOTE_HOST", conn->remoteIpAddr);
  addEnv(req, "REMOTE_USER", user);
  addEnv(req, "REQUEST_METHOD", req->methodName);
  addEnv(req, "REQUEST_TRANSPORT", host->secure || conn->secure ? "https" : "http");
  addEnv(req, "SERVER_ADDR", conn->ipAddr);
  addEnv(req, "SERVER_PORT", std::to_string(conn->port).c_str());
  addEnv(req, "SERVER_NAME", host->name ? host->name : conn->ipAddr);
  addEnv(req, "SERVER_PROTOCOL", req->parsedUri ? req->parsedUri->scheme : nullptr);
  addEnv(req, "SERVER_SOFTWARE", CGI_SERVER_SOFTWARE);
  addEnv(req, "REQUEST_URI", req->uri);
  addScriptVars(req);
}

// Names no client may set, compared without regard to case: every name the
// server, the environment callback or a stage may set (whether or not it
// does on this request), and names that change what the loader, a shell or
// an interpreter does. A reserved name reaches the program only as a
// request variable of the server's own (kRequest).
enum ReservedKind { kPrefix = 1, kRequest = 2 };
struct Reserved {
  const char *name;
  int kind;
};
const Reserved kReserved[] = {
    // CGI variables of the gateway, and what servers set by convention.
    {"AUTH_", kPrefix},
    {"CONTENT_", kPrefix},
    {"DOCUMENT_ROOT", 0},
    {"GATEWAY_INTERFACE", 0},
    {"HTTPS", kPrefix},
    {"PATH", kPrefix},
    {"ORIG_", kPrefix},
    {"QUERY_STRING", 0},
    {"REDIRECT_", kPrefix | kRequest},
    {"REMOTE_", kPrefix},
    {"REQUEST_", kPrefix},
    {"SCRIPT_", kPrefix},
    {"SERVER_", kPrefix | kRequest},
    {"HTTP_", kPrefix},
    {"FILE_", kPrefix | kRequest},
    // The session and settings variables of the environment callback.
    {"DEBUG_LEVEL", 0},
    {"IDLE_TIMEOUT", 0},
    {"JAILPATH", 0},
    {"CRV_", kPrefix},
    {"KVD", 0},
    {"KVD_", kPrefix},
    {"URL_HOST", kRequest},
    {"TZ", 0},
    {"CONFIG_DB_CHANGED", 0},
    {"DB_MODIFIED", 0},
    // Request variables of the stages: portals, web authentication, policy.
    {"cp_", kPrefix | kRequest},
    {"AUTHD_", kPrefix | kRequest},
    {"DYN_VPN_", kPrefix | kRequest},
    {"X_QUARN_", kPrefix | kRequest},
    {"webauth_lsys", kRequest},
    {"auth_id", kRequest},
    {"succ_ap_name", kRequest},
    {"management_url", kRequest},
    {"dvpn_mgt_url_login", kRequest},
    // Loader, shell and interpreter settings.
    {"LD_", kPrefix},
    {"PHP_", kPrefix},
    {"PHPRC", 0},
    {"BASH_", kPrefix},
    {"MALLOC_", kPrefix},
    {"PYTHON", kPrefix},
    {"PERL", kPrefix},
    {"RUBY", kPrefix},
    {"GLIBC_", kPrefix},
    {"LC_", kPrefix},
    {"SSL_", kPrefix},
    {"NODE_", kPrefix},
    {"IFS", 0},
    {"ENV", 0},
    {"SHELLOPTS", 0},
    {"BASHOPTS", 0},
    {"GCONV_PATH", 0},
    {"LOCPATH", 0},
    {"NLSPATH", 0},
    {"HOSTALIASES", 0},
    {"RES_OPTIONS", 0},
    {"LOCALDOMAIN", 0},
    {"TZDIR", 0},
    {"TMPDIR", 0},
    {"HOME", 0},
    {"SHELL", 0},
    {"ALL_PROXY", 0},
    {"NO_PROXY", 0},
    {"FTP_PROXY", 0},
    {"LANG", 0},
    {"LANGUAGE", 0},
    {"OPENSSL_CONF", 0},
    {"CDPATH", 0},
    {"PS4", 0},
};

// kReservedName and the kinds of every entry a name falls under, or 0.
constexpr int kReservedName = 4;
int reservedKind(cchar *name) {
  int kind = 0;
  if (!name) return 0;
  for (const Reserved &r : kReserved) {
    size_t n = strlen(r.name);
    if ((r.kind & kPrefix) ? strncasecmp(name, r.name, n) == 0 : strcasecmp(name, r.name) == 0)
      kind |= r.kind | kReservedName;
  }
  return kind;
}

bool plainName(cchar *name) {
  if (!name || !*name) return false;
  for (cchar *p = name; *p; p++)
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  return true;
}

// A variable the client names, on its way into the form variables.
int takeClientVar(MaConn *conn, cchar *name) {
  if (cgiIsSafeFormVarName(name)) return 1;
  if (plainName(name))
    mprLog(conn, 4, "CGI: client variable of the reserved name %s not taken", name);
  else
    mprLog(conn, 4, "CGI: client variable with an odd name not taken");
  return 0;
}

void buildArguments(Gateway *gw, std::vector<std::string> &args) {
  MaConn *conn = gw->conn;
  MaRequest *req = conn->request;
  MaHost *host = req->host ? req->host : conn->host;
  cchar *ext = req->parsedUri ? req->parsedUri->ext : nullptr;
  cchar *mime = ext ? maLookupMimeType(host, ext) : nullptr;
  if (mime) maSetResponseMimeType(conn, mime);
  cchar *action = mime ? cgiLookupAction(host, mime) : nullptr;
  if (action) args.emplace_back(action);
  args.emplace_back(req->filename ? req->filename : "");
  mprAddHashString(req->envVars, "REDIRECT_STATUS", "302");
  // An index query (no "=") is not turned into arguments: its words would
  // reach the program (an interpreter) as options.
  cchar *query = req->parsedUri ? req->parsedUri->query : nullptr;
  if (query && *query && !strchr(query, '='))
    mprLog(conn, 4, "CGI: index query not passed as arguments");
}

// The program's environment: one block in ctx, the pointer table first,
// then the "name=value" texts; nullptr when memory runs out.
char **buildEnvironment(Gateway *gw, MprCtx ctx) {
  MaConn *conn = gw->conn;
  MaRequest *req = conn->request;
  // A filter may have rewritten the request to another script since the
  // variables were made (the captive portal's outcome pages).
  addScriptVars(req);
  // The program's environment is this list alone: the fixed search path,
  // the request's variables, then the form variables.
  struct Var {
    cchar *name;
    cchar *value;
  };
  std::vector<Var> vars;
  vars.reserve(
      static_cast<size_t>(1 + mprGetHashCount(req->envVars) + mprGetHashCount(req->formVars)));
  vars.push_back({"PATH", CGI_PATH});
  for (MprHash *hp = mprGetFirstHash(req->envVars); hp; hp = mprGetNextHash(req->envVars, hp)) {
    if (!hp->data || !strcmp(hp->key, "PATH")) continue;
    vars.push_back({hp->key, static_cast<cchar *>(hp->data)});
  }
  for (MprHash *hp = mprGetFirstHash(req->formVars); hp; hp = mprGetNextHash(req->formVars, hp)) {
    if (!hp->data) continue;
    // Client variables of reserved names never got here; a stage's own
    // request variable is passed, anything else of a reserved name is not,
    // nor one the list above has already.
    int kind = reservedKind(hp->key);
    if (((kind & kReservedName) && !(kind & kRequest)) || !strcmp(hp->key, "PATH") ||
        mprLookupHash(req->envVars, hp->key)) {
      mprLog(conn, 4, "CGI: form variable not passed to the program");
      continue;
    }
    cchar *value = static_cast<cchar *>(hp->data);
    size_t len = strlen(value);
    if (strstr(hp->key, "rsargs") && len > CGI_RSARGS_MAX) {
      mprLog(conn, 5, "rsargs[] value len %d bytes is > 32678, before NULLIFY",
             static_cast<int>(len));
      mprAddHashString(req->formVars, hp->key, "");
      value = "";
    }
    vars.push_back({hp->key, value});
  }
  size_t bytes = (vars.size() + 1) * sizeof(char *);
  for (const Var &v : vars)
    bytes += strlen(v.name) + strlen(v.value) + 2;
  char **out = static_cast<char **>(mprAlloc(ctx, bytes));
  if (!out) return nullptr;
  char *text = reinterpret_cast<char *>(out + vars.size() + 1);
  for (size_t i = 0; i < vars.size(); i++) {
    out[i] = text;
    size_t n = strlen(vars[i].name), m = strlen(vars[i].value);
    memcpy(text, vars[i].name, n);
    text[n] = '=';
    memcpy(text + n + 1, vars[i].value, m + 1);
    text += n + m + 2;
  }
  out[vars.size()] = nullptr;
  return out;
}

char **toVector(MprCtx ctx, const std::vector<std::string> &v) {
  char **out = static_cast<char **>(mprAllocZeroed(ctx, sizeof(char *) * (v.size() + 1)));
  if (!out) return nullptr;
  for (size_t i = 0; i < v.size(); i++)
    out[i] = mprStrdup(ctx, v[i].c_str());
  return out;
}

void writeToClient(Gateway *gw, const char *data, int len) {
  if (len <= 0) return;
  int rc = maWriteBlock(gw->q, data, len);
  mprLog(gw->conn, 5, "CGI: write %d bytes to client. Rc rc %d, errno %d", len, rc, errno);
  maServiceQueues(gw->conn);
  paceOutput(gw);
}

// The child takes no more input: what waits for it, and what still comes,
// is dropped.
void dropCgiBody(Gateway *gw) {
  gw->inputClosed = true;
  if (gw->cmd) mprCloseCmdFd(gw->cmd, MPR_CMD_STDIN);
  while (MaPacket *p = gw->rq ? maGet(gw->rq) : nullptr)
    maFreePacket(gw->rq, p);
}

void writeCgiBody(Gateway *gw) {
  MaConn *conn = gw->conn;
  MprCmd *cmd = gw->cmd;
  if (!cmd || !gw->rq) return;
  while (!conn->request->failed) {
    MaPacket *p = maGet(gw->rq);
    if (!p) return;
    int len = maGetPacketLength(p);
    if (len == 0) {
      maFreePacket(gw->rq, p);
      continue;
    }
    int want = len < CGI_WRITE_MAX ? len : CGI_WRITE_MAX;
    mprLog(conn, 5, "CGI: len %d min len %d bytes", len, want);
    ssize_t rc;
    do {
      rc = mprWriteCmd(cmd, mprGetBufStart(p->content), static_cast<size_t>(want));
    } while (rc < 0 && errno == EINTR);
    mprLog(conn, 5, "CGI: write %d bytes to gateway. Rc rc %d, errno %d", want,
           static_cast<int>(rc), rc < 0 ? errno : 0);
    if (rc < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        maPutBack(gw->rq, p);
        return;
      }
      if (errno == EPIPE) {
        // The program answers without reading (all of) its input.
        mprLog(conn, 4, "CGI: program closed its input, dropping the rest of the body");
        maFreePacket(gw->rq, p);
        dropCgiBody(gw);
        return;
      }
      mprLog(conn, 2, "CGI: write to gateway failed for %d bytes, rc %d, errno %d", want,
             static_cast<int>(rc), errno);
      maPutBack(gw->rq, p);
      mprCloseCmdFd(cmd, MPR_CMD_STDIN);
      maFailRequest(conn, 502, "Can't write body data to CGI gateway");
      return;
    }
    mprLog(conn, 5, "CGI: write to gateway %d bytes asked to write %d", static_cast<int>(rc), want);
    cmd->lastActivity = monoMs(); // the child reads: progress of its own
    mprAdjustBufStart(p->content, static_cast<int>(rc));
    if (maGetPacketLength(p) > 0)
      maPutBack(gw->rq, p);
    else
      maFreePacket(gw->rq, p);
  }
}

void readCgiOutput(Gateway *gw, int channel) {
  MprCmd *cmd = gw->cmd;
  MprBuf *buf = channel == MPR_CMD_STDOUT ? cmd->stdoutBuf : cmd->stderrBuf;
  char chunk[4096];
  // Bounded: the rest waits in the pipe (and the child with it) until this
  // much has gone to the client.
  while (mprGetBufLength(buf) < kOutputBound) {
    int fd = cmd->fds[channel];
    if (fd < 0) return;
    ssize_t n = read(fd, chunk, sizeof chunk);
    mprLog(gw->conn, 5, "CGI: read from gateway %d on channel %d. errno %d", static_cast<int>(n),
           channel, n < 0 ? errno : 0);
    if (n > 0) {
      cmd->lastActivity = monoMs();
      mprPutBlockToBuf(buf, chunk, static_cast<int>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n == 0) {
      mprLog(gw->conn, 5, "CGI EOF for %s", channel == MPR_CMD_STDOUT ? "stdout" : "stderr");
    } else {
      mprLog(gw->conn, 5, "CGI read error %d for %s", errno,
             channel == MPR_CMD_STDOUT ? "stdout" : "stderr");
    }
    mprCloseCmdFd(cmd, channel);
    return;
  }
}

// Parse the header block at the start of the output. false: wait for more.
bool parseHeader(Gateway *gw) {
  MprCmd *cmd = gw->cmd;
  MprBuf *buf = cmd->stdoutBuf;
  std::string_view out(mprGetBufStart(buf), static_cast<size_t>(mprGetBufLength(buf)));
  if (out.empty()) return false; // no answer yet (or none at all: see pumpCgi)
  bool redirected = false;
  int bodyAt = cgiApplyHead(gw->conn, out, cmd->fds[MPR_CMD_STDOUT] < 0,
                            cmd->argv ? cmd->argv[0] : "-", &redirected);
  if (bodyAt < 0) return false;
  cmd->seenHeader = 1;
  mprAdjustBufStart(buf, bodyAt);
  gw->redirected |= redirected;
  return true;
}

void writeCgiOutput(Gateway *gw, int channel) {
  MaConn *conn = gw->conn;
  MprCmd *cmd = gw->cmd;
  if (channel == MPR_CMD_STDERR) {
    MprBuf *buf = cmd->stderrBuf;
    int len = mprGetBufLength(buf);
    if (len <= 0) return;
    std::string text(mprGetBufStart(buf), static_cast<size_t>(len));
    mprFlushBuf(buf);
    mprLog(conn, 4, "%s", text.c_str());
    if (failed(conn)) return;
    if (!(conn->response->flags & MA_RESP_HEADERS_SENT)) maSetResponseCode(conn, 503);
    cmd->seenHeader = 1;
    cmd->status = 0;
    writeToClient(gw, text.data(), len);
    return;
  }
  MprBuf *buf = cmd->stdoutBuf;
  if (!cmd->seenHeader && !parseHeader(gw)) return;
  int len = mprGetBufLength(buf);
  if (len <= 0) return;
  if (failed(conn) || gw->redirected) {
    mprFlushBuf(buf);
    return;
  }
  std::string data(mprGetBufStart(buf), static_cast<size_t>(len));
  mprFlushBuf(buf);
  writeToClient(gw, data.data(), len);
}

int hostTimeout(MaConn *conn) {
  MaHost *host = conn->request->host ? conn->request->host : conn->host;
  return host->timeout;
}

// Tell whether to give up on the child: the client is gone, or no I/O for
// the host's timeout.
bool giveUp(Gateway *gw) {
  MaConn *conn = gw->conn;
  paceOutput(gw);
  if (conn->disconnected) return true;
  return monoMs() - gw->cmd->lastActivity >= hostTimeout(conn);
}

// Stop a child that gave up (or whose client did); one that answered
// nothing fails the request.
void stopCgiProgram(Gateway *gw) {
  MaConn *conn = gw->conn;
  MprCmd *cmd = gw->cmd;
  if (cmd->pid <= 0) return;
  if (conn->disconnected)
    mprLog(conn, 4, "CGI: client gone, stopping the process");
  else
    mprLog(conn, 2, "CGI process timed out, stopping it");
  mprKillCmd(cmd);
  dropCgiBody(gw);
  if (!conn->disconnected && !cmd->seenHeader && mprGetBufLength(cmd->stdoutBuf) == 0 &&
      !failed(conn))
    maFailRequest(conn, 504, "CGI process timed out");
}

// Bring the wait set in line with what the child's request waits for now.
bool syncWaitSet(Gateway *gw) {
  MprCmd *cmd = gw->cmd;
  if (gw->waitFd < 0 && (gw->waitFd = epoll_create1(EPOLL_CLOEXEC)) < 0) return false;
  bool bodyWaits = gw->rq && gw->rq->first && !gw->conn->request->failed;
  const int fds[3] = {cmd->fds[MPR_CMD_STDIN], cmd->fds[MPR_CMD_STDOUT], cmd->fds[MPR_CMD_STDERR]};
  const uint32_t want[3] = {bodyWaits ? EPOLLOUT : 0u, cmd->holdOutput ? 0u : EPOLLIN, EPOLLIN};
  for (int c = 0; c < 3; c++) {
    uint32_t events = fds[c] >= 0 ? want[c] : 0;
    if (fds[c] < 0) gw->watched[c] = 0; // a closed descriptor left the set by itself
    if (events == gw->watched[c]) continue;
    epoll_event e{};
    e.events = events;
    int op = !events ? EPOLL_CTL_DEL : gw->watched[c] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(gw->waitFd, op, fds[c], &e) < 0 && events) return false;
    gw->watched[c] = events;
  }
  return true;
}

// How long the request may wait for the child: until its time without
// progress runs out.
int childLeft(Gateway *gw) {
  long long left = gw->cmd->lastActivity + hostTimeout(gw->conn) - monoMs();
  return static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
}

void resumeBacklog(MaQueue *q, int timedOut);
void resumeCgi(MaQueue *q, int timedOut);

// Keep what waits for the child bounded: while it has not taken enough,
// the body is held until the child's pipes can move (it reads, or has
// output, read then so that a child that writes before it reads cannot
// deadlock), room to send comes, or its time runs out.
void serveBacklog(Gateway *gw) {
  MaConn *conn = gw->conn;
  MaQueue *q = gw->rq;
  if (!q || q->count <= kBodyBacklog || failed(conn) || gw->cmd->fds[MPR_CMD_STDIN] < 0) return;
  if (giveUp(gw)) {
    stopCgiProgram(gw);
    return;
  }
  if (!syncWaitSet(gw)) {
    mprStopCmd(gw->cmd);
    maFailRequest(conn, 503, "CGI: can't wait for the process");
    return;
  }
  maHoldInput(conn, gw->waitFd, childLeft(gw), resumeBacklog, q);
}

// Move on what the child's pipes allow now, without waiting.
void moveCgiPipes(Gateway *gw) {
  paceOutput(gw);
  mprPollCmd(gw->cmd, 1, 0);
  paceOutput(gw);
}

void resumeBacklog(MaQueue *q, int) {
  Gateway *gw = gateway(q->conn);
  if (!gw || !gw->cmd) return;
  moveCgiPipes(gw);
  serveBacklog(gw);
}

// The answer goes on while the child's output does: what its pipes and the
// client allow moves now; then the request waits (holding no worker) for
// the child's pipes, room to send or its time, unless its output has ended
// (stdout and stderr closed), it gave up or the request failed. The body
// still queued is written before the child's input is closed. The answer
// ends with the output: a child that runs on is stopped when the request
// closes, and one that wrote nothing at all fails it with 502 (504 when
// its time ran out first).
void pumpCgi(Gateway *gw) {
  MaConn *conn = gw->conn;
  MprCmd *cmd = gw->cmd;
  if (conn->request->failed) return; // the failure is answered; closing stops the child
  moveCgiPipes(gw);
  if (cmd->fds[MPR_CMD_STDIN] >= 0 && (!gw->rq || !gw->rq->first || conn->request->failed))
    mprCloseCmdFd(cmd, MPR_CMD_STDIN);
  if (conn->request->failed) return;
  bool outputsOpen = cmd->fds[MPR_CMD_STDOUT] >= 0 || cmd->fds[MPR_CMD_STDERR] >= 0;
  if (outputsOpen && !giveUp(gw)) {
    if (syncWaitSet(gw)) {
      maHoldOutput(conn, gw->waitFd, childLeft(gw), resumeCgi, gw->q);
      return;
    }
    mprLog(conn, 2, "CGI: can't wait for the process");
  }
  if (outputsOpen) stopCgiProgram(gw);
  // Output left without a complete header block.
  if (!cmd->seenHeader && mprGetBufLength(cmd->stdoutBuf) > 0) {
    for (int c = 1; c <= 2; c++)
      mprCloseCmdFd(cmd, c);
    writeCgiOutput(gw, MPR_CMD_STDOUT);
  }
  if (!cmd->seenHeader && !failed(conn) && !conn->disconnected) {
    mprLog(conn, 2, "CGI: %s ended its output without an answer", cmd->argv[0]);
    maFailRequest(conn, 502, "CGI process gave no answer");
  }
  if (!failed(conn)) {
    maPutForService(gw->q, maCreateEndPacket(conn), 1);
    maServiceQueues(conn);
  }
}

void resumeCgi(MaQueue *q, int) {
  Gateway *gw = gateway(q->conn);
  if (gw && gw->cmd) pumpCgi(gw);
}

// No place for a program came within the timeout (or none may wait): the
// request is answered 503 with Retry-After (not through the error page,
// itself a program) and the rest of its body is read away.
void refuseCgi(Gateway *gw, cchar *program) {
  MaConn *conn = gw->conn;
  mprLog(conn, 2, "CGI: too many programs running or waiting, %s for %s answered 503", program,
         conn->request->uri);
  gw->refused = true;
  dropCgiBody(gw);
  maSetResponseCode(conn, 503);
  maSetResponseMimeType(conn, "text/plain");
  maSetHeader(conn, 0, "Retry-After", "1");
  maDontCacheResponse(conn);
  static const char kText[] = "Too many requests in progress; retry later.\n";
  maWriteBlock(gw->q, kText, static_cast<int>(sizeof kText - 1));
  maPutForService(gw->q, maCreateEndPacket(conn), 1);
  maServiceQueues(conn);
}

// A request queued for a place (mprQueueCmd) goes on: its program starts
// once a place is handed to it, else (its time ran out) it is refused.
void resumeQueued(MaQueue *q, int) {
  Gateway *gw = gateway(q->conn);
  if (!gw || !gw->queued) return;
  MaConn *conn = gw->conn;
  MprCmd *cmd = gw->queued;
  gw->queued = nullptr;
  // A client gone meanwhile gets no program.
  bool gone = failed(conn) || conn->disconnected;
  int rc = gone ? MPR_ERR_CANT_ACCESS : mprStartCmd(cmd, gw->argv, gw->envp, gw->dir.c_str());
  if (rc < 0) {
    std::string program = gw->argv[0]; // in the command's memory
    mprFree(cmd);
    gw->argv = gw->envp = nullptr;
    if (rc == MPR_ERR_TOO_MANY)
      refuseCgi(gw, program.c_str());
    else if (!gone)
      maFailRequest(conn, 503, "Can't run CGI process: %s, URI %s", program.c_str(),
                    conn->request->uri);
    return;
  }
  mprLog(conn, 4, "CGI: %s for %s started after waiting", gw->argv[0], conn->request->uri);
  gw->cmd = cmd;
  cmd->lastActivity = monoMs();
  writeCgiBody(gw);
  if (gw->runCalled)
    pumpCgi(gw);
  else
    serveBacklog(gw);
}

// The two words of an "Action" or "ScriptAlias" value, quotes removed.
bool twoWords(char *value, char (&first)[1024], char (&second)[4096]) {
  if (!value || sscanf(value, "%1023s %4095s", first, second) != 2) return false;
  auto unquote = [](char *s) {
    size_t n = strlen(s);
    if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
      memmove(s, s + 1, n - 2);
      s[n - 2] = '\0';
    }
  };
  unquote(first);
  unquote(second);
  return true;
}

int dirAction(MaConfigState *state, void *, cchar *, char *value) {
  char first[1024], second[4096];
  if (!twoWords(value, first, second)) return MPR_ERR_BAD_SYNTAX;
  int rc = cgiSetAction(state->host, first, second);
  return rc < 0 ? rc : 1;
}

int dirScriptAlias(MaConfigState *state, void *, cchar *, char *value) {
  char first[1024], second[4096];
  if (!twoWords(value, first, second)) return MPR_ERR_BAD_SYNTAX;
  int rc = cgiAddScriptAlias(state->server->http, state->host, first, second);
  return rc < 0 ? rc : 1;
}

const MaDirective kDirectives[] = {
    {"Action", MA_CONFIG_HOST, dirAction},
    {"ScriptAlias", MA_CONFIG_HOST, dirScriptAlias},
    {nullptr, 0, nullptr},
};

const MaModuleConfig kConfig = {
    "cgiHandler", kDirectives, nullptr, createHost, mergeHost, nullptr, nullptr,
};

int parseCgiDirective(MaHttp *http, cchar *key, char *value, MaConfigState *state) {
  if (!state || !state->host) return 0;
  return maParseModuleDirective(http, gIndex, key, value, state);
}

} // namespace

extern "C" {

int cgiKeepsCacheable(cchar *uri, cchar *query) {
  return query && *query &&
         (containsNoCase(uri, "manage") || containsNoCase(uri, "configuration")) &&
         containsNoCase(query, "download");
}

int cgiIsNph(cchar *program) {
  if (!program) return 0;
  cchar *base = strrchr(program, '/');
  base = base ? base + 1 : program;
  size_t n = strlen(base);
  return strncmp(base, "nph-", 4) == 0 || (n >= 5 && strcmp(base + n - 4, "-nph") == 0);
}

int cgiIsReservedName(cchar *name) {
  return reservedKind(name) != 0;
}

int cgiIsSafeFormVarName(cchar *name) {
  return plainName(name) && !cgiIsReservedName(name);
}

int cgiSetAction(MaHost *host, cchar *mimeType, cchar *program) {
  HostSettings *hs = host && mimeType && program ? hostSettings(host) : nullptr;
  if (!hs) return MPR_ERR_BAD_ARGS;
  hs->actions[mimeType] = program;
  return 0;
}

cchar *cgiLookupAction(MaHost *host, cchar *mimeType) {
  HostSettings *hs = host && mimeType ? hostSettings(host) : nullptr;
  if (!hs) return nullptr;
  auto a = hs->actions.find(mimeType);
  return a == hs->actions.end() ? nullptr : a->second.c_str();
}

int cgiAddScriptAlias(MaHttp *http, MaHost *host, cchar *prefix, cchar *path) {
  if (!host || !prefix || !path) return MPR_ERR_BAD_ARGS;
  cchar *made = maMakePath(host, path);
  std::string full = made ? made : path;
  mprLog(host, 4, "ScriptAlias \"%s\" for \"%s\"", prefix, full.c_str());
  if (!maCreateAlias(host, prefix, full.c_str(), 0)) return MPR_ERR_NO_MEMORY;
  MaLocation *loc = maLookupBestLocation(host, prefix);
  if (!loc || strcmp(loc->prefix, prefix) != 0)
    loc = maCreateLocation(host, prefix, host->location);
  if (!loc) return MPR_ERR_NO_MEMORY;
  return maSetHandler(http, loc, "cgiHandler") < 0 ? MPR_ERR_CANT_CREATE : 0;
}

int cgiParseHostDirective(MaHttp *http, MaHost *host, cchar *key, char *value) {
  if (!host) return 0;
  MaConfigState state{};
  state.server = host->server;
  state.host = host;
  state.location = host->location;
  state.enabled = 1;
  return parseCgiDirective(http, key, value, &state);
}

} // extern "C"

int cgiApplyHead(MaConn *conn, std::string_view out, bool ended, cchar *program, bool *redirected) {
  cgihead::Head head = cgihead::parse(out, ended);
  if (head.outcome == cgihead::Head::More) return -1;
  if (head.statusLine && !head.status.empty())
    mprLog(conn, 4, "CGI status line: %s %s %s", head.protocol.c_str(), head.status.c_str(),
           head.reason.c_str());
  auto shown = [](const std::string &text) {
    std::string out;
    for (char c : text)
      out += isprint(static_cast<unsigned char>(c)) ? c : '?';
    return out;
  };
  for (const std::string &name : head.dropped)
    mprLog(conn, 5, "CGI: header \"%s\" dropped", shown(name).c_str());
  if (head.failText == cgihead::kBadStatus)
    mprLog(conn, 2, "CGI: bad status \"%s\" from %s", shown(head.badStatus).c_str(), program);
  if (head.code) maSetResponseCode(conn, head.code);
  if (head.outcome == cgihead::Head::Failed) {
    if (head.failConnection)
      maFailConnection(conn, head.failStatus, "%s", head.failText);
    else
      maFailRequest(conn, head.failStatus, "%s", head.failText);
    return 0;
  }
  if (!head.fields.empty())
    mprLog(conn, 4, "CGI: parseHeader: header\n%.*s", static_cast<int>(head.bodyAt), out.data());
  std::string location;
  for (const cgihead::Field &f : head.fields) {
    std::string lower;
    for (char c : f.name)
      lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lower == "location") {
      location = f.value;
    } else if (lower == "status") {
      // Taken as head.code.
    } else if (lower == "content-type") {
      maSetResponseMimeType(conn, f.value.c_str());
    } else if (lower == "content-length") {
      // Only a clean number frames the answer; else the server does.
      long long length = 0;
      if (!cgihead::validLength(f.value, &length)) {
        mprLog(conn, 2, "CGI: bad Content-Length dropped");
        continue;
      }
      maSetEntityLength(conn, length);
      conn->response->flags &= ~MA_RESP_CHUNKED;
    } else {
      maSetHeader(conn, 1, f.name.c_str(), "%s", f.value.c_str());
    }
  }
  if (!location.empty()) {
    maRedirect(conn, conn->response->code, location.c_str());
    *redirected = true;
  }
  return static_cast<int>(head.bodyAt);
}

extern "C" {

void startCgiGateway(MaQueue *q) {
  MaConn *conn = q->conn;
  MaRequest *req = conn->request;
  Gateway *gw = gateway(conn);
  if (!gw || gw->cmd || gw->queued || gw->refused || failed(conn)) return;
  bool hasBody = req->chunked || req->length > 0;
  if (hasBody && !gw->bodyDone && (isFormBody(req) || !gw->rq || gw->rq->count < kStartWindow)) {
    gw->deferred = true; // started by the body's window or by the run callback
    return;
  }
  MprCmd *cmd = mprCreateCmd(q);
  if (!cmd) {
    maFailRequest(conn, 503, "Can't run CGI process: %s, URI %s", "-", req->uri);
    return;
  }
  cmd->forkCallback = req->forkCallback;
  cmd->forkData = req->forkData;
  std::vector<std::string> args;
  buildArguments(gw, args);
  if (cgiIsNph(args[0].c_str())) cmd->seenHeader = 1;
  char **envp = buildEnvironment(gw, cmd);
  std::string dir = args[0];
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  cmd->lastActivity = monoMs();
  cmd->callback = cgiIoCallback;
  cmd->callbackData = conn;
  conn->response->lastModified = time(nullptr);
  cchar *query = req->parsedUri ? req->parsedUri->query : nullptr;
  if (cgiKeepsCacheable(req->uri, query)) {
    mprLog(conn, 2, "NO-CACHE HEADER disabled for URL %s and query %s", req->uri, query);
  } else {
    maDontCacheResponse(conn);
  }
  maPutForService(q, maCreateHeaderPacket(conn), 0);
  char **argv = toVector(cmd, args);
  int rc = access(args[0].c_str(), X_OK) < 0 || !argv || !envp
               ? MPR_ERR_CANT_ACCESS
               : mprStartCmd(cmd, argv, envp, dir.c_str());
  if (rc == MPR_ERR_TOO_MANY && maCloseStalledClient(conn, cmd, kStallMs)) {
    // A program whose client took nothing of its answer gave its place to
    // this request (those waiting for one wait on: with the queue full it
    // would be refused).
    rc = mprStartCmd(cmd, argv, envp, dir.c_str());
  }
  if (rc == MPR_ERR_TOO_MANY) {
    // Every place is taken: wait for one, within the timeout.
    int fd = mprQueueCmd(cmd);
    if (fd == 0) {
      rc = mprStartCmd(cmd, argv, envp, dir.c_str());
    } else if (fd > 0) {
      mprLog(conn, 3, "CGI: too many programs running, %s for %s waits", args[0].c_str(), req->uri);
      gw->queued = cmd;
      gw->argv = argv;
      gw->envp = envp;
      gw->dir = dir;
      maHoldInput(conn, fd, hostTimeout(conn), resumeQueued, q);
      return;
    } else {
      mprFree(cmd);
      refuseCgi(gw, args[0].c_str());
      return;
    }
  }
  if (rc < 0) {
    mprFree(cmd);
    maFailRequest(conn, 503, "Can't run CGI process: %s, URI %s", args[0].c_str(), req->uri);
    return;
  }
  gw->cmd = cmd;
}

void incomingCgiBody(MaQueue *q, MaPacket *packet) {
  MaConn *conn = q->conn;
  MaRequest *req = conn->request;
  Gateway *gw = gateway(conn);
  if (!gw) {
    maFreePacket(q, packet);
    return;
  }
  gw->rq = q;
  if (gw->inputClosed && maGetPacketLength(packet) > 0) {
    maFreePacket(q, packet);
    return;
  }
  if (maGetPacketLength(packet) > 0) {
    if (isFormBody(req))
      maJoinForService(q, packet, 0);
    else
      maPutForService(q, packet, 0);
  } else if (packet->flags & MA_PACKET_END) {
    maFreePacket(q, packet);
    gw->bodyDone = true;
    if (req->remainingContent > 0) {
      if (gw->cmd) {
        mprFree(gw->cmd);
        gw->cmd = nullptr;
      }
      maFailRequest(conn, 400, "Client supplied insufficient body data");
      return;
    }
    if (req->contentType &&
        strncasecmp(req->contentType, "application/x-www-form-urlencoded", 33) == 0)
      maAddVarsFromQueue(req->formVars, q);
  } else {
    maFreePacket(q, packet);
  }
  if (!gw->cmd && !gw->queued && gw->deferred && !isFormBody(req) && q->count >= kStartWindow) {
    startCgiGateway(gw->q);
    if (gw->cmd) gw->deferred = false;
  }
  if (!gw->cmd) return;
  writeCgiBody(gw);
  serveBacklog(gw);
}

void cgiIoCallback(MprCmd *cmd, int channel, void *data) {
  MaConn *conn = static_cast<MaConn *>(data);
  Gateway *gw = gateway(conn);
  if (!gw || gw->cmd != cmd) return;
  mprLog(conn, 5, "CGI: gateway I/O event on channel %d, state %d", channel, conn->request->failed);
  if (channel == MPR_CMD_STDIN) {
    writeCgiBody(gw);
    return;
  }
  readCgiOutput(gw, channel);
  writeCgiOutput(gw, channel);
}

int runCgiGateway(MaQueue *q) {
  MaConn *conn = q->conn;
  Gateway *gw = gateway(conn);
  if (!gw) return -1;
  gw->runCalled = true;
  if (gw->refused || gw->queued) return 0; // a queued program goes on when it starts
  if (!gw->cmd) {
    gw->bodyDone = true;
    startCgiGateway(q);
    if (!gw->cmd) return 0;
    writeCgiBody(gw);
  }
  pumpCgi(gw);
  return 0;
}

void closeCgiGateway(MaQueue *q) {
  Gateway *gw = gateway(q->conn);
  if (gw && gw->cmd) mprKillCmd(gw->cmd);
}

MaModule *maCgiHandlerInit(MaHttp *http, cchar *path) {
  MaModule *module = maCreateModule(http, "cgiHandler", "3.2.3", path);
  if (!module) return nullptr;
  MaStage *h = maCreateHandler(http, "cgiHandler",
                               MA_STAGE_ALL | MA_STAGE_VARS | MA_STAGE_ENV_VARS | MA_STAGE_THREAD);
  if (!h) {
    maUnloadModule(http, module);
    return nullptr;
  }
  h->module = module;
  h->parse = parseCgiDirective;
  gIndex = maAddModuleConfig(http, &kConfig);
  h->open = createCgiVars;
  h->incomingData = incomingCgiBody;
  h->start = startCgiGateway;
  h->run = runCgiGateway;
  h->close = closeCgiGateway;
  http->cgiHandler = h;
  maSetFormVarHook(http, takeClientVar);
  return module;
}

} // extern "C"
