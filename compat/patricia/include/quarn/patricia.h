/* Ordered tree of fixed- or variable-length byte keys with intrusive nodes.
 * A node header sits at the start of the caller's record; the key lies
 * key_offset bytes behind the header (or is pointed to from there when the
 * root was made with is_ptr). Keys compare as bytes, then by length. */
#ifndef QUARN_PATRICIA_H
#define QUARN_PATRICIA_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct patnode {
  uint16_t length; /* key bytes of this node */
  uint8_t in_tree;
  uint8_t reserved;
  void *aux; /* keeps the header pointer-aligned so a key pointer can follow */
} patnode;

typedef struct patroot {
  void *impl;
  uint16_t key_bytes;
  uint8_t key_offset;
  uint8_t is_ptr;
  uint8_t allocated; /* the root record itself was allocated here */
} patroot;

/* Initialises root (or allocates one when root is NULL); NULL on failure. */
patroot *patricia_root_init(patroot *root, bool is_ptr, uint16_t key_bytes, uint8_t key_offset);
/* Releases the root; the nodes still in it are not freed. */
void patricia_root_delete(patroot *root);
/* Sets a node's key length; 0 means the root's key length (taken at add). */
void patricia_node_init_length(patnode *node, uint16_t key_bytes);
/* Adds node; false when its key is already present. */
bool patricia_add(patroot *root, patnode *node);
bool patricia_delete(patroot *root, patnode *node);
/* Exact match on a key of the root's length. */
patnode *patricia_lookup(patroot *root, const void *key);
/* Exact match on a key of key_bytes bytes. */
patnode *patricia_get(patroot *root, uint16_t key_bytes, const void *key);
/* First node above key (or equal to it when eq is true). */
patnode *patricia_getnext(patroot *root, uint16_t key_bytes, const void *key, bool eq);
/* Node after node in key order; the first one for NULL. */
patnode *patricia_find_next(patroot *root, patnode *node);
/* Node before node in key order; the last one for NULL. */
patnode *patricia_find_prev(patroot *root, patnode *node);
/* True when the root holds no nodes. */
bool patricia_isempty(patroot *root);

#ifdef __cplusplus
}
#endif
#endif
