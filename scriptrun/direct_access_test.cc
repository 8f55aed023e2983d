// Direct configuration access: node forms, the walk over the callbacks,
// complete copies, references and the set-up of the private copy.
#include "direct_access.h"

#include <dirent.h>
#include <libxml/xpathInternals.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quarn/cfgdb_build.h"
#include "quarn/dbm.h"
#include "test_util.h"
#include "xml_hooks.h"

namespace {

// Writes small configuration databases, opens them through cs_direct_access_init and compares what
// the callbacks return with expected XML text. The fixture owns the scratch folder, the open
// context and, where top_level is used, the top node; other nodes belong to the test that asked
// for them. Those must be released before close_db ends the access, because their release still
// changes reference counts inside the database. Later tests go below the XML level, to offset
// resolution, nesting depth and the files and locks of the set-up.
std::string dump(xmlNodePtr n) {
  if (!n) return "(null)";
  xmlBufferPtr b = xmlBufferCreate();
  // Level 0 and format 0 give no indentation or line breaks, so the expected strings are one
  // unbroken run.
  xmlNodeDump(b, nullptr, n, 0, 0);
  std::string s = (const char *)xmlBufferContent(b);
  xmlBufferFree(b);
  return s;
}

std::string name_of(xmlNodePtr n) {
  // A missing node becomes a text that matches no expected name, so a comparison fails instead of
  // reading through null.
  return n ? (const char *)n->name : "(null)";
}

// Names in a folder, without those starting with a dot. The set makes comparisons independent of
// the order readdir gives.
std::set<std::string> ls(const std::string &dir) {
  std::set<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// One sample for most walks. The cfgdb attributes mark how an object is stored and are not output
// themselves: changed and group come back as quarn attributes, keyword turns the value into an
// element, deleted drops the object and undocumented puts a wrapper around it.
const char kConfig[] = R"(<configuration xmlns:cfgdb="urn:quarn:cfgdb">
  <system><host-name>r1</host-name></system>
  <interfaces>
    <interface cfgdb:changed="1" cfgdb:group="g1"><name>ge-0/0/0</name><mode cfgdb:keyword="1">trunk</mode></interface>
    <interface><name>ge-0/0/1</name></interface>
    <interface><name>ge-0/0/2</name></interface>
  </interfaces>
  <protocols><p cfgdb:hidden="1"><q cfgdb:hidden="1"><ospf><area>0</area></ospf></q></p></protocols>
  <gone cfgdb:deleted="1">x</gone>
  <secret cfgdb:undocumented="1"><k>v</k></secret>
  <last>1</last>
</configuration>)";

// A scratch folder with a database in it, opened for direct access.
class DirectTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cfgdirectXXXXXX";
    // mkdtemp fills in the X characters in place, which is why the template is a local array and
    // not a literal.
    dir_ = mkdtemp(tmpl);
    db_ = dir_ + "/corvane.db";
  }
  void TearDown() override {
    // The database goes before its folder. After a test that already closed it this call does
    // nothing.
    close_db();
    std::string cmd = "rm -rf " + dir_;
    if (system(cmd.c_str()) != 0) {
    }
  }
  // A failed ASSERT returns from this helper only; the calling test goes on, so callers check the
  // context or the nodes they get afterwards where it matters.
  void open_db(const cfgdb::Builder &b) {
    std::string err;
    ASSERT_TRUE(b.write(db_, &err)) << err;
    ctx_ = cs_direct_access_init(db_.c_str());
    ASSERT_NE(ctx_, nullptr);
  }
  void open_xml(const std::string &xml) {
    cfgdb::Builder b;
    std::string err;
    ASSERT_TRUE(b.from_xml_text(xml, &err)) << err;
    open_db(b);
  }
  // The walk's node for a top-level element of kConfig; the top node is
  // released at the end of the test.
  xmlNodePtr top_level(const char *name) {
    open_xml(kConfig);
    top_ = cs_get_first_node();
    return top_ ? walk_to(top_, name) : nullptr;
  }
  void close_db() {
    // The top node must go while the database is still open. Both pointers are then cleared, so a
    // test may close early, or once per table row, and TearDown can call this again.
    if (top_) cs_delete_node(top_);
    top_ = nullptr;
    if (ctx_) cs_direct_access_final(ctx_);
    ctx_ = nullptr;
  }
  // The n-th child object of parent (deleted ones skipped).
  db_obj_t child(db_obj_t parent, int n = 0) {
    db_obj_t o = db_first_element(cs_db_info.database, parent, 0, 0, 1);
    // With n = 2 this steps twice past the first child. Running out of children leaves o null,
    // which ends the loop and is the result.
    while (o && n--)
      o = db_next_element(cs_db_info.database, parent, o, 0, 0, 1);
    return o;
  }
  // Calls f on each child the walk gives, releasing each; f answers true
  // to stop at a node and keep it, which is then the result.
  template <class F> xmlNodePtr each_child(xmlNodePtr node, F f) {
    for (xmlNodePtr k = cs_get_child_node(node); k;) {
      if (f(k)) return k;
      // The sibling is looked up from k, so this has to come before k is released. When f answers
      // true, k is returned unreleased and the caller must delete it.
      xmlNodePtr next = cs_get_next_node(k);
      cs_delete_node(k);
      k = next;
    }
    return nullptr;
  }
  // The node the walk gives for a child element of node by name.
  xmlNodePtr walk_to(xmlNodePtr node, const char *name) {
    // Siblings passed on the way are released; the match belongs to the caller. If a name occurs
    // twice the first one wins, and without a match the result is null.
    return each_child(node, [&](xmlNodePtr k) { return name_of(k) == name; });
  }

  std::string dir_, db_;
  void *ctx_ = nullptr;
  // Set by top_level alone. A test that calls cs_get_first_node itself keeps its own pointer and
  // must release it.
  xmlNodePtr top_ = nullptr;
};

// One row: an object of schema parent under the root, holding a leaf of schema node. A target with
// an empty name means that the node refers to no other schema. flags go on the leaf object, not on
// its schema, and expect is the dump, "(null)" where no node may come out.
struct FormCase {
  const char *what;
  cfgdb::Schema parent, node, target;
  uint32_t flags;
  const char *value, *group, *expect;
};

cfgdb::Schema node(const char *name, uint16_t type = DDC_TYPE_STRING) {
  cfgdb::Schema s;
  s.name = name;
  s.type = type;
  return s;
}
// The schema is taken by value, here and in the helpers below, so a row can add flags to kBox
// without changing it for the next row.
cfgdb::Schema with(cfgdb::Schema s, uint32_t f1, uint32_t f2 = 0) {
  s.flags1 |= f1;
  s.flags2 |= f2;
  return s;
}
cfgdb::Schema alt(cfgdb::Schema s, const char *a) {
  s.alt_name = a;
  return s;
}
cfgdb::Schema keyed(cfgdb::Schema s) {
  s.key = 1;
  return s;
}
cfgdb::Schema counted(cfgdb::Schema s, uint16_t n) {
  s.count = n;
  return s;
}
const cfgdb::Schema kBox = node("box", DDC_TYPE_CONTAINER);

// Calls cs_build_node directly, without the walk, so each row shows how schema type, flags, parent
// and value alone decide the element's name and text. Neighbouring rows often differ in one
// property: duplex with a count of 2 gives <full/>, without a count <duplex>full</duplex>.
TEST_F(DirectTest, BuildNodeForms) {
  const FormCase cases[] = {
      {"plain leaf", kBox, node("speed"), {}, 0, "fast", "", "<speed>fast</speed>"},
      {"alternative name",
       kBox,
       alt(node("speed"), "rate"),
       {},
       0,
       "fast",
       "",
       "<rate>fast</rate>"},
      {"alias: text decided by its target", kBox, node("al", DDC_TYPE_ALIAS), node("t"), 0, "v", "",
       "<al>v</al>"},
      {"alias to a container: no text", kBox, node("al", DDC_TYPE_ALIAS),
       node("t", DDC_TYPE_CONTAINER), 0, "v", "", "<al/>"},
      {"keyword value", kBox, node("mode", DDC_TYPE_KEYWORD), {}, 0, "trunk", "", "<trunk/>"},
      {"keyword value, bad name", kBox, node("mode", DDC_TYPE_KEYWORD), {}, 0, "a b", "", "(null)"},
      {"counted keyword-named",
       kBox,
       counted(with(node("duplex"), DDC_KEYWORD_NAMED), 2),
       {},
       0,
       "full",
       "",
       "<full/>"},
      {"keyword-named without count",
       kBox,
       with(node("duplex"), DDC_KEYWORD_NAMED),
       {},
       0,
       "full",
       "",
       "<duplex>full</duplex>"},
      {"keyword-named identifier",
       kBox,
       counted(with(node("duplex"), DDC_KEYWORD_NAMED | DDC_IDENTIFIER), 2),
       {},
       0,
       "full",
       "",
       "<duplex>full</duplex>"},
      {"value in first child", with(kBox, DDC_VALUE_CHILD), node("v"), {}, 0, "42", "", "42"},
      {"value child of a no-text type",
       with(kBox, DDC_VALUE_CHILD),
       node("v", DDC_TYPE_CONTAINER),
       {},
       0,
       "42",
       "",
       "<v/>"},
      {"identifier of a keyed entry",
       keyed(kBox),
       with(node("ifname"), DDC_IDENTIFIER),
       {},
       0,
       "ge-0/0/0",
       "",
       "<name>ge-0/0/0</name>"},
      {"identifier with an alternative name",
       keyed(kBox),
       alt(with(node("ifname"), DDC_IDENTIFIER), "port"),
       {},
       0,
       "ge-0/0/0",
       "",
       "<port>ge-0/0/0</port>"},
      {"identifier of an unkeyed parent",
       kBox,
       with(node("ifname"), DDC_IDENTIFIER),
       {},
       0,
       "ge-0/0/0",
       "",
       "<ifname>ge-0/0/0</ifname>"},
      {"group and changed, in that order",
       kBox,
       node("speed"),
       {},
       DDL_GROUP | DDL_CHANGED,
       "fast",
       "g1",
       "<speed quarn:group=\"g1\" quarn:changed=\"changed\">fast</speed>"},
      {"group without a name",
       kBox,
       node("speed"),
       {},
       DDL_GROUP,
       "fast",
       "",
       "<speed>fast</speed>"},
      {"no-text type", kBox, node("c", DDC_TYPE_CONTAINER), {}, 0, "zz", "", "<c/>"},
      {"group identifier (type 40) keeps its text",
       keyed(kBox),
       with(node("ifname"), DDC_IDENTIFIER),
       {},
       DDL_GROUP,
       "ge-1",
       "g2",
       "<name quarn:group=\"g2\">ge-1</name>"},
  };
  for (const FormCase &c : cases) {
    SCOPED_TRACE(c.what);
    cfgdb::Builder b;
    int p = b.object(cfgdb::Builder::root, b.schema(c.parent));
    cfgdb::Schema s = c.node;
    // The target is added first, because the referring schema stores the index that b.schema
    // returns for it.
    if (!c.target.name.empty()) s.ref = b.schema(c.target);
    int o = b.leaf(p, b.schema(s), c.value, c.flags);
    b.at(o).group = c.group;
    open_db(b);
    // The inner call finds the parent object below the root, the outer one the leaf in it.
    db_obj_t obj = child(child(cs_db_info.root));
    std::string out;
    xmlNodePtr n;
    {
      Capture cap;
      n = cs_build_node(obj);
      out = cap.out();
    }
    EXPECT_EQ(dump(n), c.expect);
    // Checks both directions: the report appears when no node was made and is absent when one was.
    // The value "a b" takes the first path, since a space cannot stand in an element name.
    EXPECT_EQ(out.find("Unable to create xml node") != std::string::npos, !n) << out;
    if (n && n->properties) {
      // The dump shows just the prefix quarn, so the namespace address is compared separately.
      EXPECT_STREQ((const char *)n->properties->ns->href, "http://xml.quarn.example/quarn/*/quarn");
    }
    // libxml2 accepts null here, which the row with the bad name relies on.
    xmlFreeNode(n);
    // Each row writes its database to the same path and sets ctx_ anew, so the previous one has to
    // be closed first.
    close_db();
  }
  // The top object has no parent: no node.
  cfgdb::Builder b;
  open_db(b);
  EXPECT_EQ(cs_build_node(cs_db_info.root), nullptr);
}

TEST_F(DirectTest, WalkTopLevelAndSiblings) {
  open_xml(kConfig);
  xmlNodePtr top = cs_get_first_node();
  ASSERT_NE(top, nullptr);
  // Children are built when asked for: kConfig has six elements below the top, yet the new node is
  // empty.
  EXPECT_EQ(dump(top), "<configuration/>");
  EXPECT_EQ(top->ns, nullptr);
  std::string names;
  each_child(top, [&](xmlNodePtr k) {
    names += name_of(k) + " ";
    // Answering false lets each_child run to the last sibling and release them all.
    return false;
  });
  // The deleted object is skipped; the undocumented one comes wrapped.
  EXPECT_EQ(names, "system interfaces protocols undocumented last ");
  cs_delete_node(top);
}

// The three entries are stored below a collection object of the same name. Going down, the walk
// passes over that level and gives the entries directly; going up from an entry, it gives the
// collection. The name is "interface" both times, so cs_is_node_container is what tells them
// apart.
TEST_F(DirectTest, CollectionIsReplacedByItsEntries) {
  xmlNodePtr ifs = top_level("interfaces");
  ASSERT_NE(ifs, nullptr);
  std::string seen;
  each_child(ifs, [&](xmlNodePtr e) {
    EXPECT_EQ(name_of(e), "interface");
    xmlNodePtr id = cs_get_child_node(e);
    // The star marks an element with attributes. Only ge-0/0/0 is stored with a group and a change
    // mark, so it alone gets one.
    seen += dump(id) + (e->properties ? "*" : "") + " ";
    cs_delete_node(id);
    // An entry's parent: the collection itself, a container.
    xmlNodePtr coll = cs_get_parent_node(e);
    EXPECT_EQ(name_of(coll), "interface");
    EXPECT_EQ(cs_is_node_container(coll), 1);
    EXPECT_EQ(cs_is_node_container(e), 0);
    cs_delete_node(coll);
    return false;
  });
  EXPECT_EQ(seen, "<name>ge-0/0/0</name>* <name>ge-0/0/1</name> <name>ge-0/0/2</name> ");
  cs_delete_node(ifs);
}

// The stored path is protocols, p, q, ospf, with p and q both hidden. One step down passes over
// one hidden level at most, so q appears although it is hidden as well.
TEST_F(DirectTest, HiddenLevelIsSkippedOnce) {
  xmlNodePtr prot = top_level("protocols");
  ASSERT_NE(prot, nullptr);
  xmlNodePtr q = cs_get_child_node(prot); // p skipped, q (hidden too) is not
  EXPECT_EQ(name_of(q), "q");
  xmlNodePtr ospf = cs_get_child_node(q); // the rule looks at the child only
  EXPECT_EQ(name_of(ospf), "ospf");
  for (xmlNodePtr n : {ospf, q, prot})
    cs_delete_node(n);
}

TEST_F(DirectTest, UndocumentedWrapperHandsOverItsChildOnce) {
  xmlNodePtr w = top_level("undocumented");
  ASSERT_NE(w, nullptr);
  // The wrapper is built with its element already inside. This call takes that element out, which
  // is why the wrapper has no children afterwards and the two are released separately.
  xmlNodePtr inner = cs_get_child_node(w);
  EXPECT_EQ(name_of(inner), "secret");
  EXPECT_EQ(w->children, nullptr);
  EXPECT_EQ(cs_get_next_node(inner), nullptr); // asked of the wrapper instead
  // Handed over once: asked again, the wrapper answers from its object.
  xmlNodePtr again = cs_get_child_node(w);
  EXPECT_EQ(name_of(again), "k");
  xmlNodePtr after = cs_get_next_node(w);
  EXPECT_EQ(name_of(after), "last");
  // The parent of the inner element is a new wrapper.
  xmlNodePtr pw = cs_get_parent_node(inner);
  EXPECT_EQ(name_of(pw), "undocumented");
  EXPECT_NE(pw, w);
  // Equality does not depend on the node's address: two wrappers built at different times for one
  // object count as equal.
  EXPECT_EQ(cs_is_node_equal(pw, w), 1);
  for (xmlNodePtr n : {pw, after, again, inner, w})
    cs_delete_node(n);
}

// box has its value in the object v below it, so 42 must appear as the text of box and not a
// second time as a child. The sibling after shows that the walk continues past such an element.
TEST_F(DirectTest, ValueHeldInTheFirstChildIsShownOnce) {
  cfgdb::Builder b;
  int box = b.object(cfgdb::Builder::root, b.schema(with(kBox, DDC_VALUE_CHILD)));
  b.leaf(box, b.schema(node("v")), "42");
  b.leaf(cfgdb::Builder::root, b.schema(node("after")), "x");
  open_db(b);
  xmlNodePtr top = cs_get_first_node();
  xmlNodePtr n = cs_get_child_node(top);
  EXPECT_EQ(dump(n), "<box>42</box>");
  EXPECT_EQ(n->children->_private, nullptr); // a value, not a walk node
  cs_delete_node(n);
  cs_delete_node(top);
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  // The root has no configuration element here, and one is still expected in the result, so
  // materializing does not depend on finding one to replace.
  xmlDocSetRootElement(doc, xmlNewNode(nullptr, BAD_CAST "commit-script-input"));
  ASSERT_EQ(cfg_hooks_materialize(doc), 0);
  EXPECT_EQ(dump(xmlDocGetRootElement(doc)),
            "<commit-script-input><configuration><box>42</box><after>x</after></configuration>"
            "</commit-script-input>");
  xmlFreeDoc(doc);
}

// No node below a text node, anywhere in a tree.
bool texts_are_leaves(xmlNodePtr n) {
  // Goes along the siblings and recurses into the children. A null list counts as good, which ends
  // the recursion.
  for (; n; n = n->next)
    if ((n->type == XML_TEXT_NODE && n->children) || !texts_are_leaves(n->children)) return false;
  return true;
}

// A value child is a text: nothing is ever added below it (libxml2 would
// merge it in and free it), and in a complete copy it may itself be merged
// into, and freed by, the text its element already has. Here the value
// child says its own value lies in a child too.
TEST_F(DirectTest, AValueShownAsTextGetsNothingBelowIt) {
  cfgdb::Builder b;
  // Builds the same nesting under a box of a container type and one of a string type: box, v with
  // 42, w with z. Both must end at 42; a z in the result would mean that v was followed into its
  // own value child.
  for (uint16_t type : {DDC_TYPE_CONTAINER, DDC_TYPE_STRING}) {
    int box = b.object(cfgdb::Builder::root, b.schema(with(node("box", type), DDC_VALUE_CHILD)));
    int v = b.leaf(box, b.schema(with(node("v"), DDC_VALUE_CHILD)), "42");
    b.leaf(v, b.schema(node("w")), "z");
  }
  open_db(b);
  xmlNodePtr top = cs_get_first_node();
  xmlNodePtr copy = cs_get_all_nodes(top);
  EXPECT_EQ(dump(copy), "<configuration><box>42</box><box>42</box></configuration>");
  // Serializing a text node prints its content and not what hangs below it, so the dump above
  // could not show such a node.
  EXPECT_TRUE(texts_are_leaves(copy));
  cs_delete_all_nodes(copy);
  xmlNodePtr n = cs_get_child_node(top);
  EXPECT_EQ(dump(n), "<box>42</box>");
  // Asked for its child, box gives v as a node of its own, and that node is a text, not an
  // element. Its complete copy must stop there too, without w.
  xmlNodePtr text = cs_get_child_node(n);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->type, XML_TEXT_NODE);
  xmlNodePtr tc = cs_get_all_nodes(text);
  EXPECT_EQ(dump(tc), "42");
  EXPECT_EQ(tc->children, nullptr);
  cs_delete_all_nodes(tc);
  for (xmlNodePtr x : {text, n, top})
    cs_delete_node(x);
}

TEST_F(DirectTest, ParentIsBuiltNew) {
  xmlNodePtr sys = top_level("system");
  xmlNodePtr host = cs_get_child_node(sys);
  EXPECT_EQ(dump(host), "<host-name>r1</host-name>");
  // The caller owns the parent it gets, just like a child. It is a second node for the object of
  // sys, and both are released at the end.
  xmlNodePtr parent = cs_get_parent_node(host);
  EXPECT_EQ(name_of(parent), "system");
  EXPECT_NE(parent, sys);
  EXPECT_EQ(cs_is_node_equal(parent, sys), 1);
  EXPECT_EQ(cs_is_node_equal(parent, host), 0);
  EXPECT_EQ(cs_is_node_equal(parent, nullptr), 0);
  // A top-level element's parent is the top object: no node.
  EXPECT_EQ(cs_get_parent_node(sys), nullptr);
  for (xmlNodePtr n : {parent, host, sys})
    cs_delete_node(n);
}

// A complete copy goes by the stored objects and so differs from the walk in hidden levels: p and
// q both appear, while the walk passes over p. Deleted objects are missing from both, and secret
// keeps its wrapper.
TEST_F(DirectTest, CompleteCopyHasHiddenLevelsAndNoDeletedObjects) {
  open_xml(kConfig);
  xmlNodePtr top = cs_get_first_node();
  xmlNodePtr copy = cs_get_all_nodes(top);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(dump(copy),
            "<configuration><system><host-name>r1</host-name></system><interfaces>"
            "<interface quarn:group=\"g1\" quarn:changed=\"changed\"><name>ge-0/0/0</name><trunk/>"
            "</interface><interface><name>ge-0/0/1</name></interface><interface><name>ge-0/0/2"
            "</name></interface></interfaces><protocols><p><q><ospf><area>0</area></ospf></q></p>"
            "</protocols><undocumented><secret><k>v</k></secret></undocumented><last>1</last>"
            "</configuration>");
  EXPECT_EQ(cs_get_parent_node(copy), nullptr); // a copy has no path
  // The first child of the copy is system, its next sibling interfaces, and the first child of
  // that is the entry ge-0/0/0, which has the change mark.
  xmlNodePtr ifc = copy->children->next->children;
  EXPECT_EQ(xmlHasNsProp(ifc, BAD_CAST "changed",
                         BAD_CAST "http://xml.quarn.example/quarn/*/quarn") != nullptr,
            true);
  cs_delete_all_nodes(copy);
  // A node without a cursor is its own copy.
  xmlNodePtr plain = xmlNewNode(nullptr, BAD_CAST "x");
  // The same pointer comes back, so it must be freed once, not as node and copy.
  EXPECT_EQ(cs_get_all_nodes(plain), plain);
  xmlFreeNode(plain);
  // A copy of a wrapper holds its element's children inside the element.
  xmlNodePtr w = walk_to(top, "undocumented");
  xmlNodePtr wc = cs_get_all_nodes(w);
  EXPECT_EQ(dump(wc), "<undocumented><secret><k>v</k></secret></undocumented>");
  cs_delete_all_nodes(wc);
  cs_delete_node(w);
  cs_delete_node(top);
}

// Follows two separate counters. The cursor's references count the holders of one node: 1 when
// built, 2 after cs_get_ref_node, 1 after the first delete, freed by the second. The database's
// count belongs to the object: 0, then 1 once a child has been fetched, and 0 again when the node
// is gone.
TEST_F(DirectTest, ReferencesAndRelease) {
  xmlNodePtr sys = top_level("system");
  auto *c = static_cast<cs_cursor_t *>(sys->_private);
  db_obj_t obj = c->object;
  EXPECT_EQ(c->references, 1);
  EXPECT_EQ(db_ref_count(cs_db_info.database, obj), 0);
  xmlNodePtr host = cs_get_child_node(sys); // marks its parent referenced
  EXPECT_EQ(db_ref_count(cs_db_info.database, obj), 1);
  EXPECT_EQ(cs_get_ref_node(sys), sys);
  EXPECT_EQ(c->references, 2);
  cs_delete_node(sys);
  EXPECT_EQ(c->references, 1); // still alive: the cursor is readable
  EXPECT_EQ(sys->_private, c);
  cs_delete_node(sys); // freed now (a sanitizer run catches any later use)
  // host is still alive here, so it is the release of sys, not that of its child, that takes the
  // object's count back.
  EXPECT_EQ(db_ref_count(cs_db_info.database, obj), 0);
  cs_delete_node(host);

  // A wrapper released last releases the element it holds.
  xmlNodePtr w = walk_to(top_, "undocumented");
  db_obj_t secret = static_cast<cs_cursor_t *>(w->_private)->object;
  EXPECT_EQ(db_ref_count(cs_db_info.database, secret), 1); // the wrapper's own
  // Raises the count from 1 to 5, so that the number of drops can be read off: 5 less one for the
  // wrapper and one for the element inside it is 3.
  db_make_ref(cs_db_info.database, secret, 4);
  cs_delete_node(w); // its cursor and the inner element's each drop one
  EXPECT_EQ(db_ref_count(cs_db_info.database, secret), 3);
}

TEST_F(DirectTest, NodeSetsOfCompleteCopies) {
  open_xml(kConfig);
  EXPECT_EQ(cs_get_all_nodeset(nullptr), nullptr);
  xmlNodePtr top = cs_get_first_node();
  xmlNodeSetPtr set = xmlXPathNodeSetCreate(nullptr);
  // The set stores the pointer the walk returned, and no separate release follows:
  // cs_delete_nodeset releases the nodes together with the set.
  xmlXPathNodeSetAdd(set, walk_to(top, "system"));
  xmlXPathNodeSetAdd(set, walk_to(top, "last"));
  xmlNodeSetPtr copies = cs_get_all_nodeset(set);
  ASSERT_NE(copies, nullptr);
  ASSERT_EQ(copies->nodeNr, 2);
  EXPECT_EQ(dump(copies->nodeTab[0]), "<system><host-name>r1</host-name></system>");
  EXPECT_EQ(dump(copies->nodeTab[1]), "<last>1</last>");
  EXPECT_GE(copies->nodeMax, set->nodeMax);
  // The table holds the capacity it claims: growing in place stays inside.
  while (copies->nodeNr < copies->nodeMax)
    copies->nodeTab[copies->nodeNr++] = nullptr;
  // The unused part of the table was filled with nulls and counted as entries, so the release also
  // has to pass over null entries.
  cs_delete_nodeset(copies);
  cs_delete_nodeset(set);
  // Empty sets (no table) are copied and freed too.
  xmlNodeSetPtr empty = xmlXPathNodeSetCreate(nullptr);
  xmlNodeSetPtr empty_copy = cs_get_all_nodeset(empty);
  ASSERT_NE(empty_copy, nullptr);
  EXPECT_EQ(empty_copy->nodeNr, 0);
  cs_delete_nodeset(empty_copy);
  cs_delete_nodeset(empty);
  cs_delete_node(top);
}

TEST_F(DirectTest, MaterializedTreeReplacesTheInputConfiguration) {
  open_xml(kConfig);
  const char in[] = "<commit-script-input><configuration><old/></configuration>"
                    "</commit-script-input>";
  xmlDocPtr doc = xmlReadMemory(in, (int)strlen(in), "in.xml", nullptr, 0);
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(cfg_hooks_materialize(doc), 0);
  xmlNodePtr cfg = xmlDocGetRootElement(doc)->children;
  // No second element follows: the built configuration takes the place of the one holding old and
  // is not added beside it.
  EXPECT_EQ(cfg->next, nullptr);
  // A namespace declaration is kept apart from the attributes in libxml2, so the xmlns in the dump
  // below does not count as a property.
  EXPECT_EQ(cfg->properties, nullptr);
  // Built by the walk, so protocols leads straight to q here, where a complete copy has p in
  // between. The prefix is declared once, on configuration, and the attributes further down refer
  // to it.
  EXPECT_EQ(dump(cfg),
            "<configuration xmlns:quarn=\"http://xml.quarn.example/quarn/*/quarn\"><system>"
            "<host-name>r1</host-name></system><interfaces><interface quarn:group=\"g1\" "
            "quarn:changed=\"changed\"><name>ge-0/0/0</name><trunk/></interface><interface><name>"
            "ge-0/0/1</name></interface><interface><name>ge-0/0/2</name></interface></interfaces>"
            "<protocols><q><ospf><area>0</area></ospf></q></protocols><undocumented><secret><k>v</"
            "k></secret>"
            "</undocumented><last>1</last></configuration>");
  xmlFreeDoc(doc);
}

TEST_F(DirectTest, OffsetsResolveThroughThePageMap) {
  open_xml(kConfig);
  // The context returned by the set-up is the database handle itself, and db_dbm gives the address
  // at which the file is mapped.
  auto *base = static_cast<char *>(db_dbm(static_cast<db_handle_t>(ctx_)));
  // The kernel maps the copy above 4 GiB; its objects still resolve.
  EXPECT_GT(reinterpret_cast<uintptr_t>(base), uintptr_t{0xffffffff});
  db_obj_t sys = child(cs_db_info.root);
  ASSERT_NE(sys, nullptr);
  EXPECT_GT(static_cast<char *>(sys), base);
  EXPECT_EQ(ddl_object_parent(sys), cs_db_info.root);
  // A field on no database page resolves to nothing, not to the bare offset.
  uint32_t off = 4096;
  // The database is found from the address of the field, not from the number in it. This field
  // lies on the stack, so there is no base to add 4096 to.
  EXPECT_EQ(ddl_resolve(&off, 1, 1), nullptr);
}

TEST_F(DirectTest, OffsetsResolveOnlyInsideTheDatabaseAndAligned) {
  open_xml(kConfig);
  auto *base = static_cast<char *>(db_dbm(static_cast<db_handle_t>(ctx_)));
  uint32_t size = dbm_size(base);
  // A spare word at the end of the file holds the offsets tried.
  auto *field = reinterpret_cast<uint32_t *>(base + size - 4);
  // The rows test the edges. At size - 8, 8 bytes end exactly at the end and resolve; 9 do not. An
  // offset equal to size fails even for 0 bytes. 0xfffffff0 plus 32 would wrap to 16 in 32 bits,
  // and SIZE_MAX would wrap as well. size - 64 + 2 lies well inside, so alignment alone decides:
  // refused for 4, accepted for 1. Offset 0 stands for no object.
  struct Case {
    uint32_t offset;
    size_t size, align;
    bool resolves;
  } cases[] = {
      {0, 1, 1, false},
      {size - 8, 8, 4, true},
      {size - 8, 9, 4, false},
      {size - 1, 1, 1, true},
      {size, 0, 1, false},
      {size, 1, 1, false},
      {0xfffffff0, 32, 4, false},
      {size - 64 + 2, 32, 4, false},
      {size - 64 + 2, 32, 1, true},
      {size - 8, SIZE_MAX, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " " << c.size << " " << c.align);
    *field = c.offset;
    // The offset is passed by the address of its field, which therefore has to lie inside the
    // mapping for the base to be found.
    void *p = ddl_resolve(field, c.size, c.align);
    EXPECT_EQ(p, c.resolves ? base + c.offset : nullptr);
  }
  *field = 0;
}

// The writer never makes a database the reader refuses for its depth.
TEST_F(DirectTest, NestingIsBoundedForTheWriterAsForTheReader) {
  for (unsigned levels : {DDL_MAX_DEPTH, DDL_MAX_DEPTH + 1}) {
    SCOPED_TRACE(levels);
    cfgdb::Builder b;
    int s = b.schema(node("c", DDC_TYPE_CONTAINER));
    // The root counts as depth 1, so levels - 1 objects are added: for 3 levels, two objects, each
    // inside the one before.
    for (int o = cfgdb::Builder::root, depth = 1; depth < (int)levels; depth++)
      o = b.object(o, s);
    std::string err;
    // The writer must accept exactly the limit and refuse one level more; only the accepted file
    // is then opened.
    EXPECT_EQ(b.write(db_, &err), levels == DDL_MAX_DEPTH) << err;
    if (levels == DDL_MAX_DEPTH) {
      ctx_ = cs_direct_access_init(db_.c_str());
      EXPECT_NE(ctx_, nullptr);
      close_db();
    }
  }
}

// A failed set-up returns null, prints the particular cause before the general message, and leaves
// the folder as it was.
TEST_F(DirectTest, SetUpReportsAndLeavesNoCopy) {
  struct Case {
    const char *what;
    const char *content; // nullptr: no file
    const char *first;
  } cases[] = {
      {"missing database", nullptr, "file copy of database failed"},
      {"not a database", "garbage", "error in opening database"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir_ + "/bad.db";
    unlink(path.c_str());
    if (c.content) {
      FILE *f = fopen(path.c_str(), "w");
      fputs(c.content, f);
      fclose(f);
    }
    Capture cap;
    EXPECT_EQ(cs_direct_access_init(path.c_str()), nullptr);
    std::string out = cap.out();
    // The searches are case-sensitive, so "error in opening database" and "Error in opening
    // database" find two different messages and their order can be compared.
    size_t a = out.find(c.first), b = out.find("Error in opening database");
    EXPECT_NE(a, std::string::npos) << out;
    EXPECT_NE(b, std::string::npos) << out;
    EXPECT_LT(a, b);
    // The folder may hold just the input, if there was one. A leftover private copy would show up
    // as an extra name.
    std::set<std::string> want;
    if (c.content) want.insert("bad.db");
    EXPECT_EQ(ls(dir_), want);
  }
}

TEST_F(DirectTest, PrivateCopyNeverWritesThroughAPlantedLink) {
  cfgdb::Builder b;
  std::string err;
  ASSERT_TRUE(b.from_xml_text(kConfig, &err)) << err;
  ASSERT_TRUE(b.write(db_, &err)) << err;
  std::string victim = dir_ + "/victim";
  FILE *f = fopen(victim.c_str(), "w");
  fputs("keep", f);
  fclose(f);
  // Database path, a dash and the process id: the link is put under this name before the set-up
  // runs, and it leads to a file whose content must stay "keep".
  std::string copy = db_ + "-" + std::to_string(getpid());
  ASSERT_EQ(symlink(victim.c_str(), copy.c_str()), 0);
  ddl_debug |= DDL_DEBUG_LOCK;
  testing::internal::CaptureStderr();
  ctx_ = cs_direct_access_init(db_.c_str());
  ASSERT_NE(ctx_, nullptr);
  EXPECT_EQ(slurp(victim), "keep");
  // Checked while the database is open: neither the link nor a copy is left under a visible name,
  // although the mapped data stays usable.
  EXPECT_EQ(ls(dir_), (std::set<std::string>{"corvane.db", "victim"}));
  EXPECT_EQ(dbm_lock_depth(static_cast<dbm_t>(db_dbm(static_cast<db_handle_t>(ctx_)))), 1);
  // The counter is not reset between tests, so closing is measured as a difference of one.
  int refreshes = cfgschema_refresh_calls();
  // Closing comes before the captured text is fetched, since the unlocking message is printed only
  // then. One line of each kind shows that the lock is taken once and held until the close.
  close_db();
  std::string log = testing::internal::GetCapturedStderr();
  // The debug flags are global; left set, they would make later tests print lock messages too.
  ddl_debug &= ~DDL_DEBUG_LOCK;
  EXPECT_EQ(log, "flocking database\nfunlocking database\n");
  EXPECT_EQ(cfgschema_refresh_calls(), refreshes + 1);
  EXPECT_EQ(cs_db_info.database, nullptr);
  EXPECT_EQ(cs_db_info.ns, nullptr);
  // Without a database the callbacks give nothing.
  EXPECT_EQ(cs_get_first_node(), nullptr);
}

} // namespace
