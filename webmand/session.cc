// Management session of a page: the session descriptor from the gatekeeper,
// the page's environment, the child's descriptors, and request completion.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <quarn/plat_path.h>
#include <quarn/product.h>

#include "cvauth.h"
#include "gatekeeper.h"

#include "quarn/plat_const.h"

// Lives in the response's memory while a session is open; freeing the
// response completes the request.
struct cvauthRequestGuard {
  // Dereferenced by the guard's destructor, so the connection has to be alive when the response is
  // freed.
  MaConn *conn;
};

namespace {

std::string gJail; // written once at start, before the workers run

// A null value is stored as an empty string, so the page finds the variable set rather than
// missing.
void setVar(MaConn *conn, cchar *name, cchar *value) {
  mprAddHashString(conn->request->envVars, name, value ? value : "");
}

void setIntVar(MaConn *conn, cchar *name, long value) {
  setVar(conn, name, std::to_string(value).c_str());
}

// The client's own Host header comes first; the configured name is used only when the header is
// absent.
cchar *urlHost(MaConn *conn) {
  cchar *h = maGetHeader(conn, "Host");
  if (h) return h;
  MaHost *host = conn->request->host ? conn->request->host : conn->host;
  return host && host->name ? host->name : "";
}

bool secureHost(MaConn *conn) {
  MaHost *host = conn->request->host ? conn->request->host : conn->host;
  return (host && host->secure) || conn->secure;
}

int guardDestructor(void *p) {
  requestCompleted(static_cast<cvauthRequestGuard *>(p));
  return 0;
}

} // namespace

void webmand_set_jail(const char *path) {
  gJail = path ? path : "";
}

extern "C" {

// Returns the value in the request's memory, so the caller doesn't free it, or nullptr when no
// pair has that name. In "PHPSESSID2=a; PHPSESSID=b" the first hit is followed by "2" and is
// skipped, and the second gives "b".
char *getSessionCookie(MaConn *conn, cchar *name) {
  cchar *cookie = maGetHeader(conn, "Cookie");
  if (!cookie || !name || !*name) return nullptr;
  // The cookie of that name: an occurrence that begins a pair and is
  // followed by "=" ("xPHPSESSID=" is another cookie).
  size_t n = strlen(name);
  cchar *at = cookie;
  while ((at = strstr(at, name)) != nullptr) {
    bool begins = at == cookie || at[-1] == ';' || at[-1] == ' ' || at[-1] == '\t';
    cchar *after = at + n;
    while (*after == ' ' || *after == '\t')
      after++;
    if (begins && *after == '=') break;
    at += n;
  }
  if (!at) return nullptr;
  cchar *eq = strchr(at, '=');
  if (!eq) return nullptr;
  // strtok_r writes terminators into its input, so it gets a copy and the header stays intact.
  char *rest = mprStrdup(conn->request, eq + 1);
  char *save = nullptr;
  char *tok = strtok_r(rest, " =\"", &save);
  if (!tok) return nullptr;
  // The token can still carry the pair separator: "abc123; lang=en" yields "abc123;", which is cut
  // to "abc123".
  if (char *semi = strrchr(tok + 1, ';')) *semi = '\0';
  return tok;
}

// Returns a session descriptor that the caller then owns, or a negative value. Socket and connect
// failures also fail the request with 500, while the later two failures are only logged here.
int createKVD(MaConn *conn) {
  cvconn *cv = static_cast<cvconn *>(conn->data);
  bool ktxsme = router_is_ktxsme() != 0;
  gk_msg_t msg{};
  msg.gk_type = 0;
  if (ktxsme) {
    if (char *value = getSessionCookie(conn, "PHPSESSID")) {
      msg.gk_data = 1;
      // The copy stops one byte short of the field, so the zeroed message keeps its terminator and
      // a longer cookie is cut.
      size_t n = strnlen(value, sizeof msg.gk_text - 1);
      memcpy(msg.gk_text, value, n);
    }
  }
  mprLog(conn, 2, "CreateKVD: sendmsg to gk for url %s", conn->request->url);
  // Left uninitialised, because it is passed and read only when ktxsme is set.
  gk_msg_t status;
  int fd = gk_session_request(conn, &msg, ktxsme ? &status : nullptr);
  switch (fd) {
  case GK_SESSION_SOCKET_FAILED:
    maFailRequest(conn, 500, "KVD socket initialization failed");
    return MPR_ERR_CANT_OPEN;
  case GK_SESSION_CONNECT_FAILED:
    mprLog(conn, 3, "createKVD : connect failed ");
    maFailRequest(conn, 500, "KVD socket connect failed: %s", plat_path(GK_SOCKET_PATH));
    return MPR_ERR_CANT_OPEN;
  case GK_SESSION_SEND_FAILED:
    mprLog(conn, 3, "CreateKVD: sendmsg to gk failed on fd : %d", -1);
    return -1;
  case GK_SESSION_NO_FD:
    mprLog(conn, 3, "CreateKVD: fdpass_read_fd failed & returned fd : %d", -1);
    return -1;
  default:
    break;
  }
  if (ktxsme) {
    if (status.gk_type == 5 && cv) {
      if (cv->config_db_changed) mprFree(cv->config_db_changed);
      cv->config_db_changed = mprStrdup(cv, status.gk_data == 1 ? "1" : "0");
    }
    setIntVar(conn, "DB_MODIFIED", status.gk_flag);
  }
  return fd;
}

// Stores the descriptor in the connection's data and ties its closing to the response: freeing the
// response runs the guard's destructor, which calls requestCompleted.
int openKvdSession(MaConn *conn) {
  cvconn *cv = static_cast<cvconn *>(conn->data);
  int fd = createKVD(conn);
  if (cv) cv->gk_fd = fd;
  if (fd < 0) {
    mprError(conn, "Can't allocate KVD");
    if (cv) cv->gk_fd = -1;
    return -1;
  }
  auto *guard = static_cast<cvauthRequestGuard *>(
      mprAllocWithDestructor(conn->response, sizeof(cvauthRequestGuard), guardDestructor));
  if (!guard) {
    // Without a guard no destructor will run, so the descriptor is closed here. Resetting gk_fd
    // keeps later code from using a number the kernel may hand out again.
    close(fd);
    if (cv) cv->gk_fd = -1;
    return -1;
  }
  guard->conn = conn;
  return fd;
}

// Closes [first, last] in the child (async-signal-safe calls only).
static void closeRange(unsigned first, unsigned last) {
  // A kept descriptor of 3 asks for the range 3 to 2, which is empty.
  if (first > last) return;
  if (syscall(SYS_close_range, first, last, 0u) == 0) return;
  // Fallback for a kernel that refuses close_range. The open-file limit bounds the loop, as last
  // can be the largest unsigned value.
  long max = sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd <= static_cast<long>(last) && fd < max; fd++)
    close(static_cast<int>(fd));
}

void forkCallback(void *arg) {
  // In the child: only the session descriptor stays open above 2.
  auto *cv = static_cast<cvconn *>(arg);
  int keep = cv ? cv->gk_fd : -1;
  // Covers a missing session (-1); descriptors 0 to 2 stay open in either case.
  if (keep < 3) {
    closeRange(3, ~0u);
    return;
  }
  closeRange(3, static_cast<unsigned>(keep) - 1);
  closeRange(static_cast<unsigned>(keep) + 1, ~0u);
  // Clears close-on-exec, so the descriptor survives exec and the number given in KVD is valid in
  // the page's process.
  fcntl(keep, F_SETFD, 0);
}

// Fills the page's environment. The session is opened part way through, because CONFIG_DB_CHANGED
// further down comes from the gatekeeper's reply that createKVD stores.
void envCallback(MaConn *conn) {
  MaRequest *req = conn->request;
  cvconn *cv = getConn(conn);
  if (!req || !cv) return;
  cvauthData *d = cv->settings;
  bool secure = secureHost(conn);
  mprLog(conn, 3, "query= %s, webAuthConnection %u, Is https: %s",
         req->parsedUri && req->parsedUri->query ? req->parsedUri->query : "",
         cv->webAuthConnection, secure ? "Yes" : "No");
  setIntVar(conn, "DEBUG_LEVEL", mprGetLogLevel(conn));
  setVar(conn, "IDLE_TIMEOUT", d && d->idle_timeout ? d->idle_timeout : "3600");
  // The root the daemon changed to (resolved before it did); else the
  // configured one.
  cchar *jail = maGetChroot(conn->host ? conn->host->server : nullptr);
  char full[PATH_MAX];
  if (!gJail.empty())
    setVar(conn, "JAILPATH", gJail.c_str());
  else
    setVar(conn, "JAILPATH", jail && realpath(jail, full) ? full : "/");
  setIntVar(conn, "CRV_CUST_ID", d ? d->customer_id : 0);
  setVar(conn, "CRV_PRODUCT", d ? d->product : "");
  setVar(conn, "CRV_PRODUCT_MODEL", d ? d->product_model : "");
  // Set only for a secure request on a port other than 443: 8443 is passed on, 443 is left out.
  if (d && d->https_port >= 1 && secure && d->https_port != 443)
    setIntVar(conn, "HTTPS_PORT", d->https_port);
  if (webauth_state(conn) == 0) {
    // A failed open still sets KVD, to -1, so the page can tell that it has no session.
    setIntVar(conn, "KVD", openKvdSession(conn));
    setIntVar(conn, "KVD_REUSED", cv->reused);
  }
  setVar(conn, "URL_HOST", urlHost(conn));
  if (d && d->time_zone) setVar(conn, "TZ", d->time_zone);
  if (cv->config_db_changed) setVar(conn, "CONFIG_DB_CHANGED", cv->config_db_changed);
  if (conn->response && conn->response->handler == conn->http->cgiHandler)
    maSetForkCallback(conn, forkCallback, cv);
}

// A failure is only logged, since this runs at completion, when there is no answer left to change.
void sendRebuildCache(MaConn *conn) {
  mprLog(conn, 5, "DEBUG: in sendRebuildCache");
  gk_msg_t msg{};
  msg.gk_type = 11;
  switch (gk_send_message(conn, &msg)) {
  case 1:
    mprLog(conn, 0, "Unable to open socket in sendRebuildCache()");
    break;
  case 2:
    mprLog(conn, 0, "Unable to connect in sendRebuildCache() ");
    break;
  default:
    break;
  }
}

// Identifies the client to the gatekeeper by its remote address; the result is that of the
// exchange.
int cp_request_libalias_delete(MaConn *conn) {
  mprLog(conn, 2, "cp_request_libalias_delete");
  gk_client_addr_t client{};
  gk_set_text(client.addr, sizeof client.addr, conn->remoteIpAddr);
  gk_msg_t msg{}, reply{};
  msg.gk_type = 14;
  return send_gatekeeper_request(conn, &msg, nullptr, &client, &reply, nullptr);
}

// Ends the request's session and clears the per-request state, so that the next request on the
// same connection starts without it. The descriptor number, URL and login flags are used first and
// reset last.
int requestCompleted(cvauthRequestGuard *guard) {
  MaConn *conn = guard->conn;
  auto *cv = static_cast<cvconn *>(conn->data);
  if (!cv) return 0;
  cchar *url = conn->request && conn->request->url ? conn->request->url : "";
  if (router_is_ktxsme()) sendRebuildCache(conn);
  mprLog(conn, 2, "requestCompleted : Closing gk fd %d for URL %s", cv->gk_fd, url);
  if (cv->gk_fd >= 0 && close(cv->gk_fd) < 0)
    mprLog(conn, 2, "requestCompleted : Failed closing gk fd %d for URL %s, Error %s", cv->gk_fd,
           url, plat_strerror(errno));
  // Only after this request's own portal login: a client that asks for
  // the success page without one gets no completion.
  if (cv->redirected != 1 && cv->cpLoginDone &&
      strncmp(url, "/captiveauth/captiveauth_succ.php", 33) == 0) {
    // The comparison covers the 33 characters of the path, so a URL with more text after it also
    // gets here.
    maSetNoKeepAlive(conn);
    if (!conn->disconnected) {
      // Marked before the socket is disconnected, so that it happens once per connection.
      conn->disconnected = 1;
      mprDisconnectSocket(conn->sock);
    }
    mprLog(conn, 2, "requestCompleted captiveportal success page");
    cp_request_libalias_delete(conn);
  }
  cv->redirected = 0;
  cv->cpLoginDone = 0;
  cv->gk_fd = -1;
  cv->reused = -1;
  if (cv->ifname) mprFree(cv->ifname);
  if (cv->config_db_changed) mprFree(cv->config_db_changed);
  // Cleared after the free, because the connection's data outlives this request and would
  // otherwise be freed twice.
  cv->ifname = nullptr;
  cv->config_db_changed = nullptr;
  return 0;
}

} // extern "C"
