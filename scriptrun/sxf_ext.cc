// The sxf: extension functions of scripts, the auth info and the I/O
// callbacks through which scripts prompt and print.
#include <arpa/inet.h>
#include <libexslt/exslt.h>
#include <libxslt/extensions.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xsltutils.h>
#include <netdb.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quarn/addr.h"
#include "quarn/plat_const.h"
#include "quarn/vorm.h"
#include "rpc.h"

namespace {

// Holds the caller's pointer and not a copy, so the text passed to ext_set_auth_info has to stay
// valid for as long as it may be looked up.
const char *auth_info;
// Indexed by the JS_METHOD_ value: method_of turns a name into its index and ext_open turns the
// value back into a name. The order must match those constants.
const char *const kMethodNames[] = {"quarnscript", "netconf", "quarn-netconf"};
// An answer on the input channel is a prompt's reply: bounded, and never
// shorter than its own header.
const uint32_t kAnswerMin = 12, kAnswerMax = 64 * 1024;
// Bounds both the prompt sent on the input channel and one piece of output, in bytes.
const int kPromptMax = 1024;

// Formats into a fixed buffer, which cuts longer messages, and passes the result on as an argument
// of "%s" so that a percent sign in it is not read as a format. The attribute lets the compiler
// check callers' arguments.
void generic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void generic(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  xsltGenericError(xsltGenericErrorContext, "%s", buf);
}

// Wraps the set without copying it, so the set belongs to the pushed object afterwards. When no
// local variable is in scope, the result is registered with the transform so that the tree
// fragments it points into are kept.
void push_set(xmlXPathParserContextPtr ctxt, xmlNodeSetPtr set) {
  xmlXPathObjectPtr obj = xmlXPathWrapNodeSet(set);
  xsltTransformContextPtr tctxt = xsltXPathGetTransformContext(ctxt);
  if (obj && tctxt && !tctxt->vars) xsltExtensionInstructionResultRegister(tctxt, obj);
  valuePush(ctxt, obj);
}

// An XPath function hands back its result on the value stack. The empty node-set serves as the
// failure answer, which a script can test as false.
void push_empty(xmlXPathParserContextPtr ctxt) {
  valuePush(ctxt, xmlXPathNewNodeSet(nullptr));
}

// Takes unused arguments off the stack so that a refused call does not leave them for the
// enclosing expression.
void drop_args(xmlXPathParserContextPtr ctxt, int nargs) {
  for (int i = 0; i < nargs; i++)
    xmlXPathFreeObject(valuePop(ctxt));
}

// Converts the top value with XPath's string rules and copies it, so the libxml2 string can be
// freed here. A null string becomes an empty one.
std::string pop_string(xmlXPathParserContextPtr ctxt) {
  xmlChar *s = xmlXPathPopString(ctxt);
  std::string r = s ? reinterpret_cast<const char *>(s) : "";
  xmlFree(s);
  return r;
}

// Overwrites the characters but keeps the length, so a cleared string still does not count as
// empty. explicit_bzero is used because the compiler may not drop it as a dead store.
void clear(std::string &s) {
  if (!s.empty()) explicit_bzero(&s[0], s.size());
}

// A tree built inside an xsl:variable arrives as XPATH_XSLT_TREE, so it is accepted along with
// real node-sets. Null gives false.
bool is_nodeset(xmlXPathObjectPtr o) {
  return o && (o->type == XPATH_NODESET || o->type == XPATH_XSLT_TREE);
}

// Creates a tree fragment for nodes handed to the script. Registering it gives its lifetime to the
// transform, so callers must not free it. Returns null when there is no transform context.
xmlDocPtr make_rvt(xmlXPathParserContextPtr ctxt) {
  xsltTransformContextPtr tctxt = xsltXPathGetTransformContext(ctxt);
  xmlDocPtr rvt = tctxt ? xsltCreateRVT(tctxt) : nullptr;
  if (rvt) xsltRegisterLocalRVT(tctxt, rvt);
  return rvt;
}

std::string text_of(xmlNodePtr n) {
  xmlChar *v = xmlNodeGetContent(n);
  std::string r = v ? reinterpret_cast<const char *>(v) : "";
  xmlFree(v);
  return r;
}

// What a script holds in place of a session: the server and method by which the js_session
// functions are told which session is meant. An empty server stands for the local one.
struct Cookie {
  std::string server;
  uint32_t method = JS_METHOD_QUARNSCRIPT;
};

// An unknown name leaves *method alone, so callers that ignore the result keep their default. The
// bound of 3 has to follow the size of kMethodNames.
bool method_of(const std::string &text, uint32_t *method) {
  for (uint32_t i = 0; i < 3; i++)
    if (text == kMethodNames[i]) {
      *method = i;
      return true;
    }
  return false;
}

// Reads the children that ext_open puts under its cookie element. Names are compared without their
// namespace, the last of several wins, and a null set yields the defaults: local server,
// quarnscript.
Cookie read_cookie(xmlNodeSetPtr set) {
  Cookie c;
  for (int i = 0; set && i < set->nodeNr; i++)
    for (xmlNodePtr k = set->nodeTab[i]->children; k; k = k->next) {
      if (k->type != XML_ELEMENT_NODE) continue;
      if (!xmlStrcmp(k->name, BAD_CAST "server"))
        c.server = text_of(k);
      else if (!xmlStrcmp(k->name, BAD_CAST "method"))
        method_of(text_of(k), &c.method);
    }
  return c;
}

// The pointer leads into c, so c must outlive the call that uses it.
const char *server_arg(const Cookie &c) {
  return c.server.empty() ? nullptr : c.server.c_str();
}

// The RPC element of a node-set argument; NULL when none is usable.
xmlNodePtr pick_rpc(xmlNodeSetPtr set) {
  for (int i = 0; set && i < set->nodeNr; i++) {
    xmlNodePtr n = set->nodeTab[i];
    if (!n->children) continue;
    // libxslt gives the document of a result tree fragment a name that starts with a space. For
    // such a document the RPC is the first element inside it, not the document itself.
    if (n->type == XML_DOCUMENT_NODE && n->name && n->name[0] == ' ') {
      for (xmlNodePtr c = n->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return c;
      // A fragment that holds only text or comments is passed over in favour of the next node in
      // the set.
      continue;
    }
    return n;
  }
  return nullptr;
}

// The RPC argument of execute and invoke: an element or a name. Returns
// false (reported under who) when none is there.
bool rpc_arg(xmlXPathObjectPtr obj, const char *who, xmlNodePtr *node, std::string *name) {
  // For a string, node stays null. The callers rely on this to choose between sending an element
  // and sending a bare name.
  if (obj->type == XPATH_STRING) {
    *name = reinterpret_cast<const char *>(obj->stringval ? obj->stringval : BAD_CAST "");
    return true;
  }
  if (!is_nodeset(obj)) {
    generic("ruz:%s: invalid argument\n", who);
    return false;
  }
  if (!obj->nodesetval || obj->nodesetval->nodeNr == 0) {
    generic("ruz:%s: empty input nodeset\n", who);
    return false;
  }
  *node = pick_rpc(obj->nodesetval);
  if (!*node) generic("ruz:%s: invalid argument\n", who);
  return *node != nullptr;
}

// A port is decimal digits only, 1 to 65535.
bool port_of(const std::string &v, unsigned *port) {
  // strtoul would also take blanks and a sign, so the digits are checked first. At most five of
  // them cannot overflow. On failure *port is left as it was.
  if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long p = strtoul(v.c_str(), nullptr, 10);
  // Five digits still allow 65536 to 99999, and "0" passes the digit check, so the range needs its
  // own test.
  if (p == 0 || p > 65535) return false;
  *port = unsigned(p);
  return true;
}

// Pops the single argument of the functions that take only a cookie. On false the problem has
// already been reported, and the callers return at once.
bool cookie_arg(xmlXPathParserContextPtr ctxt, int nargs, const char *fn, Cookie *c) {
  if (nargs != 1) {
    xmlXPathSetArityError(ctxt);
    return false;
  }
  xmlXPathObjectPtr obj = valuePop(ctxt);
  if (!is_nodeset(obj)) {
    generic("sxf:%s: invalid argument\n", fn);
    xmlXPathFreeObject(obj);
    return false;
  }
  *c = read_cookie(obj->nodesetval);
  // The cookie holds its own copies of the text, so the argument can go before the session is
  // used.
  xmlXPathFreeObject(obj);
  return true;
}

} // namespace

extern "C" {

// Takes up to four arguments. Exactly two means a server and a node-set of options; otherwise they
// are server, user, passphrase and instance in that order. Success pushes a cookie element, and a
// refused option or failed session pushes an empty node-set.
void ext_open(xmlXPathParserContextPtr ctxt, int nargs) {
  if (nargs >= 5) {
    xmlXPathSetArityError(ctxt);
    return;
  }
  std::string server, user, pass, inst;
  uint32_t method = JS_METHOD_QUARNSCRIPT;
  // 830 is the registered port for NETCONF over SSH. It is used by the two NETCONF methods only.
  unsigned port = 830;
  bool bad_options = false;
  // Keeps the rejected text for the message, and being set marks the failure. Reporting waits
  // until the options object has been freed.
  std::optional<std::string> bad_port;
  if (nargs == 2) {
    // Arguments come off the stack last first, so the options precede the server.
    xmlXPathObjectPtr opts = valuePop(ctxt);
    server = pop_string(ctxt);
    if (!is_nodeset(opts) || !opts->nodesetval || opts->nodesetval->nodeNr == 0) {
      bad_options = true;
    } else {
      xmlNodeSetPtr set = opts->nodesetval;
      for (int i = 0; i < set->nodeNr; i++)
        for (xmlNodePtr k = set->nodeTab[i]->children; k; k = k->next) {
          if (k->type != XML_ELEMENT_NODE) continue;
          // Options are matched by element name and unknown ones are ignored. A repeated option
          // replaces the earlier one, and a replaced passphrase is wiped first.
          std::string n = reinterpret_cast<const char *>(k->name), v = text_of(k);
          if (n == "username")
            user = v;
          else if (n == "passphrase" || n == "password")
            clear(pass), pass = v;
          else if (n == "routing-instance" || n == "instance")
            inst = v;
          else if (n == "method")
            method_of(v, &method);
          else if (n == "port" && !port_of(v, &port))
            bad_port = v;
          // v may have held the passphrase, so it is wiped on each round whatever the option was.
          clear(v);
        }
    }
    xmlXPathFreeObject(opts);
  } else {
    std::vector<std::string> a(size_t(nargs > 0 ? nargs : 0));
    // Filling from the highest index down undoes the stack order, so a[0] is the server. Without
    // arguments the loop does not run and all settings stay empty.
    for (int i = nargs - 1; i >= 0; i--)
      a[size_t(i)] = pop_string(ctxt);
    if (nargs >= 1) server = a[0];
    if (nargs >= 3) user = a[1], pass = a[2];
    if (nargs == 4) inst = a[3];
    // The vector holds a second copy of the passphrase, which is wiped once the values have been
    // taken.
    for (auto &s : a)
      clear(s);
  }
  if (bad_options) {
    generic("sxf:open invalid second parameter\n");
    push_empty(ctxt);
    return;
  }
  if (bad_port) {
    xerr_error("invalid port for a session: %s", bad_port->c_str());
    clear(pass);
    push_empty(ctxt);
    return;
  }
  // An empty option counts as not given and is passed on as null.
  auto opt = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
  js_session_t *s;
  // Only this method can do without a server. The NETCONF methods treat an empty one as a failure
  // to open.
  if (method == JS_METHOD_QUARNSCRIPT)
    s = js_session_open(opt(server), opt(user), opt(pass), opt(inst), 0);
  else
    s = server.empty() ? nullptr
                       : js_session_open_netconf(
                             server.c_str(), opt(user), opt(pass), opt(inst), port,
                             method == JS_METHOD_QUARN_NETCONF ? JS_OPEN_QUARN_NETCONF : 0);
  // Done before the result is examined, so the success and failure paths both leave with the
  // passphrase wiped.
  clear(pass);
  xmlDocPtr rvt = s ? make_rvt(ctxt) : nullptr;
  if (!rvt) {
    generic("Error in creating the session with \"%s\" server\n",
            server.empty() ? "local" : server.c_str());
    push_empty(ctxt);
    return;
  }
  xmlNodePtr cookie = xmlNewDocNode(rvt, nullptr, BAD_CAST "cookie", nullptr);
  xmlAddChild(reinterpret_cast<xmlNodePtr>(rvt), cookie);
  // xmlNewTextChild escapes markup characters in the server name, which xmlNewChild would read as
  // entity syntax.
  xmlNewTextChild(cookie, nullptr, BAD_CAST "server", BAD_CAST server.c_str());
  xmlNewTextChild(cookie, nullptr, BAD_CAST "method", BAD_CAST kMethodNames[method]);
  push_set(ctxt, xmlXPathNodeSetCreate(cookie));
}

void ext_execute(xmlXPathParserContextPtr ctxt, int nargs) {
  if (nargs != 2) {
    xmlXPathSetArityError(ctxt);
    return;
  }
  // The RPC is the second argument and therefore on top of the stack, with the cookie beneath it.
  xmlXPathObjectPtr rpc = valuePop(ctxt), cobj = valuePop(ctxt);
  xmlNodePtr node = nullptr;
  std::string name;
  if (!rpc || !cobj || !is_nodeset(cobj)) {
    generic("sxf:execute: null argument\n");
  } else if (rpc_arg(rpc, "execute", &node, &name)) {
    Cookie c = read_cookie(cobj->nodesetval);
    xmlNodeSetPtr set =
        js_session_execute(ctxt, server_arg(c), node, node ? nullptr : name.c_str(), c.method);
    if (set) push_set(ctxt, set);
  }
  // node points into the argument's tree, so the arguments are freed only after the RPC has been
  // sent.
  xmlXPathFreeObject(rpc);
  xmlXPathFreeObject(cobj);
}

// Runs an RPC given as an element or a name, like ext_execute, but with no cookie and so no
// session chosen by the script.
void ext_invoke(xmlXPathParserContextPtr ctxt, int nargs) {
  if (nargs != 1) {
    generic("ruz:invoke: argument error (need exactly one)\n");
    drop_args(ctxt, nargs);
    return;
  }
  xmlXPathObjectPtr rpc = valuePop(ctxt);
  xmlNodePtr node = nullptr;
  std::string name;
  if (!rpc) {
    generic("ruz:invoke: null argument\n");
  } else if (rpc_arg(rpc, "invoke", &node, &name)) {
    xmlNodeSetPtr set = ext_invoke_rpc(ctxt, node, node ? nullptr : name.c_str());
    if (set) push_set(ctxt, set);
  }
  xmlXPathFreeObject(rpc);
}

void ext_close(xmlXPathParserContextPtr ctxt, int nargs) {
  Cookie c;
  if (!cookie_arg(ctxt, nargs, "close", &c)) return;
  js_session_close(server_arg(c), c.method);
  // Closing has nothing to report, but the calling expression still needs a value.
  push_empty(ctxt);
}

void ext_get_hello(xmlXPathParserContextPtr ctxt, int nargs) {
  Cookie c;
  if (!cookie_arg(ctxt, nargs, "get-hello", &c)) return;
  xmlNodePtr hello = js_gethello(server_arg(c), c.method);
  xmlDocPtr rvt = hello ? make_rvt(ctxt) : nullptr;
  // The script gets a deep copy that lives in its own fragment, so the node from js_gethello is
  // neither moved nor freed here.
  xmlNodePtr copy = rvt ? xmlDocCopyNode(hello, rvt, 1) : nullptr;
  if (!copy) {
    push_empty(ctxt);
    return;
  }
  xmlAddChild(reinterpret_cast<xmlNodePtr>(rvt), copy);
  push_set(ctxt, xmlXPathNodeSetCreate(copy));
}

// Returns the method text just as the cookie has it. Unlike read_cookie it applies no default and
// does not check the name, so a cookie without a method gives an empty string.
void ext_get_protocol(xmlXPathParserContextPtr ctxt, int nargs) {
  if (nargs != 1) {
    xmlXPathSetArityError(ctxt);
    return;
  }
  xmlXPathObjectPtr obj = valuePop(ctxt);
  if (!is_nodeset(obj)) {
    generic("sxf:get-protocol: invalid argument\n");
    xmlXPathFreeObject(obj);
    return;
  }
  std::string method;
  xmlNodeSetPtr set = obj->nodesetval;
  for (int i = 0; set && i < set->nodeNr && method.empty(); i++)
    for (xmlNodePtr k = set->nodeTab[i]->children; k; k = k->next)
      if (k->type == XML_ELEMENT_NODE && !xmlStrcmp(k->name, BAD_CAST "method")) {
        method = text_of(k);
        break;
      }
  xmlXPathFreeObject(obj);
  valuePush(ctxt, xmlXPathNewString(BAD_CAST method.c_str()));
}

void ext_hostname(xmlXPathParserContextPtr ctxt, int nargs) {
  if (nargs < 1) {
    xmlXPathSetArityError(ctxt);
    return;
  }
  // This takes the top of the stack, which is the last argument; any before it are discarded.
  std::string text = pop_string(ctxt);
  drop_args(ctxt, nargs - 1);
  char *name = get_hostname(text.c_str());
  // xmlXPathNewString copies its text, so the name can be freed right after.
  valuePush(ctxt, xmlXPathNewString(BAD_CAST(name ? name : "")));
  free(name);
}

int parse_ip_fields(const char *text, char fields[5][92], char *err, size_t errsize) {
  int af = QUARN_AF_UNSPEC, pfxseen = 0, pfxlen = 0, maskseen = 0;
  uint8_t addr[16] = {}, mask[16] = {};
  int rc = parse_ipaddr(&af, text, PARSE_IP_PFX_ALLOWED | PARSE_IP_MASK_ALLOWED, addr, sizeof addr,
                        &pfxseen, &pfxlen, &maskseen, mask, sizeof mask, err, errsize);
  if (rc < 0) return -1;
  if (af != QUARN_AF_INET && af != QUARN_AF_INET6) return -2;
  bool v4 = af == QUARN_AF_INET;
  int bytes = v4 ? 4 : 16;
  int sys_af = v4 ? AF_INET : AF_INET6;
  int n = 0;
  inet_ntop(sys_af, addr, fields[n++], 92);
  snprintf(fields[n++], 92, "%s", v4 ? "inet" : "inet6");
  if (pfxseen || maskseen) {
    if (v4 && maskseen) {
      pfxlen = 0;
      for (int i = 0; i < 4; i++)
        pfxlen += __builtin_popcount(mask[i]);
    } else {
      memset(mask, 0, sizeof mask);
      for (int i = 0; i < bytes; i++) {
        // Bits of the prefix left for byte i. For /20, byte 2 has 4 left, so 0xff shifted by 4 and
        // cut to a byte is 0xf0; byte 3 has -4 and becomes 0.
        int bits = pfxlen - 8 * i;
        mask[i] = bits >= 8 ? 0xff : bits <= 0 ? 0 : uint8_t(0xff << (8 - bits));
      }
    }
    uint8_t net[16];
    for (int i = 0; i < 16; i++)
      net[i] = addr[i] & mask[i];
    snprintf(fields[n++], 92, "%d", pfxlen);
    inet_ntop(sys_af, net, fields[n++], 92);
    inet_ntop(sys_af, mask, fields[n++], 92);
  }
  return n;
}

void ext_parse_ip(xmlXPathParserContextPtr ctxt, int nargs) {
  if (nargs != 1) {
    xmlXPathSetArityError(ctxt);
    return;
  }
  std::string text = pop_string(ctxt);
  char err[1024] = "";
  char fields[5][92] = {};
  int rc = parse_ip_fields(text.c_str(), fields, err, sizeof err);
  if (rc == -1) {
    generic("parse-ip error: %s\n", err);
    push_empty(ctxt);
    return;
  }
  if (rc == -2) {
    generic("parse-ip error: Unknown address family\n");
    push_empty(ctxt);
    return;
  }
  xmlDocPtr rvt = make_rvt(ctxt);
  if (!rvt) {
    push_empty(ctxt);
    return;
  }
  xmlNodeSetPtr set = xmlXPathNodeSetCreate(nullptr);
  // One element per field, in the order of parse_ip_fields. All carry the same name, so a script
  // tells them apart by position.
  for (int i = 0; i < rc; i++) {
    xmlNodePtr n = xmlNewDocNode(rvt, nullptr, BAD_CAST "parse-ip", nullptr);
    xmlNodeAddContent(n, BAD_CAST fields[i]);
    xmlAddChild(reinterpret_cast<xmlNodePtr>(rvt), n);
    xmlXPathNodeSetAdd(set, n);
  }
  push_set(ctxt, set);
}

} // extern "C"

namespace {

// Writes all of text on the input channel.
bool send_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by default
    // end the process. A short send just moves p forward.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

} // namespace

extern "C" {

// Optional observer, told the byte length of each output piece just before it is sent.
void (*ext_output_piece_hook)(int len);

void ext_set_auth_info(const char *info) {
  auth_info = info;
}

const char *ext_get_auth_info(void) {
  return auth_info;
}

// Reads auth_info as words separated by blanks, with a value following its key. Copies the value,
// cut to size - 1 bytes and terminated, and returns 0; returns -1 if the key is absent. In
// "username a user bob" the key "user" skips the first word, as 'n' follows the match, and yields
// "bob".
int ext_extract_authinfo(const char *key, char *buf, size_t size) {
  if (!auth_info || !key || !*key || !buf || size == 0) return -1;
  size_t klen = strlen(key);
  // The key counts only as a whole word: "user" is not "username".
  for (const char *p = auth_info; (p = strstr(p, key)) != nullptr; p++) {
    bool starts = p == auth_info || p[-1] == ' ' || p[-1] == '\t';
    if (!starts || (p[klen] != ' ' && p[klen] != '\t')) continue;
    const char *v = p + klen;
    while (*v == ' ' || *v == '\t')
      v++;
    size_t n = strcspn(v, " \t");
    if (n > size - 1) n = size - 1;
    memcpy(buf, v, n);
    buf[n] = '\0';
    return 0;
  }
  return -1;
}

// Looks up the name of a numeric address, or the official name of a host name. A failed lookup
// gives an empty string. The caller frees the result.
char *get_hostname(const char *text) {
  unsigned char a[16];
  struct hostent *h = nullptr;
  int af = 0;
  size_t len = 0;
  if (inet_pton(AF_INET, text, a) == 1)
    af = AF_INET, len = 4;
  else if (inet_pton(AF_INET6, text, a) == 1)
    af = AF_INET6, len = 16;
  if (af) {
    // The resolver state must be set up before its values are saved; otherwise the saved ones are
    // not the real defaults.
    if (!(_res.options & RES_INIT)) res_init();
    int retrans = _res.retrans, retry = _res.retry;
    // One try of one second keeps an address without a reverse entry from stalling the script. The
    // old values are put back because other lookups share _res.
    _res.retrans = 1;
    _res.retry = 1;
    h = gethostbyaddr(a, socklen_t(len), af);
    _res.retrans = retrans;
    _res.retry = retry;
  } else {
    h = gethostbyname(text);
  }
  // The host entry lies in storage that the next lookup reuses, so the name is copied.
  return strdup(h && h->h_name ? h->h_name : "");
}

// Sends a prompt on the input channel and waits for the reply. Returns a string the caller frees,
// or null when there is no channel, the exchange fails or the reply holds no answer. An empty
// answer is an empty string, not null.
char *ext_input_common(const char *prompt, int flags) {
  if (input_fd == -1) return nullptr;
  if (source_daemon_name && !strcmp(source_daemon_name, "op-script")) {
    static const xml_tag_t pipe_tag = {"pipe", XML_TAG_CONTAINER};
    static const xml_tag_t more_tag = {"more-no-more", XML_TAG_EMPTY};
    xml_send_open(nullptr, &pipe_tag, XML_SEND_OPEN, nullptr);
    xml_send_open(nullptr, &more_tag, XML_SEND_EMPTY, nullptr);
    xml_send_close(nullptr, &pipe_tag, XML_SEND_OPEN);
  }
  if (!prompt) prompt = "";
  size_t plen = strlen(prompt);
  // A longer prompt is cut to 1023 bytes, which also keeps the 16-bit lengths below from
  // overflowing.
  if (plen > size_t(kPromptMax)) plen = kPromptMax - 1;
  // Counts the 4-byte item header, the prompt and its terminator; area rounds this up to a
  // multiple of 4. A 6-byte prompt gives 11, then 12, and a total of 24. The terminator and
  // padding are already there because msg starts zeroed.
  uint16_t tlv_len = uint16_t(plen + 1 + 4);
  uint16_t area = uint16_t((tlv_len + 3) & ~3);
  uint32_t total = 12u + area;
  std::vector<char> msg(total, 0);
  uint32_t fl = uint32_t(flags);
  uint16_t type = 0;
  // Fields go out in host byte order. memcpy avoids any demand on their alignment in the buffer.
  memcpy(&msg[0], &total, 4);
  memcpy(&msg[4], &fl, 4);
  memcpy(&msg[8], &area, 2);
  memcpy(&msg[10], &type, 2);
  memcpy(&msg[12], &tlv_len, 2);
  memcpy(&msg[14], prompt, plen);
  if (!send_all(input_fd, msg.data(), msg.size())) {
    xerr_error("write operation is failed\n");
    return nullptr;
  }
  std::vector<char> ans;
  for (;;) {
    uint32_t want = 0;
    // Peeks at the length without consuming it, so the next recv reads the message from its start.
    // After an interruption the loop can simply begin again.
    ssize_t n = recv(input_fd, &want, 4, MSG_PEEK | MSG_WAITALL);
    if (n < 0 && errno == EINTR) continue;
    // The length is checked before it sizes a buffer. The minimum of 12 also keeps the read at
    // offset 8 and the subtraction of 10 within bounds.
    if (n != 4 || want < kAnswerMin || want > kAnswerMax) {
      xerr_error("read operation is failed\n");
      return nullptr;
    }
    ans.assign(want, 0);
    n = recv(input_fd, ans.data(), want, MSG_WAITALL);
    if (n < 0 && errno == EINTR) continue;
    if (n != ssize_t(want)) {
      xerr_error("read operation is failed\n");
      return nullptr;
    }
    break;
  }
  uint16_t alen;
  memcpy(&alen, &ans[8], 2);
  size_t limit = ans.size() - 10; // the TLV area lies inside what was read
  if (alen > limit) alen = uint16_t(limit);
  std::string answer;
  bool found = false;
  for (size_t walked = 0; walked + 4 < alen;) {
    uint16_t t, l;
    memcpy(&t, &ans[10 + walked], 2);
    memcpy(&l, &ans[12 + walked], 2);
    // An item shorter than its own header is malformed, and a length of 0 would keep the walk in
    // the same place.
    if (l < 4) break;
    if (t == 1) {
      size_t room = alen - walked - 4;
      // The item length includes the header and a terminator, so "yes" has length 8 and 8 - 5 = 3
      // bytes are taken. take is then held to what is left of the area, whatever the item claims.
      size_t take = l >= 5 ? size_t(l - 5) : 0;
      if (take > room) take = room;
      const char *v = &ans[14 + walked];
      answer.assign(v, strnlen(v, take));
      found = true;
    }
    // Items start at multiples of 4, as in the message sent: a length of 9 moves on by 12.
    walked += size_t((l + 3) & ~3);
    if (walked > alen) break;
  }
  // An answer can be a password, so the raw message is wiped even when it held no answer.
  explicit_bzero(ans.data(), ans.size());
  if (!found) return nullptr;
  std::string clean;
  // Drops control characters except newline, carriage return and tab, and drops DEL. The unsigned
  // cast keeps bytes from 0x80 up, which are negative where char is signed, so UTF-8 text
  // survives.
  for (char c : answer)
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\r' || c == '\t')
      if (c != 0x7f) clean += c;
  clear(answer);
  char *r = strdup(clean.c_str());
  clear(clean);
  if (!r) xerr_error("Memory allocation is failed\n");
  return r;
}

// Sends the text as one output element in pieces of at most 1024 bytes. The loop body runs at
// least once, so empty text still produces an element.
static void output_text(const char *text, size_t len) {
  xml_send_open(nullptr, &odl_ui_tags[UI_OUTPUT], XML_SEND_OPEN, nullptr);
  size_t at = 0;
  do {
    // If the byte after the piece is a UTF-8 continuation byte, the piece is shortened by up to 3
    // bytes, enough for the longest character. With a character on bytes 1022 to 1024, the piece
    // shrinks from 1024 to 1022 and the next one starts with the whole character.
    int piece = int(len - at > size_t(kPromptMax) ? size_t(kPromptMax) : len - at);
    // A piece ends between characters: the output layer replaces a cut one.
    for (int back = 0; back < 3 && at + size_t(piece) < len && piece > 1 &&
                       (text[at + size_t(piece)] & 0xc0) == 0x80;
         back++)
      piece--;
    if (ext_output_piece_hook) ext_output_piece_hook(piece);
    xml_send(nullptr, 0, "%.*s", piece, text + at);
    at += size_t(piece);
  } while (at < len);
  xml_send_close(nullptr, &odl_ui_tags[UI_OUTPUT], XML_SEND_OPEN);
}

void ext_output_callback(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the full length even when it had to cut, so 1023 still fits and 1024 goes to
  // the allocated buffer below.
  if (size_t(n) < sizeof buf) {
    output_text(buf, size_t(n));
    return;
  }
  char *big = nullptr;
  // The first formatting used up the argument list, so it has to be started again.
  va_start(ap, fmt);
  int m = vasprintf(&big, fmt, ap);
  va_end(ap);
  if (m < 0) return;
  output_text(big, size_t(m));
  free(big);
}

int ext_write_callback(void *, const char *buf, int len) {
  // A negative length would turn into a huge size_t, so it is sent as empty text.
  output_text(buf, len > 0 ? size_t(len) : 0);
  return len;
}

int ext_error_callback(const char *fmt, va_list ap) {
  // Declares the same namespace as the default and under the ruz prefix, so plain and prefixed
  // names inside both resolve to it.
  xml_send_open(nullptr, &odl_ui_tags[UI_RUZ_ERROR], XML_SEND_OPEN, "%s %s",
                xml_attr_xmlns(ns_ruz()), xml_attr_named_xmlns(ns_ruz(), "ruz"));
  xml_send_open(nullptr, &odl_ui_tags[UI_MESSAGE], XML_SEND_OPEN, nullptr);
  xml_cvzo_datav(nullptr, 0, fmt, ap);
  xml_send_close(nullptr, &odl_ui_tags[UI_MESSAGE], XML_SEND_OPEN);
  xml_send_close(nullptr, &odl_ui_tags[UI_RUZ_ERROR], XML_SEND_OPEN);
  return 0;
}

// Makes the functions above callable from scripts in the commit-scripts namespace and installs the
// prompt and output callbacks. It must run before a stylesheet that uses them. A further function
// needs only a row in this table.
int ext_register_all(void) {
  const char *ns = ns_commit_scripts();
  const struct {
    const char *name;
    xmlXPathFunction fn;
  } fns[] = {{"close", ext_close},         {"execute", ext_execute},
             {"get-hello", ext_get_hello}, {"get-protocol", ext_get_protocol},
             {"hostname", ext_hostname},   {"invoke", ext_invoke},
             {"open", ext_open},           {"parse-ip", ext_parse_ip}};
  for (auto &f : fns)
    lx_extension_register(ns, f.name, f.fn);
  exsltRegisterAll();
  vormIoRegister(ext_input_common, ext_output_callback, ext_write_callback, ext_error_callback);
  vormExtRegisterOther(ns);
  return 0;
}

} // extern "C"
