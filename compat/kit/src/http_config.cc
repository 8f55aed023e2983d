// The configuration language: blocks, If symbols, Include, the kit's own
// directives, and directives handed to the stages' parse callbacks.
#include "kit_internal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <glob.h>
#include <limits>
#include <strings.h>
#include <unistd.h>
#include <unordered_map>

namespace kit {
namespace {

// The file given to maParseConfig does not count, so ten nested includes are read and an eleventh
// is refused. Without the bound a file that includes itself would recurse until the stack runs
// out.
constexpr int kMaxIncludeDepth = 10;
// The newline counts towards the limit, as parseFile tests the size before it adds each byte.
constexpr size_t kMaxLine = 64 * 1024;

// Symbols of If blocks and their value in this build.
const struct {
  // Matched without regard to case by maGetConfigSymbol, which tells a symbol that is false (0)
  // from one that is not listed (-1).
  const char *name;
  bool value;
} kSymbols[] = {
    {"BLD_COMMERCIAL", true},
    {"BLD_DEBUG", false},
    {"ACCESS_LOG", true},
    {"AUTH_MODULE", true},
    {"CGI_MODULE", true},
    {"CHUNK_MODULE", true},
    {"DIGEST", true},
    {"DIR_MODULE", true},
    {"DOC", true},
    {"EGI_MODULE", false},
    {"EJS_MODULE", false},
    {"FILE_MODULE", true},
    {"LOG", true},
    {"MULTITHREAD", true},
    {"NET", true},
    {"PHP_MODULE", true},
    {"RANGE_MODULE", true},
    {"SAMPLES", false},
    {"SEND", true},
    {"SSL_MODULE", true},
    {"TEST", false},
    {"UPLOAD_MODULE", true},
};

// Line ends are stripped along with blanks, so a file with CRLF line ends reads the same as one
// with LF. Text of blanks alone gives an empty string.
std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Normalise a file-system path: "." and ".." resolved, "//" collapsed;
// ".." at the root stays at the root.
std::string normaliseFsPath(const std::string &path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes path.size(), so a path ending in "/" yields one last empty segment, which
  // is skipped. For "/a/../b//c" the segments a and ".." cancel, the empty one is dropped, and the
  // result is "/b/c".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A relative path has to keep a ".." that nothing before it can cancel: "a/../../b" becomes
      // "../b". The test on back() stops a second ".." from cancelling a kept one.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", becomes "." and not an empty string. An
  // absolute one still holds its "/".
  return out.empty() ? "." : out;
}

std::string absolutePath(const std::string &path) {
  if (!path.empty() && path[0] == '/') return normaliseFsPath(path);
  char cwd[4096];
  // Without a working directory the path is still normalised but stays relative.
  if (!getcwd(cwd, sizeof cwd)) return normaliseFsPath(path);
  return normaliseFsPath(std::string(cwd) + "/" + path);
}

// Split "ip:port", "[v6]:port", "*:port", "port" or "ip".
bool parseAddress(const std::string &text, std::string &ip, int &port, int defaultPort) {
  std::string s = text;
  ip.clear();
  port = defaultPort;
  std::string portText;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return false;
    ip = s.substr(1, close - 1);
    if (close + 1 < s.size()) {
      if (s[close + 1] != ':') return false;
      portText = s.substr(close + 2);
    }
  } else if (s.find_first_not_of("0123456789") == std::string::npos) {
    portText = s;
  } else {
    size_t colon = s.rfind(':');
    // A single colon separates ip and port. Text with several colons and no brackets is taken
    // whole as an IPv6 address, since its last group can't be told from a port.
    if (colon != std::string::npos && s.find(':') == colon) {
      ip = s.substr(0, colon);
      portText = s.substr(colon + 1);
    } else {
      ip = s;
    }
  }
  if (ip == "*") ip.clear();
  if (!portText.empty()) {
    // Five digits at most keep atoi within int. A value such as 99999 gets past this test and is
    // refused by the range check at the end.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
      return false;
    port = atoi(portText.c_str());
  }
  // Text that names neither an ip nor a port, such as "*", is accepted just when there is a
  // default port to fall back on.
  return port >= 0 && port <= 65535 && (!portText.empty() || !ip.empty() || defaultPort > 0);
}

// Returns whether v was understood; out keeps its former value when it was not.
bool parseBool(const std::string &v, bool &out) {
  if (!strcasecmp(v.c_str(), "on") || !strcasecmp(v.c_str(), "yes") || v == "1") {
    out = true;
    return true;
  }
  if (!strcasecmp(v.c_str(), "off") || !strcasecmp(v.c_str(), "no") || v == "0") {
    out = false;
    return true;
  }
  return false;
}

bool parseNumber(const std::string &v, long long &out) {
  // Eighteen digits always fit a long long, so atoll can't overflow. Signs, blanks and quotes are
  // refused, hence a result is never negative and callers check upper bounds alone.
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out = atoll(v.c_str());
  return true;
}

// The value with one level of surrounding double quotes removed.
std::string unquote(const std::string &v) {
  // The length test keeps a lone quote character from serving as both the opening and the closing
  // one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

std::vector<std::string> words(const std::string &v) {
  std::vector<std::string> out;
  // maGetConfigValue writes NULs into the text it splits, so it works on a private copy, and each
  // word is copied out before that buffer goes away.
  std::string buf = v;
  char *p = buf.data();
  while (p && *p) {
    char *w = nullptr;
    // An unclosed quote ends the list but keeps the words found so far: a "b yields just a. A
    // quoted empty word does count, because its quotes are still on it when it is tested for
    // emptiness.
    if (maGetConfigValue(nullptr, &w, p, &p, 1) < 0) break;
    if (!w || !*w) break;
    out.push_back(unquote(w));
  }
  return out;
}

struct Parser;
// A kit directive: 1 taken, negative bad value.
using Directive = int (*)(Parser &p, MaConfigState *state, const std::string &value);

// State of one maParseConfig run, shared by the main file and its includes. stack[top] is the
// level in force, and openTags has one name for each level above 0, so top and openTags must
// change together.
struct Parser {
  MaServer *server;
  MaHttp *http;
  MaHost *mainHost;
  MaConfigState stack[MA_MAX_CONFIG_DEPTH];
  int top = 0;
  // Set by a Listen directive in whichever file it stands; maParseConfig refuses a configuration
  // that leaves it false.
  bool listen = false;
  // Stops the reading loops of the nested files as well, and result then holds the code to return.
  // A bad directive does not set it: that is logged and parsing goes on.
  bool failed = false;
  int result = 0;
  int includeDepth = 0;
  std::vector<std::string> openTags; // block names, per level above 0
};

// A copy of src for host: its handlers, filters, error documents, flags
// and the stages' settings (merged from src as from a parent).
MaLocation *copyLocation(MaHost *host, MaLocation *src, MaLocation *parent) {
  MaLocation *lp = maCreateLocation(host, src->prefix, src);
  if (!lp) return nullptr;
  // The new location was created with src as its parent in order to inherit from it. The link is
  // now moved to the matching location of the new host, or to null, so that it does not lead into
  // the host copied from.
  lp->parent = parent;
  lp->flags = src->flags;
  for (MprHash *h = mprGetFirstHash(src->errorDocuments); h;
       h = mprGetNextHash(src->errorDocuments, h))
    mprAddHashString(lp->errorDocuments, h->key, static_cast<cchar *>(h->data));
  return lp;
}

// Returns null for an address that can't be parsed or when something can't be created; openBlock
// then disables the block. What the main host sets after this point does not reach the new host.
MaHost *createVirtualHost(Parser &p, MaConfigState *state, const std::string &addr) {
  std::string ip;
  int port = 0;
  if (!parseAddress(addr, ip, port, 80)) return nullptr;
  MaHost *parent = p.mainHost;
  MaHost *host = maCreateHost(p.server, nullptr, ip.c_str(), port);
  if (!host) return nullptr;
  HostPriv *hp = hostPriv(host);
  HostPriv *pp = hostPriv(parent);
  std::string key = ip + ":" + std::to_string(port);
  for (auto &a : spriv(p.server)->namedAddresses)
    if (a == key || a == ":" + std::to_string(port)) hp->named = true;
  // The virtual host starts with everything the main host has configured
  // so far: settings, locations, aliases and directories. Its own block
  // then sets otherwise.
  hp->uploadDir = pp->uploadDir;
  hp->uploadLimit = pp->uploadLimit;
  host->timeout = parent->timeout;
  host->keepAliveTimeout = parent->keepAliveTimeout;
  host->maxKeepAlive = parent->maxKeepAlive;
  for (MprHash *h = mprGetFirstHash(parent->mimeTypes); h; h = mprGetNextHash(parent->mimeTypes, h))
    mprAddHashString(host->mimeTypes, h->key, static_cast<cchar *>(h->data));
  // Locations that came with the new host make way for the copies, and host->location is set
  // afresh further down.
  for (MaLocation *own : hp->locations)
    mprFree(own);
  hp->locations.clear();
  // Maps each location of the main host to its copy, so that parent links and the default location
  // can be carried over to the new host.
  std::unordered_map<MaLocation *, MaLocation *> copies;
  // The walk goes over a copy of the list, so creating locations can't invalidate the iteration. A
  // parent is found if it stands earlier in the list; otherwise the copy gets a null parent.
  for (MaLocation *src : std::vector<MaLocation *>(pp->locations)) {
    auto up = copies.find(src->parent);
    MaLocation *lp = copyLocation(host, src, up == copies.end() ? nullptr : up->second);
    if (!lp) return nullptr;
    copies[src] = lp;
  }
  auto root = copies.find(parent->location);
  host->location = root != copies.end() ? root->second : maCreateLocation(host, "/", nullptr);
  if (!host->location) return nullptr;
  for (MaAlias *a : pp->aliases)
    if (a->prefixLen > 0) maCreateAlias(host, a->prefix, a->filename, a->redirectCode);
  for (MaDir *d : pp->dirs) {
    MaDir *dir = static_cast<MaDir *>(mprAllocZeroed(host, sizeof(MaDir)));
    if (!dir) return nullptr;
    dir->path = mprStrdup(dir, d->path);
    if (d->indexName) dir->indexName = mprStrdup(dir, d->indexName);
    hp->dirs.push_back(dir);
  }
  mergeHostConfigs(host, parent);
  maSetDocumentRoot(host, parent->documentRoot);
  return host;
}

// ---- The kit's directives ----

int dirListen(Parser &p, MaConfigState *state, const std::string &value) {
  std::string ip;
  int port = 0;
  if (!parseAddress(unquote(value), ip, port, 80)) return MPR_ERR_BAD_SYNTAX;
  if (!maCreateListen(p.server, ip.c_str(), port, 0)) return MPR_ERR_NO_MEMORY;
  ServerPriv *sp = spriv(p.server);
  // The first Listen also gives the main host its address, even when it stands inside a virtual
  // host block: "Listen 8080" yields ":8080". Later ones just add listening addresses.
  if (!sp->mainAddressSet) {
    sp->mainAddressSet = true;
    p.mainHost->ipAddrPort = mprAsprintf(p.mainHost, -1, "%s:%d", ip.c_str(), port);
    if (!hostPriv(p.mainHost)->named) p.mainHost->name = p.mainHost->ipAddrPort;
  }
  p.listen = true;
  return 1;
}

int dirServerRoot(Parser &p, MaConfigState *state, const std::string &value) {
  // A relative root is taken from the working directory, unlike other paths here, which maMakePath
  // takes from the server root. Paths made earlier are not recomputed, so ServerRoot belongs
  // before the directives that use it.
  char *path = maReplaceReferences(state->host, unquote(value).c_str());
  p.server->serverRoot = mprStrdup(p.server, absolutePath(path).c_str());
  return 1;
}

int dirDocumentRoot(Parser &p, MaConfigState *state, const std::string &value) {
  maSetDocumentRoot(state->host, maMakePath(state->host, unquote(value).c_str()));
  return 1;
}

int dirChroot(Parser &p, MaConfigState *state, const std::string &value) {
  ServerPriv *sp = spriv(p.server);
  // The path is just recorded for maGetChroot to hand out; nothing changes root while the file is
  // being parsed.
  sp->chroot = maMakePath(state->host, unquote(value).c_str());
  sp->chrootSet = true;
  return 1;
}

int dirUploadDir(Parser &p, MaConfigState *state, const std::string &value) {
  maSetUploadDir(state->host, maMakePath(state->host, unquote(value).c_str()));
  return 1;
}

int dirLimitUploadSize(Parser &p, MaConfigState *state, const std::string &value) {
  long long n;
  // The value is not unquoted first, so a number in quotes is a syntax error. The same holds for
  // the other numeric directives that pass the raw value on.
  if (!parseNumber(value, n)) return MPR_ERR_BAD_SYNTAX;
  maSetUploadLimit(state->host, n);
  return 1;
}

// A limit of the service: a number that fits its field.
template <class T, T MaHttp::*Field>
int dirHttpLimit(Parser &p, MaConfigState *, const std::string &value) {
  long long n;
  // For an int field 2147483647 passes and 2147483648 is refused instead of wrapping. For an
  // int64_t field the digit limit of parseNumber already keeps the value in range.
  if (!parseNumber(value, n) || n > std::numeric_limits<T>::max()) return MPR_ERR_BAD_SYNTAX;
  p.http->*Field = static_cast<T>(n);
  return 1;
}

int dirAddHandler(Parser &p, MaConfigState *state, const std::string &value) {
  auto w = words(value);
  if (w.empty()) return MPR_ERR_BAD_SYNTAX;
  // The first word is the handler and the rest are joined by single spaces: "cgi .cgi .pl" passes
  // on ".cgi .pl". With no further words an empty string is passed.
  std::string exts;
  for (size_t i = 1; i < w.size(); i++)
    exts += (i > 1 ? " " : "") + w[i];
  if (maAddHandler(p.http, state->location, w[0].c_str(), exts.c_str()) < 0) {
    mprError(p.server, "Can't add handler %s", w[0].c_str());
    return MPR_ERR_CANT_ACCESS;
  }
  return 1;
}

int dirSetHandler(Parser &p, MaConfigState *state, const std::string &value) {
  std::string name = unquote(value);
  if (maSetHandler(p.http, state->location, name.c_str()) < 0) {
    mprError(p.server, "Can't find handler %s", name.c_str());
    return MPR_ERR_CANT_ACCESS;
  }
  return 1;
}

// Shared by both filter directives, with outgoing telling them apart. Words after the filter name
// are ignored.
int addFilter(Parser &p, MaConfigState *state, const std::string &value, int outgoing) {
  auto w = words(value);
  if (w.empty()) return MPR_ERR_BAD_SYNTAX;
  if (maAddFilter(p.http, state->location, w[0].c_str(), outgoing) < 0) {
    mprError(p.server, "Can't add filter %s", w[0].c_str());
    return MPR_ERR_CANT_ACCESS;
  }
  return 1;
}
int dirAddInputFilter(Parser &p, MaConfigState *state, const std::string &value) {
  return addFilter(p, state, value, 0);
}
int dirAddOutputFilter(Parser &p, MaConfigState *state, const std::string &value) {
  return addFilter(p, state, value, 1);
}

int dirLoadModule(Parser &p, MaConfigState *state, const std::string &value) {
  auto w = words(value);
  if (w.empty()) return MPR_ERR_BAD_SYNTAX;
  // Every module is linked in: loading one only checks that it is there.
  if (!maLookupModule(p.http, w[0].c_str())) {
    mprError(p.server, "Can't find module %s", w[0].c_str());
    return MPR_ERR_CANT_ACCESS;
  }
  mprLog(p.server, 3, "Module %s is linked in", w[0].c_str());
  return 1;
}

int dirErrorLog(Parser &p, MaConfigState *state, const std::string &value) {
  std::string v = unquote(value);
  std::string target = v;
  size_t colon = v.rfind(':');
  std::string level;
  // Digits after the last colon are a log level: "logs/error.log:4" splits into the path and ":4",
  // which keeps its colon to be joined on again. Any other text after a colon stays part of the
  // path.
  if (colon != std::string::npos && colon + 1 < v.size() &&
      v.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    level = v.substr(colon);
    target = v.substr(0, colon);
  }
  // The two stream names must not pass through maMakePath, which would turn them into files below
  // the server root.
  if (target != "stderr" && target != "stdout") target = maMakePath(state->host, target.c_str());
  if (setConfigLogTarget(p.server, (target + level).c_str()) < 0) {
    mprError(p.server, "Can't open log file %s", target.c_str());
    return MPR_ERR_CANT_OPEN;
  }
  return 1;
}

int dirLogLevel(Parser &p, MaConfigState *state, const std::string &value) {
  long long n;
  if (!parseNumber(value, n) || n > 9) return MPR_ERR_BAD_SYNTAX;
  mprSetLogLevel(p.server, static_cast<int>(n));
  return 1;
}

int dirErrorDocument(Parser &p, MaConfigState *state, const std::string &value) {
  auto w = words(value);
  long long code;
  if (w.size() != 2 || !parseNumber(w[0], code) || code < 100 || code > 599)
    return MPR_ERR_BAD_SYNTAX;
  maAddErrorDocument(state->location, static_cast<int>(code), w[1].c_str());
  return 1;
}

int dirAddType(Parser &p, MaConfigState *state, const std::string &value) {
  auto w = words(value);
  // The type comes first and at least one extension must follow: "text/html html htm" makes two
  // entries.
  if (w.size() < 2) return MPR_ERR_BAD_SYNTAX;
  for (size_t i = 1; i < w.size(); i++)
    maAddMimeType(state->host, w[i].c_str(), w[0].c_str());
  return 1;
}

// Finds the directory entry that a setting applies to. Outside a Directory block there may be none
// yet, so one with an empty path is made for the host. Null means out of memory.
MaDir *currentDir(Parser &p, MaConfigState *state) {
  if (state->dir) return state->dir;
  MaDir *dir = static_cast<MaDir *>(mprAllocZeroed(state->host, sizeof(MaDir)));
  if (!dir) return nullptr;
  dir->path = mprStrdup(dir, "");
  hostPriv(state->host)->dirs.push_back(dir);
  // Levels are copies, so the entry is also stored in the open levels below that belong to the
  // same host. Otherwise an entry made inside an If block would be forgotten when the block
  // closes, and the next DirectoryIndex would make a second one.
  for (int i = 0; i <= p.top; i++)
    if (p.stack[i].host == state->host && !p.stack[i].dir) p.stack[i].dir = dir;
  return dir;
}

int dirDirectoryIndex(Parser &p, MaConfigState *state, const std::string &value) {
  std::string name = unquote(value);
  // The index is a plain file name, so a slash is refused.
  if (name.empty() || name.find('/') != std::string::npos) return MPR_ERR_BAD_SYNTAX;
  MaDir *dir = currentDir(p, state);
  if (!dir) return MPR_ERR_NO_MEMORY;
  dir->indexName = mprStrdup(dir, name.c_str());
  return 1;
}

int dirAlias(Parser &p, MaConfigState *state, const std::string &value) {
  auto w = words(value);
  if (w.size() != 2) return MPR_ERR_BAD_SYNTAX;
  maCreateAlias(state->host, w[0].c_str(), maMakePath(state->host, w[1].c_str()), 0);
  return 1;
}

int dirTimeout(Parser &p, MaConfigState *state, const std::string &value) {
  long long n;
  // Given in seconds and stored in milliseconds: 300 becomes 300000. The bound of one day also
  // keeps the product, at most 86400000, within int.
  if (!parseNumber(value, n) || n > 86400) return MPR_ERR_BAD_SYNTAX;
  state->host->timeout = static_cast<int>(n * 1000);
  return 1;
}

int dirKeepAliveTimeout(Parser &p, MaConfigState *state, const std::string &value) {
  long long n;
  if (!parseNumber(value, n) || n > 86400) return MPR_ERR_BAD_SYNTAX;
  state->host->keepAliveTimeout = static_cast<int>(n * 1000);
  return 1;
}

int dirKeepAlive(Parser &p, MaConfigState *state, const std::string &value) {
  bool on;
  if (!parseBool(value, on)) return MPR_ERR_BAD_SYNTAX;
  // Keep-alive has no flag of its own: a count of 0 is off. Turning it on changes the count just
  // when it was 0, so an earlier MaxKeepAliveRequests of 50 survives.
  if (!on)
    state->host->maxKeepAlive = 0;
  else if (state->host->maxKeepAlive == 0)
    state->host->maxKeepAlive = 100;
  return 1;
}

int dirMaxKeepAliveRequests(Parser &p, MaConfigState *state, const std::string &value) {
  long long n;
  // Zero is accepted and has the same effect as turning KeepAlive off.
  if (!parseNumber(value, n) || n > 1000000) return MPR_ERR_BAD_SYNTAX;
  state->host->maxKeepAlive = static_cast<int>(n);
  return 1;
}

int dirThreadLimit(Parser &p, MaConfigState *state, const std::string &value) {
  long long n;
  if (!parseNumber(value, n) || n < 1 || n > 1000) return MPR_ERR_BAD_SYNTAX;
  spriv(p.server)->threads = static_cast<int>(n);
  return 1;
}

int dirServerName(Parser &p, MaConfigState *state, const std::string &value) {
  std::string name = unquote(value);
  // Everything up to and including "://" is dropped. A port after the name is kept as part of it.
  size_t scheme = name.find("://");
  if (scheme != std::string::npos) name = name.substr(scheme + 3);
  if (name.empty()) return MPR_ERR_BAD_SYNTAX;
  state->host->name = mprStrdup(state->host, name.c_str());
  return 1;
}

int dirNameVirtualHost(Parser &p, MaConfigState *state, const std::string &value) {
  std::string ip;
  int port = 0;
  if (!parseAddress(unquote(value), ip, port, 80)) return MPR_ERR_BAD_SYNTAX;
  // Stored in the form createVirtualHost compares with, so "*:80" and "80" are both kept as ":80".
  spriv(p.server)->namedAddresses.push_back(ip + ":" + std::to_string(port));
  return 1;
}

// Searched before the stages are asked, so a stage can't take over a name listed here. Include is
// missing because directive() handles it first.
const struct {
  const char *name;
  Directive fn;
} kDirectives[] = {
    {"Listen", dirListen},
    {"ServerRoot", dirServerRoot},
    {"DocumentRoot", dirDocumentRoot},
    {"Chroot", dirChroot},
    {"UploadDir", dirUploadDir},
    {"LimitUploadSize", dirLimitUploadSize},
    {"LimitRequestBody", dirHttpLimit<int64_t, &MaHttp::limitBodySize>},
    {"LimitRequestVars", dirHttpLimit<int, &MaHttp::limitRequestVars>},
    {"LimitRequestVarSize", dirHttpLimit<int64_t, &MaHttp::limitRequestVarSize>},
    {"AddHandler", dirAddHandler},
    {"SetHandler", dirSetHandler},
    {"AddInputFilter", dirAddInputFilter},
    {"AddOutputFilter", dirAddOutputFilter},
    {"LoadModule", dirLoadModule},
    {"ErrorLog", dirErrorLog},
    {"LogLevel", dirLogLevel},
    {"ErrorDocument", dirErrorDocument},
    {"AddType", dirAddType},
    {"DirectoryIndex", dirDirectoryIndex},
    {"Alias", dirAlias},
    {"Timeout", dirTimeout},
    {"KeepAlive", dirKeepAlive},
    {"KeepAliveTimeout", dirKeepAliveTimeout},
    {"MaxKeepAliveRequests", dirMaxKeepAliveRequests},
    {"ThreadLimit", dirThreadLimit},
    {"ServerName", dirServerName},
    {"NameVirtualHost", dirNameVirtualHost},
};

// Runs the optional hook for a location whose settings are complete: from closeBlock for a
// location that a block brought in, and from maParseConfig for the default one of the main host.
void finalize(Parser &p, MaHost *host, MaLocation *location) {
  MaFinalizeLocationProc fn = p.http->hooks.finalizeLocation;
  if (fn) fn(p.http, host, location);
}

// Declared early because the calls form a ring: parseFile, line, directive, includeFiles and
// parseFile again.
bool parseFile(Parser &p, const std::string &path, bool include);

void includeFiles(Parser &p, MaConfigState *state, const std::string &value) {
  // A relative name is taken from the server root, not from the directory of the including file.
  std::string pattern = maMakePath(state->host, unquote(value).c_str());
  // Too deep a nesting skips this one Include with a message; parsing goes on after it.
  if (p.includeDepth >= kMaxIncludeDepth) {
    mprError(p.server, "Too many nested includes at %s:%d", state->filename, state->lineNumber);
    return;
  }
  bool wild = pattern.find_first_of("*?[") != std::string::npos;
  // A plain name goes straight to parseFile, which reports a missing file. A pattern that matches
  // nothing is passed over in silence.
  if (!wild) {
    parseFile(p, pattern, true);
    return;
  }
  glob_t g{};
  // With no flags given, glob sorts its matches, so the files are read in name order and a later
  // one can override an earlier one.
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc && !p.failed; i++)
      parseFile(p, g.gl_pathv[i], true);
  }
  globfree(&g);
}

// Pushes a level for the tag even when its argument is bad or its name unknown, and merely
// disables that level, so that the closing tag still finds its partner. False means that the stack
// is full, which ends the parse.
bool openBlock(Parser &p, const std::string &name, const std::string &arg) {
  MaConfigState *cur = &p.stack[p.top];
  if (p.top + 1 >= MA_MAX_CONFIG_DEPTH) {
    mprError(p.server, "Too many nested directives in config file at %s:%d", cur->filename,
             cur->lineNumber);
    p.failed = true;
    p.result = MPR_ERR_BAD_SYNTAX;
    return false;
  }
  // The new level starts as a copy: it inherits host, location, directory and the enabled flag, so
  // a block within a disabled one is disabled too.
  p.stack[p.top + 1] = *cur;
  MaConfigState *st = &p.stack[++p.top];
  p.openTags.push_back(name);
  // Inside a disabled block a tag just counts for nesting. Its argument is not evaluated, so it
  // creates no host and reports no unknown symbol.
  if (!st->enabled) return true;
  std::string a = unquote(arg);
  if (!strcasecmp(name.c_str(), "If")) {
    int v = maGetConfigSymbol(a.c_str());
    if (v < 0) mprError(p.server, "Unknown conditional \"%s\"", a.c_str());
    // An unknown symbol is reported above and then treated as false.
    if (v <= 0) {
      st->enabled = 0;
      mprLog(p.server, 3, "If \"%s\" conditional is false at %s:%d", a.c_str(), st->filename,
             st->lineNumber);
    }
  } else if (!strcasecmp(name.c_str(), "VirtualHost")) {
    MaHost *host = createVirtualHost(p, st, a);
    if (!host) {
      mprError(p.server, "Bad virtual host address \"%s\" at %s:%d", a.c_str(), st->filename,
               st->lineNumber);
      st->enabled = 0;
      return true;
    }
    st->host = host;
    st->location = host->location;
    // The directory entry copied from the level below belongs to another host. Clearing it makes a
    // DirectoryIndex in this block create an entry here instead of changing that one.
    st->dir = nullptr;
  } else if (!strcasecmp(name.c_str(), "Location")) {
    if (a.empty() || a[0] != '/') {
      mprError(p.server, "Bad location \"%s\" at %s:%d", a.c_str(), st->filename, st->lineNumber);
      st->enabled = 0;
      return true;
    }
    // A second block with the same prefix adds to the existing location. A new one inherits from
    // the location around it.
    MaLocation *loc = maLookupLocation(st->host, a.c_str());
    if (!loc) loc = maCreateLocation(st->host, a.c_str(), st->location);
    st->location = loc;
  } else if (!strcasecmp(name.c_str(), "Directory")) {
    MaDir *dir = static_cast<MaDir *>(mprAllocZeroed(st->host, sizeof(MaDir)));
    dir->path = maMakePath(st->host, a.c_str());
    // The index name of the surrounding entry is the default, which a DirectoryIndex inside the
    // block then replaces for this entry alone.
    if (st->dir && st->dir->indexName) dir->indexName = mprStrdup(dir, st->dir->indexName);
    hostPriv(st->host)->dirs.push_back(dir);
    st->dir = dir;
  } else {
    mprError(p.server, "Ignoring unknown block \"%s\" at %s:%d", name.c_str(), st->filename,
             st->lineNumber);
    st->enabled = 0;
  }
  return true;
}

void closeBlock(Parser &p, const std::string &name) {
  MaConfigState *cur = &p.stack[p.top];
  // Level 0 belongs to the main host and is not opened by a tag, so it must not be popped.
  if (p.top == 0) {
    mprError(p.server, "Closing \"%s\" without an open block at %s:%d", name.c_str(), cur->filename,
             cur->lineNumber);
    return;
  }
  // A wrong name is reported, yet the innermost block is closed all the same, which keeps the
  // stack moving in step with the tags.
  if (strcasecmp(p.openTags.back().c_str(), name.c_str()) != 0)
    mprError(p.server, "Closing \"%s\" at %s:%d does not match \"%s\"", name.c_str(), cur->filename,
             cur->lineNumber, p.openTags.back().c_str());
  MaConfigState *below = &p.stack[p.top - 1];
  // A level whose location differs from the one below brought it in, so its settings end here. An
  // If or Directory block shares the location and must not finalise it early. A location opened in
  // two blocks is finalised at the end of each.
  if (cur->enabled && cur->location != below->location) finalize(p, cur->host, cur->location);
  // The file position stays with the level below.
  below->lineNumber = cur->lineNumber;
  p.openTags.pop_back();
  p.top--;
}

void directive(Parser &p, const std::string &key, std::string value) {
  MaConfigState *state = &p.stack[p.top];
  if (!strcasecmp(key.c_str(), "Include")) {
    includeFiles(p, state, value);
    return;
  }
  for (auto &d : kDirectives) {
    if (strcasecmp(d.name, key.c_str()) != 0) continue;
    // A negative result is logged and the line ignored; the parse itself does not fail.
    int rc = d.fn(p, state, value);
    if (rc < 0)
      mprError(p.server, "Ignoring bad directive \"%s\" at %s:%d\n", key.c_str(), state->filename,
               state->lineNumber);
    return;
  }
  // Offered to the stages in the order of the stage table.
  for (MaStage *stage : hpriv(p.http)->stages) {
    if (!stage->parse) continue;
    // Each stage gets a fresh writable copy, as a parser may cut the text up in place with
    // maGetConfigValue. The next stage then still sees the whole value.
    std::vector<char> buf(value.begin(), value.end());
    buf.push_back('\0');
    int rc = stage->parse(p.http, key.c_str(), buf.data(), state);
    // Zero means that the stage does not know the directive. Any other result, good or bad, ends
    // the search.
    if (rc == 0) continue;
    if (rc < 0)
      mprError(p.server, "Ignoring bad directive \"%s\" at %s:%d\n", key.c_str(), state->filename,
               state->lineNumber);
    return;
  }
  const char *hint = strcmp(key.c_str(), "SSLEngine") == 0
                         ? "\n\nFor SSL, you may have one SSL provider loaded.\nMake sure that "
                           "either OpenSSL or MatrixSSL is loaded."
                         : "";
  mprError(p.server,
           "Ignoring unknown directive \"%s\"\nAt line %d in %s\n\nMake sure the required "
           "modules are loaded. %s\n",
           key.c_str(), state->lineNumber, state->filename, hint);
}

void line(Parser &p, const std::string &raw) {
  std::string text = trim(raw);
  MaConfigState *state = &p.stack[p.top];
  // A comment takes a whole line; a "#" further along is part of the value.
  if (text.empty() || text[0] == '#') return;
  if (text[0] == '<') {
    bool closing = text.size() > 1 && text[1] == '/';
    std::string body = text.substr(closing ? 2 : 1);
    // The last ">" ends the tag, so one inside the argument is kept, and a tag without any is
    // accepted. "<Location /a>" yields the name Location and the argument "/a".
    size_t gt = body.rfind('>');
    if (gt != std::string::npos) body.resize(gt);
    body = trim(body);
    size_t sp = body.find_first_of(" \t");
    std::string name = body.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : trim(body.substr(sp));
    if (name.empty()) {
      mprError(p.server, "Bad block tag at %s:%d", state->filename, state->lineNumber);
      return;
    }
    // Tags are handled before the enabled check below, since blocks must be counted in a disabled
    // part as well, or its end could not be found.
    if (closing)
      closeBlock(p, name);
    else
      openBlock(p, name, arg);
    return;
  }
  size_t sp = text.find_first_of(" \t");
  std::string key = text.substr(0, sp);
  std::string value = sp == std::string::npos ? "" : trim(text.substr(sp));
  // This covers Include too, so a file named in a disabled block is not opened.
  if (!state->enabled) {
    mprLog(p.server, 8, "Skipping key %s at %s:%d", key.c_str(), state->filename,
           state->lineNumber);
    return;
  }
  directive(p, key, value);
}

// False means just that the file could not be opened. Errors that end the parse are left in
// p.failed and p.result, while true is returned.
bool parseFile(Parser &p, const std::string &path, bool include) {
  // The "e" closes the descriptor on exec, so a program started meanwhile does not inherit it.
  FILE *f = fopen(path.c_str(), "re");
  if (!f) {
    if (include)
      mprError(p.server, "Can't open include file %s for config directives", path.c_str());
    else
      mprError(p.server, "Can't open %s for config directives", path.c_str());
    return false;
  }
  MaConfigState *state = &p.stack[p.top];
  char *savedName = state->filename;
  int savedLine = state->lineNumber;
  void *savedFile = state->file;
  int savedTop = p.top;
  char *name = mprStrdup(p.server, path.c_str());
  // The open levels below get the new name as well, because a file may close a block that its
  // includer opened, and messages then come from a lower level.
  for (int i = 0; i <= p.top; i++) {
    p.stack[i].filename = name;
    p.stack[i].file = f;
  }
  state->lineNumber = 0;
  p.includeDepth += include ? 1 : 0;
  std::string buf;
  bool eof = false;
  while (!eof && !p.failed) {
    buf.clear();
    // One line of at most kMaxLine bytes and no NUL: a device or a binary
    // file named by mistake fails the parse instead of reading for ever.
    bool bad = false;
    for (;;) {
      // The stream is local to this call, so the locking of plain getc would be wasted on every
      // byte.
      int c = getc_unlocked(f);
      if (c == EOF) {
        eof = true;
        break;
      }
      if (c == '\0' || buf.size() >= kMaxLine) {
        bad = true;
        break;
      }
      buf += static_cast<char>(c);
      if (c == '\n') break;
    }
    // End of file with text in hand is a last line without a newline, which is still parsed; the
    // outer loop stops after it.
    if (eof && buf.empty()) break;
    // Counted on the level in force. openBlock copies the count up and closeBlock hands it back
    // down, so it runs on across blocks.
    p.stack[p.top].lineNumber++;
    if (bad) {
      mprError(p.server, "Unreadable line (too long or not text) at %s:%d", path.c_str(),
               p.stack[p.top].lineNumber);
      p.failed = true;
      p.result = MPR_ERR_BAD_SYNTAX;
      break;
    }
    line(p, buf);
  }
  p.includeDepth -= include ? 1 : 0;
  fclose(f);
  if (!p.failed && p.top > savedTop) {
    mprError(p.server, "Unclosed directives in %s", path.c_str());
    // Closing what the file left open finalises its locations and returns the includer to the
    // level it was on.
    while (p.top > savedTop)
      closeBlock(p, p.openTags.back());
  }
  for (int i = 0; i <= p.top; i++) {
    p.stack[i].filename = savedName;
    p.stack[i].file = savedFile;
  }
  // Puts the includer's own line count back, so its later messages show its own position.
  p.stack[p.top].lineNumber = savedLine;
  return true;
}

} // namespace
} // namespace kit

using namespace kit;

extern "C" {

// Returns 1 or 0 for a listed symbol and -1 for null or an unknown one.
int maGetConfigSymbol(cchar *symbol) {
  if (!symbol) return -1;
  for (auto &s : kSymbols)
    if (!strcasecmp(s.name, symbol)) return s.value ? 1 : 0;
  return -1;
}

// Fails with a negative code when the main file can't be opened, a line is unreadable, blocks nest
// too deeply, memory for the host runs out or no Listen was seen. Bad or unknown directives and
// missing includes are just logged.
int maParseConfig(MaServer *server, cchar *path) {
  if (!server || !path) return MPR_ERR_BAD_ARGS;
  if (server->http->hooks.configCheck) server->http->hooks.configCheck(path);
  Parser p;
  p.server = server;
  p.http = server->http;
  // Made absolute before the first line is read, because maMakePath joins relative paths to it.
  server->serverRoot = mprStrdup(server, absolutePath(server->serverRoot).c_str());
  MaHost *host = server->defaultHost;
  if (!host) {
    host = maCreateHost(server, nullptr, "", 0);
    if (!host) return MPR_ERR_NO_MEMORY;
    server->defaultHost = host;
  }
  p.mainHost = host;
  MaConfigState &top = p.stack[0];
  // Level 0 is the one level filled in by hand; the higher ones are copied from it as blocks open.
  top = MaConfigState{};
  top.server = server;
  top.host = host;
  top.location = host->location;
  top.enabled = 1;
  if (!parseFile(p, path, false)) return MPR_ERR_CANT_OPEN;
  if (p.failed) return p.result;
  // Level 0 is never closed by a tag, so the main host's default location is finalised here, once
  // all files have been read.
  finalize(p, host, host->location);
  if (!p.listen) {
    mprError(server, "Must have a Listen directive");
    return MPR_ERR_BAD_SYNTAX;
  }
  return 0;
}

// Replaces $DOCUMENT_ROOT, $SERVER_ROOT and $PRODUCT by their values at the time of the call.
// Replaced text is not scanned again. The result is a new string allocated on host.
char *maReplaceReferences(MaHost *host, cchar *str) {
  if (!str) return nullptr;
  std::string out;
  MaServer *server = host ? host->server : nullptr;
  for (cchar *s = str; *s;) {
    if (*s != '$') {
      out += *s++;
      continue;
    }
    // The "$" is dropped whether or not a name follows: "$OTHER/x" gives "OTHER/x". A known name
    // whose value is still null is likewise left in as plain text.
    s++;
    struct {
      const char *name;
      const char *value;
    } refs[] = {
        {"DOCUMENT_ROOT", host ? host->documentRoot : nullptr},
        {"SERVER_ROOT", server ? server->serverRoot : nullptr},
        {"PRODUCT", "appweb"},
    };
    for (auto &r : refs) {
      size_t n = strlen(r.name);
      // The name is matched as a prefix, so text may follow it directly: with root "/srv",
      // "$SERVER_ROOT/logs" gives "/srv/logs".
      if (r.value && strncmp(s, r.name, n) == 0) {
        out += r.value;
        s += n;
        break;
      }
    }
  }
  return mprStrdup(host, out.c_str());
}

// Expands references and makes the path absolute if the server root is. With root "/srv/web",
// "logs/../conf" gives "/srv/web/conf", while "/tmp//x" gives "/tmp/x". Null, an empty path and
// "." give the root itself.
char *maMakePath(MaHost *host, cchar *path) {
  char *s = maReplaceReferences(host, path ? path : "");
  if (!s) return nullptr;
  std::string p = s;
  mprFree(s);
  cchar *root = host && host->server ? host->server->serverRoot : ".";
  std::string out;
  if (p.empty() || p == ".")
    out = root;
  else if (p[0] == '/')
    out = normaliseFsPath(p);
  else
    out = normaliseFsPath(std::string(root) + "/" + p);
  return mprStrdup(host, out.c_str());
}

// Cuts the next word out of buf in place: arg and nextToken point into buf and live as long as it
// does. From "a b" c with quotes on, arg is "a b" with its quotes still there and nextToken is at
// c.
int maGetConfigValue(MprCtx ctx, char **arg, char *buf, char **nextToken, int quotes) {
  if (!buf) return -1;
  while (*buf == ' ' || *buf == '\t')
    buf++;
  char *end;
  if (quotes && *buf == '"') {
    end = strchr(buf + 1, '"');
    // An unclosed quote fails before arg, nextToken or the buffer is touched.
    if (!end) return MPR_ERR_BAD_SYNTAX;
    end++;
    *arg = buf;
  } else {
    *arg = buf;
    end = buf + strcspn(buf, " \t\r\n");
  }
  // The separator becomes the end of the word. At the end of the text the pointer stays on the
  // NUL, so the next call finds an empty word instead of running past the buffer.
  if (*end) *end++ = '\0';
  while (*end == ' ' || *end == '\t')
    end++;
  if (nextToken) *nextToken = end;
  return 0;
}

int maSplitConfigValue(MprCtx ctx, char **s1, char **s2, char *buf, int quotes) {
  char *next = nullptr;
  if (maGetConfigValue(ctx, s1, buf, &next, quotes) < 0) return MPR_ERR_BAD_SYNTAX;
  if (maGetConfigValue(ctx, s2, next, &next, quotes) < 0) return MPR_ERR_BAD_SYNTAX;
  // Both words must be present; text after the second is ignored.
  return **s1 && **s2 ? 0 : MPR_ERR_BAD_SYNTAX;
}

MaLocation *maLookupLocation(MaHost *host, cchar *prefix) {
  if (!host || !prefix) return nullptr;
  // The whole prefix must be equal, case included: "/a" does not find "/a/".
  for (MaLocation *lp : hostPriv(host)->locations)
    if (strcmp(lp->prefix, prefix) == 0) return lp;
  return nullptr;
}

MaLocation *maCreateLocationAlias(MaHttp *http, MaConfigState *state, cchar *prefix, cchar *path,
                                  cchar *handlerName, int flags) {
  MaHost *host = state->host;
  // Checked before the alias is made, so a clash leaves the host unchanged.
  if (maLookupLocation(host, prefix)) {
    mprError(http, "Location block already exists for \"%s\"", prefix);
    return nullptr;
  }
  maCreateAlias(host, prefix, maMakePath(host, path), 0);
  MaLocation *loc = maCreateLocation(host, prefix, state->location);
  if (!loc) return nullptr;
  // An unknown handler is reported, but the location is still returned.
  if (handlerName && maSetHandler(http, loc, handlerName) < 0)
    mprError(http, "Can't find handler %s", handlerName);
  // Replaces the flags as a whole, so it comes after the calls that set the location up.
  loc->flags = flags;
  return loc;
}

cchar *maGetChroot(MaServer *server) {
  ServerPriv *sp = spriv(server);
  // Null tells that no Chroot directive was taken. The text belongs to the server and must not be
  // freed by the caller.
  return sp->chrootSet ? sp->chroot.c_str() : nullptr;
}

int maGetConfigThreads(MaServer *server) {
  return spriv(server)->threads;
}

void maSetUploadDir(MaHost *host, cchar *dir) {
  if (host && dir) hostPriv(host)->uploadDir = dir;
}

cchar *maGetUploadDir(MaHost *host) {
  // Points into the host's own string, so the pointer should not be kept across a later
  // maSetUploadDir.
  return host ? hostPriv(host)->uploadDir.c_str() : nullptr;
}

void maSetUploadLimit(MaHost *host, int64_t limit) {
  // A negative limit is ignored and the former one stays; zero is stored like any other value.
  if (host && limit >= 0) hostPriv(host)->uploadLimit = limit;
}

int64_t maGetUploadLimit(MaHost *host) {
  // A null host gives 0, which the caller can't tell from a limit set to 0.
  return host ? hostPriv(host)->uploadLimit : 0;
}

} // extern "C"
