// Request failure and redirection.
#include "kit_internal.h"

#include <cstring>

namespace kit {
namespace {

// Characters a Location may carry as they are; everything else is
// %-encoded (control characters, spaces, quotes, non-ASCII).
bool locationSafe(unsigned char c) {
  // The range test runs first, so strchr is not handed 0, which would match the terminator of its
  // own string. '%' passes unchanged, so escapes already present in a target are not encoded
  // twice.
  return c > 0x20 && c < 0x7f && !strchr("\"<>\\^`{|}", c);
}

std::string encodeLocation(cchar *target) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(target); *p; p++) {
    if (locationSafe(*p)) {
      out += static_cast<char>(*p);
    } else {
      out += '%';
      // High four bits, then low four: a space (0x20) becomes "%20" and a CR becomes "%0D", so a
      // target cannot break out of its header line. The pointer is unsigned, which keeps the index
      // within 0 to 15 for bytes of 0x80 and above.
      out += hex[*p >> 4];
      out += hex[*p & 15];
    }
  }
  return out;
}

// Reports the error first, then marks the connection so that it is not kept for another request.
// The va_list is used up by the report; the caller that started it must still end it.
void failWith(MaConn *conn, int code, bool closeConn, cchar *fmt, va_list args) {
  reportRequestError(conn, code, fmt, args);
  if (closeConn) {
    if (conn->priv) cpriv(conn)->closeAfter = true;
    conn->keepAliveCount = 0;
  }
}

} // namespace
} // namespace kit

using namespace kit;

extern "C" {

// Turns a failure into the response's code and body. The first error of a request wins: later
// calls return at once, so callers may report again while parsing goes on without changing the
// answer.
void reportRequestError(MaConn *conn, int code, cchar *fmt, va_list args) {
  MaRequest *req = conn->request;
  MaResponse *resp = conn->response;
  if (req) {
    if (req->errorReported) return;
    req->errorReported = 1;
    req->failed = 1;
  }
  if (resp) resp->flags |= MA_RESP_NO_CACHE;
  // Allocated from the request where there is one, otherwise from the connection, where the early
  // return below has to free it by hand.
  char *msg = mprVasprintf(req ? static_cast<MprCtx>(req) : conn, 4096, fmt, args);
  if (!msg) return;
  if (!req || !resp) {
    mprLog(conn, 2, "\"%s\", code %d: %s.", maGetHttpCodeString(code), code, msg);
    mprFree(msg);
    return;
  }
  resp->code = code;
  mprLog(conn, 2, "Error: \"%s\", code %d for URI \"%s\", file \"%s\": %s.",
         maGetHttpCodeString(code), code, req->uri ? req->uri : "",
         req->filename ? req->filename : "", msg);
  if (resp->flags & MA_RESP_HEADERS_SENT) {
    // Too late for another answer: end the connection after this one.
    if (conn->priv) cpriv(conn)->closeAfter = true;
    return;
  }
  // A configured error document takes precedence over the errorPage hook. Either one is answered
  // as a 302 to that page, which replaces the code set above; with neither, the small HTML body
  // below is built.
  if (req->location) {
    cchar *doc = maLookupErrorDocument(req->location, code);
    char *target = nullptr;
    if (doc)
      target = mprStrdup(req, doc);
    else if (conn->http->hooks.errorPage)
      target = conn->http->hooks.errorPage(conn, code);
    if (target) {
      maRedirect(conn, 302, target);
      // Both sources hand over a string that this function must free, and maRedirect has finished
      // with it by now.
      mprFree(target);
      return;
    }
  }
  // The message can quote text sent by the client, such as a method name or Host value, so it is
  // escaped before it goes into HTML.
  char *text = mprEscapeHtml(resp, msg);
  resp->altBody = mprAsprintf(resp, -1,
                              "<!DOCTYPE html>\r\n"
                              "<html><head><title>Document Error: %s</title></head>\r\n"
                              "<body><h2>Access Error: %d -- %s</h2>\r\n<p>%s</p>\r\n"
                              "</body>\r\n</html>\r\n",
                              maGetHttpCodeString(code), code, maGetHttpCodeString(code), text);
  resp->mimeType = mprStrdup(resp, "text/html");
}

void maFailRequest(MaConn *conn, int code, cchar *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  failWith(conn, code, false, fmt, ap);
  va_end(ap);
}

void maFailConnection(MaConn *conn, int code, cchar *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  failWith(conn, code, true, fmt, ap);
  va_end(ap);
}

// Like maFailConnection, but also drops the socket. The report comes first, while the connection
// is still whole.
void maAbortConnection(MaConn *conn, int code, cchar *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  failWith(conn, code, true, fmt, ap);
  va_end(ap);
  conn->disconnected = 1;
  if (conn->sock) mprDisconnectSocket(conn->sock);
}

void maRedirect(MaConn *conn, int code, cchar *url) {
  MaRequest *req = conn->request;
  MaResponse *resp = conn->response;
  if (!req || !resp || !url) return;
  // Codes outside 300 to 399 are turned into 302, so passing 200 gives a 302.
  if (code < 300 || code > 399) code = 302;
  std::string target;
  if (strstr(url, "://")) {
    target = url;
  } else {
    std::string host;
    // The client's own Host value is used as it came, with any port it carried. The port is
    // therefore added only in the other branch, which starts from a bare address.
    if (req->hostName && *req->hostName) {
      host = req->hostName;
    } else {
      cchar *ip = conn->ipAddr && *conn->ipAddr ? conn->ipAddr
                                                : (conn->sock ? conn->sock->ipAddr : nullptr);
      host = ip && *ip ? ip : "localhost";
      // A colon means an IPv6 address, which needs brackets to keep it apart from the port: "::1"
      // on plain port 8080 gives "[::1]:8080".
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      bool defaultPort = (conn->secure && conn->port == 443) || (!conn->secure && conn->port == 80);
      if (conn->port > 0 && !defaultPort) host += ":" + std::to_string(conn->port);
    }
    std::string path;
    if (url[0] == '/') {
      path = url;
    } else {
      std::string base = req->url ? req->url : "/";
      // Keeps everything up to the last slash: with url "/docs/a.html", a target "b.html" becomes
      // "/docs/b.html". If there is no slash, npos + 1 wraps to 0 and the base is empty.
      base.resize(base.rfind('/') + 1);
      path = base + url;
    }
    target = std::string(conn->secure ? "https" : "http") + "://" + host + path;
  }
  cchar *finalTarget = target.c_str();
  if (req->redirectCallback) {
    // A target the callback changed is not the one the status was chosen
    // for: it goes out as a temporary redirect, never cached.
    cchar *t = req->redirectCallback(conn, code, finalTarget);
    if (t && strcmp(t, finalTarget) != 0) code = 302;
    if (t) finalTarget = t;
  }
  // Encoding follows the callback, so a target it supplied is encoded too.
  std::string location = encodeLocation(finalTarget);
  resp->code = code;
  maSetHeader(conn, 0, "Location", "%s", location.c_str());
  // Encoding leaves '&' and the single quote alone, so the link still needs HTML escaping.
  char *href = mprEscapeHtml(resp, location.c_str());
  resp->altBody = mprAsprintf(resp, -1,
                              "<!DOCTYPE html>\r\n"
                              "<html><head><title>Redirect (%d)</title></head>\r\n"
                              "<body><h1>Redirect (%d)</h1>\r\n"
                              "<p>The document has moved <a href=\"%s\">here</a>.</p>\r\n"
                              "</body>\r\n</html>\r\n",
                              code, code, href);
  resp->mimeType = mprStrdup(resp, "text/html");
  req->redirected = 1;
}

} // extern "C"
