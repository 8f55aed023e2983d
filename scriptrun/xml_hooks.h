/* The lazy-walk hooks of the XML engine: the callbacks that serve a tree
 * node by node, and the adapter that builds the tree from them for an
 * engine that walks real nodes. */
#ifndef SCRIPTRUN_XML_HOOKS_H
#define SCRIPTRUN_XML_HOOKS_H

#include <libxml/tree.h>
#include <libxml/xpath.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef xmlNodePtr (*xh_first_fn)(void);
typedef xmlNodePtr (*xh_node_fn)(xmlNodePtr node);
typedef void (*xh_release_fn)(xmlNodePtr node);
typedef int (*xh_test_fn)(xmlNodePtr node);
typedef int (*xh_equal_fn)(xmlNodePtr a, xmlNodePtr b);
typedef xmlNodeSetPtr (*xh_set_fn)(xmlNodeSetPtr set);
typedef void (*xh_set_release_fn)(xmlNodeSetPtr set);

typedef struct xml_hooks {
  xh_first_fn get_first_node;
  xh_node_fn get_next_node;
  xh_node_fn get_child_node;
  xh_node_fn get_parent_node;
  xh_node_fn get_all_nodes;
  xh_node_fn get_ref_node;
  xh_release_fn delete_node;
  xh_release_fn delete_all_nodes;
  xh_test_fn is_node_container;
  xh_equal_fn is_node_equal;
  xh_set_fn get_all_nodeset;
  xh_set_release_fn delete_nodeset;
} xml_hooks_t;

void register_get_first_node(xh_first_fn fn);
void register_get_next_node(xh_node_fn fn);
void register_get_child_node(xh_node_fn fn);
void register_get_parent_node(xh_node_fn fn);
void register_get_all_nodes(xh_node_fn fn);
void register_get_ref_node(xh_node_fn fn);
void register_delete_node(xh_release_fn fn);
void register_delete_all_nodes(xh_release_fn fn);
void register_is_node_container(xh_test_fn fn);
void register_is_node_equal(xh_equal_fn fn);
void register_get_all_nodeset(xh_set_fn fn);
void register_delete_nodeset(xh_set_release_fn fn);

/* The callbacks registered so far. */
const xml_hooks_t *xml_hooks_get(void);

/* Walks the registered callbacks from the first node, child and next
 * recursively, releasing each node, and puts the tree built in place of the
 * "configuration" element below the document element of doc (or appends it).
 * 0, or -1 when nothing is registered or the first node cannot be had. */
int cfg_hooks_materialize(xmlDocPtr doc);

#ifdef __cplusplus
}
#endif
#endif
