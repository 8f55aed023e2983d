// Thin layer over libxml2, libxslt and the Vorm reader.
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/xpathInternals.h>
#include <libxslt/documents.h>
#include <libxslt/extensions.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>
#include <unistd.h>
#ifdef QUARN_HAVE_MIMALLOC
#include <mimalloc.h>
#include <pthread.h>
#include <sys/single_threaded.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/logging.h"
#include "quarn/vorm.h"
#include "quarn/xmlout.h"
#include "scriptrun.h"

namespace {

constexpr int kStackSize = 63;
xmlParserCtxtPtr g_current;
xmlParserCtxtPtr g_stack[kStackSize];
int g_depth;

constexpr int kParseOptions =
    XML_PARSE_NONET | XML_PARSE_NODICT | XML_PARSE_NSCLEAN | XML_PARSE_NOCDATA;

// Whatever a caller or libxslt asks for: no network, no external entity
// or DTD loaded, no entity expanded.
int safe_options(int options) {
  return (options | XML_PARSE_NONET) &
         ~(XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_DTDVALID);
}

xsltDocLoaderFunc g_xslt_loader; // libxslt's own

// Stylesheets that xsl:include and xsl:import name, and documents that
// document() reads, are parsed as the scripts are.
xmlDocPtr script_doc_loader(const xmlChar *uri, xmlDictPtr dict, int options, void *ctxt,
                            xsltLoadType type) {
  return g_xslt_loader(uri, dict, safe_options(options | kParseOptions), ctxt, type);
}

// One trace line formatted as the trace file writes it; len as the file
// counts it (the bytes plus one). The caller frees the line.
char *trace_line(int *len, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
char *trace_line(int *len, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *line = trace_format_msg(trace_file, len, fmt, ap);
  va_end(ap);
  return line;
}

// The most of a dump held in memory to go out with its heading and
// marker lines; a larger one streams on from there.
constexpr size_t kDumpHeld = 256 * 1024;

// Where a dump is written: held after its heading and begin marker, then,
// past kDumpHeld, written on through the trace stream.
struct DumpSink {
  FILE *stream;
  std::string block;
  bool streaming;
};

int dump_write(void *ctx, const char *buf, int len) {
  auto *s = static_cast<DumpSink *>(ctx);
  if (len <= 0) return 0;
  if (!s->streaming && s->block.size() + size_t(len) <= kDumpHeld) {
    s->block.append(buf, size_t(len));
    return len;
  }
  if (!s->streaming) {
    s->streaming = true;
    if (fwrite(s->block.data(), 1, s->block.size(), s->stream) != s->block.size()) return -1;
    s->block.clear();
  }
  return fwrite(buf, 1, size_t(len), s->stream) == size_t(len) ? len : -1;
}

// A dump with its heading and marker lines in as few writes as it fits,
// where the trace file then holds the same bytes as the piecewise writes
// below would give, rotates at the same line and counts the same size: the
// file is open for plain lines (no line filter, no memory trace, no full
// disk) and neither the heading nor the begin marker would rotate it. False
// when it cannot be done so; nothing is then written.
bool trace_dump_at_once(void (*save)(xmlSaveCtxtPtr, void *), void *what, const char *fmt,
                        va_list ap) {
  trace_file_t *h = trace_file;
  if (!h || !h->tf_stream || !h->tf_file_enabled || h->tf_disk_full || h->tf_match_mode ||
      h->tf_mem || !trace_flag_is_set(h, TR_DUMP))
    return false;
  int l1 = 0, l2 = 0, l3 = 0;
  va_list cp;
  va_copy(cp, ap);
  char *heading = trace_format_msg(h, &l1, fmt, cp);
  va_end(cp);
  char *begin = trace_line(&l2, "begin dump");
  // The piecewise writes check the size before each line: the first two
  // against the counted size, the last against the file's end after the
  // dump.
  fflush(h->tf_stream);
  off_t at = lseek(fileno(h->tf_stream), 0, SEEK_END);
  bool fits = at >= 0 && uint64_t(h->tf_size) + uint64_t(l1) + uint64_t(l2) <= h->tf_max_size;
  DumpSink sink{h->tf_stream, {}, false};
  xmlSaveCtxtPtr out =
      fits ? xmlSaveToIO(dump_write, nullptr, &sink, nullptr, XML_SAVE_FORMAT) : nullptr;
  if (out) {
    sink.block.reserve(size_t(l1 + l2) + 256);
    sink.block.append(heading, size_t(l1 - 1));
    sink.block.append(begin, size_t(l2 - 1));
    errno = 0;
    save(out, what);
    xmlSaveClose(out);
    if (!sink.streaming) {
      char *end = trace_line(&l3, "\nend dump");
      uint64_t after = uint64_t(at) + sink.block.size();
      bool with_end = after + uint64_t(l3) <= h->tf_max_size;
      if (with_end) sink.block.append(end, size_t(l3 - 1));
      fwrite(sink.block.data(), 1, sink.block.size(), h->tf_stream);
      fflush(h->tf_stream);
      if (errno == ENOSPC) h->tf_disk_full = 1;
      h->tf_size = uint32_t(with_end ? after + uint64_t(l3) : after);
      if (!with_end) ctrace(trace_file, TR_DUMP, "\nend dump"); // it rotates the file
      free(end);
    } else {
      fflush(h->tf_stream);
      off_t end = lseek(fileno(h->tf_stream), 0, SEEK_END);
      if (end >= 0) h->tf_size = uint32_t(end);
      ctrace(trace_file, TR_DUMP, "\nend dump");
    }
  }
  free(heading);
  free(begin);
  return out != nullptr;
}

void trace_dump(void (*save)(xmlSaveCtxtPtr, void *), void *what) {
  ctrace(trace_file, TR_DUMP, "begin dump");
  trace_file_flush(trace_file);
  int fd = trace_fileno(trace_file);
  if (fd < 0) return;
  xmlSaveCtxtPtr out = xmlSaveToFd(fd, nullptr, XML_SAVE_FORMAT);
  if (!out) return;
  save(out, what);
  xmlSaveFlush(out);
  xmlSaveClose(out);
  // The trace handle counts what it wrote; keep it in step with the file.
  off_t end = lseek(fd, 0, SEEK_END);
  if (end >= 0 && trace_file) trace_file->tf_size = uint32_t(end);
  ctrace(trace_file, TR_DUMP, "\nend dump");
}

// A copy of node with every namespace it uses declared on the copy itself.
xmlNodePtr standalone_copy(xmlNodePtr node, xmlDocPtr *tmp) {
  *tmp = xmlNewDoc(BAD_CAST "1.0");
  xmlNodePtr copy = xmlDocCopyNode(node, *tmp, 1);
  if (copy && copy->type == XML_ELEMENT_NODE) {
    xmlDocSetRootElement(*tmp, copy);
    xmlReconciliateNs(*tmp, copy);
  } else if (copy) {
    xmlAddChild((xmlNodePtr)*tmp, copy);
  }
  return copy;
}

// Whether content holds what XML 1.0 does not allow; with fix, it is mended.
bool mend(xmlChar **content, bool fix) {
  char *c = xml_clean_text(reinterpret_cast<const char *>(*content));
  if (!c) return false;
  if (fix) {
    xmlFree(*content);
    *content = xmlStrdup(BAD_CAST c);
  }
  free(c);
  return true;
}

// The same for the content of a text, comment or processing instruction,
// which may be kept in the node itself (see compact_characters).
bool mend_node(xmlNodePtr n, bool fix) {
  auto *inline_text = reinterpret_cast<xmlChar *>(&n->properties);
  if (n->content != inline_text) return mend(&n->content, fix);
  char *c = xml_clean_text(reinterpret_cast<const char *>(n->content));
  if (!c) return false;
  if (fix) {
    n->properties = nullptr;
    n->nsDef = nullptr;
    n->content = xmlStrdup(BAD_CAST c);
  }
  free(c);
  return true;
}

// Every text, attribute value, namespace name, comment and processing
// instruction of node and below without what XML 1.0 does not allow, by the
// XML-output layer's rule: the serializer would write a control character
// as it is and drop a text at a byte that is not UTF-8. An entity reference
// (from a document() that a DTD gave entities) becomes an empty text: the
// results declare no entity, and libxslt's copy held no value for it. With
// fix unset nothing changes and the answer says whether anything would.
// Only a tree the caller owns (a copy) is fixed; node follows a
// replacement.
bool clean_tree(xmlNodePtr &node, bool fix) {
  bool dirty = false;
  for (xmlNodePtr n = node; n;) {
    switch (n->type) {
    case XML_ENTITY_REF_NODE:
      dirty = true;
      if (xmlNodePtr t = fix ? xmlNewDocText(n->doc, BAD_CAST "") : nullptr) {
        xmlReplaceNode(n, t);
        xmlFreeNode(n);
        if (n == node) node = t;
        n = t;
      }
      break;
    case XML_ELEMENT_NODE:
      for (xmlAttrPtr a = n->properties; a; a = a->next)
        for (xmlNodePtr t = a->children; t; t = t->next)
          if (t->type == XML_TEXT_NODE && t->content) dirty |= mend_node(t, fix);
      for (xmlNsPtr d = n->nsDef; d; d = d->next)
        if (d->href) dirty |= mend(const_cast<xmlChar **>(&d->href), fix);
      break;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      if (n->content) dirty |= mend_node(n, fix);
      break;
    default:
      break;
    }
    if (dirty && !fix) return true;
    if ((n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE ||
         n->type == XML_HTML_DOCUMENT_NODE) &&
        n->children) {
      n = n->children;
      continue;
    }
    while (n != node && !n->next)
      n = n->parent;
    if (n == node) break;
    n = n->next;
  }
  return dirty;
}

// Whether node and below hold only elements, text, comments and
// processing instructions, declare no namespace, give no attribute one,
// and element_ns accepts each element's namespace (each element, then its
// children).
template <class F> bool plain_subtree(xmlNodePtr node, F &&element_ns) {
  for (xmlNodePtr n = node;;) {
    switch (n->type) {
    case XML_ELEMENT_NODE:
      if (n->nsDef) return false;
      for (xmlAttrPtr a = n->properties; a; a = a->next)
        if (a->ns) return false;
      if (!element_ns(n)) return false;
      if (n->children) {
        n = n->children;
        continue;
      }
      break;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      break;
    default:
      return false;
    }
    while (n != node && !n->next)
      n = n->parent;
    if (n == node) return true;
    n = n->next;
  }
}

// Whether node serialises where it is exactly as its standalone copy does:
// a subtree of an XML document that neither uses nor declares a namespace
// and holds only elements, text, comments and processing instructions.
bool serialises_in_place(xmlNodePtr node) {
  if (!node->doc || node->doc->type != XML_DOCUMENT_NODE) return false;
  return plain_subtree(node, [](xmlNodePtr n) { return !n->ns; });
}

// Texts shorter than two pointers are kept in the text node itself, in
// the room of its unused attribute and namespace links, as libxml2 keeps
// them when it parses with a dictionary: a run's documents hold some
// 250,000 such texts (indentation, numbers, names), each otherwise a heap
// block of its own. Only a node this call made is moved, while it holds
// just this text: libxml2 copies it out again when a later call adds text.
void compact_characters(void *ctx, const xmlChar *ch, int len) {
  auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  xmlNodePtr parent = ctxt->node;
  xmlNodePtr before = parent ? parent->last : nullptr;
  xmlSAX2Characters(ctx, ch, len);
  if (!parent || ctxt->node != parent) return;
  xmlNodePtr t = parent->last;
  if (!t || t == before || t->type != XML_TEXT_NODE || t->name != xmlStringText || !t->content)
    return;
  auto *inline_text = reinterpret_cast<xmlChar *>(&t->properties);
  if (t->content == inline_text || ctxt->nodelen != len || ctxt->nodemem != len + 1 ||
      size_t(len) >= 2 * sizeof(void *))
    return;
  // Only a block of the text's own moves, never a dictionary's string.
  xmlChar *heap = t->content;
  if ((ctxt->dict && xmlDictOwns(ctxt->dict, heap)) ||
      (t->doc && t->doc->dict && xmlDictOwns(t->doc->dict, heap)))
    return;
  memcpy(inline_text, heap, size_t(len));
  inline_text[len] = 0;
  t->content = inline_text;
  xmlFree(heap);
}

// Element and attribute names of an input document (lx_document_read) are
// held once, in a dictionary of the document's own: a run's input holds
// some 140,000 elements of a few dozen names, each otherwise a heap block.
// The parser's options stay as they are (the parser hands the tree copies,
// not its own dictionary's strings); libxml2 names a node made in a
// document that has a dictionary from that dictionary, and frees a name,
// text or attribute only when the document's dictionary does not hold it,
// so xmlFreeDoc frees exactly the blocks the tree owns, and the dictionary
// with the document.
bool g_names_in_dict;

void start_document(void *ctx) {
  xmlSAX2StartDocument(ctx);
  auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (g_names_in_dict && ctxt->myDoc && !ctxt->myDoc->dict && !ctxt->dictNames)
    ctxt->myDoc->dict = xmlDictCreate();
}

// Writes node where it is, with the namespace declarations that its
// standalone copy would carry on its top element: those of the elements'
// namespaces, each declared outside the subtree, in the order the copy
// meets them (each element, then its children). False (nothing written)
// for any other subtree: one that declares a namespace itself, gives an
// attribute one, uses one not in force where it is used, or holds what the
// cleaning would change.
bool write_in_place(xmlSaveCtxtPtr out, xmlNodePtr node) {
  if (!node->doc || node->doc->type != XML_DOCUMENT_NODE || clean_tree(node, false)) return false;
  std::vector<xmlNsPtr> used;
  // Each namespace used is the declaration in force where it is used;
  // with none declared inside, one per prefix.
  auto in_force = [&used](xmlNodePtr n) {
    if (n->ns && std::find(used.begin(), used.end(), n->ns) == used.end()) {
      if (xmlSearchNs(n->doc, n, n->ns->prefix) != n->ns) return false;
      used.push_back(n->ns);
    }
    return true;
  };
  if (!plain_subtree(node, in_force)) return false;
  xmlNsPtr decl = nullptr, *tail = &decl;
  for (xmlNsPtr u : used) {
    xmlNsPtr d = xmlNewNs(nullptr, u->href, u->prefix);
    if (!d) {
      if (decl) xmlFreeNsList(decl);
      return false;
    }
    *tail = d;
    tail = &d->next;
  }
  node->nsDef = decl;
  xmlSaveTree(out, node);
  node->nsDef = nullptr;
  if (decl) xmlFreeNsList(decl);
  return true;
}

#ifdef QUARN_HAVE_MIMALLOC
// Nodes (elements, texts, comments; 120 bytes each) are most of a
// document: a run's input holds some 410,000. mimalloc's nearest class is
// 128 bytes; the nodes are cut from chunks of a heap of their own instead,
// 8 bytes less each, in the same segments (and under the same data-size
// limit) as the rest. libxml2 takes its structures from xmlMalloc and its
// strings and buffers from xmlMallocAtomic: only structures of that size
// come from here, and each goes back through xmlFree or xmlRealloc, which
// tell a chunk's block by its chunk's address (chunks are aligned to their
// size). Only the thread that made the heap adds chunks to it; others then
// take mimalloc's blocks.
class NodeChunks {
public:
  static constexpr size_t kBlock = sizeof(xmlNode);
  static constexpr size_t kChunk = size_t(64) << 10;

  void *take() {
    void *p = free_;
    if (p) {
      free_ = *static_cast<void **>(p);
    } else {
      if (size_t(end_ - next_) < kBlock && !grow()) return nullptr;
      p = next_;
      next_ += kBlock;
    }
    live_++;
    return p;
  }
  bool owns(const void *p) const {
    if (!count_) return false;
    uintptr_t base = uintptr_t(p) & ~(kChunk - 1);
    for (size_t i = slot(base, mask_); table_[i]; i = (i + 1) & mask_)
      if (table_[i] == base) return true;
    return false;
  }
  void give(void *p) {
    *static_cast<void **>(p) = free_;
    free_ = p;
    live_--;
  }
  // With no block in use, the chunks go back to mimalloc.
  void release_unused() {
    if (live_ || !heap_ || !pthread_equal(owner_, pthread_self())) return;
    mi_heap_destroy(heap_);
    mi_free(table_);
    *this = NodeChunks();
  }

private:
  static size_t slot(uintptr_t base, size_t mask) {
    return size_t(((base >> 16) * 0x9E3779B97F4A7C15ull) >> 40) & mask;
  }
  static void add(uintptr_t *table, size_t mask, uintptr_t base) {
    size_t i = slot(base, mask);
    while (table[i])
      i = (i + 1) & mask;
    table[i] = base;
  }
  bool grow() {
    if (!heap_) {
      heap_ = mi_heap_new();
      owner_ = pthread_self();
    }
    if (!heap_ || off_ || !pthread_equal(owner_, pthread_self())) return false;
    if (2 * (count_ + 1) > mask_ + 1) { // the table stays at most half full
      size_t size = mask_ ? 2 * (mask_ + 1) : 256;
      auto *table = static_cast<uintptr_t *>(mi_calloc(size, sizeof(uintptr_t)));
      if (!table) return false;
      for (size_t i = 0; count_ && i <= mask_; i++)
        if (table_[i]) add(table, size - 1, table_[i]);
      mi_free(table_);
      table_ = table;
      mask_ = size - 1;
    }
    auto *chunk = static_cast<char *>(mi_heap_malloc(heap_, kChunk));
    if (!chunk) return false;
    // mimalloc places blocks of this size at multiples of it; should one
    // not be, the nodes keep mimalloc's blocks from then on.
    if (uintptr_t(chunk) & (kChunk - 1)) {
      mi_free(chunk);
      off_ = true;
      return false;
    }
    add(table_, mask_, uintptr_t(chunk));
    count_++;
    next_ = chunk;
    end_ = chunk + kChunk;
    return true;
  }

  mi_heap_t *heap_ = nullptr;
  pthread_t owner_{};
  void *free_ = nullptr;
  char *next_ = nullptr, *end_ = nullptr;
  uintptr_t *table_ = nullptr; // chunk addresses, open addressing
  size_t mask_ = 0, count_ = 0, live_ = 0;
  bool off_ = false;
};

NodeChunks g_chunks;
std::mutex g_chunks_lock; // taken once the process has more than one thread

template <class F> auto with_chunks(F &&f) {
  if (__libc_single_threaded) return f(g_chunks);
  std::lock_guard<std::mutex> hold(g_chunks_lock);
  return f(g_chunks);
}

void *node_malloc(size_t n) {
  if (n == NodeChunks::kBlock)
    if (void *p = with_chunks([](NodeChunks &c) { return c.take(); })) return p;
  return mi_malloc(n);
}

void node_free(void *p) {
  if (!p) return;
  bool mine = with_chunks([p](NodeChunks &c) {
    if (!c.owns(p)) return false;
    c.give(p);
    return true;
  });
  if (!mine) mi_free(p);
}

void *node_realloc(void *p, size_t n) {
  if (!p || !with_chunks([p](NodeChunks &c) { return c.owns(p); })) return mi_realloc(p, n);
  if (n == NodeChunks::kBlock) return p;
  void *q = mi_malloc(n);
  if (!q) return nullptr;
  memcpy(q, p, n < NodeChunks::kBlock ? n : NodeChunks::kBlock);
  node_free(p);
  return q;
}
#endif

} // namespace

extern "C" {

// The documents of a run are large trees of small blocks (nodes, names and
// texts of a few bytes), built at once and freed in one piece. mimalloc
// packs small blocks in classes from 8 bytes where glibc takes 32, and frees
// a tree faster. It commits its segments as they fill: the data-size limit
// a run gets counts committed memory only, so it buys as much document as
// with glibc. Without mimalloc, glibc runs without fast bins: the nodes then
// coalesce as they are freed, not in one pass at the next large allocation.
void lx_memory_init(void) {
#ifdef QUARN_HAVE_MIMALLOC
  mi_option_set(mi_option_eager_commit, 0);
  xmlGcMemSetup(node_free, node_malloc, mi_malloc, node_realloc, mi_strdup);
#else
  mallopt(M_MXFAST, 0);
#endif
}

// Once a run's documents are freed, their memory goes back to the system at
// once: mimalloc otherwise keeps freed spans committed for a while, and
// what the run allocates next (reading the results back) takes new pages.
void lx_memory_trim(void) {
#ifdef QUARN_HAVE_MIMALLOC
  with_chunks([](NodeChunks &c) {
    c.release_unused();
    return 0;
  });
  long delay = mi_option_get(mi_option_decommit_delay);
  mi_option_set(mi_option_decommit_delay, 0);
  mi_collect(false);
  mi_option_set(mi_option_decommit_delay, delay);
#else
  malloc_trim(0);
#endif
}

xmlParserCtxtPtr lx_parser_current(void) {
  return g_current;
}
int lx_parser_depth(void) {
  return g_depth;
}

int lx_parser_push(void) {
  if (g_depth >= kStackSize) {
    xerr_error("could not store parser context");
    return -1;
  }
  g_stack[g_depth++] = g_current;
  g_current = xmlNewParserCtxt();
  if (!g_current) {
    xerr_error("could not make parser context");
  } else {
    xmlCtxtUseOptions(g_current, kParseOptions);
    if (g_current->sax) {
      if (g_current->sax->characters == xmlSAX2Characters)
        g_current->sax->characters = compact_characters;
      if (g_current->sax->ignorableWhitespace == xmlSAX2Characters)
        g_current->sax->ignorableWhitespace = compact_characters;
      if (g_current->sax->startDocument == xmlSAX2StartDocument)
        g_current->sax->startDocument = start_document;
    }
  }
  xerr_xml_init(g_current);
  return 0;
}

int lx_parser_pop(void) {
  if (g_depth == 0) {
    xerr_error("parser stack empty");
    return -1;
  }
  if (g_current) xmlFreeParserCtxt(g_current);
  g_current = g_stack[--g_depth];
  xerr_xml_init(g_current);
  return 0;
}

void lx_no_network(void) {
  if (g_xslt_loader) return;
  // Every parser of the process, whatever its options: http and ftp
  // addresses are not fetched.
  xmlSetExternalEntityLoader(xmlNoNetExternalEntityLoader);
  g_xslt_loader = xsltDocDefaultLoader;
  xsltSetLoaderFunc(script_doc_loader);
  xsltSecurityPrefsPtr sec = xsltNewSecurityPrefs();
  if (!sec) return;
  xsltSetSecurityPrefs(sec, XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
  xsltSetSecurityPrefs(sec, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
  xsltSetDefaultSecurityPrefs(sec);
}

void lx_parser_init(void) {
  lx_no_network();
  xmlInitParser();
  lx_parser_push();
}

void lx_parser_done(void) {
  lx_parser_pop();
  g_current = nullptr;
  xmlCleanupParser();
}

xmlDocPtr lx_document_read(const char *name) {
  if (!g_current || !name) return nullptr;
  int opts = kParseOptions;
  g_names_in_dict = true;
  xmlDocPtr doc = !strcmp(name, "-") || !strcmp(name, "/dev/stdin")
                      ? xmlCtxtReadFd(g_current, 0, "/dev/null", nullptr, opts)
                      : xmlCtxtReadFile(g_current, name, nullptr, opts);
  g_names_in_dict = false;
  return doc;
}

xmlDocPtr lx_document_read_fd(int fd, const char *name) {
  return vormCtxtReadFd(g_current, fd, name, nullptr, 0);
}

xmlDocPtr lx_document_read_io(xmlParserCtxtPtr ctxt, xmlInputReadCallback readfn,
                              xmlInputCloseCallback closefn, void *ioctx, const char *url,
                              const char *encoding, int options) {
  if (!ctxt) return nullptr;
  xmlCtxtReset(ctxt);
  xmlParserInputBufferPtr buf =
      xmlParserInputBufferCreateIO(readfn, closefn, ioctx, XML_CHAR_ENCODING_NONE);
  if (!buf) return nullptr;
  xmlParserInputPtr in = xmlNewIOInputStream(ctxt, buf, XML_CHAR_ENCODING_NONE);
  if (!in) {
    xmlFreeParserInputBuffer(buf);
    return nullptr;
  }
  inputPush(ctxt, in);
  xmlCtxtUseOptions(ctxt, safe_options(options));
  if (encoding) {
    xmlCharEncodingHandlerPtr h = xmlFindCharEncodingHandler(encoding);
    if (h) xmlSwitchToEncoding(ctxt, h);
  }
  if (url && ctxt->input && !ctxt->input->filename)
    ctxt->input->filename = (char *)xmlStrdup(BAD_CAST url);
  xmlParseDocument(ctxt);
  xmlDocPtr doc = ctxt->myDoc;
  bool keep = ctxt->wellFormed || ctxt->recovery || ctxt->errNo == XML_ERR_INVALID_CHAR;
  if (!keep && doc) {
    xmlFreeDoc(doc);
    doc = nullptr;
  }
  ctxt->myDoc = nullptr;
  return doc;
}

namespace {

// The first XSLT instruction in a template body that did not compile (an
// unknown xsl: element without xsl:fallback); libxslt only warns about it
// and the run would skip it. xsl:message, xsl:fallback and xsl:otherwise
// (run by its xsl:choose) run uncompiled.
xmlNodePtr uncompiled_in(xmlNodePtr node) {
  for (xmlNodePtr c = node; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (IS_XSLT_ELEM(c) && !c->psvi && !IS_XSLT_NAME(c, "message") &&
        !IS_XSLT_NAME(c, "fallback") && !IS_XSLT_NAME(c, "otherwise")) {
      bool fallback = false;
      for (xmlNodePtr f = c->children; f && !fallback; f = f->next)
        fallback = IS_XSLT_ELEM(f) && IS_XSLT_NAME(f, "fallback");
      if (!fallback) return c;
    }
    if (xmlNodePtr bad = uncompiled_in(c->children)) return bad;
  }
  return nullptr;
}

xmlNodePtr uncompiled(xsltStylesheetPtr style) {
  for (; style; style = style->next) {
    for (xsltTemplatePtr t = style->templates; t; t = t->next)
      if (xmlNodePtr bad = uncompiled_in(t->content)) return bad;
    if (xmlNodePtr bad = uncompiled(style->imports)) return bad;
  }
  return nullptr;
}

} // namespace

int lx_style_failed(xsltStylesheetPtr style) {
  return style->errors || uncompiled(style);
}

xsltStylesheetPtr lx_style_read_fd(int fd, const char *name) {
  xmlDocPtr doc = lx_document_read_fd(fd, name);
  if (!doc) {
    vormEnable(0);
    ctrace(trace_file, TR_DUMP, "reading stylesheet failed for '%s'", name);
    return nullptr;
  }
  xsltStylesheetPtr style = xsltParseStylesheetDoc(doc);
  if (!style) {
    ctrace(trace_file, TR_DUMP, "parsing stylesheet failed for '%s'", name);
    xmlFreeDoc(doc);
  } else if (lx_style_failed(style)) {
    // A stylesheet with compilation errors is not run.
    ctrace(trace_file, TR_DUMP, "compiling stylesheet '%s' failed", name);
    xsltFreeStylesheet(style); // frees doc too
    style = nullptr;
  }
  return style;
}

xmlDocPtr lx_document_create(const char *root) {
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  if (!doc) return nullptr;
  doc->standalone = 1;
  xmlNodePtr node = xmlNewDocNode(doc, nullptr, BAD_CAST root, nullptr);
  if (node) xmlDocSetRootElement(doc, node);
  return doc;
}

void lx_document_free(xmlDocPtr doc) {
  if (doc) xmlFreeDoc(doc);
}

xmlNodePtr lx_document_root(xmlDocPtr doc) {
  return doc ? xmlDocGetRootElement(doc) : nullptr;
}

const char *lx_node_name(xmlNodePtr node) {
  return node ? (const char *)node->name : nullptr;
}

xmlNodePtr lx_node_children(xmlNodePtr node) {
  return node && node->name ? node->children : nullptr;
}

xmlNodePtr lx_node_next(xmlNodePtr node) {
  return node && node->name ? node->next : nullptr;
}

int lx_is_blank(const char *text) {
  for (const unsigned char *p = (const unsigned char *)text; p && *p; p++)
    if (!isspace(*p)) return 0;
  return 1;
}

static const char *first_text(xmlNodePtr child) {
  for (; child; child = child->next)
    if (child->type == XML_TEXT_NODE && child->content &&
        !lx_is_blank((const char *)child->content))
      return (const char *)child->content;
  return "";
}

const char *lx_node_value(xmlNodePtr node) {
  if (!node || node->type != XML_ELEMENT_NODE) return nullptr;
  return first_text(node->children);
}

const char *lx_attr_value(xmlNodePtr node) {
  if (!node || node->type != XML_ATTRIBUTE_NODE) return nullptr;
  return first_text(node->children);
}

const char *lx_node_child_value(xmlNodePtr node, const char *name) {
  for (xmlNodePtr c = node ? node->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && !strcmp((const char *)c->name, name))
      return lx_node_value(c);
  return nullptr;
}

xmlNodePtr lx_node_find(xmlNodePtr node, const char *const *names) {
  for (; node && names && *names; names++) {
    xmlNodePtr c = node->children;
    while (c && !(c->type == XML_ELEMENT_NODE && !strcmp((const char *)c->name, *names)))
      c = c->next;
    node = c;
  }
  if (node) ctrace(trace_file, TR_DEBUG, "find: returning %s/%p", lx_node_name(node), (void *)node);
  return node;
}

xmlNodePtr lx_make_text_node(xmlDocPtr doc, xmlNsPtr ns, const char *name, const char *content,
                             int len) {
  xmlNodePtr el = xmlNewDocNode(doc, ns, BAD_CAST name, nullptr);
  if (!el) return nullptr;
  xmlNodePtr text = xmlNewDocTextLen(doc, BAD_CAST content, len);
  if (!text) {
    xmlFreeNode(el);
    return nullptr;
  }
  xmlAddChild(el, text);
  return el;
}

xmlNodeSetPtr lx_xpath_select(xmlDocPtr doc, xmlNodePtr ctx, const char *expr) {
  xmlXPathContextPtr xpath_context = xmlXPathNewContext(doc);
  INSIST(xpath_context != NULL);
  xmlXPathContextPtr xc = xpath_context;
  xmlXPathRegisterNs(xc, BAD_CAST "ruz", BAD_CAST ns_ruz());
  xmlXPathRegisterNs(xc, BAD_CAST "xsl", BAD_CAST "http://www.w3.org/1999/XSL/Transform");
  xc->node = ctx ? ctx : xmlDocGetRootElement(doc);
  xmlXPathObjectPtr res = xmlXPathEvalExpression(BAD_CAST expr, xc);
  xmlNodeSetPtr set = nullptr;
  if (!res) {
    xerr_error("could not evaluate xpath expression: %s", expr);
  } else if (res->type == XPATH_NODESET) {
    set = res->nodesetval;
    res->nodesetval = nullptr;
  } else {
    ctrace(trace_file, TR_DEBUG, "xpath_select: not a nodeset: %d", int(res->type));
  }
  xmlXPathFreeObject(res);
  xmlXPathFreeContext(xc);
  return set;
}

int lx_nodeset_size(xmlNodeSetPtr set) {
  return set ? set->nodeNr : 0;
}

xmlNodePtr lx_nodeset_next(xmlNodeSetPtr set, int *cursor) {
  if (!set || !cursor || *cursor < 0) return nullptr;
  int i = (*cursor)++;
  if (i >= set->nodeNr) return nullptr;
  return set->nodeTab[i];
}

xmlDocPtr lx_run_stylesheet(xsltStylesheetPtr style, xmlDocPtr doc, const char **params) {
  // The transform's own context, so that a stop can reach it.
  xsltTransformContextPtr ctxt = xsltNewTransformContext(style, doc);
  if (!ctxt) return nullptr;
  run_stop_transform(ctxt);
  xmlDocPtr res = xsltApplyStylesheetUser(style, doc, params, nullptr, nullptr, ctxt);
  run_stop_transform(nullptr);
  xsltFreeTransformContext(ctxt);
  return res;
}

int lx_extension_register(const char *uri, const char *name, xmlXPathFunction fn) {
  int rc = xsltRegisterExtModuleFunction(BAD_CAST name, BAD_CAST(uri ? uri : ns_ruz()), fn);
  if (rc != 0)
    xsltGenericError(xsltGenericErrorContext, "could not register extension function for %s\n",
                     name);
  return rc;
}

xmlSaveCtxtPtr lx_output_open_fd(int fd) {
  fflush(stdout);
  return xmlSaveToFd(fd, nullptr, XML_SAVE_FORMAT);
}

xmlSaveCtxtPtr lx_output_open(const char *file) {
  return xmlSaveToFilename(file, nullptr, XML_SAVE_FORMAT);
}

void lx_output_document(xmlSaveCtxtPtr out, xmlDocPtr doc) {
  if (out && doc) xmlSaveDoc(out, doc);
}

void lx_output_node(xmlSaveCtxtPtr out, xmlNodePtr node) {
  if (!out || !node) return;
  lx_output_node_unflushed(out, node);
  xmlSaveFlush(out);
}

void lx_output_node_unflushed(xmlSaveCtxtPtr out, xmlNodePtr node) {
  if (!out || !node) return;
  fflush(stdout);
  if (!write_in_place(out, node)) {
    xmlDocPtr tmp;
    xmlNodePtr copy = standalone_copy(node, &tmp);
    if (copy) {
      clean_tree(copy, true);
      xmlSaveTree(out, copy);
    }
    xmlFreeDoc(tmp);
  }
  if (xmlNodePtr nl = xmlNewText(BAD_CAST "\n")) {
    xmlSaveTree(out, nl);
    xmlFreeNode(nl);
  }
}

void lx_output_children(xmlSaveCtxtPtr out, xmlNodePtr node) {
  if (!out || !node) return;
  for (xmlNodePtr c = node->children; c; c = c->next) {
    bool dirty = clean_tree(c, false);
    if (!dirty && serialises_in_place(c)) {
      xmlSaveTree(out, c); // no namespace to declare: the copy would be the same bytes
      continue;
    }
    xmlDocPtr tmp;
    xmlNodePtr copy = standalone_copy(c, &tmp);
    if (copy && dirty) clean_tree(copy, true);
    if (copy) xmlSaveTree(out, copy);
    xmlFreeDoc(tmp);
  }
}

void lx_output_close(xmlSaveCtxtPtr out) {
  if (!out) return;
  xmlSaveFlush(out);
  xmlSaveClose(out);
}

// Dumps write what they are given, or a cleaned copy when it holds what
// XML 1.0 does not allow, so that nothing is lost there either and no
// serializer error reaches the results.
static void save_doc(xmlSaveCtxtPtr out, void *what) {
  auto *doc = static_cast<xmlDocPtr>(what);
  xmlNodePtr top = reinterpret_cast<xmlNodePtr>(doc);
  xmlDocPtr copy = clean_tree(top, false) ? xmlCopyDoc(doc, 1) : nullptr;
  if (copy) {
    top = reinterpret_cast<xmlNodePtr>(copy);
    clean_tree(top, true);
  }
  xmlSaveDoc(out, copy ? copy : doc);
  if (copy) xmlFreeDoc(copy);
}
static void save_node(xmlSaveCtxtPtr out, void *what) {
  auto *node = static_cast<xmlNodePtr>(what);
  xmlDocPtr tmp = nullptr;
  xmlNodePtr copy = clean_tree(node, false) ? standalone_copy(node, &tmp) : nullptr;
  if (copy) clean_tree(copy, true);
  xmlSaveTree(out, copy ? copy : node);
  if (tmp) xmlFreeDoc(tmp);
}

void lx_trace_document(xmlDocPtr doc, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool done = doc && trace_dump_at_once(save_doc, doc, fmt, ap);
  if (!done) ctracev(trace_file, TR_DUMP, fmt, ap);
  va_end(ap);
  if (done) return;
  if (!doc) {
    ctrace(trace_file, TR_DUMP, "no data");
    return;
  }
  trace_dump(save_doc, doc);
}

void lx_trace_node(xmlNodePtr node, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool done = node && trace_dump_at_once(save_node, node, fmt, ap);
  if (!done) ctracev(trace_file, TR_DUMP, fmt, ap);
  va_end(ap);
  if (done) return;
  if (!node) {
    ctrace(trace_file, TR_DUMP, "no data");
    return;
  }
  trace_dump(save_node, node);
}

} // extern "C"
