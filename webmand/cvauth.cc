// The management-access handler's module and the program's other stage
// initialisers, and the per-connection access record.
#include <cstring>

#include <quarn/crv_sysctl.h>
#include <quarn/product.h>

#include "access.h"
#include "cvauth.h"

namespace {

constexpr const char *kVersion = "3.2.3";
constexpr int kCvauthFlags = MA_STAGE_VIRTUAL | MA_STAGE_ALL; // 0x4007f

product_info_t *productRow() {
  return product_infop ? product_infop : product_info_data();
}

bool isOzProduct() {
  if (product_is_ozseries() || product_is_ozseries_ng() || product_is_hyseries_ng() ||
      crv_l2ng_capable())
    return true;
  const product_info_t *row = productRow();
  if (!row) return false;
  static const uint16_t kModels[] = {149, 150, 151, 158, 229, 230};
  static const uint16_t kProducts[] = {1,   21,  33,  48,  88,  89,  120, 121, 122, 123,
                                       128, 137, 138, 152, 161, 170, 215, 216, 217, 218};
  for (uint16_t m : kModels)
    if (row->model_id == m) return true;
  for (uint16_t p : kProducts)
    if (row->product_id == p) return true;
  return false;
}

// Static content: what is served is a file as it is, and nothing of ours
// runs for it. The path's own extension is not enough ("/index.php/x.css"
// runs index.php): the request must go to the file handler, decided after
// an extra path is split off, outside the URLs our own stages take (web
// authentication, the VPN portal, the editor), and carry no body (a filter
// would read it as a login).
bool staticContent(MaConn *conn) {
  MaRequest *req = conn->request;
  cchar *url = req->url;
  cchar *ext = req->parsedUri ? req->parsedUri->ext : nullptr;
  if (!ext || !*ext || strcmp(ext, "php") == 0 || strncmp(url, "/editor/", 8) == 0) return false;
  if (webauth_url(url) || dvpn_url(url)) return false;
  if (req->length > 0 || req->chunked) return false;
  return maMapsToFileHandler(conn) != 0;
}

// The gate of every request of the management interface: static content
// passes unchecked; a checked request gets its access record, its arrival
// interface is checked and the URL policy of the interface class applied,
// and it gets the callbacks of its management session.
int modifyCorvaneRequests(MaConn *conn) {
  MaRequest *req = conn->request;
  if (!req) return 0;
  cchar *url = req->url ? req->url : "";
  mprLog(conn, 8, "modifyCorvaneRequests url \"%s\"", url);
  if (staticContent(conn)) {
    mprLog(conn, 9, "modifyCorvaneRequests: static content %s", url);
    return 0;
  }
  cvconn *cv = getConn(conn);
  if (!cv) return 1;
  cv->cpLoginDone = 0; // only this request's login counts
  // What an earlier request decided about web authentication holds for
  // the web-authentication pages only; any other request is checked.
  if (webauth_state(conn) != 0 || strcmp(url, "/webauth_operation.php") == 0) {
    mprLog(conn, 5, "by pass webauth resource request.");
    return 0;
  }
  mprLog(conn, 5, "CheckInterface called");
  if (checkInterface(conn) < 0) {
    mprLog(conn, 0, "checkInterface failed");
    conn->data = nullptr; // the next request starts with a new record
    return 1;
  }
  redirectInterface(conn);
  maSetRedirectCallback(conn, redirectCallback);
  maSetEnvCallback(conn, envCallback);
  redirectUri(conn);
  return 0;
}

int matchCorvaneRequests(MaConn *conn, MaStage *, cchar *url) {
  mprLog(conn, 8, "%s url \"%s\"", "matchCorvaneRequests", url ? url : "");
  return matchWebauth(conn);
}

int runCvauth(MaQueue *q) {
  return runWebAuth(q);
}

void outgoingCvauthService(MaQueue *q) {
  mprLog(q->conn, 7, "outgoingCvauthService");
  outgoingWebAuthService(q);
}

void incomingCvauthData(MaQueue *q, MaPacket *packet) {
  incomingWebauthData(q, packet);
}

// A module holding one stage of the given kind; NULL (module freed) when
// either cannot be created.
MaModule *stageModule(MaHttp *http, cchar *name, bool handler, int flags, MaMatchProc match) {
  MaModule *module = maCreateModule(http, name, kVersion, nullptr);
  if (!module) return nullptr;
  MaStage *stage = handler ? maCreateHandler(http, name, flags) : maCreateFilter(http, name, flags);
  if (!stage) {
    maUnloadModule(http, module);
    return nullptr;
  }
  stage->module = module;
  stage->match = match;
  stage->configuredOnly = 1; // only where the configuration names it
  return module;
}

} // namespace

extern "C" {

int is_oz_product;

cvconn *getConn(MaConn *conn) {
  if (!conn) return nullptr;
  auto *cv = static_cast<cvconn *>(conn->data);
  if (cv) {
    mprLog(conn, 7, "DEBUG: getConn reusing connection, webAuthConnection %u",
           cv->webAuthConnection);
    return cv;
  }
  mprLog(conn, 5, "DEBUG: getConn allocating new connection");
  cv = static_cast<cvconn *>(mprAllocZeroed(conn, sizeof(cvconn)));
  if (!cv) return nullptr;
  cv->settings = static_cast<cvauthData *>(maLookupModuleData(conn->http, "cvauthHandler"));
  cv->gk_fd = -1; // no session yet (0 would name standard input)
  conn->data = cv;
  return cv;
}

MaModule *maCvauthHandlerInit(MaHttp *http, cchar *path) {
  mprLog(http, 3, "In Cvauth INIT %s", path ? path : "");
  MaModule *module = maCreateModule(http, "cvauthHandler", kVersion, path);
  if (!module) return nullptr;
  auto *d = static_cast<cvauthData *>(mprAllocZeroed(module, sizeof(cvauthData)));
  if (!d) {
    maUnloadModule(http, module);
    return nullptr;
  }
  maSetModuleData(module, d);
  d->idle_timeout = mprStrdup(d, "3600");
  d->customer_id = get_chassis_customerid();
  if (d->customer_id < 0) d->customer_id = 0;
  const product_info_t *row = productRow();
  d->product = mprStrdup(d, row && row->model_name ? row->model_name : "");
  const char *model = get_product_name();
  d->product_model = mprStrdup(d, model ? model : "");
  is_oz_product = isOzProduct() ? 1 : 0;

  MaStage *stage = maCreateHandler(http, "cvauthHandler", kCvauthFlags);
  if (!stage) {
    maUnloadModule(http, module);
    return nullptr;
  }
  stage->module = module;
  stage->configuredOnly = 1;
  stage->parse = parseCorvaneDirectives;
  stage->rewrite = modifyCorvaneRequests;
  stage->match = matchCorvaneRequests;
  stage->run = runCvauth;
  stage->outgoingService = outgoingCvauthService;
  stage->incomingData = incomingCvauthData;
  mprSetSocketPrebindCallback(http, prebindCallback);
  webmand_rtslib_reports(http);
  ifc_trees_setup = 0;
  return module;
}

MaModule *dvpnFilterInit(MaHttp *http) {
  MaModule *module = stageModule(http, "dvpnFilter", false, MA_STAGE_ALL, matchDvpn);
  if (module) {
    MaStage *stage = maLookupStage(http, "dvpnFilter");
    stage->open = openDvpn;
    stage->incomingData = incomingDvpnData;
  }
  return module;
}

MaModule *webauthFilterInit(MaHttp *http) {
  return stageModule(http, "webauthFilter", false, MA_STAGE_ALL, matchWebauthFilter);
}

MaModule *captiveAuthFilterInit(MaHttp *http) {
  mprLog(http, 7, "captiveAuthFilterInit : Init captiveAuthFilter ");
  MaModule *module = stageModule(http, "captiveAuthFilter", false, MA_STAGE_ALL, matchCaptiveAuth);
  if (module) maLookupStage(http, "captiveAuthFilter")->incomingData = incomingCaptiveAuthData;
  return module;
}

MaModule *phClientInit(MaHttp *http, cchar *path) {
  mprLog(http, 7, "phClient: Init phClientInit path:%s", path ? path : "");
  MaModule *module = stageModule(http, "PhoneHomeClient", true, MA_STAGE_ALL, nullptr);
  if (module) maLookupStage(http, "PhoneHomeClient")->rewrite = modifyphClientRequests;
  return module;
}

} // extern "C"
