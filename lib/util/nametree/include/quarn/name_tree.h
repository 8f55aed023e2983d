/* Name tree: names (at most 255 characters) with one caller value each, kept
 * in byte order of the names. */
#ifndef QUARN_NAME_TREE_H
#define QUARN_NAME_TREE_H

#include <stdint.h>

#include "quarn/patricia.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NAME_TREE_KEY_SIZE 256

typedef struct name_tree {
  patroot *root;
  uint32_t count;
} name_tree_t;

typedef struct name_tree_node {
  patnode node;
  char name[NAME_TREE_KEY_SIZE]; /* zero-padded: the whole buffer is the key */
  void *value;
} name_tree_node_t;

int name_tree_init(name_tree_t *tree);
name_tree_node_t *name_tree_add(name_tree_t *tree, const char *name, void *value);
void *name_tree_lookup(name_tree_t *tree, const char *name);
name_tree_node_t *name_tree_node_lookup(name_tree_t *tree, const char *name);
void *name_tree_delete(name_tree_t *tree, const char *name);
const char *name_tree_first_key(name_tree_t *tree);
name_tree_node_t *name_tree_next_node(name_tree_t *tree, name_tree_node_t *node);
/* key: a NAME_TREE_KEY_SIZE-byte zero-padded buffer. */
name_tree_node_t *name_tree_next_highest_node(name_tree_t *tree, const char *key,
                                              uint8_t include_equal);
int name_tree_isempty(name_tree_t *tree);
int name_tree_clear(name_tree_t *tree);
int name_tree_destroy(name_tree_t *tree);

#ifdef __cplusplus
}
#endif
#endif
