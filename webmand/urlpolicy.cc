// URL policy of each interface class: web management, VPN portal, or both.
#include "urlpolicy.h"

#include <cstring>

namespace webmand {

namespace {

// Decides what becomes of a request from its interface class, management keyword, path, method and
// cookie. url_policy bounds the path length, cuts keyword and path down to their first segments,
// and hands these to shared or vpnOnly, or settles the remaining classes itself. A default
// decision means no action. Nothing is stored between calls: vpnOnly raises a flag for the login
// cookie and recognises that cookie in a later request through cookie_is.
constexpr size_t kPathMax = 255;

bool starts(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

bool entryPage(std::string_view p) {
  return p == "/index" || p == "/index.php" || p == "/login" || p == "/login.php";
}

// The decision copies target but keeps log as a bare pointer, so log must outlive it; string
// literals do.
UrlDecision rewrite(const char *target, const char *log = nullptr) {
  return {UrlAction::Rewrite, target, false, log};
}

bool hasSegment(std::string_view path) {
  return path.find_first_not_of('/') != std::string_view::npos;
}

// Order matters: "/" is rewritten for every method, then non-GET requests pass untouched so that
// posted forms keep their path.
UrlDecision shared(const UrlRequest &r, const std::string &kw, const std::string &seg) {
  if (r.path == "/") return rewrite("/dynamic-vpn");
  if (!r.get) return {};
  if (kw.empty()) {
    if (r.path.find("/dynamic-vpn") != std::string_view::npos) return {};
    if (entryPage(r.path))
      return rewrite("/error", "Management URL is not configured. Interface NOT allowed for "
                               "vuweb URL.  Redirecting to /error");
    return {};
  }
  // kw is not empty here, so an empty path cannot match. With keyword "admin", "/admin/x" has
  // segment "admin" and goes to /login.
  if (seg == kw) return rewrite("/login");
  if (r.path.find("/dynamic-vpn") != std::string_view::npos) return {};
  if (entryPage(r.path))
    return rewrite("/error", "URI does not match management URL configured. Interface NOT "
                             "allowed for vuweb URL.  Redirecting to /error");
  return {};
}

UrlDecision vpnOnly(const UrlRequest &r, const std::string &kw, const std::string &seg) {
  if (r.path == "/")
    return rewrite("/dynamic-vpn",
                   "Interface allowed for dvpn URL. Transparent redirect to /dynamic-vpn");
  // Catches an empty path and "//", for which first_segment would return the text itself.
  if (!hasSegment(r.path)) return rewrite("/dynamic-vpn");
  for (const char *p : {"/vpn", "/dynamic-vpn", "/quarn-auth", "/quarn-disconnect", "/test"})
    if (starts(r.path, p)) return {};
  if (!kw.empty() && seg == kw) {
    UrlDecision d = rewrite("/login");
    // Asks for the cookie that the test below accepts, so that later requests without the keyword
    // in their path still get through.
    d.mgtUrlLogin = true;
    return d;
  }
  // Without a management URL no cookie opens the management pages.
  if (!kw.empty() && cookie_is(r.cookie, "dvpn_mgt_url_login", kw)) {
    // Sends a GET of the login pages back through the keyword URL; a POST to /login falls to the
    // plain pass below.
    if (r.get && (r.path == "/login" || r.path == "/index"))
      return {UrlAction::Redirect, "/" + kw, false, "is not the management url"};
    return {};
  }
  return rewrite("/error", "Interface NOT allowed for vuweb. Redirecting to /error");
}

} // namespace

bool cookie_is(std::string_view header, std::string_view name, std::string_view value) {
  auto trim = [](std::string_view t) {
    size_t b = t.find_first_not_of(" \t");
    if (b == std::string_view::npos) return std::string_view();
    return t.substr(b, t.find_last_not_of(" \t") - b + 1);
  };
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = pair.find('=');
    // The first "=" splits the pair, so a value may itself hold "=": "k=x=y" has value "x=y".
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name &&
        trim(pair.substr(eq + 1)) == value)
      return true;
  }
  return false;
}

std::string first_segment(std::string_view text) {
  size_t b = text.find_first_not_of('/');
  // Text of slashes alone comes back unchanged, so callers wanting "no segment" test for that
  // first. "//admin/x" gives b=2, e=7 and "admin".
  if (b == std::string_view::npos) return std::string(text);
  size_t e = text.find('/', b);
  return std::string(text.substr(b, e == std::string_view::npos ? e : e - b));
}

std::string management_url_text(std::string_view keyword) {
  std::string kw = keyword.find_first_not_of('/') == std::string_view::npos
                       ? std::string()
                       : first_segment(keyword);
  return kw.empty() ? "login" : kw;
}

UrlDecision url_policy(const UrlRequest &r) {
  if (r.path.size() > kPathMax) return rewrite("/error", "URI is too long to handle.");
  // Without this test a keyword of "/" would count as a configured URL.
  std::string kw = r.keyword.find_first_not_of('/') == std::string_view::npos
                       ? std::string()
                       : first_segment(r.keyword);
  std::string seg = first_segment(r.path);
  if (r.mgmtIf && r.dvpnIf) return shared(r, kw, seg);
  if (r.dvpnIf) return vpnOnly(r, kw, seg);
  if (r.mgmtIf) {
    if (starts(r.path, "/dynamic-vpn")) return rewrite("/error", "not allowed for dvpn");
    if (!kw.empty() && seg == kw)
      return rewrite("/login", "Interface allowed for vuweb URL. Transparent redirect to /login");
    return {};
  }
  return rewrite("/error", "not allowed for dvpn and vuweb");
}

std::string uri_path_encode(std::string_view path) {
  static const char *kKeep = "-._~/!$'()*+,;=:@";
  static const char *kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // strchr also finds the terminating zero, so the c test is what gets a zero byte encoded as
    // %00.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        (c && strchr(kKeep, c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // c must be unsigned to index kHex: 0xC3 gives 12 and 3, hence "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

} // namespace webmand
