/* Direct configuration access: commit scripts see the configuration
 * database, built into XML nodes as the walk asks for them. */
#ifndef SCRIPTRUN_DIRECT_ACCESS_H
#define SCRIPTRUN_DIRECT_ACCESS_H

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "quarn/cfgschema_db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Hands out XML nodes for database objects one at a time: take the first node, then ask it for
   children, siblings or a parent. A walk node carries a cs_cursor_t in _private, which ties it to
   its object. Release the nodes first and close the database last. */
typedef struct cs_db_info {
  db_handle_t database;
  db_obj_t root;
  xmlNsPtr ns;
} cs_db_info_t;

typedef struct cs_cursor {
  db_obj_t object;
  db_obj_t parent;
  db_obj_t *path;
  int depth;
  /* Starts at 1; cs_get_ref_node adds one, cs_delete_node takes one off and frees at zero. */
  int references;
} cs_cursor_t;

extern cs_db_info_t cs_db_info;

void *cs_direct_access_init(const char *db);
void cs_direct_access_final(void *ctx);
xmlNodePtr cs_build_node(db_obj_t object);
xmlNodePtr cs_wrap_undocumented(cs_cursor_t *cursor);

xmlNodePtr cs_get_first_node(void);
xmlNodePtr cs_get_next_node(xmlNodePtr node);
xmlNodePtr cs_get_child_node(xmlNodePtr node);
xmlNodePtr cs_get_parent_node(xmlNodePtr node);
xmlNodePtr cs_get_all_nodes(xmlNodePtr node);
xmlNodePtr cs_get_ref_node(xmlNodePtr node);
void cs_delete_node(xmlNodePtr node);
void cs_delete_all_nodes(xmlNodePtr node);
int cs_is_node_container(xmlNodePtr node);
int cs_is_node_equal(xmlNodePtr a, xmlNodePtr b);
xmlNodeSetPtr cs_get_all_nodeset(xmlNodeSetPtr set);
void cs_delete_nodeset(xmlNodeSetPtr set);

#ifdef __cplusplus
}
#endif
#endif
