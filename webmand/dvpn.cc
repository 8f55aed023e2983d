// Remote-access VPN portal filter: the browser and client-software logins,
// the disconnect URL and the test entry.
#include <cstdlib>
#include <cstring>
#include <string>

#include <quarn/plat_path.h>
#include <quarn/seams.h>

#include "access.h"
#include "cvauth.h"
#include "gatekeeper.h"

namespace {

// These are compared as plain prefixes, so "/vpn" also takes "/vpn/login" and "/vpnx". Both
// matchDvpn and dvpn_url walk this list.
const char *const kPrefixes[] = {"/vpn", "/dynamic-vpn", "/quarn-auth", "/quarn-disconnect",
                                 "/test"};

bool starts(cchar *s, cchar *p) {
  return s && strncmp(s, p, strlen(p)) == 0;
}

// Folds missing and empty into NULL, so callers need only one test.
cchar *nonEmpty(cchar *v) {
  return v && *v ? v : nullptr;
}

cchar *formVar(MaConn *conn, cchar *name) {
  return nonEmpty(maGetFormVar(conn, name, nullptr));
}

// A request header by its CGI variable name (HTTP_X_A_B is "X-A-B").
cchar *headerVar(MaConn *conn, cchar *name) {
  // Skips the five characters of "HTTP_" without checking them, so every name passed in must start
  // with that prefix.
  std::string h = name + 5;
  for (char &c : h)
    if (c == '_') c = '-';
  return nonEmpty(maGetHeader(conn, h.c_str()));
}

bool isDisconnect(MaConn *conn) {
  return starts(conn->request->url, "/quarn-disconnect");
}

bool hasBody(MaRequest *req) {
  // A chunked request announces no length in advance, so it counts as having a body whatever
  // length says.
  return req->chunked || req->length > 0;
}

// A failed exchange fails the request; true when the exchange was done.
bool exchanged(MaConn *conn, int rc, cchar *socketText) {
  // Result 0 means the exchange took place; 1 and 2 each answer the request with a 500 and a text
  // of their own.
  if (rc == 1) maFailRequest(conn, 500, "%s", socketText);
  if (rc == 2) maFailRequest(conn, 500, "KVD socket connect failed: %s", plat_path(GK_SOCKET_PATH));
  return rc == 0;
}

// The test entry sends forged connection-manager events, so it answers only
// where a test build enables it.
bool testEntryEnabled() {
#ifdef QUARN_TEST_HOOKS
  // Even in a test build the setting must be exactly "1". In other builds the function is
  // constantly false, so matchDvpn turns "/test" down.
  const char *e = QUARN_SEAM(QUARN_DVPN_TEST_ENTRY);
  return e && strcmp(e, "1") == 0;
#else
  return false;
#endif
}

} // namespace

// Counts "/test" even where the test entry is disabled, so staticContent in cvauth.cc never lets
// such a URL pass as static.
bool dvpn_url(cchar *url) {
  for (const char *p : kPrefixes)
    if (starts(url, p)) return true;
  return false;
}

extern "C" {

// Answers 1 when this filter takes the request. A NULL url matches no prefix.
int matchDvpn(MaConn *conn, MaStage *, cchar *url) {
  for (const char *p : kPrefixes) {
    if (!starts(url, p)) continue;
    if (strcmp(p, "/test") == 0 && !testEntryEnabled()) return 0;
    mprLog(conn, 2, "Matched Dynamic VPN URL %s", url);
    return 1;
  }
  return 0;
}

// Sends a login (message type 3) to the gatekeeper and returns 1 on success, else 0. Success
// leaves the client's configuration and token in form variables; a refusal leaves a code in
// SERVER_GK_RC. A failed exchange sets none of these, because the request itself has then been
// failed.
int authenticateUser(MaConn *conn, const char *user, const char *password, const char *client_id,
                     const char *ap_name, const char *token, const char *client_addr) {
  authd_user_rec_t rec;
  // An address from the caller takes precedence over the peer's. openDvpn hands one over from a
  // request header; incomingDvpnData passes NULL and so gets the connection's own.
  cchar *remote = client_addr ? client_addr : conn->remoteIpAddr;
  mprLog(conn, 3, "authenticateUser: username %s", user ? user : "");
  mprLog(conn, 3, "authenticateUser: client_identifier %s", client_id ? client_id : "");
  mprLog(conn, 3, "authenticateUser: ap_name %s", ap_name ? ap_name : "");
  mprLog(conn, 3, "authenticateUser: remote_ip %s", remote ? remote : "");
  // Values that do not fit the record are refused like bad credentials, with 401, and nothing is
  // sent.
  if (!gk_fill_user_rec(&rec, user, password, client_id, ap_name, remote, token, nullptr)) {
    mprLog(conn, 2, "authenticateUser: credentials too long for the request");
    maSetIntFormVar(conn, "SERVER_GK_RC", 401);
    return 0;
  }
  gk_msg_t msg{}, reply{};
  msg.gk_type = 3;
  int rc = gk_user_request(conn, &msg, &rec, &reply);
  if (!exchanged(conn, rc, "Webauth socket initialization failed")) return 0;
  // Both parts must hold: the reply is of the login type and its data is 1. The reply starts
  // zeroed, so an unfilled one cannot read as success.
  if (reply.gk_type == 3 && reply.gk_data == 1) {
    mprLog(conn, 3, "authenticateUser: Authentication succeeded for %s (client %s)",
           user ? user : "", rec.client_identifier);
    // Both values are read out of rec, so this must come before rec is cleared.
    maSetFormVar(conn, "DYN_VPN_CLIENT_CONFIG", rec.client_config);
    maSetFormVar(conn, "DYN_VPN_CLIENT_TOKEN", rec.token);
    memset(&rec, 0, sizeof rec);
    return 1;
  }
  memset(&rec, 0, sizeof rec);
  mprLog(conn, 3, "authenticateUser: Authentication against authd failed for %s", user ? user : "");
  // 401 covers each refusal without a code of its own. Data 4 (no configuration) becomes 508 and
  // data 5 (too many connections) becomes 509, so a reply with data 2 stays 401.
  int code = 401;
  if (reply.gk_data == 4) {
    code = 508;
    mprLog(conn, 3, "authenticateUser: No configuration for %s, client %s, rc = %d",
           user ? user : "", client_id ? client_id : "", reply.gk_data);
  } else if (reply.gk_data == 5) {
    code = 509;
    mprLog(conn, 3, "authenticateUser: Multiple connections not allowed, rc = %d", reply.gk_data);
  } else {
    mprLog(conn, 3, "authenticateUser: Invalid username/password or token, rc = %d", reply.gk_data);
  }
  maSetIntFormVar(conn, "SERVER_GK_RC", code);
  return 0;
}

// Sends a disconnect (message type 4) without asking for a reply, so the caller learns nothing of
// the outcome. Fields too long for the record are only logged and nothing is sent.
void terminateUserConnection(MaConn *conn, const char *token, const char *ike_id, const char *user,
                             const char *client_id) {
  mprLog(conn, 3, "terminateUserConnection: user %s ike_id %s client %s", user ? user : "",
         ike_id ? ike_id : "", client_id ? client_id : "");
  authd_user_rec_t rec;
  if (!gk_fill_user_rec(&rec, user, nullptr, client_id, nullptr, conn->remoteIpAddr, token,
                        ike_id)) {
    mprLog(conn, 2, "terminateUserConnection: fields too long for the request");
    return;
  }
  gk_msg_t msg{};
  msg.gk_type = 4;
  // The answer is not needed, as nothing further depends on it, but a failed exchange still turns
  // the request into a 500.
  exchanged(conn, gk_user_request(conn, &msg, &rec, nullptr),
            "Veltra socket initialization failed");
  memset(&rec, 0, sizeof rec);
}

// Returns -32 when the exchange failed and 0 otherwise, also when the fields were too long or the
// gatekeeper declined; only the log tells those apart.
int testUser(MaConn *conn, const char *user, const char *password, const char *token,
             const char *client_id, const char *ike_id, int test) {
  authd_user_rec_t rec;
  if (!gk_fill_user_rec(&rec, user, password, client_id, nullptr, conn->remoteIpAddr, token,
                        ike_id)) {
    mprLog(conn, 2, "testUser: fields too long for the request");
    return 0;
  }
  gk_msg_t msg{}, reply{};
  int rc;
  // Tests 1 to 5 map to message types 3 to 7: test 1 sends the type of authenticateUser, test 2
  // that of terminateUserConnection. Any other number sends a bare zeroed message without the user
  // record.
  if (test >= 1 && test <= 5) {
    msg.gk_type = static_cast<uint32_t>(test + 2);
    rc = gk_user_request(conn, &msg, &rec, &reply);
  } else {
    rc = gk_send_message(conn, &msg);
  }
  memset(&rec, 0, sizeof rec);
  if (!exchanged(conn, rc, "Webauth socket initialization failed")) return -32;
  // After a bare message the reply is still zeroed, so its type 0 fails this test and nothing is
  // logged.
  if (reply.gk_type >= 3 && reply.gk_type <= 7)
    mprLog(conn, 3,
           reply.gk_data == 1 ? "testUser: request for %s processed"
                              : "testUser: request for %s could not be processed",
           user ? user : "");
  return 0;
}

// The disconnect with its values from the body when given there, else from
// the query; no reply is read and no variable set.
static void disconnect(MaConn *conn, const HeldForm *body) {
  // The choice is made for each value separately: a body with only a username still takes its
  // token from the query. An empty body field counts as missing.
  auto value = [&](cchar *name) {
    cchar *v = body ? body->get(name) : nullptr;
    return v ? v : formVar(conn, name);
  };
  terminateUserConnection(conn, value("token"), value("ike_id"), value("username"),
                          value("clientid"));
}

// Handles what can be decided before a body arrives: client-software logins from headers,
// disconnects without a body, and the test entry. Browser logins wait for incomingDvpnData, since
// their fields are in the body.
void openDvpn(MaQueue *q) {
  MaConn *conn = q->conn;
  cchar *url = conn->request->url ? conn->request->url : "";
  if (starts(url, "/quarn-auth")) {
    // The client software sends no ap_name, hence the NULL. Headers that are absent or empty
    // arrive as NULL too.
    int ok = authenticateUser(conn, headerVar(conn, "HTTP_X_AUTHENTICATION_USERNAME"),
                              headerVar(conn, "HTTP_X_AUTHENTICATION_PASSWORD"),
                              headerVar(conn, "HTTP_X_QUARN_CLIENT_IDENTIFIER"), nullptr,
                              headerVar(conn, "HTTP_X_QUARN_KEY"),
                              headerVar(conn, "HTTP_X_QUARN_CLIENT_ADDRESS"));
    maSetIntFormVar(conn, "AUTHD_AUTHENTICATE_RC", ok);
  } else if (isDisconnect(conn)) {
    // With a body, its values are read when it has arrived.
    if (!hasBody(conn->request)) disconnect(conn, nullptr);
  } else if (starts(url, "/test") && testEntryEnabled()) {
    int test = maGetIntFormVar(conn, "test", 0);
    static const char *const kNames[] = {"USER_LOGIN", "USER_DELETE", "SA_ESTABLISHED",
                                         "SA_DELETED", "CONFIG_READ"};
    mprLog(conn, 3, "Test Case %d\n", test);
    // The range check guards the index: test 1 reads kNames[0] and test 5 reads kNames[4].
    if (test >= 1 && test <= 5) mprLog(conn, 3, "%s", kNames[test - 1]);
    testUser(conn, formVar(conn, "username"), formVar(conn, "password"), formVar(conn, "token"),
             formVar(conn, "client_id"), formVar(conn, "ike_id"), test);
  }
}

// Content packets are held and end the call at once; everything after hold_body runs when the end
// packet comes, with the whole body at hand. Each path from there must finish with pass_held_body,
// or the held packets would not move on.
void incomingDvpnData(MaQueue *q, MaPacket *packet) {
  MaConn *conn = q->conn;
  if (hold_body(q, packet)) return;
  HeldForm form = held_form(q);
  if (isDisconnect(conn)) {
    // A disconnect is no login.
    MaRequest *req = conn->request;
    // Without a body, openDvpn has already sent the disconnect, so hasBody keeps it from being
    // sent twice. A failed request or one whose content is still incomplete is not acted on.
    if (hasBody(req) && !req->failed && req->remainingContent <= 0) disconnect(conn, &form);
    pass_held_body(q, packet);
    return;
  }
  auto get = [&](cchar *k) { return form.get(k); };
  // A browser login is the connection's peer: the client software's
  // identifier and address are its headers (/quarn-auth), never form fields.
  cchar *user = get("username"), *password = get("password"), *ap = get("ap_name");
  mprLog(conn, 3, "incomingDvpnData: username %s ap_name %s client address %s", user ? user : "",
         ap ? ap : "", conn->remoteIpAddr ? conn->remoteIpAddr : "");
  // Stays 0 when the form has neither username nor password, so no login is attempted. One of the
  // two is enough to ask the gatekeeper.
  int rc = 0;
  if (user || password) {
    mprLog(conn, 3, "have username/password and/or token. Now do authenticateUser\n");
    rc = authenticateUser(conn, user, password, nullptr, ap, nullptr, nullptr);
    mprLog(conn, 3, rc ? "user authentication succeeded\n" : "user authentication failed\n");
  }
  mprLog(conn, 3, "auth_rc is %d\n", rc);
  maSetIntFormVar(conn, "AUTHD_AUTHENTICATE_RC", rc);
  maSetIntFormVar(conn, "X_QUARN_CLIENT_ID", 0);
  cchar *host = maGetHeader(conn, "host");
  // A missing Host header gives an empty URL_HOST, and a long one is cut to 1023 characters.
  std::string h = host ? std::string(host).substr(0, 1023) : "";
  mprLog(conn, 3, "hostname is %s\n", h.c_str());
  maSetFormVar(conn, "URL_HOST", h.c_str());
  // Comes last so that the variables above are set before the end packet moves on.
  pass_held_body(q, packet);
}

} // extern "C"
