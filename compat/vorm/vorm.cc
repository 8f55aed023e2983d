/*
 * Turns Vorm text into a libxml2 tree and back, and supplies XSLT extension functions that reach
 * the host through registered callbacks. Reading goes from vormCtxtReadFd or vormLoadFile, which
 * collect the whole input, through read_text, which picks the syntax, to vormParseMemory, where a
 * Parser builds nodes directly in the document. Writing runs through write_node, which produces
 * the syntax the Parser reads. Mode, exit code, trace stream and callbacks are process-wide
 * variables, so extension calls and C entry points see the same values. Callbacks take effect only
 * if registered before the script runs; a missing one is passed over without an error.
 */
#include "quarn/vorm.h"

#include <libxml/xmlerror.h>
#include <libxml/xpathInternals.h>
#include <libxslt/extensions.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

extern "C" void vorm_trace_text(const char *text);
extern "C" void vorm_progress_text(const char *text);

namespace {

// Bit 0 admits Vorm syntax in vormCtxtReadFd, so modes 1 and 3 both do; vormLoadFile does not
// consult it.
int g_mode;
int g_exit_code;
FILE *g_trace;
vorm_progress_cb g_progress;
vorm_input_cb g_input;
vorm_output_cb g_output;
vorm_write_cb g_write;
vorm_error_cb g_error;

constexpr const char kMagic[] = "vorm 1.0;";

// ---- reader ----

struct Parser {
  const char *p, *end;
  const char *begin;
  std::string err;

  // Counted from the start of the text when an error is reported, instead of being kept up to
  // date; in "vorm 1.0;\na; b;" the second root element gives 2.
  int line() const {
    int n = 1;
    for (const char *q = begin; q < p; q++)
      n += *q == '\n';
    return n;
  }
  void skip() {
    while (p < end && isspace((unsigned char)*p))
      p++;
  }
  // Keeps the first message, and returns false so that a caller can record the error and leave in
  // one statement.
  bool fail(const char *what) {
    if (err.empty()) err = what;
    return false;
  }
  // The colon counts as a name character, so a qname such as xsl:template is read as one token and
  // split later. Bytes from 0x80 up are let through, which admits UTF-8 names without decoding
  // them.
  static bool namech(unsigned char c) {
    return isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c >= 0x80;
  }
  bool name(std::string &out) {
    skip();
    const char *s = p;
    while (p < end && namech((unsigned char)*p))
      p++;
    if (p == s) return fail("name expected");
    out.assign(s, p);
    return true;
  }
  bool string(std::string &out) {
    skip();
    if (p >= end || *p != '"') return fail("string expected");
    p++;
    out.clear();
    while (p < end && *p != '"') {
      char c = *p++;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p >= end) break;
      char e = *p++;
      switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        // Exactly two hex digits are taken: \x21 gives '!', and in \x213 the 3 is ordinary text.
        // The check comes before std::stoi, which throws on text that is not a number.
        if (end - p < 2 || !isxdigit((unsigned char)p[0]) || !isxdigit((unsigned char)p[1]))
          return fail("bad \\x escape");
        out += char(std::stoi(std::string(p, 2), nullptr, 16));
        p += 2;
        break;
      }
      default:
        return fail("unknown escape");
      }
    }
    if (p >= end) return fail("unterminated string");
    p++;
    return true;
  }
  bool peek(char c) {
    skip();
    return p < end && *p == c;
  }
  bool eat(char c) {
    if (!peek(c)) return false;
    p++;
    return true;
  }
  // The ';' is optional here: after a text, comment, PI or '}' it is consumed if present and not
  // missed otherwise.
  void semi() { eat(';'); }

  // One node into parent (an element or the document).
  bool node(xmlDocPtr doc, xmlNodePtr parent) {
    skip();
    if (p >= end) return fail("node expected");
    std::string s;
    if (*p == '"') {
      if (!string(s)) return false;
      semi();
      if (!parent) return fail("text outside the root element");
      // xmlAddChild may merge this text into a preceding text node and free the new one, so its
      // pointer is not kept.
      xmlAddChild(parent, xmlNewDocTextLen(doc, BAD_CAST s.data(), int(s.size())));
      return true;
    }
    if (end - p >= 3 && !strncmp(p, "!--", 3)) {
      p += 3;
      if (!string(s)) return false;
      semi();
      xmlNodePtr c = xmlNewDocComment(doc, BAD_CAST s.c_str());
      parent ? xmlAddChild(parent, c) : xmlAddChild((xmlNodePtr)doc, c);
      return true;
    }
    if (*p == '?') {
      p++;
      std::string target;
      if (!name(target) || !string(s)) return false;
      semi();
      xmlNodePtr c = xmlNewDocPI(doc, BAD_CAST target.c_str(), BAD_CAST s.c_str());
      parent ? xmlAddChild(parent, c) : xmlAddChild((xmlNodePtr)doc, c);
      return true;
    }
    return element(doc, parent);
  }

  bool element(xmlDocPtr doc, xmlNodePtr parent) {
    std::string qname;
    if (!name(qname)) return false;
    if (!parent && xmlDocGetRootElement(doc)) return fail("second root element");
    // The element starts as "x" because its prefix may be declared by its own attributes, which
    // come after the name; setname puts in the real name once they are read. Linking it to the
    // tree at once lets the prefix lookup reach the ancestors' declarations and lets xmlFreeDoc
    // release it on an error.
    xmlNodePtr el = xmlNewDocNode(doc, nullptr, BAD_CAST "x", nullptr);
    if (parent)
      xmlAddChild(parent, el);
    else
      xmlDocSetRootElement(doc, el);
    // Ordinary attributes wait here until the element's declarations are all in place, so e
    // p:a="1" xmlns:p="u"; resolves p although its declaration comes second.
    std::vector<std::pair<std::string, std::string>> attrs;
    for (;;) {
      skip();
      if (p >= end) return fail("';' or '{' expected");
      if (*p == ';' || *p == '{') break;
      std::string an, av;
      if (!name(an)) return false;
      if (!eat('=')) return fail("'=' expected");
      if (!string(av)) return false;
      if (an == "xmlns")
        xmlNewNs(el, BAD_CAST av.c_str(), nullptr);
      else if (an.rfind("xmlns:", 0) == 0)
        xmlNewNs(el, BAD_CAST av.c_str(), BAD_CAST an.c_str() + 6);
      else
        attrs.emplace_back(an, av);
    }
    if (!setname(doc, el, qname, false)) return false;
    for (auto &[an, av] : attrs) {
      size_t colon = an.find(':');
      if (colon == std::string::npos) {
        xmlNewProp(el, BAD_CAST an.c_str(), BAD_CAST av.c_str());
        continue;
      }
      std::string prefix = an.substr(0, colon);
      xmlNsPtr ns = prefix == "xml" ? xmlSearchNs(doc, el, BAD_CAST "xml")
                                    : xmlSearchNs(doc, el, BAD_CAST prefix.c_str());
      if (!ns) return fail("undeclared prefix");
      xmlNewNsProp(el, ns, BAD_CAST an.c_str() + colon + 1, BAD_CAST av.c_str());
    }
    if (eat(';')) return true;
    eat('{');
    while (!eat('}')) {
      skip();
      if (p >= end) return fail("'}' expected");
      if (!node(doc, el)) return false;
    }
    semi();
    return true;
  }

  // Without a prefix, the element takes the default namespace in scope, or none. An unprefixed
  // attribute, in contrast, is added by element through xmlNewProp and stays without a namespace.
  bool setname(xmlDocPtr doc, xmlNodePtr el, const std::string &qname, bool) {
    size_t colon = qname.find(':');
    if (colon == std::string::npos) {
      xmlNodeSetName(el, BAD_CAST qname.c_str());
      xmlSetNs(el, xmlSearchNs(doc, el, nullptr));
      return true;
    }
    xmlNsPtr ns = xmlSearchNs(doc, el, BAD_CAST qname.substr(0, colon).c_str());
    if (!ns) return fail("undeclared prefix");
    xmlNodeSetName(el, BAD_CAST qname.c_str() + colon + 1);
    xmlSetNs(el, ns);
    return true;
  }
};

// Skips an optional UTF-8 byte order mark and whitespace, then compares without the closing NUL of
// kMagic, which is why one is taken off sizeof.
bool is_vorm(const char *buf, size_t len) {
  size_t i = 0;
  if (len >= 3 && !memcmp(buf, "\xef\xbb\xbf", 3)) i = 3;
  while (i < len && isspace((unsigned char)buf[i]))
    i++;
  return len - i >= sizeof kMagic - 1 && !memcmp(buf + i, kMagic, sizeof kMagic - 1);
}

bool slurp_fd(int fd, std::string &out) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, size_t(n));
  }
}

// Options for XML text: never entity substitution, DTD loading or network.
int safe_options(xmlParserCtxtPtr ctxt, int options) {
  // The mask is applied last, after the context's own options are merged in, so the listed flags
  // are absent from the result whichever side set them, while XML_PARSE_NONET is always present.
  int o = options | (ctxt ? ctxt->options : 0) | XML_PARSE_NONET;
  return o & ~(XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_DTDVALID);
}

xmlDocPtr read_text(xmlParserCtxtPtr ctxt, const std::string &text, const char *url,
                    const char *encoding, int options, bool vorm_ok) {
  // The Vorm reader gets neither the context nor the encoding or options, and its errors go to the
  // generic error function. Vorm text with vorm_ok false falls through to the XML parser, which
  // rejects it.
  if (vorm_ok && is_vorm(text.data(), text.size()))
    return vormParseMemory(text.data(), text.size(), url);
  // libxml2 takes the length as an int, so a larger text is refused before the cast.
  if (text.size() > size_t(INT32_MAX)) return nullptr;
  if (ctxt)
    return xmlCtxtReadMemory(ctxt, text.data(), int(text.size()), url, encoding,
                             safe_options(ctxt, options));
  return xmlReadMemory(text.data(), int(text.size()), url, encoding,
                       safe_options(nullptr, options));
}

// ---- writer ----

std::string quote(const xmlChar *s) {
  // Counterpart of Parser::string: a double quote becomes \", byte 0x01 becomes \x01, and bytes
  // from 0x80 up stay as they are. A null s gives an empty pair of quotes.
  std::string r = "\"";
  for (const unsigned char *q = s; q && *q; q++) {
    switch (*q) {
    case '"':
      r += "\\\"";
      break;
    case '\\':
      r += "\\\\";
      break;
    case '\n':
      r += "\\n";
      break;
    case '\r':
      r += "\\r";
      break;
    case '\t':
      r += "\\t";
      break;
    default:
      if (*q < 0x20 || *q == 0x7f) {
        char b[5];
        snprintf(b, sizeof b, "\\x%02x", *q);
        r += b;
      } else {
        r += char(*q);
      }
    }
  }
  return r + "\"";
}

std::string qname(const xmlNs *ns, const xmlChar *name) {
  std::string r;
  if (ns && ns->prefix) r = std::string((const char *)ns->prefix) + ":";
  return r + (const char *)name;
}

void write_node(std::string &out, xmlNodePtr n, int depth) {
  std::string pad(size_t(depth) * 2, ' ');
  switch (n->type) {
  case XML_TEXT_NODE:
  case XML_CDATA_SECTION_NODE:
    out += pad + quote(n->content) + ";\n";
    break;
  case XML_ENTITY_REF_NODE: {
    xmlChar *c = xmlNodeGetContent(n);
    out += pad + quote(c) + ";\n";
    xmlFree(c);
    break;
  }
  case XML_COMMENT_NODE:
    out += pad + "!-- " + quote(n->content) + ";\n";
    break;
  case XML_PI_NODE:
    out += pad + "?" + (const char *)n->name + " " + quote(n->content) + ";\n";
    break;
  case XML_ELEMENT_NODE: {
    out += pad + qname(n->ns, n->name);
    for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) {
      out += ns->prefix ? std::string(" xmlns:") + (const char *)ns->prefix : std::string(" xmlns");
      out += '=';
      out += quote(ns->href);
    }
    for (xmlAttrPtr a = n->properties; a; a = a->next) {
      xmlChar *v = xmlNodeListGetString(n->doc, a->children, 1);
      out += ' ';
      out += qname(a->ns, a->name);
      out += '=';
      out += quote(v ? v : BAD_CAST "");
      xmlFree(v);
    }
    if (!n->children) {
      out += ";\n";
      break;
    }
    out += " {\n";
    for (xmlNodePtr c = n->children; c; c = c->next)
      write_node(out, c, depth + 1);
    out += pad + "}\n";
    break;
  }
  default:
    break;
  }
}

// ---- extension functions ----

std::string arg_string(xmlXPathParserContextPtr ctxt) {
  xmlChar *s = xmlXPathPopString(ctxt);
  std::string r = s ? (const char *)s : "";
  xmlFree(s);
  return r;
}

std::vector<std::string> pop_args(xmlXPathParserContextPtr ctxt, int nargs) {
  std::vector<std::string> v(size_t(nargs > 0 ? nargs : 0));
  // The last argument is on top of the XPath stack, so filling runs backwards: of two arguments,
  // the first pop goes to v[1].
  for (int i = nargs - 1; i >= 0; i--)
    v[size_t(i)] = arg_string(ctxt);
  return v;
}

std::string joined(const std::vector<std::string> &v) {
  std::string r;
  for (auto &s : v)
    r += s;
  return r;
}

// The text passes through "%s" so that a percent sign in it is not taken as a conversion. The
// empty node-set is the function's result: XPath expects one value on the stack, and this one
// converts to an empty string, so xsl:value-of prints nothing.
void fn_output(xmlXPathParserContextPtr ctxt, int nargs) {
  std::string t = joined(pop_args(ctxt, nargs));
  if (g_output) g_output("%s", t.c_str());
  valuePush(ctxt, xmlXPathNewNodeSet(nullptr));
}

void fn_progress(xmlXPathParserContextPtr ctxt, int nargs) {
  std::string t = joined(pop_args(ctxt, nargs));
  if (g_progress) g_progress(0, "%s", t.c_str());
  valuePush(ctxt, xmlXPathNewNodeSet(nullptr));
}

void fn_trace(xmlXPathParserContextPtr ctxt, int nargs) {
  std::string t = joined(pop_args(ctxt, nargs));
  vorm_trace_text(t.c_str());
  valuePush(ctxt, xmlXPathNewNodeSet(nullptr));
}

void fn_input(xmlXPathParserContextPtr ctxt, int nargs) {
  std::string prompt = joined(pop_args(ctxt, nargs));
  char *answer = g_input ? g_input(prompt.c_str(), 0) : nullptr;
  // No callback or no answer yields the empty node-set. An answer is copied by xmlXPathNewString
  // and then freed, so the callback must return memory from malloc.
  if (!answer) {
    valuePush(ctxt, xmlXPathNewNodeSet(nullptr));
    return;
  }
  valuePush(ctxt, xmlXPathNewString(BAD_CAST answer));
  free(answer);
}

void fn_set_exit_code(xmlXPathParserContextPtr ctxt, int nargs) {
  if (nargs != 1) {
    xmlXPathSetArityError(ctxt);
    return;
  }
  g_exit_code = int(xmlXPathPopNumber(ctxt));
  valuePush(ctxt, xmlXPathNewNodeSet(nullptr));
}

} // namespace

extern "C" {

int vormEnable(int mode) {
  int old = g_mode;
  g_mode = mode;
  return old;
}

int vormEnabled(void) {
  return g_mode & 1;
}

xmlDocPtr vormParseMemory(const char *text, size_t len, const char *url) {
  Parser ps{text, text + len, text, {}};
  // is_vorm tells only whether the opening is present, not where it starts, so p is moved past
  // whitespace and byte order mark here.
  ps.skip();
  if (ps.p + 3 <= ps.end && !memcmp(ps.p, "\xef\xbb\xbf", 3)) ps.p += 3;
  ps.skip();
  if (!is_vorm(ps.p, size_t(ps.end - ps.p))) {
    xmlGenericError(xmlGenericErrorContext, "%s: not a vorm script\n", url ? url : "(input)");
    return nullptr;
  }
  ps.p += sizeof kMagic - 1;
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  if (url) doc->URL = xmlStrdup(BAD_CAST url);
  bool ok = true;
  for (;;) {
    ps.skip();
    if (ps.p >= ps.end) break;
    if (!ps.node(doc, nullptr)) {
      ok = false;
      break;
    }
  }
  if (ok && !xmlDocGetRootElement(doc)) ok = ps.fail("no root element");
  if (!ok) {
    xmlGenericError(xmlGenericErrorContext, "%s:%d: vorm syntax error: %s\n", url ? url : "(input)",
                    ps.line(), ps.err.c_str());
    xmlFreeDoc(doc);
    return nullptr;
  }
  return doc;
}

xmlDocPtr vormCtxtReadFd(xmlParserCtxtPtr ctxt, int fd, const char *url, const char *encoding,
                         int options) {
  std::string text;
  if (!slurp_fd(fd, text)) return nullptr;
  return read_text(ctxt, text, url, encoding, options, vormEnabled());
}

// Accepts Vorm in any mode. Only a stream opened here is closed; a caller's fp stays open, and
// filename then serves as the document's URL.
xmlDocPtr vormLoadFile(const char *filename, FILE *fp, int flags, int options) {
  std::string text;
  FILE *own = nullptr;
  if (!fp) fp = own = fopen(filename, "r");
  if (!fp) return nullptr;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
    text.append(buf, n);
  // Taken before fclose, after which the stream may no longer be queried.
  bool bad = ferror(fp);
  if (own) fclose(own);
  if (bad) return nullptr;
  return read_text(nullptr, text, filename, nullptr, options, true);
}

int vormWriteDoc(vorm_writer_t writer, FILE *stream, xmlDocPtr doc, int flags, int options) {
  if (!writer || !doc) return -1;
  std::string out = std::string(kMagic) + "\n";
  for (xmlNodePtr n = doc->children; n; n = n->next)
    write_node(out, n, 0);
  return writer(stream, "%s", out.c_str()) < 0 ? -1 : 0;
}

char *vormFindIncludeFile(const char *name, char *buf, size_t size) {
  if (!name || !buf || size == 0 || access(name, R_OK) != 0) return nullptr;
  // snprintf returns the full length, so a name that does not fit is refused rather than cut:
  // "a.xs" with size 4 needs 5 bytes and gives null.
  if (snprintf(buf, size, "%s", name) >= int(size)) return nullptr;
  return buf;
}

void vormDebugInit(void) {}
void vormDebugSetStylesheet(xsltStylesheetPtr) {}

xmlDocPtr vormDebugApplyStylesheet(const char *path, xsltStylesheetPtr style, const char *mode,
                                   xmlDocPtr doc, const char **params) {
  if (!style || !doc) return nullptr;
  return xsltApplyStylesheet(style, doc, params);
}

void vormTraceToFile(FILE *fp) {
  g_trace = fp;
}

void vorm_trace_text(const char *text) {
  if (!g_trace || !text) return;
  fprintf(g_trace, "%s\n", text);
  fflush(g_trace);
}

void vorm_progress_text(const char *text) {
  if (g_progress && text) g_progress(0, "%s", text);
}
void vormProgressEnable(vorm_progress_cb cb, void *) {
  g_progress = cb;
}
int vormGetExitCode(void) {
  return g_exit_code;
}
void vormSetExitCode(int code) {
  g_exit_code = code;
}

void vormIoRegister(vorm_input_cb in, vorm_output_cb out, vorm_write_cb wr, vorm_error_cb err) {
  g_input = in;
  g_output = out;
  g_write = wr;
  g_error = err;
}

int vormExtRegisterOther(const char *uri) {
  struct {
    const char *name;
    xmlXPathFunction fn;
  } const fns[] = {{"output", fn_output},
                   {"progress", fn_progress},
                   {"trace", fn_trace},
                   {"input", fn_input},
                   {"set-exit-code", fn_set_exit_code}};
  int rc = 0;
  // A failure does not end the loop, so -1 can mean that some of the functions are registered.
  for (auto &f : fns)
    if (xsltRegisterExtModuleFunction(BAD_CAST f.name, BAD_CAST uri, f.fn) != 0) rc = -1;
  return rc;
}

} // extern "C"
