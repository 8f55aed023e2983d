// Firewall user web authentication: the gatekeeper's check (type 1) and
// login (type 2), the query parser and the pages the handler composes.
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "cvauth.h"
#include "gatekeeper.h"
#include "webauth_pages.h"

// The parameters of one page.
struct webauth_page_args {
  // parseQueryStr gets bare pointers to these fields and no sizes. It writes up to 127 bytes of
  // ap_name, 21 of auth_id, 1023 of target and 20 each of s_id and p_id, terminator included, so
  // no field may shrink below that.
  char ap_name[256];
  char auth_id[21];
  char target[1024];
  char s_id[20];
  char p_id[20];
};

namespace {

constexpr const char *kParse = "parseQueryStr";

// The parts must be non-null, terminated strings; the result leaves out their terminators.
size_t sum(std::initializer_list<const char *> parts) {
  size_t n = 0;
  for (const char *p : parts)
    n += strlen(p);
  return n;
}

// The fixed parts of each page family, measured once.
size_t loginTemplateLength() {
  // Computed on the first call and kept. These lengths serve only to reserve space, so an inexact
  // one costs a reallocation and not a wrong page.
  static const size_t n = sum({webauth_login_pre, webauth_login_post});
  return n;
}
size_t failTemplateLength() {
  static const size_t n =
      sum({webauth_fail_pre, "&auth_id=", "&ap_name=", "&s_id=", "&p_id=", webauth_fail_post1,
           webauth_fail_post2, webauth_fail_post3});
  return n;
}
size_t successTemplateLength() {
  static const size_t n = sum({webauth_succ_pre, webauth_succ_banner_postfix, webauth_succ_post,
                               webauth_succ_post1, webauth_succ_postfix});
  return n;
}
size_t redirectTemplateLength() {
  static const size_t n =
      successTemplateLength() + sum({webauth_redirect_body, webauth_redirect_function_part1,
                                     webauth_redirect_function_part2});
  return n;
}

// A JavaScript string literal of text: quoted, with every character that
// would end the literal or the script escaped.
std::string jsLiteral(const char *text) {
  std::string out = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
    char esc[8];
    // Escaping "<" keeps a "</script>" inside the text from closing the script element, which the
    // HTML parser looks for even within a string literal. "<" becomes \x3c.
    if (*p == '"' || *p == '\\' || *p == '<' || *p == '>' || *p == '\n' || *p == '\r' ||
        *p < 0x20) {
      // Four characters and the terminator fit in esc. Bytes from 0x80 up take the other branch,
      // so UTF-8 text passes through unchanged.
      snprintf(esc, sizeof esc, "\\x%02x", *p);
      out += esc;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out + "\"";
}

// Cuts the text to size - 1 bytes and always terminates it. size must be at least 1, since size -
// 1 would wrap at zero, and src must not overlap dst.
void copyText(char *dst, size_t size, const char *src, size_t n) {
  if (n > size - 1) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

bool secureHost(MaConn *conn) {
  // The host chosen for the request takes precedence over the connection's; a secure connection
  // counts even when neither host is marked.
  MaHost *host = conn->request && conn->request->host ? conn->request->host : conn->host;
  return (host && host->secure) || conn->secure;
}

// Numeric text of the accepted socket's local address; false when it has
// none.
bool localHost(MaConn *conn, char *host, size_t size) {
  if (!conn->sock || conn->sock->fd < 0) return false;
  // sockaddr_storage has room for IPv4 and IPv6 addresses alike.
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  char serv[32];
  // The address is read only once getsockname has filled it. The numeric flags keep getnameinfo
  // from doing name lookups, which could block the server.
  return getsockname(conn->sock->fd, reinterpret_cast<sockaddr *>(&ss), &sl) == 0 &&
         getnameinfo(reinterpret_cast<sockaddr *>(&ss), sl, host, static_cast<socklen_t>(size),
                     serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0;
}

// A parsed value: [begin, end) of the query.
struct Span {
  // Points into the caller's query and is not terminated, so values are copied into a std::string
  // before they go to functions that expect C strings.
  const char *begin, *end;
  size_t size() const { return static_cast<size_t>(end - begin); }
};

// The value that starts skip characters after key: to the next "&" (or to
// the query's end when toEnd), never past the query's end; a value ending
// with the query's last "&" stops before it. *last: the query ends there.
Span valueAt(const char *key, size_t skip, const char *end, bool toEnd, bool *last) {
  // skip covers the key and its "=", for example 7 for "target=". Comparing lengths first avoids
  // forming a pointer beyond end when the query stops right after the key; the value is then
  // empty.
  const char *b = static_cast<size_t>(end - key) < skip ? end : key + skip;
  const char *e = end;
  if (!toEnd)
    if (const void *amp = memchr(b, '&', static_cast<size_t>(end - b)))
      e = static_cast<const char *>(amp);
  // Matters for toEnd, where no "&" was searched for: "p_id=7&" yields "7", and the one byte left
  // over still counts as the end of the query.
  if (e == end && e > b && e[-1] == '&') e--;
  *last = e == end || e + 1 == end;
  return Span{b, e};
}

} // namespace

extern "C" {

// Stops at the terminator or after max characters. An empty string passes, so parseQueryStr
// rejects empty values before it calls this.
int isDigitString(const char *text, int max) {
  if (!text || max <= 0) return 0;
  for (int i = 0; i < max && text[i]; i++)
    if (text[i] < '0' || text[i] > '9') return 0;
  return 1;
}

// Reads target (if wanted), auth_id, ap_name, s_id and p_id in that order. A null output skips the
// storing, but from auth_id on the key and a non-empty value are still needed to get further. An
// error or an early end leaves the remaining buffers untouched and is not reported to the caller,
// so buffers must start out empty and the caller tests which ones were filled.
void parseQueryStr(MaQueue *q, const char *query, char *auth_id, char *ap_name, char *target,
                   char *s_id, char *p_id) {
  MaConn *conn = q->conn;
  if (!query) {
    mprLog(conn, 7, "%s query is null", kParse);
    return;
  }
  mprLog(conn, 7, "%s query is %s", kParse, query);
  const char *end = query + strlen(query);
  bool last = false;
  if (target) {
    const char *k = strstr(query, "target");
    if (!k) return (void)mprLog(conn, 2, "%s: there is no target in  web-rediect str ", kParse);
    Span v = valueAt(k, 7, end, false, &last);
    if (!v.size()) return (void)mprLog(conn, 2, "%s: there is no target ", kParse);
    // The limit applies to the encoded text, before decoding.
    size_t n = v.size() < 1023 ? v.size() : 1023;
    // Tested before decoding, so the scheme must appear literally; "https" passes by the same four
    // letters.
    if (n < 4 || strncmp(v.begin, "http", 4) != 0)
      return (void)mprLog(conn, 2, "%s: invalid URL ", kParse);
    char *decoded = mprUrlDecode(conn->request, std::string(v.begin, n).c_str());
    copyText(target, 1023, decoded ? decoded : "", decoded ? strlen(decoded) : 0);
    mprLog(conn, 7, "%s: redirect url after decoded: %s ", kParse, target);
    if (last) return;
  }
  const char *k = strstr(query, "auth_id");
  if (!k) return (void)mprLog(conn, 2, "%s: there is no auth_id web-rediect str ", kParse);
  Span v = valueAt(k, 8, end, false, &last);
  if (!v.size()) return (void)mprLog(conn, 2, "%s: there is no auth_id ", kParse);
  if (auth_id) {
    // An overlong auth_id is refused, whereas s_id and p_id are cut to 19 characters. Twenty
    // digits and the terminator fill the 21 bytes exactly.
    if (v.size() > 20) return (void)mprLog(conn, 2, "%s: Invalid auth id, too long. ", kParse);
    std::string s(v.begin, v.size());
    if (!isDigitString(s.c_str(), static_cast<int>(s.size())))
      return (void)mprLog(conn, 2, "%s: auth_id is not integer ", kParse);
    copyText(auth_id, 21, s.data(), s.size());
  }
  if (last) {
    if (auth_id) mprLog(conn, 2, "%s: ended after auth_id ", kParse);
    return;
  }
  // Each of the next keys follows the "&" that ends the value before it.
  auto next = [&](const char *key, size_t skip, bool toEnd) -> const char * {
    // Callers return when last is set, so v.end stands on an "&" with at least one byte after it.
    const char *p = v.end + 1;
    size_t kl = strlen(key);
    if (p > end || static_cast<size_t>(end - p) < kl || strncmp(p, key, kl) != 0) return nullptr;
    // Replaces v and last in the enclosing function, which is how each call moves one parameter
    // further along the query.
    v = valueAt(p, skip, end, toEnd, &last);
    return p;
  };
  if (!next("ap_name", 8, false))
    return (void)mprLog(conn, 2, "%s: there is no ap_name web-rediect str ", kParse);
  if (!v.size()) return (void)mprLog(conn, 2, "%s: there is no ap_name ", kParse);
  if (ap_name) {
    // Counts encoded bytes: 22 characters written as %XX take 66 and are refused, though they
    // would decode to 22.
    if (v.size() > 64)
      return (void)mprLog(conn, 2, "%s: Invalid ap name, too long (%d). ", kParse,
                          static_cast<int>(v.size()));
    char *decoded = mprUrlDecode(conn->request, std::string(v.begin, v.size()).c_str());
    copyText(ap_name, 127, decoded ? decoded : "", decoded ? strlen(decoded) : 0);
    mprLog(conn, 7, "%s: ap_name after decoded: %s ", kParse, ap_name);
  }
  if (last) {
    if (ap_name) mprLog(conn, 2, "%s: ended after ap_name ", kParse);
    return;
  }
  if (!next("s_id", 5, false))
    return (void)mprLog(conn, 2, "%s: there is no s_id web-rediect str ", kParse);
  if (!v.size()) return (void)mprLog(conn, 2, "%s: there is no s_id ", kParse);
  if (s_id) {
    size_t n = v.size() < 19 ? v.size() : 19;
    std::string s(v.begin, n);
    if (!isDigitString(s.c_str(), static_cast<int>(n)))
      return (void)mprLog(conn, 2, "%s: spu id is not integer ", kParse);
    copyText(s_id, 20, s.data(), n);
  }
  if (last) return;
  // The last value runs to the end of the query, so "p_id=7&x=1" gives "7&x=1" and fails the digit
  // test.
  if (!next("p_id", 5, true))
    return (void)mprLog(conn, 2, "%s: there is no p_id web-rediect str ", kParse);
  if (!v.size()) return (void)mprLog(conn, 2, "%s: there is no p_id ", kParse);
  if (p_id) {
    size_t n = v.size() < 19 ? v.size() : 19;
    std::string s(v.begin, n);
    if (!isDigitString(s.c_str(), static_cast<int>(n)))
      return (void)mprLog(conn, 2, "%s: policy id is not integer ", kParse);
    copyText(p_id, 20, s.data(), n);
  }
  mprLog(conn, 7, "%s: auth_id %s, ap_name %s, spu_id %s, pol_id %s, URL: %s", kParse,
         auth_id ? auth_id : "", ap_name ? ap_name : "", s_id ? s_id : "", p_id ? p_id : "",
         target ? target : "");
}

// Asks the gatekeeper how to treat this connection and records the answer in cv. Returns 1 when
// web authentication takes the request and 0 otherwise. conn->data is used without a test, so the
// connection record must exist; matchWebauth obtains it first.
int checkWebauthRequest(MaConn *conn) {
  cvconn *cv = static_cast<cvconn *>(conn->data);
  char host[1025];
  if (!localHost(conn, host, sizeof host)) {
    maFailRequest(conn, 500, "Webauth socket initialization failed");
    return 0;
  }
  gk_msg_t msg{}, reply{};
  msg.gk_type = 1;
  // Tells the gatekeeper whether the client came in over a secure host or connection.
  msg.gk_data = secureHost(conn) ? 1 : 0;
  gk_set_local_block(&msg, host);
  // On failure webAuthConnection stays 0, so the next matching request asks again.
  if (sendGatekeeperRequest(conn, &msg, nullptr, &reply) != 0) return 0;
  mprLog(conn, 3, "webauth request receipt");
  if (reply.gk_type != 1) return 0;
  switch (reply.gk_data) {
  case 1:
    mprLog(conn, 3, "matched webauth request");
    cv->webAuthConnection = 1;
    // An empty name means "root". The copy is kept because the page is built later, in
    // createDynamicPage.
    copyText(cv->lsys, sizeof cv->lsys, reply.gk_text[0] ? reply.gk_text : "root",
             strlen(reply.gk_text[0] ? reply.gk_text : "root"));
    mprLog(conn, 3, "get lsys name: %s from gk, set it to webauth_space: %s", reply.gk_text,
           cv->lsys);
    maSetFormVar(conn, "webauth_lsys", cv->lsys);
    return 1;
  case 2:
    return 0;
  case 3: {
    bool v6 = strchr(host, ':') != nullptr;
    std::string url = std::string("https://") + (v6 ? "[" : "") + host + (v6 ? "]" : "") + "/";
    copyText(cv->https_url, sizeof cv->https_url, url.data(), url.size());
    mprLog(conn, 2, "webauth redirect to https: %s", cv->https_url);
    // State 2 lets matchWebauth repeat the redirect for later requests on this connection without
    // asking the gatekeeper again.
    cv->webAuthConnection = 2;
    maRedirect(conn, 302, cv->https_url);
    return 1;
  }
  default:
    mprLog(conn, 2, "Fwauth http: fwauthd ignore this request (err %u).", reply.gk_data);
    return 0;
  }
}

// Eight characters are compared, so anything beginning with "/webauth" matches, including the
// pages' own "/webauth_operation.php"; "/" must match as a whole.
int webauth_url(cchar *uri) {
  return uri && (strncmp(uri, "/webauth", 8) == 0 || mprStrcmpAnyCase(uri, "/") == 0);
}

uint32_t webauth_state(MaConn *conn) {
  auto *cv = static_cast<cvconn *>(conn->data);
  MaRequest *req = conn->request;
  // The state belongs to the connection, which can carry requests for other URLs. Those get 0
  // here.
  return cv && req && webauth_url(req->url) ? cv->webAuthConnection : 0;
}

// Returns 1 when the request is dealt with here, which includes a failed allocation, since that
// request has already been answered with an error. 0 leaves it to others.
int matchWebauth(MaConn *conn) {
  MaRequest *req = conn->request;
  cchar *uri = req && req->url ? req->url : "";
  if (!webauth_url(uri)) return 0;
  cvconn *cv = getConn(conn);
  if (!cv) {
    maFailRequest(conn, 500, "Can not allocate cvconn.");
    mprLog(conn, 1, "%s: Can not allocate cvconn.", "matchWebauth");
    return 1;
  }
  // The gatekeeper is asked only in state 0. Its answer then holds for the connection until
  // runWebAuth has built a page and resets the state.
  switch (cv->webAuthConnection) {
  case 0:
    return checkWebauthRequest(conn);
  case 1:
  case 2:
    mprLog(conn, 5, "WebAuthConnection %u, uri=%s. Banner=%s, lsys=%s, conn=%p.",
           cv->webAuthConnection, uri, cv->banner, cv->lsys, static_cast<void *>(conn));
    if (cv->webAuthConnection == 2) {
      mprLog(conn, 5, "WebAuth redirect uri=%s ", cv->https_url);
      maRedirect(conn, 302, cv->https_url);
    }
    return 1;
  default:
    return 0;
  }
}

// Returns 1 only if the gatekeeper accepts the credentials, and banner is written only then.
// banner must have room for 1025 bytes.
int webAuthenticate(MaConn *conn, const char *user, const char *password, const char *auth_id,
                    const char *ap_name, const char *s_id, const char *p_id, char *banner) {
  char host[1025];
  if (!localHost(conn, host, sizeof host)) {
    maFailRequest(conn, 500, "Webauth socket initialization failed");
    return 0;
  }
  gk_webauth_req_t req;
  if (!gk_fill_webauth(&req, user, password, auth_id, ap_name, s_id, p_id, conn->remoteIpAddr,
                       host)) {
    mprLog(conn, 2, "Web auth - credentials too long, not sent");
    return 0;
  }
  gk_msg_t msg{}, reply{};
  msg.gk_type = 2;
  msg.gk_data = secureHost(conn) ? 1 : 0;
  int rc = sendGatekeeperRequest(conn, &msg, &req, &reply);
  memset(&req, 0, sizeof req); // the password goes no further
  // The request must get through, the reply must be of the login type and its data must be 1;
  // everything else counts as a refusal.
  if (rc != 0 || reply.gk_type != 2 || reply.gk_data != 1) return 0;
  // Gives the success page a text even when the gatekeeper sends none.
  const char *text = reply.gk_text[0] ? reply.gk_text : webauth_default_succ_str;
  copyText(banner, 1025, text, strlen(text));
  return 1;
}

void incomingWebauthData(MaQueue *q, MaPacket *packet) {
  MaConn *conn = q->conn;
  // Nothing below runs for a packet on which hold_body returns true.
  if (hold_body(q, packet)) return;
  cvconn *cv = getConn(conn);
  HeldForm form = held_form(q);
  auto get = [&](cchar *k) { return form.get(k); };
  cchar *user = get("username"), *password = get("password"), *auth_id = get("auth_id");
  cchar *ap_name = nullptr, *s_id = nullptr, *p_id = nullptr;
  // Each buffer is at least as large as what parseQueryStr may write, and starts empty so that a
  // parameter it never reached becomes a null pointer below.
  char qa[128] = "", qn[128] = "", qs[256] = "", qp[256] = "";
  // An auth_id in the form decides the source: ap_name then comes from the form too, and s_id and
  // p_id stay null. Otherwise all four come from the query, where the failure page's form puts
  // them.
  if (auth_id) {
    ap_name = get("ap_name");
  } else {
    MaRequest *req = conn->request;
    parseQueryStr(q, req->parsedUri ? req->parsedUri->query : nullptr, qa, qn, nullptr, qs, qp);
    auth_id = *qa ? qa : nullptr;
    ap_name = *qn ? qn : nullptr;
    s_id = *qs ? qs : nullptr;
    p_id = *qp ? qp : nullptr;
  }
  mprLog(conn, 8, "Web auth - user %s, auth_id %s, ap_name %s, s_id %s, p_id %s", user ? user : "",
         auth_id ? auth_id : "", ap_name ? ap_name : "", s_id ? s_id : "", p_id ? p_id : "");
  cchar *uri = conn->request->url ? conn->request->url : "";
  // Leaves webAuthResult as it was, so a post without credentials is not recorded as a failed
  // login.
  if (!user || !password) {
    mprLog(conn, 2, "Web auth - no username and password specified %s", uri);
  } else if (cv) {
    char banner[1025] = "";
    if (webAuthenticate(conn, user, password, auth_id, ap_name, s_id, p_id, banner)) {
      mprLog(conn, 2, "Web auth success %s", uri);
      // Kept on the connection because runWebAuth writes the page later.
      copyText(cv->banner, sizeof cv->banner, banner, strlen(banner));
      // runWebAuth reads this to choose the page: 1 is success, 2 is failure, and 0 means no
      // attempt was made.
      cv->webAuthResult = 1;
    } else {
      mprLog(conn, 2, "Web auth failure %s", uri);
      maSetFormVar(conn, "auth_id", auth_id ? auth_id : "");
      maSetFormVar(conn, "succ_ap_name", ap_name ? ap_name : "");
      cv->webAuthResult = 2;
    }
  }
  // The form table goes with the request.
  if (q->nextQ)
    maPutNext(q, packet);
  else
    maFreePacket(q, packet);
}

// Builds one page into packet and returns its length, or -1. Mode 2 is the plain login form and
// mode 1 the form with an error text. In mode 0 a banner selects the success page, and a null
// banner the form with its parameters but no error. args may be null.
int createDynamicPage(MaQueue *q, MaPacket *packet, int mode, webauth_page_args *args,
                      const char *banner) {
  MaConn *conn = q->conn;
  cvconn *cv = static_cast<cvconn *>(conn->data);
  maSetResponseCode(conn, 200);
  maSetResponseMimeType(conn, "text/html");
  maDontCacheResponse(conn);
  std::string apName, target;
  if (args) {
    if (args->ap_name[0]) {
      char *enc = mprUrlEncode(conn->request, args->ap_name);
      // The encoded name is cut to 255 bytes; a failed encoding leaves it empty.
      apName.assign(enc ? enc : "", enc ? strnlen(enc, 255) : 0);
      mprLog(conn, 7, "%s: ap name after encoded: %s ", "createDynamicPage", apName.c_str());
    }
    if (args->target[0]) {
      // The success page puts the target into a script literal, so it stays as it is and jsLiteral
      // escapes it. The form pages put it into a query string, so there it is URL-encoded.
      if (banner) {
        target = args->target;
        mprLog(conn, 7, "%s: succ banner 0x%x ", "createDynamicPage", 1u);
      } else {
        char *enc = mprUrlEncode(conn->request, args->target);
        target.assign(enc ? enc : "", enc ? strnlen(enc, 1023) : 0);
      }
      mprLog(conn, 7, "%s: redirect url after process: %s ", "createDynamicPage", target.c_str());
    }
  }
  // Carries its own quotes, to complete the "var lsys = " at the end of the preceding template.
  // Without a record it is "", which the page script turns into "root".
  std::string lsys = jsLiteral(cv ? cv->lsys : "");
  std::string page;
  // Writes the parameters in the order parseQueryStr demands, for example
  // "&auth_id=5&ap_name=web&s_id=1&p_id=2" after the target, so that the posted form can be parsed
  // again.
  auto params = [&](bool labels) {
    page += target;
    if (labels) page += "&auth_id=";
    if (args) page += args->auth_id;
    if (labels) page += "&ap_name=";
    page += apName;
    if (labels) page += "&s_id=";
    if (args) page += args->s_id;
    if (labels) page += "&p_id=";
    if (args) page += args->p_id;
  };
  if (mode == 2) {
    page.reserve(loginTemplateLength() + lsys.size());
    page = webauth_login_pre + lsys + webauth_login_post;
  } else if (mode == 1 || !banner) {
    page.reserve(failTemplateLength() + lsys.size() + target.size() + 512);
    page += webauth_fail_pre;
    // On the failure page the parameters appear only with auth_id and ap_name.
    bool both = args && args->auth_id[0] && args->ap_name[0];
    if (mode == 1 && !both) {
      target.clear();
    } else {
      params(true);
    }
    page += webauth_fail_post1;
    // Lands in the message cell that webauth_fail_post1 leaves open.
    if (mode == 1) page += webauth_err_str;
    page += webauth_fail_post2;
    page += lsys;
    page += webauth_fail_post3;
  } else {
    bool redirect = !target.empty();
    page.reserve((redirect ? redirectTemplateLength() : successTemplateLength()) + lsys.size() +
                 strlen(banner) * 6 + target.size() * 4);
    page += webauth_succ_pre;
    // The banner lands in markup and needs HTML escaping, unlike lsys and target, which land in
    // script.
    page += mprEscapeHtml(conn->request, banner);
    page += webauth_succ_banner_postfix;
    // This row holds the "time" field that the countdown script writes to, so the row and the
    // script below depend on the same condition.
    if (redirect) page += webauth_redirect_body;
    page += webauth_succ_post;
    page += lsys;
    page += webauth_succ_post1;
    if (redirect) {
      page += webauth_redirect_function_part1;
      page += jsLiteral(target.c_str()) + ";";
      page += webauth_redirect_function_part2;
    }
    page += webauth_succ_postfix;
  }
  int len = static_cast<int>(page.size());
  // An existing buffer is reused; otherwise one of exactly the page's length is created.
  if (!packet->content) {
    packet->content = mprCreateBuf(packet, len, 0);
  } else {
    mprLog(conn, 7, "%s buf space %d", "createDynamicPage", packet->content->size);
  }
  // A partial write counts as failure, so a truncated page is not reported as complete.
  if (!packet->content || mprPutBlockToBuf(packet->content, page.data(), len) != len) {
    mprLog(conn, 1, "WebAuth: data packet buf create failed for login_page");
    return -1;
  }
  mprLog(conn, 7, "%s put %d data to packet", "createDynamicPage", len);
  return len;
}

int runWebAuth(MaQueue *q) {
  MaConn *conn = q->conn;
  MaRequest *req = conn->request;
  cvconn *cv = getConn(conn);
  if (!cv) return -1;
  maPutForService(q, maCreateHeaderPacket(conn), 0);
  MaPacket *packet = maCreateDataPacket(conn, 0);
  cchar *query = req->parsedUri ? req->parsedUri->query : nullptr;
  // Start empty because parseQueryStr may return before it reaches them.
  char auth_id[256] = "", ap_name[256] = "";
  // This first pass does not ask for a target; it only finds out whether the query names an
  // auth_id and an ap_name.
  parseQueryStr(q, query, auth_id, ap_name, nullptr, nullptr, nullptr);
  mprLog(conn, 7, "%s:%s auth_id %s, ap_name %s, webAuthResult %u ", "runWebAuth",
         req->method == MA_REQ_GET ? "GET" : "", auth_id, ap_name, cv->webAuthResult);
  webauth_page_args args;
  memset(&args, 0, sizeof args);
  int len;
  if (cv->webAuthResult == 1) {
    // Success needs just the target. If it is missing or refused, args.target stays empty and the
    // page shows no redirect.
    parseQueryStr(q, query, nullptr, nullptr, args.target, nullptr, nullptr);
    len = createDynamicPage(q, packet, 0, &args, cv->banner);
  } else if (cv->webAuthResult == 2) {
    parseQueryStr(q, query, args.auth_id, args.ap_name, args.target, args.s_id, args.p_id);
    len = createDynamicPage(q, packet, 1, &args, nullptr);
  } else if (auth_id[0] && ap_name[0]) {
    // No login was tried yet, but the query has both names: the form is shown with its parameters
    // and no error.
    parseQueryStr(q, query, args.auth_id, args.ap_name, args.target, args.s_id, args.p_id);
    len = createDynamicPage(q, packet, 0, &args, nullptr);
  } else {
    len = createDynamicPage(q, packet, 2, nullptr, nullptr);
  }
  if (len < 0) return len;
  // Cleared only after the page is built, since the page uses the banner and lsys. The next
  // web-authentication request then asks the gatekeeper afresh. A failed page returns earlier and
  // keeps the state.
  cv->webAuthConnection = 0;
  cv->webAuthResult = 0;
  cv->banner[0] = cv->lsys[0] = cv->https_url[0] = '\0';
  mprLog(conn, 7, "%s pushdata %d", "runWebAuth", len);
  maPutForService(q, packet, 0);
  maPutForService(q, maCreateEndPacket(conn), 1);
  return 0;
}

void outgoingWebAuthService(MaQueue *q) {
  mprLog(q->conn, 7, "outgoingWebAuthService");
  for (MaPacket *p; (p = maGet(q)) != nullptr;) {
    // Only data packets wait for room downstream; header and end packets go on regardless.
    if ((p->flags & MA_PACKET_DATA) && !maWillNextQueueAccept(q, p)) {
      mprLog(q->conn, 7, "%s downstream full, putback", "outgoingWebAuthService");
      // Returned to the queue and the loop left, so that no later packet overtakes it.
      maPutBack(q, p);
      return;
    }
    maPutNext(q, p);
  }
}

int matchWebauthFilter(MaConn *conn, MaStage *, cchar *) {
  // State 2 does not match, because matchWebauth answers those requests with a redirect.
  if (webauth_state(conn) != 1) return 0;
  mprLog(conn, 2, "Web auth - url matched");
  return 1;
}

} // extern "C"
