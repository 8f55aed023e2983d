// The upload filter: a multipart/form-data body becomes stored files and
// form variables. Stored files get names of their own under the upload
// directory; the client's file name is only reported, never used as a path.
#include "kit_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "quarn/plat_const.h"

namespace {

// Parses a multipart/form-data body as it arrives, in pieces of any size, and turns its parts into
// form variables and stored files. The match callback picks the requests, open creates the parser
// state and hangs it on the queue, and incoming data is appended to a buffer that a state machine
// consumes. Each part passes through startPart, partData and endPart in that order. Data packets
// end here, and the end packet goes on only after the closing boundary was seen. A failure removes
// the files stored so far and stops the parsing.
constexpr size_t kMaxPartHeader = 8 * 1024;
// Plain field values are held in memory, hence this bound; a value of exactly this size still
// passes.
constexpr size_t kMaxFieldValue = 64 * 1024;
// The 1000th part is accepted and the next one fails the request with 413.
constexpr int kMaxParts = 1000;

// Parser state of one upload. The name, type, value and size describe the current part, while
// total, parts and files run over the whole request.
struct Upload {
  std::string delimiter; // "--" boundary
  // The closing boundary or a failure leads to Done; otherwise each part goes from AfterBoundary
  // through Headers and Content back to AfterBoundary.
  enum { Preamble, Headers, Content, AfterBoundary, Done } state = Preamble;
  // Input not consumed yet; it carries a header or boundary split between packets over to the next
  // call.
  std::string buf;
  std::string name, clientName, contentType, value, path;
  bool isFile = false;
  // Open only while a file part is being stored, -1 otherwise.
  int fd = -1;
  int64_t size = 0;
  int64_t total = 0; // file bytes of the whole request
  int64_t limit = 0;
  int parts = 0;
  // Paths of the files created so far, the unfinished one included, so that a failure can remove
  // them.
  std::vector<std::string> files;
};

// Destructor of the queue's holder block, which contains just a pointer because the Upload itself
// comes from new. It closes a descriptor but removes no files.
int freeUpload(void *ptr) {
  Upload *up = *static_cast<Upload **>(ptr);
  if (up && up->fd >= 0) close(up->fd);
  delete up;
  return 0;
}

// Null when openUpload gave up before it set the queue's data.
Upload *uploadOf(MaQueue *q) {
  return q->queueData ? *static_cast<Upload **>(q->queueData) : nullptr;
}

// Parameters of a header value ("form-data; name=\"f\"; filename=...");
// quoted values may hold ';' and backslash escapes.
std::vector<std::pair<std::string, std::string>> params(const std::string &header) {
  std::vector<std::pair<std::string, std::string>> out;
  // Starts at the first ';', so the leading value such as "form-data" is not among the results.
  size_t i = header.find(';');
  while (i != std::string::npos && i < header.size()) {
    i++;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t'))
      i++;
    size_t eq = header.find_first_of("=;", i);
    // A parameter without '=' is skipped; at the end of the text i becomes npos, which ends the
    // loop.
    if (eq == std::string::npos || header[eq] == ';') {
      i = eq;
      continue;
    }
    std::string key = header.substr(i, eq - i);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
      key.pop_back();
    i = eq + 1;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t'))
      i++;
    std::string v;
    if (i < header.size() && header[i] == '"') {
      for (i++; i < header.size() && header[i] != '"'; i++) {
        // A backslash makes the next character literal, so "a\"b;c" in quotes yields a"b;c and
        // neither the inner quote nor the ';' ends the value.
        if (header[i] == '\\' && i + 1 < header.size()) i++;
        v += header[i];
      }
      i = header.find(';', i);
    } else {
      size_t semi = header.find(';', i);
      v = header.substr(i, semi == std::string::npos ? std::string::npos : semi - i);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.pop_back();
      i = semi;
    }
    // Keys are lowered here because findParam compares them exactly.
    for (auto &c : key)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    out.emplace_back(key, v);
  }
  return out;
}

const std::string *findParam(const std::vector<std::pair<std::string, std::string>> &ps,
                             const char *name) {
  // The first match wins when a parameter is repeated.
  for (auto &p : ps)
    if (p.first == name) return &p.second;
  return nullptr;
}

// Bytes from 0x80 up pass, so names in UTF-8 are accepted.
bool cleanName(const std::string &s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The last component of a client's file name, without control characters.
std::string clientBaseName(const std::string &s) {
  // Both separators count, whatever the client's system: "C:\dir\a.txt" gives "a.txt", and "dir/"
  // gives an empty name, for which startPart creates no file.
  size_t slash = s.find_last_of("/\\");
  std::string base = slash == std::string::npos ? s : s.substr(slash + 1);
  std::string out;
  for (unsigned char c : base)
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  return out;
}

bool isFileVar(cchar *name) {
  return strncmp(name, "FILE_", 5) == 0;
}

// Clearing the list and the descriptor makes a second call harmless, as when closeUpload follows a
// failure.
void removeFiles(Upload *up) {
  if (up->fd >= 0) {
    close(up->fd);
    up->fd = -1;
  }
  for (auto &f : up->files)
    unlink(f.c_str());
  up->files.clear();
}

// Answers false so that callers can return its result directly; Done makes later data packets be
// dropped.
bool fail(MaQueue *q, Upload *up, int code, const char *msg) {
  removeFiles(up);
  up->state = Upload::Done;
  maFailRequest(q->conn, code, "%s", msg);
  return false;
}

bool startPart(MaQueue *q, Upload *up, const std::string &head) {
  MaConn *conn = q->conn;
  std::string disposition, type;
  size_t i = 0;
  while (i < head.size()) {
    size_t e = head.find("\r\n", i);
    // The last header line has no CR LF of its own, because process cuts the head before the blank
    // line.
    if (e == std::string::npos) e = head.size();
    std::string l = head.substr(i, e - i);
    i = e + 2;
    size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string key = l.substr(0, colon), v = l.substr(colon + 1);
    size_t b = v.find_first_not_of(" \t");
    v = b == std::string::npos ? "" : v.substr(b);
    if (!strcasecmp(key.c_str(), "Content-Disposition"))
      disposition = v;
    else if (!strcasecmp(key.c_str(), "Content-Type"))
      type = v;
  }
  // A part without a Content-Disposition fails here too, since the string is then empty.
  if (strncasecmp(disposition.c_str(), "form-data", 9) != 0)
    return fail(q, up, 400, "Bad upload part: not form-data");
  auto ps = params(disposition);
  const std::string *name = findParam(ps, "name"), *filename = findParam(ps, "filename");
  up->name = name ? *name : "";
  if (!cleanName(up->name)) return fail(q, up, 400, "Bad upload part name");
  if (++up->parts > kMaxParts) return fail(q, up, 413, "Too many upload parts");
  up->value.clear();
  up->size = 0;
  // The presence of the filename parameter, even an empty one, makes the part a file field.
  up->isFile = filename != nullptr;
  up->clientName = filename ? clientBaseName(*filename) : "";
  up->contentType = type;
  for (auto &c : up->contentType)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  if (up->isFile && !up->clientName.empty()) {
    MaHost *host = conn->request->host ? conn->request->host : conn->host;
    std::string tmpl = std::string(maGetUploadDir(host)) + "/upload-XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs a writable buffer ending in a null
    // byte.
    std::vector<char> path(tmpl.begin(), tmpl.end());
    path.push_back('\0');
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
      mprError(conn, "Can't create upload file in %s: %s", maGetUploadDir(host),
               plat_strerror(errno));
      return fail(q, up, 500, "Can't store the uploaded file");
    }
    up->fd = fd;
    up->path = path.data();
    // Recorded as soon as the file exists, so that any later failure removes it.
    up->files.push_back(up->path);
    mprLog(conn, 4, "Upload of \"%s\" for \"%s\" into %s", up->clientName.c_str(), up->name.c_str(),
           up->path.c_str());
  }
  return true;
}

bool partData(MaQueue *q, Upload *up, const char *data, size_t len) {
  if (!len) return true;
  if (!up->isFile) {
    if (up->value.size() + len > kMaxFieldValue) return fail(q, up, 413, "Form field too large");
    up->value.append(data, len);
    return true;
  }
  if (up->fd < 0) return true; // a file field left empty by the client
  // The limit covers the files of the request together and is tested before writing: with a limit
  // of 100 and 60 stored, 41 more bytes fail and none of them is written.
  if (up->total + static_cast<int64_t>(len) > up->limit) {
    mprError(q->conn, "Uploaded file exceeds maximum %lld", static_cast<long long>(up->limit));
    return fail(q, up, 413, "Uploaded file exceeds the upload size limit");
  }
  // One write may take only some of the bytes, so the loop goes on with the rest and repeats a
  // call interrupted by a signal.
  while (len) {
    ssize_t n = write(up->fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(q, up, 500, "Can't write the uploaded file");
    data += n;
    len -= static_cast<size_t>(n);
    up->size += n;
    up->total += n;
  }
  return true;
}

// false once the request failed (over its variable bounds).
bool endPart(MaQueue *q, Upload *up) {
  MaConn *conn = q->conn;
  // A part is charged once, with the stored path or the field's value; the further FILE_ variables
  // set below are not counted.
  if (!kit::takeRequestVar(conn,
                           up->name.size() + (up->isFile ? up->path.size() : up->value.size())))
    return fail(q, up, 413, "Too many request variables");
  if (!up->isFile) {
    // FILE_* names are the filter's own: a page takes them as stored paths.
    if (isFileVar(up->name.c_str()))
      mprLog(conn, 2, "Upload field \"%s\" ignored", up->name.c_str());
    else if (kit::takeFormVarName(conn, up->name.c_str()))
      maSetFormVar(conn, up->name.c_str(), up->value.c_str());
    return true;
  }
  // An empty file field has no descriptor, so it gets no FILE_FILENAME_ variable, but its client
  // name, type and a size of 0 are still set.
  if (up->fd >= 0) {
    close(up->fd);
    up->fd = -1;
    maSetFormVar(conn, ("FILE_FILENAME_" + up->name).c_str(), up->path.c_str());
  }
  maSetFormVar(conn, ("FILE_CLIENT_FILENAME_" + up->name).c_str(), up->clientName.c_str());
  maSetFormVar(conn, ("FILE_CONTENT_TYPE_" + up->name).c_str(), up->contentType.c_str());
  maSetFormVar(conn, ("FILE_SIZE_" + up->name).c_str(), std::to_string(up->size).c_str());
  return true;
}

// Consume what the buffer allows; false once the request failed.
bool process(MaQueue *q, Upload *up) {
  std::string &b = up->buf;
  // Goes round as long as the buffer lets the state advance, so one packet may finish several
  // parts.
  for (;;) {
    switch (up->state) {
    case Upload::Preamble: {
      size_t at = b.find(up->delimiter);
      // A match counts at the start of the buffer or right after CR LF; others are passed over.
      while (at != std::string::npos && at != 0 && (at < 2 || b.compare(at - 2, 2, "\r\n") != 0))
        at = b.find(up->delimiter, at + 1);
      if (at == std::string::npos) {
        // The tail kept has room for a delimiter and the CR LF before it, so one split between
        // packets can still be matched.
        size_t keep = up->delimiter.size() + 2;
        if (b.size() > keep) b.erase(0, b.size() - keep);
        return true;
      }
      b.erase(0, at + up->delimiter.size());
      up->state = Upload::AfterBoundary;
      break;
    }
    case Upload::AfterBoundary:
      // Two bytes tell what follows: "--" closes the body and CR LF starts another part, so a
      // single byte has to wait.
      if (b.size() < 2) return true;
      if (b.compare(0, 2, "--") == 0) {
        up->state = Upload::Done;
        b.clear();
        return true;
      }
      if (b.compare(0, 2, "\r\n") != 0) return fail(q, up, 400, "Bad upload boundary");
      b.erase(0, 2);
      up->state = Upload::Headers;
      break;
    case Upload::Headers: {
      size_t end = b.find("\r\n\r\n");
      if (end == std::string::npos) {
        // Bounds what is buffered while the blank line has not arrived.
        if (b.size() > kMaxPartHeader) return fail(q, up, 400, "Upload part header too large");
        return true;
      }
      if (!startPart(q, up, b.substr(0, end))) return false;
      b.erase(0, end + 4);
      up->state = Upload::Content;
      break;
    }
    case Upload::Content: {
      // The CR LF before a boundary belongs to the boundary, so it is not stored as part of the
      // content.
      std::string delim = "\r\n" + up->delimiter;
      size_t at = b.find(delim);
      if (at == std::string::npos) {
        // The last bytes may be the start of a delimiter and are held back. With boundary "XY"
        // delim has 6 bytes, so 5 are kept: of 20 buffered bytes 15 go to partData.
        size_t keep = delim.size() - 1;
        if (b.size() > keep) {
          size_t n = b.size() - keep;
          if (!partData(q, up, b.data(), n)) return false;
          b.erase(0, n);
        }
        return true;
      }
      // The remaining content must be stored before endPart closes the file and publishes its
      // size.
      if (!partData(q, up, b.data(), at)) return false;
      if (!endPart(q, up)) return false;
      b.erase(0, at + delim.size());
      up->state = Upload::AfterBoundary;
      break;
    }
    case Upload::Done:
      b.clear();
      return true;
    }
  }
}

void openUpload(MaQueue *q) {
  MaConn *conn = q->conn;
  MaRequest *req = conn->request;
  std::string type = req->contentType ? req->contentType : "";
  auto typeParams = params(type);
  const std::string *bp = findParam(typeParams, "boundary");
  std::string boundary = bp ? *bp : "";
  if (boundary.empty() || boundary.size() > 200) {
    maFailRequest(conn, 400, "Bad boundary");
    return;
  }
  // Allocated on the queue, so that the parser state is released along with it.
  auto **holder = static_cast<Upload **>(mprAllocWithDestructor(q, sizeof(Upload *), freeUpload));
  if (!holder) {
    maFailRequest(conn, 500, "Insufficient memory");
    return;
  }
  *holder = new Upload();
  Upload *up = *holder;
  up->delimiter = "--" + boundary;
  MaHost *host = req->host ? req->host : conn->host;
  up->limit = maGetUploadLimit(host);
  q->queueData = holder;
  req->uploading = 1;
  // Variables of the query cannot pose as stored files either.
  std::vector<std::string> forged;
  // Names are collected first and removed afterwards, so the table does not change while it is
  // being walked.
  for (MprHash *hp = mprGetFirstHash(req->formVars); hp; hp = mprGetNextHash(req->formVars, hp))
    if (isFileVar(hp->key)) forged.push_back(hp->key);
  for (auto &name : forged)
    mprRemoveHash(req->formVars, name.c_str());
}

void incomingUpload(MaQueue *q, MaPacket *packet) {
  Upload *up = uploadOf(q);
  MaConn *conn = q->conn;
  // Once the request has failed, or if the open did not succeed, packets are freed here and
  // nothing reaches the next stage.
  if (!up || conn->request->failed) {
    maFreePacket(q, packet);
    return;
  }
  if (packet->flags & MA_PACKET_DATA) {
    if (up->state != Upload::Done) {
      up->buf.append(packet->content->start, static_cast<size_t>(maGetPacketLength(packet)));
      // The result can be ignored: a failure has already set Done and failed the request.
      process(q, up);
    }
    maFreePacket(q, packet);
    return;
  }
  if (packet->flags & MA_PACKET_END) {
    // The body ended before its closing boundary, so the files stored so far are removed and the
    // end packet is not passed on.
    if (up->state != Upload::Done) {
      maFreePacket(q, packet);
      fail(q, up, 400, "Incomplete upload");
      return;
    }
    maPutNext(q, packet);
    return;
  }
  maPutNext(q, packet);
}

void closeUpload(MaQueue *q) {
  Upload *up = uploadOf(q);
  if (!up) return;
  // A failed request keeps nothing; a served one leaves its files to the
  // page that took them.
  if (q->conn->request->failed) removeFiles(up);
  // Covers a part that was still being written when the queue closed.
  if (up->fd >= 0) {
    close(up->fd);
    up->fd = -1;
  }
}

int matchMultipartPost(MaConn *conn, MaStage *stage, cchar *url) {
  MaRequest *req = conn->request;
  // Needs a POST with a body, by length or chunked. Only the type's first 19 characters are
  // compared, ignoring case, because the boundary parameter follows them.
  return req->method == MA_REQ_POST && (req->remainingContent > 0 || req->chunked) &&
         req->contentType && strncasecmp(req->contentType, "multipart/form-data", 19) == 0;
}

} // namespace

extern "C" {

MaModule *maUploadFilterInit(MaHttp *http, cchar *path) {
  MaModule *module = maCreateModule(http, "uploadFilter", "3.2.3", nullptr);
  if (!module) return nullptr;
  MaStage *stage = maCreateFilter(http, "uploadFilter", MA_STAGE_ALL);
  if (!stage) {
    // Without its stage the module has no use, so it is unloaded before the failure is reported.
    maUnloadModule(http, module);
    return nullptr;
  }
  stage->module = module;
  stage->match = matchMultipartPost;
  stage->open = openUpload;
  stage->incomingData = incomingUpload;
  stage->close = closeUpload;
  return module;
}

} // extern "C"
