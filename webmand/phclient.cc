// The phone-home client handler: every request of its locations maps onto
// one of the application's few resources.
#include <cstring>

#include "cvauth.h"

namespace {

struct Route {
  const char *contains;
  const char *target;
};
// Searched from the top, and the first name found anywhere in the path wins, so leading
// directories don't matter.
const Route kRoutes[] = {
    {"phone-home-client.css", "/stylesheet/phone-home-client.css"},
    {"jquery.js", "/jquery.js"},
    {"images/logo.png", "/images/logo_qem.png"},
    {"phone-home-client.js", "/phone-home-client.js"},
    {"activation_page.py", "/activation_page.py"},
    {"images/bg.png", "/images/bg.png"},
    {"servererror.php", "/index.html"},
};

} // namespace

// Returns 1 without a request, else 0 after rewriting the URI. "/phc/jquery.js" becomes
// "/jquery.js", "/phc/" has no extension and becomes "/index.html", and "/phc/a.txt" matches no
// route and becomes "/servererror.php".
extern "C" int modifyphClientRequests(MaConn *conn) {
  MaRequest *req = conn->request;
  if (!req) {
    mprError(conn, "req doesn't exist");
    return 1;
  }
  cchar *path = req->url ? req->url : "";
  mprLog(conn, 6, "modifyphClientRequests url:%s", path);
  cchar *target = nullptr;
  if (!req->parsedUri || !req->parsedUri->ext || !*req->parsedUri->ext) {
    target = "/index.html";
  } else {
    for (const Route &r : kRoutes)
      if (strstr(path, r.contains)) {
        target = r.target;
        break;
      }
    if (!target) {
      mprError(conn, "URL(%s) doesn't match for redirection", path);
      target = "/servererror.php";
    }
  }
  maSetRequestUri(conn, target, nullptr); // the query stays
  return 0;
}
