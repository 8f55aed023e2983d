// Captive portal: the gatekeeper's portal queries, the signed redirect to
// the access-control server, the HTTPS upgrade and the portal filter.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "access.h"
#include "cvauth.h"
#include "gatekeeper.h"
#include "urlpolicy.h"
#include "zqsign.h"

#include "quarn/plat_const.h"

namespace {

// rewriteTo skips the first character when it joins these to the document root, so each must begin
// with a slash.
constexpr const char *kLogin = "/captiveauth/captiveauth_login.php";
constexpr const char *kHeld = "/captiveauth/captiveauth_held.php";
constexpr const char *kFail = "/captiveauth/captiveauth_fail.php";
constexpr const char *kSucc = "/captiveauth/captiveauth_succ.php";

gk_client_addr_t clientAddr(MaConn *conn) {
  gk_client_addr_t c{};
  gk_set_text(c.addr, sizeof c.addr, conn->remoteIpAddr);
  return c;
}

// This is the client's text when the header is present, so the two functions that build a URL from
// it pass it through uri_path_encode first.
cchar *hostText(MaConn *conn) {
  cchar *h = maGetHeader(conn, "host");
  if (h && *h) return h;
  return conn->host && conn->host->name ? conn->host->name : "";
}

// gk_addr holds the address's first octet in its least significant byte
// (the device's memory order).
std::string dotted(uint32_t addr) {
  // Shifting gives the same bytes on any machine: 0x0100A8C0 yields 192, 168, 0 and 1 in that
  // order, which is the network order that s_addr needs. A failed conversion gives an empty text.
  unsigned char b[4] = {static_cast<unsigned char>(addr), static_cast<unsigned char>(addr >> 8),
                        static_cast<unsigned char>(addr >> 16),
                        static_cast<unsigned char>(addr >> 24)};
  struct in_addr a;
  memcpy(&a.s_addr, b, 4);
  char buf[INET_ADDRSTRLEN] = "";
  if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return "";
  return buf;
}

// Local address and port of the connection as numeric texts; false on error.
bool localName(MaConn *conn, std::string &host, int &port, int *err = nullptr) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (!conn->sock || getsockname(conn->sock->fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0) {
    // A failed getsockname is reported as a getnameinfo code, so err is nonzero on both failures
    // and cp_process_https can return it as such.
    if (err) *err = EAI_SYSTEM;
    return false;
  }
  char h[NI_MAXHOST], s[NI_MAXSERV];
  // With the numeric flags no name lookup takes place, and the service text is a decimal port that
  // atoi can read.
  int rc = getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, h, sizeof h, s, sizeof s,
                       NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc != 0) {
    if (err) *err = rc;
    return false;
  }
  host = h;
  port = atoi(s);
  return true;
}

// Rewrites the request to a portal page and maps it to its file (the
// handler was chosen already when the body arrives).
void rewriteTo(MaConn *conn, const char *path) {
  MaRequest *req = conn->request;
  maSetRequestUri(conn, path, nullptr);
  req->pathInfo = req->scriptName = req->pathTranslated = nullptr; // the page has none
  // Worked out only when the request has no filename after the rewrite; an existing one is left
  // alone.
  if (!req->filename && req->host && req->host->documentRoot)
    req->filename = mprJoinPath(req, req->host->documentRoot, req->url + 1);
}

cchar *currentUri(MaConn *conn) {
  MaRequest *req = conn->request;
  // A rewritten request's path, else the request line's URI with its query.
  if (req->uri && req->url && req->parsedUri && req->parsedUri->path &&
      strncmp(req->uri, req->parsedUri->path, strlen(req->parsedUri->path)) == 0)
    return req->uri;
  return req->url ? req->url : "";
}

} // namespace

extern "C" {

int cpStrCmpAnyCase(const char *a, const char *b) {
  if (!a || !b) return -1;
  return strcasecmp(a, b) == 0 ? 0 : 1;
}

void cp_set_page_vars(MaConn *conn) {
  auto *cv = static_cast<cvconn *>(conn->data);
  const cvauthData *d = cv ? cv->settings : nullptr;
  if (!d) return;
  const std::pair<const char *, const char *> vars[] = {
      {"cp_footer_text_color", d->ftr_txtcolor},
      {"cp_footer_bgcolor", d->ftr_bgcolor},
      {"cp_footer_message", d->ftr_msg},
      {"cp_form_reset_label", d->form_reset_lbl},
      {"cp_form_submit_label", d->form_submit_lbl},
      {"cp_form_header_text_color", d->frm_hdr_txtcolor},
      {"cp_form_header_bgcolor", d->frm_hdr_bgcolor},
      {"cp_form_header_message", d->frm_msg},
      {"cp_banner_message", d->bnr_msg},
      {"cp_header_message", d->hdr_msg},
      {"cp_header_text_color", d->hdr_txtcolor},
      {"cp_header_bgcolor", d->hdr_bgcolor},
      {"cp_header_logo", d->hdr_logo},
  };
  for (const auto &v : vars)
    maSetFormVar(conn, v.first, v.second);
}

// Asks the gatekeeper for the interface index that belongs to the client's address. Callers must
// look at index as well as the result: 0 with index 0 can mean that the client has already been
// redirected.
int get_rx_ifl(MaConn *conn, uint32_t *index) {
  *index = 0;
  mprLog(conn, 3, "get_rx_ifl : entry ");
  gk_client_addr_t client = clientAddr(conn);
  mprLog(conn, 3, "In get_rx_ifl function IP %s\n", client.addr);
  gk_msg_t msg{}, reply{};
  gk_cwa_tail_t tail{};
  msg.gk_type = 9;
  int rc = send_gatekeeper_request(conn, &msg, nullptr, &client, &reply, &tail);
  // The answer counts only if the call worked, the type echoes the request's 9 and gk_data is 0;
  // otherwise index is still 0 from the top.
  if (rc != 0 || reply.gk_type != 9 || reply.gk_data != 0) {
    mprLog(conn, 7, "GateKeeper returned  [Rc - %d], [Type - %d ], [Data %d ], [GKTYPE-%d]\n", rc,
           reply.gk_type, reply.gk_data, 9);
    return 1;
  }
  *index = reply.gk_addr;
  mprLog(conn, 3, "Gatekeeper returned Success: ifl %d\n", *index);
  mprLog(conn, 3, "CWA cwa_url %s is_static_cwa %d ", tail.cwa_url, tail.is_static_cwa);
  // Only the exact value 0xAA turns this on. The index is cleared again so that callers don't
  // treat the interface as a portal one after the redirect.
  if (tail.is_static_cwa == 0xAA) {
    mprLog(conn, 3, "CWA enabled. Redirecting to %s\n", tail.cwa_url);
    *index = 0;
    maRedirect(conn, 302, tail.cwa_url);
  }
  return 0;
}

// Any result but type 13 with gk_data 3 becomes 2, held. A gatekeeper that cannot be reached
// therefore blocks logins instead of letting them through.
int check_pre_login_status(MaConn *conn, int *status) {
  *status = 0;
  gk_client_addr_t client = clientAddr(conn);
  mprLog(conn, 3, "In check_pre_login_status function IP %s\n", client.addr);
  gk_msg_t msg{}, reply{};
  msg.gk_type = 13;
  int rc = send_gatekeeper_request(conn, &msg, nullptr, &client, &reply, nullptr);
  if (rc == 0 && reply.gk_type == 13 && reply.gk_data == 3) {
    mprLog(conn, 3, "Gatekeeper returned prelogin status : Heldstate_False %d\n", reply.gk_data);
    *status = 3;
  } else {
    mprLog(conn, 3, "Gatekeeper returned prelogin status : Heldstate_True %d rc %d type %d \n",
           reply.gk_data, rc, reply.gk_type);
    *status = 2;
  }
  return 0;
}

// Runs the login in two queries, the held state first and then the credentials, so a held client's
// password is not sent on.
int captiveAuthenticate(MaConn *conn, const char *user, const char *password, char *banner,
                        char *addr) {
  int held = 0;
  check_pre_login_status(conn, &held);
  if (held == 2) {
    mprLog(conn, 9, "Session is in Held state");
    return 2;
  }
  std::string local;
  int localPort = 0;
  if (!localName(conn, local, localPort)) {
    maFailRequest(conn, 500, "Webauth socket initialization failed");
    return 1;
  }
  gk_captive_auth_req_t req;
  // The listener's port: the request's URI may name any.
  uint32_t port = static_cast<uint32_t>(conn->port);
  if (!gk_fill_captive_auth(&req, user, password, conn->remoteIpAddr, local.c_str(), port)) {
    mprLog(conn, 2, "captiveAuthenticate : credentials too long for the request");
    return 1;
  }
  gk_msg_t msg{}, reply{};
  msg.gk_type = 8;
  int rc = send_gatekeeper_request(conn, &msg, &req, nullptr, &reply, nullptr);
  memset(req.password, 0, sizeof req.password);
  mprLog(conn, 3,
         "captiveAuthenticate : send_gatekeeper_request returned rc[%d] in_gk.gk_type[%d] "
         "in_gk.gk_data[%d]",
         rc, reply.gk_type, reply.gk_data);
  if (rc != 0 || reply.gk_type != 8 || reply.gk_data != 0) return 1;
  // 1025 is the size of the caller's buffer; snprintf cuts a longer banner to fit and still
  // terminates it.
  snprintf(banner, 1025, "%s", reply.gk_text[0] ? reply.gk_text : "Authentication Success");
  std::string a = dotted(reply.gk_addr);
  if (a.empty()) mprLog(conn, 3, "inet_ntop failed with error: %s\n", plat_strerror(errno));
  // Sixteen bytes hold the longest dotted address, 15 characters, and the terminator. If dotted()
  // failed, addr is empty and the login still succeeds.
  snprintf(addr, 16, "%s", a.c_str());
  return 0;
}

int redirectZQ(MaConn *conn, int status, const char *server, uint32_t ifl_index,
               const char *sess_id, const char *gw_id, const uint8_t mac[6], const char *checksum) {
  std::string local;
  int localPort = 0;
  // If this fails, localPort stays 0 and the target is written with http.
  localName(conn, local, localPort);
  // The path goes into the target %-encoded: it is the client's text.
  std::string path = webmand::uri_path_encode(conn->request->url ? conn->request->url : "");
  std::string host = webmand::uri_path_encode(hostText(conn));
  char *url = mprAsprintf(conn->request, 4346,
                          "%s://%s/?target=%s://%s%s&enforcer=%s&acct-session-id=%s&calling-"
                          "station-id=%2.2x-%2.2x-%2.2x-%2.2x-%2.2x-%2.2x&nas-port=%u&checksum=%s",
                          "https", server, localPort == 443 ? "https" : "http", host.c_str(),
                          path.c_str(), webmand::uri_path_encode(gw_id).c_str(), sess_id, mac[0],
                          mac[1], mac[2], mac[3], mac[4], mac[5], ifl_index, checksum);
  if (!url) return -1;
  mprLog(conn, 7, "redirectZQ : urlBuf[%s] ", url);
  maRedirect(conn, status >= 300 && status <= 399 ? status : 302, url);
  return 0;
}

// A result of 1, for a disabled policy or a failed step, lets redirectInterface go on to the https
// upgrade and the local pages.
int redirect_to_zq(MaConn *conn) {
  gk_client_addr_t client = clientAddr(conn);
  gk_msg_t msg{}, reply{};
  gk_zq_params_t zq{};
  msg.gk_type = 12;
  int rc = send_zq_gatekeeper_request(conn, &msg, &client, &reply, &zq);
  // A proper answer with nax_policy 0 is a setting and not an error; it has its own test only to
  // be logged apart from the failures below.
  if (rc == 0 && reply.gk_type == 12 && reply.gk_data == 0 && zq.nax_policy == 0) {
    mprLog(conn, 4, "redirect_to_zq : Gatekeeper returned Failure:NAX is not Enabled ZQ ip 0x%x\n",
           reply.gk_addr);
    return 1;
  }
  if (rc != 0 || reply.gk_type != 12 || reply.gk_data != 0 || zq.nax_policy == 0) {
    mprLog(conn, 7,
           "redirect_to_zq : GateKeeper returned  [Rc - %d], [Type - %d ], [Data %d ], "
           "[GKTYPE-%d] nax_policy[%d]\n",
           rc, reply.gk_type, reply.gk_data, 12, zq.nax_policy);
    return 1;
  }
  mprLog(conn, 3, "redirect_to_zq : Gatekeeper returned Success: ZQ ip 0x%x\n", reply.gk_addr);
  std::string server = dotted(reply.gk_addr);
  if (server.empty())
    mprLog(conn, 3, " redirect_to_zq :inet_ntop failed with error: %s\n", plat_strerror(errno));
  char checksum[41], sess[65];
  // The checksum is made from the plain session ID, while the URL carries the encrypted one; both
  // use shared_str.
  if (!calculateChecksum(zq.gw_id, zq.src_mac, zq.ifl_index, zq.sess_id, zq.shared_str, checksum)) {
    mprLog(conn, 3,
           "redirect_to_zq : Gatekeeper returned Failure: CheckSum calculation Failed ZQ ip "
           "0x%x\n",
           reply.gk_addr);
    return 1;
  }
  int ok = encryptSessionID(sess, zq.sess_id, zq.shared_str);
  memset(zq.shared_str, 0, sizeof zq.shared_str);
  if (!ok) {
    mprLog(conn, 3, "redirect_to_zq : Gatekeeper returned Failure: Encryption Failed ZQ ip 0x%x\n",
           reply.gk_addr);
    return 1;
  }
  char gw[33];
  // The precision stops the copy at 32 characters, so gw_id may fill its field without a
  // terminator; gw has one byte more for its own.
  snprintf(gw, sizeof gw, "%.*s", 32, zq.gw_id);
  redirectZQ(conn, 302, server.c_str(), zq.ifl_index, sess, gw, zq.src_mac, checksum);
  return 0;
}

int cp_process_https(MaConn *conn) {
  mprLog(conn, 7, "cp_process_https : Not Redirectied to ZQ, Check for https mode\n");
  auto *cv = static_cast<cvconn *>(conn->data);
  if (!cv) {
    mprLog(conn, 3, "cp_process_https : conn->data not present\n");
    return 1;
  }
  uint32_t secure = cv->settings ? cv->settings->secure_auth : 0;
  cchar *url = conn->request->url ? conn->request->url : "";
  mprLog(conn, 4, "cp_process_https : secure_auth = %d uri - %s", secure, url);
  if (secure != 1) return 1;
  std::string local;
  int port = 0, err = 0;
  // A local name error must not return 0, which callers read as redirected.
  if (!localName(conn, local, port, &err)) return err ? err : 1;
  // Only port 80 is sent on. A client already on 443 would otherwise be redirected to the same
  // address again and again.
  if (port != 80) return 1;
  mprLog(conn, 3, "cp_process_https : Redirecting to secure mode for %s\n", url);
  std::string target = std::string("https://") + webmand::uri_path_encode(hostText(conn)) +
                       webmand::uri_path_encode(url);
  maRedirect(conn, 302, target.c_str());
  return 0;
}

// Returns 1 to have the filter take the request; 0 covers both requests to leave alone and those
// failed here.
int matchCaptiveAuth(MaConn *conn, MaStage *, cchar *) {
  mprLog(conn, 7, "matchCaptiveAuth : entry ");
  cchar *uri = currentUri(conn);
  mprLog(conn, 7, "matchCaptiveAuth : uri %s", uri);
  uint32_t index = 0;
  // The result can be ignored: index is 0 after a failure, after a central redirect and when no
  // interface was named.
  get_rx_ifl(conn, &index);
  if (index == 0) {
    mprLog(conn, 7, "get_rx_ifl returned interface index 0 \n");
    // No portal interface known (the query failed or named none): a portal
    // page is refused as from any other interface (unless the query
    // answered with a central redirect already).
    if (strstr(uri, "/captiveauth") && !conn->request->redirected)
      maFailRequest(conn, 500, "Cannot access at this time %s()\n", "matchCaptiveAuth");
    return 0;
  }
  char name[80];
  if (!getifnamebyidx(index, name, sizeof name)) {
    mprLog(conn, 0, "Could not get interface name\n");
    maFailRequest(conn, 500, "Incoming interface name determination failed in %s\n",
                  "matchCaptiveAuth");
    return 0;
  }
  if (is_interface_allowed(name, 2)) {
    mprLog(conn, 3, "Incoming interface %sis Captive Portal enabled \n", name);
    // The whole URI has to match, ignoring case, so /images/favicon.ico?v=1 is not exempt.
    for (const char *p : {"/stylesheet/corvane.css", "/stylesheet/browser.css",
                          "/images/favicon.ico", "/javascript/global.js"})
      if (cpStrCmpAnyCase(uri, p) == 0) return 0;
    // The outcome pages come only from a login in this request's body
    // (incomingCaptiveAuthData): asked for, they are the login page.
    cchar *url = conn->request->url ? conn->request->url : "";
    // A prefix comparison, so an outcome page with an extra path after it is turned into the login
    // page too.
    for (const char *p : {kSucc, kFail})
      if (strncmp(url, p, strlen(p)) == 0) rewriteTo(conn, kLogin);
    return 1;
  }
  if (strstr(uri, "/captiveauth"))
    maFailRequest(conn, 500, "Cannot access at this time %s()\n", "matchCaptiveAuth");
  return 0;
}

void incomingCaptiveAuthData(MaQueue *q, MaPacket *packet) {
  MaConn *conn = q->conn;
  // Nothing below runs for a packet that hold_body keeps. Past this line each branch reaches
  // pass_held_body, which must stay so or the page would never get the body.
  if (hold_body(q, packet)) return;
  mprLog(conn, 3, "incomingCaptiveAuthData : process packet content ");
  cvconn *cv = getConn(conn);
  HeldForm form = held_form(q);
  auto get = [&](cchar *k) { return form.get(k); };
  cchar *user = get("username"), *password = get("password");
  cp_set_page_vars(conn);
  MaStage *handler = conn->response ? conn->response->handler : nullptr;
  // A missing field means that this is no login attempt, so the gatekeeper is asked only for the
  // held state.
  if (!user || !password) {
    // Steers a page; a file that is served as it is stays that file.
    if (handler && (handler->flags & MA_STAGE_ENV_VARS)) {
      int status = 0;
      check_pre_login_status(conn, &status);
      rewriteTo(conn, status == 2 ? kHeld : kLogin);
    }
  } else if (cv && cp_process_https(conn) == 0) {
    // Secure authentication takes no login on port 80 (the gate's portal
    // road sends such a client to https first; this is the filter's own).
    mprLog(conn, 3, "incomingCaptiveAuthData : login over http refused, sent to https");
  } else if (cv) {
    char banner[1025] = "", addr[16] = "";
    // Results 0, 1 and 2 lead to the success, failure and held pages; cp_success is set to 1, 0
    // and 2 for them.
    switch (captiveAuthenticate(conn, user, password, banner, addr)) {
    case 0: {
      const char *url = cv->settings ? cv->settings->url : "";
      // A configured text that begins with NOURL gives the page the host the client asked for
      // instead.
      maSetFormVar(conn, "REDIRECT_URL", strncmp(url, "NOURL", 5) == 0 ? hostText(conn) : url);
      // redirectInterface tests this flag and lets an authenticated client past its portal block.
      cv->cpAuthenticated = 1;
      cv->cpLoginDone = 1;
      maSetIntFormVar(conn, "cp_success", 1);
      maSetNoKeepAlive(conn); // the completion step closes the connection
      rewriteTo(conn, kSucc);
      break;
    }
    case 2:
      maSetIntFormVar(conn, "cp_success", 2);
      rewriteTo(conn, kHeld);
      break;
    default:
      maSetIntFormVar(conn, "cp_success", 0);
      rewriteTo(conn, kFail);
      break;
    }
  }
  // Hand the body on: the page reads it too.
  pass_held_body(q, packet);
}

} // extern "C"
