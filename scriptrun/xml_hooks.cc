/*
 * Keeps one table of callbacks and turns the tree they serve into ordinary libxml2 nodes. The
 * callbacks must be registered before cfg_hooks_materialize is called; it fetches the first node
 * and lets Graft copy everything below it. Source nodes are released as the walk leaves them, so
 * nothing in the finished tree may point into them. The table is shared by the whole process and
 * has no lock.
 */
#include "xml_hooks.h"

#include <cstring>

namespace {

// Entries are null until registered, and registering again replaces the old callback.
xml_hooks_t hooks;

struct Graft {
  xmlDocPtr doc;
  xmlNodePtr top; // where namespaces of attributes are declared

  // Reuses a declaration with the same address if one is visible from top, and otherwise adds it
  // there, so repeated attributes do not repeat the declaration.
  xmlNsPtr ns_for(xmlNsPtr ns) {
    if (!ns) return nullptr;
    xmlNsPtr n = xmlSearchNsByHref(doc, top, ns->href);
    return n ? n : xmlNewNs(top, ns->href, ns->prefix);
  }

  // One node as the walk gives it, without its children.
  xmlNodePtr copy_one(xmlNodePtr n) {
    if (n->type == XML_TEXT_NODE) return xmlNewDocText(doc, n->content);
    // Other node types give null, and the callers then skip the node with all that is below it.
    if (n->type != XML_ELEMENT_NODE) return nullptr;
    xmlNodePtr e = xmlNewDocNode(doc, nullptr, n->name, nullptr);
    if (!e) return nullptr;
    for (xmlAttrPtr a = n->properties; a; a = a->next) {
      xmlChar *v = xmlNodeListGetString(n->doc, a->children, 1);
      // libxml2 gives a null string for an empty attribute; the attribute is kept with an empty
      // value.
      xmlNewNsProp(e, ns_for(a->ns), a->name, v ? v : BAD_CAST "");
      xmlFree(v);
    }
    return e;
  }

  // Children a node carries itself (value texts, made without a cursor).
  void copy_plain(xmlNodePtr n, xmlNodePtr out) {
    for (xmlNodePtr c = n->children; c; c = c->next) {
      // Only children without _private count as the node's own here.
      if (c->_private) continue;
      xmlNodePtr e = copy_one(c);
      if (!e) continue;
      xmlAddChild(out, e);
      if (c->type == XML_ELEMENT_NODE) copy_plain(c, e);
    }
  }

  void fill(xmlNodePtr n, xmlNodePtr out) {
    copy_plain(n, out);
    // A node that shows its value has no further children to ask for.
    if (n->children && n->children->type == XML_TEXT_NODE) return;
    if (!hooks.get_child_node) return;
    for (xmlNodePtr k = hooks.get_child_node(n); k;) {
      if (xmlNodePtr e = copy_one(k)) {
        xmlAddChild(out, e);
        if (k->type == XML_ELEMENT_NODE) fill(k, e);
      }
      // The next node is asked for while k still exists, and k is released only after its subtree
      // has been copied.
      xmlNodePtr next = hooks.get_next_node ? hooks.get_next_node(k) : nullptr;
      if (hooks.delete_node) hooks.delete_node(k);
      k = next;
    }
  }
};

} // namespace

extern "C" {

void register_get_first_node(xh_first_fn fn) {
  hooks.get_first_node = fn;
}
void register_get_next_node(xh_node_fn fn) {
  hooks.get_next_node = fn;
}
void register_get_child_node(xh_node_fn fn) {
  hooks.get_child_node = fn;
}
void register_get_parent_node(xh_node_fn fn) {
  hooks.get_parent_node = fn;
}
void register_get_all_nodes(xh_node_fn fn) {
  hooks.get_all_nodes = fn;
}
void register_get_ref_node(xh_node_fn fn) {
  hooks.get_ref_node = fn;
}
void register_delete_node(xh_release_fn fn) {
  hooks.delete_node = fn;
}
void register_delete_all_nodes(xh_release_fn fn) {
  hooks.delete_all_nodes = fn;
}
void register_is_node_container(xh_test_fn fn) {
  hooks.is_node_container = fn;
}
void register_is_node_equal(xh_equal_fn fn) {
  hooks.is_node_equal = fn;
}
void register_get_all_nodeset(xh_set_fn fn) {
  hooks.get_all_nodeset = fn;
}
void register_delete_nodeset(xh_set_release_fn fn) {
  hooks.delete_nodeset = fn;
}

// Points at the live table, so later registrations show through it.
const xml_hooks_t *xml_hooks_get(void) {
  return &hooks;
}

int cfg_hooks_materialize(xmlDocPtr doc) {
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
  if (!root || !hooks.get_first_node) return -1;
  xmlNodePtr first = hooks.get_first_node();
  if (!first) return -1;
  xmlNodePtr cfg = xmlNewDocNode(doc, nullptr, first->name, nullptr);
  if (!cfg) {
    if (hooks.delete_node) hooks.delete_node(first);
    return -1;
  }
  Graft g{doc, cfg};
  g.fill(first, cfg);
  if (hooks.delete_node) hooks.delete_node(first);
  for (xmlNodePtr c = root->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && !strcmp((const char *)c->name, "configuration")) {
      // Replacing only unlinks the old element, so it is freed here. Returning at once keeps the
      // loop from reading the freed node.
      xmlReplaceNode(c, cfg);
      xmlFreeNode(c);
      return 0;
    }
  xmlAddChild(root, cfg);
  return 0;
}

} // extern "C"
