#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "scriptrun.h"
#include "test_util.h"

namespace {

xmlDocPtr parse(const char *text) {
  return xmlReadMemory(text, int(strlen(text)), "t.xml", nullptr, 0);
}

TEST(Lx, ValueRules) {
  xmlDocPtr doc = parse("<a>\n<b/>\n<c>  text  </c><d><e/></d><f>\n </f></a>");
  xmlNodePtr a = lx_document_root(doc);
  EXPECT_STREQ(lx_node_value(a), "");
  EXPECT_STREQ(lx_node_child_value(a, "c"), "  text  ");
  EXPECT_STREQ(lx_node_child_value(a, "d"), "");
  EXPECT_STREQ(lx_node_child_value(a, "f"), "");
  EXPECT_EQ(lx_node_child_value(a, "zz"), nullptr);
  EXPECT_EQ(lx_node_value(a->children), nullptr); // a text node
  EXPECT_EQ(lx_node_value(nullptr), nullptr);
  EXPECT_EQ(lx_document_root(nullptr), nullptr);
  EXPECT_EQ(lx_node_children(nullptr), nullptr);
  xmlFreeDoc(doc);
}

TEST(Lx, FindAndNodesetCursor) {
  Capture cap;
  xmlDocPtr doc = parse("<f><checksum><sha1>1</sha1></checksum><x/><x/></f>");
  xmlNodePtr f = lx_document_root(doc);
  const char *md5[] = {"checksum", "md5", nullptr};
  const char *sha1[] = {"checksum", "sha1", nullptr};
  const char *none[] = {nullptr};
  EXPECT_EQ(lx_node_find(f, md5), nullptr);
  EXPECT_STREQ(lx_node_value(lx_node_find(f, sha1)), "1");
  EXPECT_EQ(lx_node_find(f, none), f);
  xmlNodeSetPtr set = lx_xpath_select(doc, nullptr, "x");
  ASSERT_EQ(lx_nodeset_size(set), 2);
  int cursor = 0;
  xmlNodePtr n1 = lx_nodeset_next(set, &cursor);
  xmlNodePtr n2 = lx_nodeset_next(set, &cursor);
  EXPECT_TRUE(n1 && n2 && n1 != n2);
  EXPECT_EQ(lx_nodeset_next(set, &cursor), nullptr);
  EXPECT_EQ(cursor, 3);
  int neg = -1;
  EXPECT_EQ(lx_nodeset_next(set, &neg), nullptr);
  EXPECT_EQ(lx_nodeset_next(nullptr, &cursor), nullptr);
  xmlXPathFreeNodeSet(set);
  EXPECT_EQ(lx_xpath_select(doc, nullptr, "count(x)"), nullptr); // not a node set
  EXPECT_EQ(lx_xpath_select(doc, nullptr, "x[["), nullptr);
  xmlFreeDoc(doc);
  cap.restore();
  EXPECT_NE(cap.out().find("could not evaluate xpath expression: x[["), std::string::npos);
}

TEST(Lx, ParserStackHolds63) {
  Capture cap;
  for (int i = 0; i < 63; i++)
    lx_parser_init();
  EXPECT_EQ(lx_parser_depth(), 63);
  EXPECT_EQ(cap.out().find("could not store"), std::string::npos);
  lx_parser_init();
  EXPECT_EQ(lx_parser_depth(), 63);
  EXPECT_NE(cap.out().find("could not store parser context"), std::string::npos);
  for (int i = 0; i < 63; i++)
    lx_parser_pop();
  EXPECT_EQ(lx_parser_depth(), 0);
  lx_parser_pop();
  EXPECT_NE(cap.out().find("parser stack empty"), std::string::npos);
  // The top context belongs to the 64th init that failed to store: free it.
  if (xmlParserCtxtPtr c = lx_parser_current()) xmlFreeParserCtxt(c);
  lx_parser_init();
  lx_parser_done();
  EXPECT_EQ(lx_parser_current(), nullptr);
}

struct Mem {
  const char *p;
  size_t left;
};

int mem_read(void *ctx, char *buf, int len) {
  auto *m = static_cast<Mem *>(ctx);
  size_t n = m->left < size_t(len) ? m->left : size_t(len);
  memcpy(buf, m->p, n);
  m->p += n;
  m->left -= n;
  return int(n);
}
int mem_close(void *) {
  return 0;
}

TEST(Lx, ReadIoKeepsWellFormedAndDropsBroken) {
  Capture cap;
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  const char ok[] = "<r><a>1</a></r>";
  Mem m{ok, sizeof ok - 1};
  xmlDocPtr doc = lx_document_read_io(ctxt, mem_read, mem_close, &m, "u", nullptr, 0);
  ASSERT_TRUE(doc);
  EXPECT_STREQ(lx_node_child_value(lx_document_root(doc), "a"), "1");
  xmlFreeDoc(doc);
  const char bad[] = "<r><a>1</r>";
  Mem b{bad, sizeof bad - 1};
  EXPECT_EQ(lx_document_read_io(ctxt, mem_read, mem_close, &b, "u", nullptr, 0), nullptr);
  EXPECT_EQ(lx_document_read_io(nullptr, mem_read, mem_close, &b, "u", nullptr, 0), nullptr);
  xmlFreeParserCtxt(ctxt);
}

TEST(Lx, OutputNodeDeclaresInheritedNamespaces) {
  xmlDocPtr doc = parse("<r xmlns:p=\"urn:p\"><p:e><p:f/></p:e></r>");
  char path[] = "/tmp/lxoutXXXXXX";
  int fd = mkstemp(path);
  xmlSaveCtxtPtr out = lx_output_open_fd(fd);
  lx_output_node(out, xmlFirstElementChild(lx_document_root(doc)));
  lx_output_close(out);
  close(fd);
  std::string text = slurp(path);
  unlink(path);
  xmlDocPtr back = xmlReadMemory(text.data(), int(text.size()), "o", nullptr, 0);
  ASSERT_TRUE(back) << text;
  EXPECT_STREQ((const char *)lx_document_root(back)->ns->href, "urn:p");
  xmlFreeDoc(back);
  xmlFreeDoc(doc);
}

// A dump reaches the trace file as its heading, the marker lines and the
// body, written piece by piece when a line filter is set and at once when
// not: both leave the same files, rotated at the same points, and the same
// counted size, also with lines written to the stream past the count (as
// the Vorm reader writes), with lines counted over their length, with
// limits that fall inside a dump and with a dump too large to hold.
TEST(Lx, TraceDumpsAtOnceMatchPiecewise) {
  xmlDocPtr doc = parse("<r><a>1</a><b x=\"2\">text</b><c/></r>");
  std::vector<xmlNodePtr> nodes;
  for (xmlNodePtr c = lx_document_root(doc)->children; c; c = c->next)
    nodes.push_back(c);
  // A dump larger than what is held in memory streams on.
  std::string big_text = "<big>" + std::string(300 * 1024, 'x') + "</big>";
  xmlDocPtr big = parse(big_text.c_str());
  char tmpl[] = "/tmp/lxdumpXXXXXX";
  std::string dir = mkdtemp(tmpl);
  struct Files {
    std::string live, gen0;
    uint32_t size;
  };
  auto run = [&](const std::string &name, uint32_t limit, bool piecewise) {
    std::string path = dir + "/" + name;
    trace_file = trace_file_open(nullptr, path.c_str(), limit, 2);
    trace_aux_flags_set(trace_file, TRACE_AUX_NOTIME | TRACE_AUX_NOCOMPRESS);
    trace_flag_set(trace_file, TR_EVENTS);
    if (piecewise) trace_set_file_match(trace_file, "!never-in-a-line"); // drops nothing
    for (int i = 0; i < 40; i++) {
      lx_trace_node(nodes[size_t(i) % nodes.size()], "results of %s script", "op");
      if (i % 7 == 0) fputs("a line past the count\n", trace_fileptr(trace_file));
      if (i % 11 == 0) lx_trace_document(doc, "%s script output", "op");
      if (i == 20 && (limit == 1u << 20 || limit == 403)) lx_trace_document(big, "big");
      for (int k = 0; i % 5 == 4 && k < 20; k++) // counted a byte over their length each
        trace(trace_file, TR_EVENTS, "event %d", k);
    }
    Files f{slurp(path), slurp(path + ".0"), trace_file->tf_size};
    trace_file_close(trace_file);
    trace_file = nullptr;
    return f;
  };
  std::vector<uint32_t> limits{1u << 20};
  for (uint32_t l = 60; l < 700; l += 7)
    limits.push_back(l);
  for (uint32_t limit : limits) {
    std::string tag = std::to_string(limit);
    Files a = run("a" + tag, limit, true), b = run("b" + tag, limit, false);
    EXPECT_EQ(a.live, b.live) << limit;
    EXPECT_EQ(a.gen0, b.gen0) << limit;
    EXPECT_EQ(a.size, b.size) << limit;
    if (limit == 1u << 20) {
      EXPECT_NE(b.live.find("results of op script\nbegin dump\n<b x=\"2\">text</b>\nend dump\n"),
                std::string::npos)
          << b.live;
      EXPECT_TRUE(b.gen0.empty());
    } else {
      EXPECT_FALSE(b.gen0.empty()) << limit; // the limit was reached
    }
  }
  std::string cmd = "rm -rf " + dir;
  EXPECT_EQ(system(cmd.c_str()), 0);
  xmlFreeDoc(big);
  xmlFreeDoc(doc);
}

bool inline_text(xmlNodePtr t) {
  return t && t->content == reinterpret_cast<xmlChar *>(&t->properties);
}

// The document as libxml2 writes it.
std::string dumped(xmlDocPtr doc) {
  xmlChar *back = nullptr;
  int len = 0;
  xmlDocDumpMemory(doc, &back, &len);
  std::string out(reinterpret_cast<char *>(back), size_t(len));
  xmlFree(back);
  return out;
}

// What the parser reads keeps every text as written (texts in pieces,
// around an entity, a comment or other elements, and long ones), with the
// short ones held in their nodes.
TEST(Lx, ShortTextsHeldInTheirNodes) {
  const char text[] = "<r>\n  <a>1514</a>\n  <b>a&amp;b</b><c>a text longer than two pointers</c>"
                      "<d>x<!--c-->y</d><e><f/>fifteen-bytes..<g/></e><h>sixteen-bytes...</h></r>";
  char path[] = "/tmp/lxtextXXXXXX";
  int fd = mkstemp(path);
  ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
  close(fd);
  lx_parser_init();
  xmlDocPtr doc = lx_document_read(path);
  unlink(path);
  ASSERT_TRUE(doc);
  xmlNodePtr r = lx_document_root(doc);
  EXPECT_TRUE(inline_text(r->children)); // the indentation
  struct {
    const char *name, *value;
    bool held;
  } const rows[] = {{"a", "1514", true},
                    {"b", "a&b", false}, // grown by a later piece
                    {"c", "a text longer than two pointers", false},
                    {"d", "x", true},
                    {"h", "sixteen-bytes...", false}};
  for (const auto &row : rows) {
    const char *names[] = {row.name, nullptr};
    xmlNodePtr t = lx_node_find(r, names)->children;
    EXPECT_STREQ(reinterpret_cast<const char *>(t->content), row.value) << row.name;
    EXPECT_EQ(inline_text(t), row.held) << row.name;
  }
  const char *names[] = {"e", nullptr};
  xmlNodePtr e = lx_node_find(r, names);
  EXPECT_TRUE(inline_text(e->children->next));
  EXPECT_EQ(dumped(doc), std::string("<?xml version=\"1.0\"?>\n") + text + "\n");
  xmlFreeDoc(doc);
  lx_parser_done();
}

// An input document holds its element and attribute names once, in a
// dictionary of its own, and reads back as written; the run's changes to it (texts set,
// elements replaced, copies) free what they replace and no name twice.
TEST(Lx, InputElementNamesHeldInTheDocumentsDictionary) {
  Capture cap;
  const char text[] = "<r xmlns:p=\"urn:p\">\n  <a>1</a>\n  <a n=\"v\">$9$secret</a>\n"
                      "  <p:a>2</p:a><configuration><b/></configuration>"
                      "<u:x>undeclared prefix</u:x></r>";
  std::string path = cap.dir() + "/in.xml";
  FILE *f = fopen(path.c_str(), "w");
  fputs(text, f);
  fclose(f);
  lx_parser_init();
  xmlDocPtr doc = lx_document_read(path.c_str());
  cap.restore();
  EXPECT_NE(cap.out().find("Namespace prefix u on x is not defined"), std::string::npos);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->dict);
  xmlNodePtr r = lx_document_root(doc);
  std::vector<xmlNodePtr> as;
  for (xmlNodePtr c = r->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (!strcmp((const char *)c->name, "a")) as.push_back(c);
    // A name the parser built itself (a prefix it could not resolve) stays
    // the element's own block.
    bool own = !strcmp((const char *)c->name, "u:x");
    EXPECT_EQ(xmlDictOwns(doc->dict, c->name) == 1, !own) << c->name;
  }
  ASSERT_EQ(as.size(), 3u);
  EXPECT_EQ(as[0]->name, as[1]->name);
  EXPECT_EQ(as[1]->name, as[2]->name);
  EXPECT_EQ(xmlDictOwns(doc->dict, as[1]->properties->name), 1); // attribute names too
  EXPECT_EQ(xmlDictOwns(doc->dict, as[1]->children->content), 0);
  EXPECT_EQ(dumped(doc), std::string("<?xml version=\"1.0\"?>\n") + text + "\n");
  xmlDocPtr copy = xmlCopyDoc(doc, 1);
  xmlNodeSetContent(as[1]->children, BAD_CAST "(hidden)");
  xmlNodePtr cfg = xmlNewDocNode(doc, nullptr, BAD_CAST "configuration", nullptr);
  xmlAddChild(cfg, xmlNewDocNode(doc, nullptr, BAD_CAST "c", BAD_CAST "t"));
  xmlNodePtr old = as[2]->next;
  xmlReplaceNode(old, cfg);
  xmlFreeNode(old);
  EXPECT_NE(dumped(doc).find("(hidden)</a>\n  <p:a>2</p:a><configuration><c>t</c></configuration>"),
            std::string::npos);
  xmlFreeDoc(doc);
  EXPECT_NE(dumped(copy).find("$9$secret"), std::string::npos);
  xmlFreeDoc(copy);
  // Other reads of the same parser context make documents without one.
  const char plain[] = "<q><a/></q>";
  Mem m{plain, sizeof plain - 1};
  xmlDocPtr other = lx_document_read_io(lx_parser_current(), mem_read, mem_close, &m, "u", nullptr,
                                        XML_PARSE_NODICT);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->dict, nullptr);
  xmlFreeDoc(other);
  lx_parser_done();
}

// A hostile input for the dictionary: every element a name of its own
// (and names long and short). Each name is held once, as before; the
// document reads back as written.
TEST(Lx, InputOfDistinctNamesHeldOnce) {
  Capture cap;
  std::string text = "<r>";
  for (int i = 0; i < 20000; i++)
    text += "<n" + std::to_string(i) + std::string(size_t(i % 300), 'x') + "/>";
  text += "</r>";
  std::string path = cap.dir() + "/in.xml";
  FILE *f = fopen(path.c_str(), "w");
  fputs(text.c_str(), f);
  fclose(f);
  lx_parser_init();
  xmlDocPtr doc = lx_document_read(path.c_str());
  ASSERT_TRUE(doc);
  EXPECT_EQ(xmlDictSize(doc->dict), 20001u);
  EXPECT_EQ(dumped(doc), "<?xml version=\"1.0\"?>\n" + text + "\n");
  xmlFreeDoc(doc);
  lx_parser_done();
}

// Node-sized structures are cut one after another from chunks of their
// own; each goes back and grows as any block does, from any thread.
TEST(LxMemory, NodesCutFromChunks) {
  lx_memory_init();
  if (xmlMalloc == malloc) GTEST_SKIP() << "documents use the system allocator";
  constexpr size_t kNode = sizeof(xmlNode);
  std::vector<char *> blocks;
  for (int i = 0; i < 20000; i++) {
    auto *b = static_cast<char *>(xmlMalloc(kNode));
    ASSERT_TRUE(b);
    memset(b, i & 0x7f, kNode);
    blocks.push_back(b);
  }
  size_t adjacent = 0;
  for (size_t i = 1; i < blocks.size(); i++)
    adjacent += blocks[i] - blocks[i - 1] == ptrdiff_t(kNode);
  EXPECT_GT(adjacent, blocks.size() / 2);
  size_t have = kNode;
  for (size_t n : {kNode, size_t(8), size_t(4096)}) {
    char *b = blocks.back();
    int fill = b[0];
    auto *r = static_cast<char *>(xmlRealloc(b, n));
    ASSERT_TRUE(r);
    for (size_t i = 0; i < (n < have ? n : have); i++) {
      ASSERT_EQ(r[i], fill) << n;
    }
    if (n == kNode) {
      EXPECT_EQ(r, b); // the same size stays in place
    }
    blocks.back() = r;
    have = n;
  }
  char *last = blocks[blocks.size() - 2];
  for (char *b : blocks)
    xmlFree(b);
  EXPECT_EQ(xmlMalloc(kNode), last); // freed blocks are taken again first
  xmlFree(last);
  // Documents built and freed by several threads at once.
  std::string text = "<r>";
  for (int i = 0; i < 300; i++)
    text += "<e n=\"" + std::to_string(i) + "\">text " + std::to_string(i) + "</e>";
  text += "</r>";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int k = 0; k < 40; k++) {
        xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), "t", nullptr, 0);
        if (dumped(doc).find(text) == std::string::npos) wrong++;
        xmlFreeDoc(doc);
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(wrong, 0);
  lx_memory_trim();
}

// A text held in its node is cleaned for the output as a text of its own
// block is, also where the output writes the tree in place.
TEST(Lx, OutputCleansTextsHeldInTheirNodes) {
  std::string outs[2];
  for (int held = 0; held < 2; held++) {
    xmlDocPtr doc = xmlReadMemory("<r><a>x</a></r>", 15, "t.xml", nullptr, XML_PARSE_NODICT);
    xmlNodePtr t = xmlFirstElementChild(lx_document_root(doc))->children;
    xmlFree(t->content);
    if (held) {
      memcpy(&t->properties, "\x01z", 3);
      t->content = reinterpret_cast<xmlChar *>(&t->properties);
    } else {
      t->content = xmlStrdup(BAD_CAST "\x01z");
    }
    char path[] = "/tmp/lxoutXXXXXX";
    int fd = mkstemp(path);
    xmlSaveCtxtPtr out = lx_output_open_fd(fd);
    lx_output_children(out, lx_document_root(doc));
    lx_output_close(out);
    close(fd);
    outs[held] = slurp(path);
    unlink(path);
    EXPECT_TRUE(inline_text(t) == bool(held)); // the document itself is left as it was
    xmlFreeDoc(doc);
  }
  EXPECT_EQ(outs[0], "<a>z</a>");
  EXPECT_EQ(outs[1], outs[0]);
}
// A node is written where it is when it can be; the bytes are always those
// of its standalone copy, which declares the namespaces it uses on itself.
TEST(Lx, OutputNodeInPlaceWritesTheCopysBytes) {
  const char *const docs[] = {
      "<r><output>ge-0/0/1 has no description</output></r>",
      "<r><a x=\"1\" y=\"&amp;&lt;\"><b/>\n  <c>t&amp;u</c><!--note--><?pi data?></a></r>",
      "<r><a><b><c>deep</c></b><d/></a></r>",
      "<r xmlns:p=\"urn:p\"><p:e><f/></p:e></r>",
      "<r xmlns=\"urn:d\"><e><f>1</f></e></r>",
      "<r xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"><e><q:f/><p:g><q:h/></p:g></e></r>",
      "<r xmlns:p=\"urn:p\" xmlns=\"urn:d\"><p:e><f><p:g/></f></p:e></r>",
      "<r xmlns:p=\"urn:p\"><s xmlns:p=\"urn:other\"><p:e/></s></r>",
      "<r xmlns:p=\"urn:p\"><e><f xmlns:p=\"urn:inner\"><p:g/></f><p:h/></e></r>",
      "<r xmlns:p=\"urn:p\"><e p:a=\"1\"><p:f/></e></r>",
      "<r xmlns:p=\"urn:p\"><p:e xmlns:q=\"urn:q\"><q:f/></p:e></r>",
      "<r xmlns:p=\"urn:p\"><s><p:e><f xmlns:p=\"urn:p\"><p:g/></f></p:e></s></r>",
  };
  for (const char *text : docs) {
    xmlDocPtr doc = parse(text);
    xmlNodePtr node = xmlFirstElementChild(lx_document_root(doc));
    char path[] = "/tmp/lxoutXXXXXX";
    int fd = mkstemp(path);
    xmlSaveCtxtPtr out = lx_output_open_fd(fd);
    lx_output_node(out, node);
    lx_output_close(out);
    close(fd);
    std::string got = slurp(path);
    unlink(path);
    xmlDocPtr tmp = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr copy = xmlDocCopyNode(node, tmp, 1);
    xmlDocSetRootElement(tmp, copy);
    xmlReconciliateNs(tmp, copy);
    xmlBufferPtr want = xmlBufferCreate();
    xmlSaveCtxtPtr ref = xmlSaveToBuffer(want, nullptr, XML_SAVE_FORMAT);
    xmlSaveTree(ref, copy);
    xmlSaveClose(ref);
    EXPECT_EQ(got, std::string(reinterpret_cast<const char *>(xmlBufferContent(want))) + "\n")
        << text;
    xmlBufferFree(want);
    xmlFreeDoc(tmp);
    xmlFreeDoc(doc);
  }
}
} // namespace
