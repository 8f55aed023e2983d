// Request and response accessors: URI, callbacks, headers, response code
// and type, form variables, CGI-style environment variables and status
// texts.
#include "kit_internal.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

namespace kit {

// Turns client input into request state and gives callers access to that state and to the
// response. Url-encoded text goes through addVars, which decodes each pair, charges it to the
// connection's variable totals and, for the request's own form table, asks the program's hook
// before storing it. Setting a new URI normalizes the path and maps the request again, and the
// environment step turns stored headers into CGI-style names before the program's callback runs.
// The accessors check that the request or response exists, so a call made without one does nothing
// or answers null or the default.
bool takeRequestVar(MaConn *conn, size_t bytes) {
  ConnPriv *cp = cpriv(conn);
  MaHttp *http = conn->http;
  // The totals are kept in the connection's private state, so url-encoded pairs and upload parts
  // draw on the same two limits.
  cp->varBytes += static_cast<int64_t>(bytes);
  // Counted before the test: with a limit of 100 the 100th variable passes and the 101st fails the
  // request.
  if (++cp->varCount > http->limitRequestVars) {
    maFailRequest(conn, 413, "Too many request variables");
    return false;
  }
  if (cp->varBytes > http->limitRequestVarSize) {
    maFailRequest(conn, 413, "Request variables too large");
    return false;
  }
  return true;
}

// Without a hook all names are accepted; otherwise a zero answer keeps the name out.
bool takeFormVarName(MaConn *conn, cchar *name) {
  MaFormVarHook hook = conn->http ? conn->http->hooks.formVar : nullptr;
  return !hook || hook(conn, name);
}

// Pairs are split before they are decoded, so an encoded '&' or '=' stays part of its name or
// value. A null conn means no counting and no hook.
void addVars(MaConn *conn, MprHashTable *table, cchar *buf, int len) {
  if (!table || !buf || len <= 0) return;
  std::string_view s(buf, static_cast<size_t>(len));
  std::string k, v;
  size_t i = 0;
  // The bound is inclusive because i may equal the size after a trailing '&': "a=1&" leaves i at
  // 4, yields one empty pair, and i becomes 5, which ends the loop.
  while (i <= s.size()) {
    size_t j = s.find('&', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view pair = s.substr(i, j - i);
    i = j + 1;
    if (pair.empty()) continue;
    // The first '=' splits the pair: "a=b=c" gives a the value "b=c", and "a" alone gives it an
    // empty value.
    size_t eq = pair.find('=');
    k.assign(pair.substr(0, eq));
    v.assign(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    char *dk = mprUrlDecode(nullptr, k.c_str());
    char *dv = mprUrlDecode(nullptr, v.c_str());
    bool take = dk && dv && *dk;
    // Decoded lengths are charged before the hook is asked, so a name the hook refuses still uses
    // up the limits.
    bool over = take && conn && !takeRequestVar(conn, strlen(dk) + strlen(dv));
    // Only the request's own table is the client's way into a program.
    if (take && !over && conn && conn->request && table == conn->request->formVars)
      take = takeFormVarName(conn, dk);
    if (take && !over) mprAddHashString(table, dk, dv);
    mprFree(dk);
    mprFree(dv);
    // The request has already failed here; pairs stored earlier stay in the table.
    if (over) return;
  }
}

} // namespace kit

using namespace kit;

extern "C" {

void maSetRequestUri(MaConn *conn, cchar *uri, cchar *query) {
  MaRequest *req = conn->request;
  if (!req || !uri) return;
  // Kept because the new URI may inherit its query below: the query argument wins, then a query
  // within uri, then the old one.
  MprUri *old = req->parsedUri;
  MprUri *up = mprParseUri(req, uri);
  if (!up) return;
  if (query)
    up->query = mprStrdup(up, query);
  else if (!up->query && old && old->query)
    up->query = mprStrdup(up, old->query);
  // Decoding comes before normalizing, so that dots and slashes written as escapes are normalized
  // too.
  char *decoded = decodePath(req, up->path);
  char *url = decoded && decoded[0] == '/' ? mprNormalizePath(req, decoded) : nullptr;
  if (!url) {
    maFailRequest(conn, 400, "Bad URL");
    return;
  }
  // Replaced only once the new URL has proved good; a rejected one leaves the old URI, url and
  // file name in place.
  req->parsedUri = up;
  req->url = url;
  // The old file name belongs to the old URL, so it is cleared before the mapping is redone.
  req->filename = nullptr;
  mapLocation(conn);
}

void maSetRedirectCallback(MaConn *conn, const char *(*fn)(MaConn *, int, cchar *)) {
  if (conn->request) conn->request->redirectCallback = fn;
}

void maSetEnvCallback(MaConn *conn, void (*fn)(MaConn *)) {
  if (conn->request) conn->request->envCallback = fn;
}

void maSetForkCallback(MaConn *conn, void (*fn)(void *), void *arg) {
  if (!conn->request) return;
  conn->request->forkCallback = fn;
  conn->request->forkData = arg;
}

cchar *maGetHeader(MaConn *conn, cchar *name) {
  return conn->request ? static_cast<cchar *>(mprLookupHash(conn->request->headers, name))
                       : nullptr;
}

// The value is formatted and cleaned first; a name with a space, a control character or a colon
// then makes the call do nothing.
void maSetHeader(MaConn *conn, int allowMultiple, cchar *key, cchar *fmt, ...) {
  MaResponse *resp = conn->response;
  if (!resp || !key || !*key) return;
  va_list ap;
  va_start(ap, fmt);
  std::string v = vformat(fmt, ap);
  va_end(ap);
  // Header text never carries line breaks.
  for (auto &c : v)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  for (cchar *k = key; *k; k++)
    if (!isgraph(static_cast<unsigned char>(*k)) || *k == ':') return;
  cchar *old = static_cast<cchar *>(mprLookupHash(resp->headers, key));
  // Values are joined by a line feed, as in "a\nb". The new value was cleaned before this, so it
  // can't bring in a separator of its own.
  if (allowMultiple && old) v = std::string(old) + "\n" + v;
  mprAddHashString(resp->headers, key, v.c_str());
}

void maSetResponseCode(MaConn *conn, int code) {
  if (conn->response) conn->response->code = code;
}

void maSetResponseMimeType(MaConn *conn, cchar *mimeType) {
  if (conn->response) conn->response->mimeType = mprStrdup(conn->response, mimeType);
}

void maSetEntityLength(MaConn *conn, int64_t len) {
  if (conn->response) conn->response->entityLength = len;
}

void maDontCacheResponse(MaConn *conn) {
  if (conn->response) conn->response->flags |= MA_RESP_NO_CACHE;
}

// Stores directly, without the limits or the name hook; code that passes on client input has to
// apply those first, as the upload filter does.
void maSetFormVar(MaConn *conn, cchar *var, cchar *value) {
  if (conn->request) mprAddHashString(conn->request->formVars, var, value);
}

void maSetIntFormVar(MaConn *conn, cchar *var, int value) {
  maSetFormVar(conn, var, std::to_string(value).c_str());
}

cchar *maGetFormVar(MaConn *conn, cchar *var, cchar *defaultValue) {
  cchar *v =
      conn->request ? static_cast<cchar *>(mprLookupHash(conn->request->formVars, var)) : nullptr;
  return v ? v : defaultValue;
}

// The default stands in only for a missing variable: "12abc" gives 12 and "abc" gives 0.
int maGetIntFormVar(MaConn *conn, cchar *var, int defaultValue) {
  cchar *v = maGetFormVar(conn, var, nullptr);
  return v ? atoi(v) : defaultValue;
}

void maAddVars(MprHashTable *table, cchar *buf, int len) {
  addVars(nullptr, table, buf, len);
}

void maAddVarsFromQueue(MprHashTable *table, MaQueue *q) {
  MaConn *conn = q->conn;
  if (!table) table = conn->request->formVars;
  // A lone packet can be parsed without copying. Several are joined first, since a pair may be
  // split between two of them, such as "a=1&b" and "=2".
  MaPacket *only = q->first && !q->first->next ? q->first : nullptr;
  if (only && only->content) {
    // A joined form body: parsed where it lies.
    addVars(conn, table, only->content->start, maGetPacketLength(only));
    return;
  }
  std::string body;
  for (MaPacket *p = q->first; p; p = p->next)
    if (p->content) body.append(p->content->start, static_cast<size_t>(maGetPacketLength(p)));
  addVars(conn, table, body.data(), static_cast<int>(body.size()));
}

void maCreateEnvVars(MaConn *conn) {
  MaRequest *req = conn->request;
  if (!req) return;
  for (MprHash *hp = mprGetFirstHash(req->headers); hp; hp = mprGetNextHash(req->headers, hp)) {
    // "Proxy" would become HTTP_PROXY, which programs take as their proxy.
    if (strcasecmp(hp->key, "proxy") == 0) continue;
    // Only letters, digits and '-' (as '_'): "X_Foo" cannot pose as the
    // "X-Foo" a proxy sets, and no odd name reaches the environment.
    std::string name = "HTTP_";
    bool plain = true;
    // "X-Foo" becomes HTTP_X_FOO. One character outside the permitted set drops the whole header
    // rather than shortening its name.
    for (cchar *k = hp->key; *k && plain; k++) {
      unsigned char c = static_cast<unsigned char>(*k);
      plain = isalnum(c) || c == '-';
      name += c == '-' ? '_' : static_cast<char>(toupper(c));
    }
    if (!plain) continue;
    mprAddHashString(req->envVars, name.c_str(), static_cast<cchar *>(hp->data));
  }
  // Called last, so the program's callback finds the header variables already in place.
  if (req->envCallback) req->envCallback(conn);
}

// Answers fixed literals that the caller must not free; a code without a case, such as 418, gets
// the default text, never null.
cchar *maGetHttpCodeString(int code) {
  switch (code) {
  case 100:
    return "Continue";
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 204:
    return "No Content";
  case 206:
    return "Partial Content";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Moved Temporarily";
  case 303:
    return "See Other";
  case 304:
    return "Not Modified";
  case 307:
    return "Temporary Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Unsupported Method";
  case 408:
    return "Request Timeout";
  case 411:
    return "Length Required";
  case 413:
    return "Request Too Large";
  case 414:
    return "Request-URI Too Large";
  case 417:
    return "Expectation Failed";
  case 431:
    return "Request Header Fields Too Large";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  case 505:
    return "Http Version Not Supported";
  default:
    return "Custom error";
  }
}

} // extern "C"
