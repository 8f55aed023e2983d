// The upload rule: which requests the kit's upload filter takes.
#include "hardening.h"

#include <cstring>
#include <strings.h>

extern "C" {

// Limits the kit's upload filter to POST requests with a body, sent to exactly WEBMAND_UPLOAD_URI;
// uploadFilterInit installs this rule over the match function of the stage the kit made.
int matchUpload(MaConn *conn, MaStage *filter, cchar *name) {
  MaRequest *req = conn->request;
  if (req->method != MA_REQ_POST || !(req->remainingContent > 0 || req->chunked)) return 0;
  mprLog(conn, 3, "request uri %s ", req->url ? req->url : "");
  if (!req->url || strcmp(req->url, WEBMAND_UPLOAD_URI) != 0) return 0;
  // Comparing only the 19 characters of the type lets a following "; boundary=..." through.
  if (!req->contentType || strncasecmp(req->contentType, "multipart/form-data", 19) != 0) return 0;
  req->uploading = 1;
  mprLog(conn, 5, "matchUpload for %s", req->url);
  return 1;
}

MaModule *uploadFilterInit(MaHttp *http, cchar *path) {
  MaModule *module = maUploadFilterInit(http, path);
  if (!module) return nullptr;
  if (MaStage *stage = maLookupStage(http, "uploadFilter")) stage->match = matchUpload;
  return module;
}

} // extern "C"
