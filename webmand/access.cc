// The interface check and URL policy of the management-access handler, the
// port and editor fix-up, and the redirect callback.
#include <cerrno>
#include <cstring>
#include <string>

#include <quarn/hwattr.h>
#include <quarn/product.h>
#include <syslog.h>

#include "access.h"
#include "cvauth.h"
#include "urlpolicy.h"

using webmand::UrlAction;

namespace {

constexpr int kIfnameLen = 40;

cchar *hostText(MaConn *conn) {
  cchar *h = maGetHeader(conn, "host");
  if (h && *h) return h;
  return conn->host && conn->host->name ? conn->host->name : "";
}

product_info_t *productRow() {
  return product_infop ? product_infop : product_info_data();
}

} // namespace

extern "C" {

int http_cvauth_captive_portal_on_intf_supported(void) {
  static int cached = -1; // two first calls compute the same value
  // -1 marks a value not worked out yet; 0 or more is final, so the attribute is not looked up
  // again.
  if (cached >= 0) return cached;
  int value = 0;
  const product_info_t *row = productRow();
  if (row && row->product_id == 169 && zyk_sub_model_is_routing()) {
    uint32_t v = 0;
    const char *name = "webmand.cvauth_captive_portal_on_interfaces_supported";
    int rc = hwattr_get_value(name, &v, sizeof v);
    if (rc == 0) {
      value = static_cast<int>(v);
    } else if (rc == HWATTR_NOT_PRESENT) {
      syslog(LOG_DEBUG, "HWATTR: Attribute '%s' not present in Db\n", name);
    } else if (rc == HWATTR_NOENT) {
      errno = ENOENT;
    } else {
      syslog(LOG_CRIT, "HWATTR: Error retrieving '%s' variable value\n", name);
    }
    if (rc != 0) value = 0;
  }
  // The attribute is unsigned: 0xFFFFFFFF would turn into -1 here, be taken for not worked out yet
  // and repeat the lookup at each call, so negatives become 0.
  cached = value < 0 ? 0 : value;
  return cached;
}

// Decides from the name of the socket's interface. Each refusal fails the request with 401 before
// returning -32; on success the flags left in cv steer redirectInterface.
int checkInterface(MaConn *conn) {
  cvconn *cv = static_cast<cvconn *>(conn->data);
  char name[kIfnameLen] = "";
  if (!conn->sock || !get_ifname(name, sizeof name, conn->sock->fd)) {
    mprLog(conn, 0, "GET IFNAME FAILED");
    maFailRequest(conn, 401, "Could not determine required interface for %s",
                  conn->listen && conn->listen->ipAddr ? conn->listen->ipAddr : "");
    return -32;
  }
  // Interface lists by number: 0 for plain HTTP, 1 for a secure connection, 3 for the VPN portal;
  // the captive portal's list, 2, is asked further down.
  int list = conn->secure ? 1 : 0;
  bool onService = is_interface_allowed(name, list) != 0;
  bool onVpn = is_interface_allowed(name, 3) != 0;
  if (!onService && !onVpn) {
    mprLog(conn, 0, "GET ALLOWED FAILED %s", name);
    maFailRequest(conn, 401, "Interface %s is not authorized for HTTP access", name);
    return -32;
  }
  // Being listed is not enough, the service must be on too. An interface in list 0 alone, with web
  // management off, passes the check above but ends in the 401 below.
  cv->mgmtIf = get_web_management() && onService;
  cv->dvpnIf = get_dynamic_vpn() && onVpn;
  mprLog(conn, 3,
         cv->mgmtIf ? "interface %s is authorized for web-management"
                    : "interface %s is NOT authorized for web-management",
         name);
  mprLog(conn, 3,
         cv->dvpnIf ? "interface %s is authorized for DVPN"
                    : "interface %s is NOT authorized for DVPN",
         name);
  if (!cv->mgmtIf && !cv->dvpnIf) {
    mprLog(conn, 3, "interface is not valid for vuweb or dynamic-vpn");
    maFailRequest(conn, 401, "Interface %s is not authorized for HTTP access", name);
    return -32;
  }
  if (cv->ifname) mprFree(cv->ifname);
  cv->ifname = mprStrdup(cv, name);
  mprLog(conn, 3, "Access allowed on Interface %s", name);
  // Once cpIf is 1 it is kept and the gatekeeper is not asked again. A failed query leaves cpIf as
  // it was and does not refuse the request.
  if ((is_oz_product || http_cvauth_captive_portal_on_intf_supported()) && cv->cpIf != 1 &&
      cv->reused != -1) {
    uint32_t index = 0;
    char rx[kIfnameLen];
    // get_rx_ifl also returns 0 after sending a central redirect, with index 0, so the index is
    // tested before it is used for a name.
    if (get_rx_ifl(conn, &index) == 0 && index != 0 && getifnamebyidx(index, rx, sizeof rx) &&
        is_interface_allowed(rx, 2))
      cv->cpIf = 1;
  }
  return 0;
}

// Each path returns 0: the outcome is the rewritten URI, the redirect or the untouched request.
// The captive portal is settled before the URL policy is asked.
int redirectInterface(MaConn *conn) {
  MaRequest *req = conn->request;
  cvconn *cv = static_cast<cvconn *>(conn->data);
  std::string path = req->url ? req->url : "";
  char keyword[256] = "";
  get_url_keyword(keyword, sizeof keyword);
  // 255 characters still pass, 256 lead to /error.
  if (path.size() > 255) {
    mprLog(conn, 0, "URI is too long to handle.\n");
    maSetRequestUri(conn, "/error", nullptr);
    return 0;
  }
  std::string urlText = webmand::management_url_text(keyword);
  maSetFormVar(conn, "management_url", urlText.c_str());
  mprLog(conn, 7, "redirectInterface uri %s segment %s mgmtIf %u dvpnIf %u keyword %s",
         path.c_str(), webmand::first_segment(path).c_str(), cv->mgmtIf, cv->dvpnIf, keyword);

  // A client on a portal interface that has not logged in stops in this block, even when mgmtIf or
  // dvpnIf is set.
  if (cv->cpIf == 1 && cv->cpAuthenticated != 1) {
    // Zero from either of these two calls means that the client has been sent elsewhere, so no
    // local page may be chosen; the access-control server goes ahead of the https upgrade.
    if (redirect_to_zq(conn) == 0) return 0;
    if (cp_process_https(conn) == 0) {
      mprLog(conn, 7, "redirectInterface : redirecting to https");
      return 0;
    }
    cp_set_page_vars(conn);
    int status = 0;
    check_pre_login_status(conn, &status);
    const char *target;
    // 2 also stands for a gatekeeper that failed to answer, so such a client gets the held page.
    if (status == 2) {
      maSetIntFormVar(conn, "cp_success", 2);
      target = "/captiveauth/captiveauth_held.php";
    } else {
      // The outcome pages come only from the filter's login in the same
      // request: a client's own request for them gets the login page.
      target = "/captiveauth/captiveauth_login.php";
    }
    mprLog(conn, 7, "redirectInterface : captive portal page %s", target);
    maSetRequestUri(conn, mprStrdup(req, target), nullptr);
    return 0;
  }

  // The policy is on the page the request runs: an extra path after it
  // ("/index.php/x.css") changes nothing.
  cchar *script = maScriptUrl(conn);
  std::string page = script ? script : path;
  webmand::UrlRequest r;
  r.mgmtIf = cv->mgmtIf;
  r.dvpnIf = cv->dvpnIf;
  r.keyword = keyword;
  r.path = page;
  r.get = req->method == MA_REQ_GET;
  cchar *cookie = maGetHeader(conn, "cookie");
  r.cookie = cookie ? cookie : "";
  if (r.dvpnIf && !r.mgmtIf && page.find_first_not_of('/') == std::string::npos)
    mprLog(conn, 7, "URI token is NULL\n");
  webmand::UrlDecision d = webmand::url_policy(r);
  if (d.log) mprLog(conn, 3, "%s (interface %s, uri %s)", d.log, cv->ifname, path.c_str());
  if (d.mgtUrlLogin) maSetFormVar(conn, "dvpn_mgt_url_login", urlText.c_str());
  if (d.action == UrlAction::Rewrite) {
    maSetRequestUri(conn, d.target.c_str(), nullptr);
  } else if (d.action == UrlAction::Redirect) {
    mprLog(conn, 3, "%s is not the management url. Redirecting to mgt url /%s\n", path.c_str(),
           keyword);
    maRedirect(conn, 302, d.target.c_str());
  }
  return 0;
}

int redirectUri(MaConn *conn) {
  MaRequest *req = conn->request;
  MprUri *up = req->parsedUri;
  if (!up) return 0;
  mprLog(conn, 3, "redirectUri url %s host %s port %d conn port %d", req->url,
         up->host ? up->host : "", up->port, conn->port);
  // The client may name any port in its URI; from here on the parsed URI carries the connection's
  // own.
  up->port = conn->port;
  // /editor/a?x=1 runs /editor.php with the encoded path /editor/a followed by &x=1 as its query.
  if (strncmp(req->url, "/editor/", 8) == 0) {
    std::string query = webmand::uri_path_encode(req->url);
    if (up->query && *up->query) query += std::string("&") + up->query;
    mprLog(conn, 3, "Editor path %s", req->url);
    mprLog(conn, 3, "Editor redirect %s", query.c_str());
    maSetRequestUri(conn, "/editor.php", query.c_str());
  }
  return 0;
}

char *encodeQueryString(MaConn *conn, cchar *target) {
  MaRequest *req = conn->request;
  if (!target || !strchr(target, '?')) return const_cast<char *>(target);
  MprUri *up = mprParseUri(req, target);
  if (!up) return const_cast<char *>(target);
  char *query = mprUrlEncode(req, up->query ? up->query : "");
  mprLog(conn, 3, "Encoded QueryString is : %s\n", query ? query : "");
  std::string path = up->path ? up->path : "/";
  // A relative path is resolved against the request's directory: with /a/b.php as the URL, c.php
  // becomes /a/c.php.
  if (path.empty() || path[0] != '/') {
    std::string dir = req->url ? req->url : "/";
    dir = dir.substr(0, dir.rfind('/') + 1);
    path = dir + path;
  }
  // Host and port come from this connection, not from the target; the target's scheme is kept if
  // it has one.
  char *out = mprFormatUri(req, up->scheme ? up->scheme : (conn->secure ? "https" : "http"),
                           hostText(conn), conn->port, path.c_str(), query);
  mprLog(conn, 3, "Final uri is %s\n", out ? out : "");
  return out ? out : const_cast<char *>(target);
}

const char *redirectCallback(MaConn *conn, int, cchar *target) {
  MaRequest *req = conn->request;
  if (auto *cv = static_cast<cvconn *>(conn->data)) cv->redirected = 1;
  cchar *url = req && req->url ? req->url : "";
  mprLog(conn, 2, "redirectCallback url %s", url);
  mprLog(conn, 5, "redirectCallback target %s", target ? target : "");
  // Compares a prefix of 12 characters, so paths below /dynamic-vpn match as well.
  if (strncmp(url, "/dynamic-vpn", 12) != 0) return target;
  // Over plain HTTP the given target is dropped and the client starts again at the https portal
  // page.
  if (!conn->secure) {
    mprLog(conn, 3, "Set host secure to true for dvpn");
    mprLog(conn, 3, "Redirect to dynamic vpn login page");
    return mprAsprintf(req, -1, "https://%s/dynamic-vpn", hostText(conn));
  }
  return encodeQueryString(conn, target);
}

} // extern "C"
