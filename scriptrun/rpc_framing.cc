// The framing reader: one "]]>]]>"-terminated answer of a session child as
// one XML document, and the reply picked out of it.
#include <libxml/parserInternals.h>
#include <libxslt/extensions.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xsltutils.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "rpc.h"

#include "quarn/plat_const.h"

namespace {

const char kTrailer[] = "]]>]]>";
const int kTrailerLen = 6;
// The closing text goes out with its NUL byte.
const char kClosing[] = "</quarnscript>\n";
const int kClosingLen = int(sizeof kClosing); // 16, NUL included
const int kReserve = 7;

int emit_closing(js_session_t *s, char *buf, int room) {
  int left = kClosingLen - s->js_read_offset;
  int n = left < room ? left : room;
  if (n < 0) n = 0;
  memcpy(buf, kClosing + s->js_read_offset, size_t(n));
  if (n == left) {
    s->js_read_state = JS_READ_CLOSED;
    s->js_read_offset = 0;
  } else {
    s->js_read_offset += n;
  }
  return n;
}

// Looks for the trailer at the end of chunk[0..n); returns the bytes to
// deliver and updates the state.
int trailer_at_end(js_session_t *s, const char *chunk, int n) {
  int e = n;
  while (e > 0 && chunk[e - 1] == '\n')
    e--;
  while (e > 0 && chunk[e - 1] == '\r')
    e--;
  if (e >= kTrailerLen && !memcmp(chunk + e - kTrailerLen, kTrailer, kTrailerLen)) {
    int at = e - kTrailerLen;
    if (at == 0 || chunk[at - 1] == '>' || chunk[at - 1] == '\n') {
      s->js_read_state = JS_READ_TRAILER;
      s->js_read_offset = 0;
      return at;
    }
  }
  for (int k = kTrailerLen - 1; k >= 1; k--) {
    if (e < k || memcmp(chunk + e - k, kTrailer, size_t(k)) != 0) continue;
    int at = e - k;
    if (at == 0 || chunk[at - 1] == '\n') {
      s->js_read_offset = k;
      return at;
    }
    break;
  }
  return n;
}

// Stops a parse that nests too deep, and notes whether the root element
// closed before any error: only then is the invalid-character error of the
// closing NUL taken as the document's end.
struct RootWatch {
  startElementNsSAX2Func start;
  endElementNsSAX2Func end;
  commentSAXFunc comment;
  processingInstructionSAXFunc pi;
  cdataBlockSAXFunc cdata;
  bool clean;
  bool deep;
  size_t nodes, nodes_max; // elements, comments, instructions, CDATA sections
  bool many;
};

// One more node of the tree; past the bound the parse stops.
bool watch_count(xmlParserCtxtPtr c, RootWatch *w) {
  if (++w->nodes <= w->nodes_max) return true;
  w->many = true;
  xmlStopParser(c);
  return false;
}

void watch_start(void *ctx, const xmlChar *local, const xmlChar *prefix, const xmlChar *uri,
                 int nns, const xmlChar **ns, int nattrs, int ndefaulted, const xmlChar **attrs) {
  auto *c = static_cast<xmlParserCtxtPtr>(ctx);
  auto *w = static_cast<RootWatch *>(c->_private);
  if (c->nameNr >= JS_REPLY_DEPTH_MAX) { // this element is one level deeper
    w->deep = true;
    xmlStopParser(c);
    return;
  }
  if (!watch_count(c, w)) return;
  if (w->start) w->start(ctx, local, prefix, uri, nns, ns, nattrs, ndefaulted, attrs);
}

void watch_end(void *ctx, const xmlChar *local, const xmlChar *prefix, const xmlChar *uri) {
  auto *c = static_cast<xmlParserCtxtPtr>(ctx);
  auto *w = static_cast<RootWatch *>(c->_private);
  if (w->end) w->end(ctx, local, prefix, uri);
  if (c->nodeNr == 0 && c->wellFormed) w->clean = true;
}

void watch_comment(void *ctx, const xmlChar *text) {
  auto *c = static_cast<xmlParserCtxtPtr>(ctx);
  auto *w = static_cast<RootWatch *>(c->_private);
  if (watch_count(c, w) && w->comment) w->comment(ctx, text);
}

void watch_pi(void *ctx, const xmlChar *target, const xmlChar *data) {
  auto *c = static_cast<xmlParserCtxtPtr>(ctx);
  auto *w = static_cast<RootWatch *>(c->_private);
  if (watch_count(c, w) && w->pi) w->pi(ctx, target, data);
}

void watch_cdata(void *ctx, const xmlChar *text, int len) {
  auto *c = static_cast<xmlParserCtxtPtr>(ctx);
  auto *w = static_cast<RootWatch *>(c->_private);
  if (watch_count(c, w) && w->cdata) w->cdata(ctx, text, len);
}

// A reply read into memory as blocks (never copied to grow), handed to
// the parser.
struct MemSource {
  const std::vector<std::string> *blocks;
  size_t block, off;
};

int mem_read(void *ctx, char *out, int len) {
  auto *m = static_cast<MemSource *>(ctx);
  int done = 0;
  while (done < len && m->block < m->blocks->size()) {
    const std::string &b = (*m->blocks)[m->block];
    size_t n = std::min(size_t(len - done), b.size() - m->off);
    memcpy(out + done, b.data() + m->off, n);
    done += int(n);
    m->off += n;
    if (m->off == b.size()) m->block++, m->off = 0;
  }
  return done;
}

// The deadline of the exchange under way, in ms of the monotonic clock; 0
// when none is.
int64_t g_deadline;

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int framed_done(void *session) {
  int st = static_cast<js_session_t *>(session)->js_read_state;
  return st == JS_READ_CLOSED || st == JS_READ_FAILED;
}

} // namespace

extern "C" {

void js_trace_buffer(const char *tag, const char *buf, int len) {
  if (!trace_flag_is_set(trace_file, TR_ALL)) return;
  ctrace(trace_file, TR_ALL, "buffer trace: %s: %p (%d/0x%x)", tag, (const void *)buf, len,
         unsigned(len));
  if (len < 1) return;
  const char *p = buf, *end = buf + len;
  while (p < end) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
    int l = int((nl ? nl : end) - p);
    ctrace(trace_file, TR_ALL, "buffer: {{{%*.*s}}}", l, l, p);
    p = nl ? nl + 1 : end;
  }
}

int js_exchange_begin(void) {
  if (g_deadline) return 0;
  g_deadline = now_ms() + int64_t(js_reply_timeout()) * 1000;
  return 1;
}

void js_exchange_end(void) {
  g_deadline = 0;
}

int js_exchange_left_ms(void) {
  if (!g_deadline) return js_reply_timeout() * 1000;
  int64_t left = g_deadline - now_ms();
  return left > 0 ? int(left) : 0;
}

void js_exchange_extend(int ms) {
  if (g_deadline && ms > 0) g_deadline += ms;
}

int js_poll(struct pollfd *fds, nfds_t n, int64_t usec) {
  // The stop is looked at with SIGTERM and SIGINT held, and they are let in
  // only for the wait itself: one that comes between the look and the wait
  // cuts the wait.
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, &old);
  int rc = -1;
  if (run_stop_signal) {
    errno = EINTR;
  } else {
    timespec ts = {time_t(usec / 1000000), long(usec % 1000000) * 1000};
    rc = ppoll(fds, n, &ts, &old);
  }
  int e = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return rc;
}

int ext_select_read_fd(int fd, char *buf, int len) {
  // One deadline for the whole exchange: a peer that trickles or sends
  // noise cannot move it.
  pollfd p = {fd, POLLIN, 0};
  int rc = js_poll(&p, 1, int64_t(js_exchange_left_ms()) * 1000);
  if (rc < 0) {
    if (errno != EINTR)
      ctrace(trace_file, TR_ALL, "error from rpc session: %s", plat_strerror(errno));
    return -1;
  }
  if (rc == 0) {
    ctrace(trace_file, TR_ALL, "timeout from rpc session");
    errno = ETIMEDOUT;
    return -1;
  }
  return int(read(fd, buf, size_t(len)));
}

int js_send_bounded(int fd, const char *buf, size_t len) {
  while (len > 0) {
    // The child may never read: the send never blocks, and a gone child is
    // an error, not a signal.
    ssize_t n = send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      buf += n;
      len -= size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    pollfd p = {fd, POLLOUT, 0};
    int rc = js_poll(&p, 1, int64_t(js_exchange_left_ms()) * 1000);
    if (rc == 0) {
      ctrace(trace_file, TR_ALL, "timeout sending to rpc session");
      errno = ETIMEDOUT;
      return -1;
    }
    if (rc < 0 && (errno != EINTR || run_stop_signal)) return -1;
  }
  return 0;
}

int js_read_framed(void *session, char *buf, int len) {
  js_session_t *s = static_cast<js_session_t *>(session);
  if (s->js_read_state == JS_READ_CLOSED || s->js_read_state == JS_READ_FAILED) {
    ctrace(trace_file, TR_ALL, "buffer read EOF (%d)", s->js_read_state);
    return -1;
  }
  int room = len - kReserve;
  if (room < 1) return -1;
  if (s->js_read_state == JS_READ_TRAILER) {
    int n = emit_closing(s, buf, room);
    js_trace_buffer("emit trailer", buf, n);
    return n;
  }
  int out = 0;
  if (s->js_read_state == JS_READ_HEADER || s->js_read_state == JS_READ_HEADER_PART) {
    const char *h = s->js_header ? s->js_header : "";
    int from = s->js_read_state == JS_READ_HEADER_PART ? s->js_read_offset : 0;
    int left = int(strlen(h)) - from;
    if (left > room) {
      memcpy(buf, h + from, size_t(room));
      s->js_read_offset = from + room;
      s->js_read_state = JS_READ_HEADER_PART;
      js_trace_buffer("short header", buf, room);
      return room;
    }
    memcpy(buf, h + from, size_t(left));
    out = left;
    s->js_read_state = JS_READ_NORMAL;
    s->js_read_offset = 0;
    // The header filled this call: a read of no bytes would pass for the end.
    if (out == room) {
      js_trace_buffer("header", buf, out);
      return out;
    }
  }
  for (;;) {
    char *chunk = buf + out;
    int n = ext_select_read_fd(s->js_fd, chunk, room - out);
    int e = errno;
    if (n < 0 && e == ETIMEDOUT)
      xmlGenericError(xmlGenericErrorContext, "rpc read: no whole reply within %d s\n",
                      js_reply_timeout());
    else if (n < 0)
      xmlGenericError(xmlGenericErrorContext, "rpc read: %s\n", plat_strerror(e));
    errno = e; // the caller tells a time-out from an end
    if (n <= 0) {
      s->js_read_state = JS_READ_FAILED;
      s->js_read_offset = 0;
      js_trace_buffer("read fails", buf, out);
      // Header bytes already placed in this call are delivered first.
      return out > 0 ? out : n;
    }
    if (s->js_read_state == JS_READ_NORMAL && n >= 2 && chunk[0] == '<' && chunk[1] == '?')
      s->js_read_state = JS_READ_SKIP_DECL;
    if (s->js_read_state == JS_READ_SKIP_DECL) {
      char *gt = static_cast<char *>(memchr(chunk, '>', size_t(n)));
      int upto = gt ? int(gt - chunk) + 1 : n;
      memset(chunk, ' ', size_t(upto));
      if (gt) s->js_read_state = JS_READ_NORMAL;
    }
    int k = s->js_read_offset;
    if (k > 0) {
      int rest = kTrailerLen - k;
      if (n >= rest && !memcmp(chunk, kTrailer + k, size_t(rest))) {
        s->js_read_state = JS_READ_TRAILER;
        s->js_read_offset = 0;
        out += emit_closing(s, buf + out, room - out);
        js_trace_buffer("normal", buf, out);
        return out;
      }
      memmove(chunk + k, chunk, size_t(n));
      memcpy(chunk, kTrailer, size_t(k));
      n += k;
      s->js_read_offset = 0;
    }
    if (s->js_read_state == JS_READ_NORMAL) n = trailer_at_end(s, chunk, n);
    out += n;
    if (out > 0) {
      js_trace_buffer("normal", buf, out);
      return out;
    }
    if (s->js_read_state == JS_READ_TRAILER) {
      out = emit_closing(s, buf, room);
      js_trace_buffer("emit trailer", buf, out);
      return out;
    }
  }
}

void js_read_close(js_session_t *s) {
  if (!s) return;
  if (s->js_read_state != JS_READ_CLOSED)
    ctrace(trace_file, TR_ALL, "session close but not in close state");
  s->js_read_state = JS_READ_HEADER;
  s->js_read_offset = 0;
}

xmlDocPtr js_read_bounded(xmlParserCtxtPtr ctxt, xmlInputReadCallback fn, int (*done)(void *),
                          void *ctx, const char *name, const char *encoding, int options,
                          js_reply_read_t *st) {
  *st = {JS_REPLY_OK, 0};
  js_exchange ex; // the whole reply within the timeout
  // The whole reply first, so that one over the bound costs no more than
  // the bound, whatever it holds.
  // Reads go into blocks of 1 MiB, so that many small reads cost no more
  // than their bytes.
  const size_t max = js_reply_max();
  const int kChunk = 64 * 1024;
  const size_t kBlock = 1 << 20;
  std::vector<std::string> blocks;
  std::vector<char> chunk(kChunk);
  size_t total = 0;
  for (;;) {
    int n = fn(ctx, chunk.data(), kChunk);
    if (n > 0) {
      if (blocks.empty() || blocks.back().size() + size_t(n) > kBlock) {
        blocks.emplace_back();
        blocks.back().reserve(kBlock);
      }
      blocks.back().append(chunk.data(), size_t(n));
      total += size_t(n);
    }
    if (total > max) {
      st->over = JS_REPLY_TOO_BIG;
      xerr_error("rpc reply is larger than %zu bytes", max);
      return nullptr;
    }
    // A reply that did not come whole within the time limit is not parsed.
    if (n < 0 && errno == ETIMEDOUT) return nullptr;
    if (n <= 0 || (done && done(ctx))) break;
  }
  MemSource src{&blocks, 0, 0};
  xmlSAXHandlerPtr sax = ctxt->sax;
  RootWatch watch{};
  watch.nodes_max = js_reply_nodes_max();
  void *saved = ctxt->_private;
  if (sax) {
    watch.start = sax->startElementNs;
    watch.end = sax->endElementNs;
    watch.comment = sax->comment;
    watch.pi = sax->processingInstruction;
    watch.cdata = sax->cdataBlock;
    ctxt->_private = &watch;
    sax->startElementNs = watch_start;
    sax->endElementNs = watch_end;
    sax->comment = watch_comment;
    sax->processingInstruction = watch_pi;
    sax->cdataBlock = watch_cdata;
  }
  xmlDocPtr doc = lx_document_read_io(ctxt, mem_read, nullptr, &src, name, encoding, options);
  if (sax) {
    sax->startElementNs = watch.start;
    sax->endElementNs = watch.end;
    sax->comment = watch.comment;
    sax->processingInstruction = watch.pi;
    sax->cdataBlock = watch.cdata;
    ctxt->_private = saved;
  }
  st->clean = watch.clean;
  if (watch.deep || watch.many) {
    st->over = watch.deep ? JS_REPLY_TOO_DEEP : JS_REPLY_TOO_MANY;
    if (watch.deep)
      xerr_error("rpc reply is nested deeper than %d elements", JS_REPLY_DEPTH_MAX);
    else
      xerr_error("rpc reply has more than %zu nodes", watch.nodes_max);
    if (doc) xmlFreeDoc(doc);
    return nullptr;
  }
  return doc;
}

xmlDocPtr js_read_document(xmlParserCtxtPtr ctxt, js_session_t *s, const char *name,
                           const char *encoding, int options) {
  if (!s || !ctxt) return nullptr;
  js_reply_read_t st;
  xmlDocPtr doc =
      js_read_bounded(ctxt, js_read_framed, framed_done, s, name, encoding, options, &st);
  s->js_reply_over = st.over;
  // The invalid-character error is taken only for the NUL of our own
  // closing text: the root closed cleanly and the reader delivered it all.
  bool keep = ctxt->wellFormed || (ctxt->errNo == XML_ERR_INVALID_CHAR && st.clean &&
                                   s->js_read_state == JS_READ_CLOSED);
  if (!keep && doc) {
    xmlFreeDoc(doc);
    doc = nullptr;
  }
  return doc;
}

xmlParserCtxtPtr js_reply_parser(xmlXPathParserContextPtr ctxt) {
  xmlParserCtxtPtr p = xmlNewParserCtxt();
  xsltTransformContextPtr tctxt = ctxt ? xsltXPathGetTransformContext(ctxt) : nullptr;
  // Names in the transformation's dictionary: the reply's nodes move into
  // its result tree as they are.
  if (p && tctxt && tctxt->dict) {
    xmlDictFree(p->dict);
    p->dict = tctxt->dict;
    xmlDictReference(p->dict);
  }
  return p;
}

xmlNodeSetPtr js_reply_nodes(xmlXPathParserContextPtr ctxt, xmlNodePtr root) {
  xsltTransformContextPtr tctxt = ctxt ? xsltXPathGetTransformContext(ctxt) : nullptr;
  xmlDocPtr rvt = tctxt ? xsltCreateRVT(tctxt) : nullptr;
  if (!rvt) return nullptr;
  xsltRegisterLocalRVT(tctxt, rvt);
  xmlNodePtr reply = nullptr;
  for (xmlNodePtr c = root->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && !xmlStrcmp(c->name, BAD_CAST "rpc-reply")) {
      reply = c;
      break;
    }
  if (!reply) return nullptr;
  auto skipped = [](xmlNodePtr c) {
    return c->type == XML_TEXT_NODE && c->content && !xmlStrcmp(c->content, BAD_CAST "\n");
  };
  int count = 0;
  for (xmlNodePtr c = reply->children; c; c = c->next)
    if (!skipped(c) && count < INT_MAX) count++;
  xmlNodeSetPtr set = xmlXPathNodeSetCreate(nullptr);
  if (set && count) {
    set->nodeTab = static_cast<xmlNodePtr *>(xmlMalloc(size_t(count) * sizeof(xmlNodePtr)));
    if (set->nodeTab) set->nodeMax = count;
  }
  xmlDOMWrapCtxtPtr wrap = xmlDOMWrapNewCtxt();
  if (!set || (count && !set->nodeTab) || !wrap) {
    if (set) xmlXPathFreeNodeSet(set);
    if (wrap) xmlDOMWrapFreeCtxt(wrap);
    xerr_error("commit scripts: xml-mode: could not allocate set");
    return nullptr;
  }
  if (!in_translation_work) ext_fix_namespaces(reply);
  // The nodes move into the result tree (one tree per reply) and the set
  // is filled in order: each step costs the same whatever the reply holds.
  xmlNodePtr last = nullptr;
  for (xmlNodePtr c = reply->children, next; c && set->nodeNr < count; c = next) {
    next = c->next;
    if (skipped(c)) continue;
    xmlUnlinkNode(c);
    // Namespaces declared above it are declared on it, as a copy would have
    // them; then it changes documents.
    if (c->type == XML_ELEMENT_NODE) xmlReconciliateNs(c->doc, c);
    if (xmlDOMWrapAdoptNode(wrap, c->doc, c, rvt, nullptr, 0) != 0) {
      xmlFreeNode(c);
      continue;
    }
    c->parent = reinterpret_cast<xmlNodePtr>(rvt);
    c->prev = last;
    c->next = nullptr;
    if (last)
      last->next = c;
    else
      rvt->children = c;
    rvt->last = last = c;
    set->nodeTab[set->nodeNr++] = c;
  }
  xmlDOMWrapFreeCtxt(wrap);
  return set;
}

xmlNodeSetPtr js_read_reply(xmlXPathParserContextPtr ctxt, js_session_t *s) {
  xmlParserCtxtPtr pctxt = js_reply_parser(ctxt);
  if (!pctxt) {
    xerr_error("commit script: xml-mode: could not make parser context");
    xerr_error("invalid reply to rpc");
    return nullptr;
  }
  xmlDocPtr doc = js_read_document(pctxt, s, "ruz:rpc results", nullptr, 0);
  if (!doc) {
    xmlFreeParserCtxt(pctxt);
    xerr_error("commit script: xml-mode: could not read content");
    xerr_error("invalid reply to rpc");
    return nullptr;
  }
  js_read_close(s);
  xmlFreeParserCtxt(pctxt);
  xmlNodePtr root = xmlDocGetRootElement(doc);
  const char *what = nullptr;
  if (!root) {
    what = "commit script: xml-mode: could not find document root";
  } else {
    if (trace_flag_is_set(trace_file, TR_RPC)) lx_trace_node(root, "results of rpc");
    if (xmlStrcmp(root->name, BAD_CAST "quarnscript") != 0)
      what = "commit script: xml-mode: could not find api tag";
  }
  if (what) {
    xerr_error("%s", what);
    xerr_error("invalid reply to rpc");
    xmlFreeDoc(doc);
    return nullptr;
  }
  xmlNodeSetPtr set = js_reply_nodes(ctxt, root);
  if (!set) xerr_error("invalid reply to rpc");
  xmlFreeDoc(doc);
  return set;
}

int ext_fix_namespaces(xmlNodePtr n) {
  if (!n || n->type != XML_ELEMENT_NODE) return 0;
  ctrace(trace_file, TR_RPC, "ns fixup for '%s'", reinterpret_cast<const char *>(n->name));
  if (n->ns && (!n->ns->prefix || xmlStrcmp(n->ns->prefix, BAD_CAST "ruz") != 0)) n->ns = nullptr;
  for (xmlNsPtr d = n->nsDef; d; d = d->next) {
    ctrace(trace_file, TR_RPC, "nsDef: '%s' -> '%s'",
           d->prefix ? reinterpret_cast<const char *>(d->prefix) : "",
           d->href ? reinterpret_cast<const char *>(d->href) : "");
    if (d->prefix && !xmlStrcmp(d->prefix, BAD_CAST "quarn")) {
      xmlFree(const_cast<xmlChar *>(d->href));
      d->href = xmlStrdup(BAD_CAST ns_quarn_config());
    }
  }
  for (xmlNodePtr c = n->children; c; c = c->next)
    ext_fix_namespaces(c);
  return 0;
}

} // extern "C"

namespace {

// A failed send is the request's to report (js_request_out::report), not the
// serializer's.
int request_write(void *ctx, const char *buf, int len) {
  static_cast<js_request_out *>(ctx)->text(buf, size_t(len));
  return len;
}

int request_close(void *) {
  return 0;
}

} // namespace

bool js_request_out::text(const char *p, size_t n) {
  if (err) return false;
  if (js_send_bounded(fd, p, n) != 0) err = errno ? errno : EIO;
  return !err;
}

bool js_request_out::node(xmlNodePtr n) {
  xmlSaveCtxtPtr out =
      err ? nullptr : xmlSaveToIO(request_write, request_close, this, nullptr, XML_SAVE_FORMAT);
  if (!out) {
    if (!err) err = ENOMEM;
    return false;
  }
  lx_output_node(out, n);
  lx_output_close(out);
  return !err;
}

void js_request_out::report() const {
  if (err == ETIMEDOUT)
    xerr_error("rpc send: request not taken whole within %d s", js_reply_timeout());
  else if (err && err != EINTR)
    xerr_error("rpc send: %s", plat_strerror(err));
}
