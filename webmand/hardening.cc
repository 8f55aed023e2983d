// Connection cap, Host-header check and error-page redirect.
#include "hardening.h"

#include <cstring>
#include <utility>

extern "C" {

int maGetConnCount(MaHost *host, cchar *ip) {
  return maCountConnsFrom(host, ip);
}

int admitConnection(MaHost *host, MprSocket *sock, cchar *ip, int port) {
  if (maGetConnCount(host, ip) > WEBMAND_MAX_CONNS_PER_ADDR) {
    mprLog(host, 4, "Too many concurrent connections from %s", ip);
    return 0;
  }
  return 1;
}

int is_valid_host_header(cchar *value) {
  if (!value) return 1;
  return strspn(value, WEBMAND_HOST_CHARS) == strlen(value);
}

int checkHostHeader(MaConn *conn, cchar *name, cchar *value) {
  if (strcasecmp(name, "host") != 0 || is_valid_host_header(value)) return 1;
  maFailRequest(conn, 404, "Invalid host header");
  return 0;
}

char *errorPageTarget(MaConn *conn, int status) {
  // The error page itself failing would send the client round in circles:
  // it gets the kit's error body instead.
  if (conn->request && conn->request->url &&
      strncmp(conn->request->url, "/servererror.php", 16) == 0)
    return nullptr;
  return mprAsprintf(conn->request ? static_cast<MprCtx>(conn->request) : conn, -1,
                     WEBMAND_ERROR_PAGE, status);
}

void install_request_hardening(MaHttp *http) {
  maSetAcceptHook(http, admitConnection);
  maSetHeaderHook(http, checkHostHeader);
  maSetErrorPageHook(http, errorPageTarget);
}

} // extern "C"
