// Fuzz target: form and query variables as webmand reads them. The input
// is a query, a line end, then a url-encoded body; the last byte chooses
// the size of the body's packets. The query reaches the kit in a request
// line (parsed with the program's request hardening; its variables added
// as routing adds them, through the CGI gateway's form-variable hook), the body
// is held packet by packet as the program's filters hold it (hold_body),
// then read by held_form (the captive portal's, web authentication's and
// the VPN portal's reader) and by maAddVarsFromQueue into the request's
// variables; web authentication's parseQueryStr fills outputs of exactly
// their documented sizes; the URL policy decides on the request's path and
// the query as a cookie. Then the body goes, in the same packets and an end
// packet, through the incoming callbacks of the captive portal, web
// authentication and the VPN portal (their gatekeeper, under an empty
// test root, answers nothing). Inputs up to the request line's bound and a
// body of 64 KiB (-max_len 73728).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <quarn/test_files_and_logs.h>

#include "../compat/kit/src/kit_internal.h"

#include "access.h"
#include "cvauth.h"
#include "hardening.h"
#include "urlpolicy.h"

namespace {

struct World {
  Mpr *mpr;
  MaHttp *http;
  MaServer *server;
  MaConn *conn;
  World() {
    // Fixed paths (the gatekeeper's socket, the routing socket) under an
    // empty directory: no peer answers.
    static quarn::test::TempDir root("webmand-form-fuzz-"); // removed at exit
    setenv("QUARN_TEST_ROOT", root.path().c_str(), 1);
    mpr = mprCreate(0, nullptr);
    mprSetLogTarget(mpr, "/dev/null");
    mprSetLogLevel(mpr, 0);
    http = maCreateHttp(mpr);
    maSetStaticModulesHook(http, maLoadStaticModules);
    install_request_hardening(http);
    server = maCreateServer(http, "fuzz", "/", nullptr, 0);
    maConfigureServer(server, nullptr, "/", "/nonexistent", "127.0.0.1", 8080);
    conn = maCreateConn(http, maGetListen(server, 0), server->defaultHost, nullptr, "127.0.0.1", 1);
  }
};

// Outputs of parseQueryStr, each its own allocation of the size its
// callers must give.
struct Outputs {
  std::unique_ptr<char[]> auth_id{new char[128]()}, ap_name{new char[128]()},
      target{new char[1024]()}, s_id{new char[128]()}, p_id{new char[128]()};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *w = new World();
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char *>(data), size);
  int piece = static_cast<uint8_t>(in.back()) * 64 + 1;
  size_t nl = in.find('\n');
  std::string query = in.substr(0, nl);
  std::string body = nl == std::string::npos ? "" : in.substr(nl + 1);
  std::string head = "POST /quarn-auth.php?" + query +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                     "application/x-www-form-urlencoded\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  MaConn *conn = w->conn;
  int consumed = 0;
  if (kit::parseHead(conn, head.data(), static_cast<int>(head.size()), &consumed) != 1 ||
      !conn->request) {
    if (conn->request) maFreeRequest(conn);
    return 0;
  }
  MaRequest *req = conn->request;
  // Routing adds the query's variables so for a handler that takes them
  // (the CGI gateway).
  if (!kit::answered(req) && req->parsedUri && req->parsedUri->query)
    kit::addVars(conn, req->formVars, req->parsedUri->query,
                 static_cast<int>(strlen(req->parsedUri->query)));
  if (!kit::answered(req) && conn->response) {
    MaQueue q{};
    q.conn = conn;
    for (size_t at = 0; at < body.size(); at += static_cast<size_t>(piece)) {
      size_t n = std::min(body.size() - at, static_cast<size_t>(piece));
      MaPacket *p = maCreateDataPacket(conn, static_cast<int>(n));
      mprPutBlockToBuf(p->content, body.data() + at, static_cast<int>(n));
      if (!hold_body(&q, p)) maFreePacket(&q, p);
    }
    HeldForm form = held_form(&q);
    for (cchar *name : {"username", "password", "auth_id", "ap_name", "token", "ike_id",
                        "client_id", "HTTP_X_QUARN_CLIENT_IDENTIFIER"})
      if (cchar *v = form.get(name)) (void)strlen(v);
    maAddVarsFromQueue(req->formVars, &q);
    for (cchar *name : {"username", "password", "token", "client_id", "ike_id"})
      if (cchar *v = maGetFormVar(conn, name, nullptr)) (void)strlen(v);
    while (MaPacket *p = maGet(&q))
      maFreePacket(&q, p);
    cchar *raw = req->parsedUri ? req->parsedUri->query : nullptr;
    Outputs o;
    parseQueryStr(&q, raw, o.auth_id.get(), o.ap_name.get(), o.target.get(), o.s_id.get(),
                  o.p_id.get());
    parseQueryStr(&q, raw, nullptr, nullptr, o.target.get(), nullptr, nullptr);
    parseQueryStr(&q, raw, o.auth_id.get(), o.ap_name.get(), nullptr, o.s_id.get(), o.p_id.get());
    webmand::UrlRequest r;
    r.path = req->url ? req->url : "";
    r.cookie = raw ? raw : "";
    r.keyword = form.get("auth_id") ? form.get("auth_id") : "";
    for (int mask = 0; mask < 8; mask++) {
      r.mgmtIf = mask & 1;
      r.dvpnIf = mask & 2;
      r.get = mask & 4;
      (void)webmand::url_policy(r);
    }
    (void)webmand::uri_path_encode(r.path);
    (void)webmand::management_url_text(r.keyword);
    for (MaPacketProc incoming : {incomingCaptiveAuthData, incomingWebauthData, incomingDvpnData}) {
      if (kit::answered(req)) break;
      MaQueue fq{};
      fq.conn = conn;
      for (size_t at = 0; at < body.size(); at += static_cast<size_t>(piece)) {
        size_t n = std::min(body.size() - at, static_cast<size_t>(piece));
        MaPacket *p = maCreateDataPacket(conn, static_cast<int>(n));
        mprPutBlockToBuf(p->content, body.data() + at, static_cast<int>(n));
        incoming(&fq, p);
      }
      incoming(&fq, maCreateEndPacket(conn));
      while (MaPacket *p = maGet(&fq))
        maFreePacket(&fq, p);
    }
  }
  maFreeRequest(conn);
  return 0;
}
