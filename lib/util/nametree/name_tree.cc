/*
 * Keeps named values in a patricia tree whose keys are fixed 256-byte, zero-padded buffers. Adding
 * allocates a record that embeds the tree node, and deleting or clearing unlinks the record before
 * freeing it. The values belong to the caller and are not freed here. Lookup by name pads the name
 * first, whereas name_tree_next_highest_node takes a key that is already padded.
 */
#include "quarn/name_tree.h"

#include <bsd/string.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The cast holds because node is the first member, as asserted below; a null node gives a null
// record.
name_tree_node_t *as_node(patnode *n) {
  return reinterpret_cast<name_tree_node_t *>(n);
}

void make_key(char (&key)[NAME_TREE_KEY_SIZE], const char *name) {
  // strlcpy writes a single terminator, so the rest must be zeroed first: the whole buffer is
  // compared, and leftover bytes would make equal names differ.
  memset(key, 0, sizeof key);
  strlcpy(key, name, sizeof key);
}

} // namespace

static_assert(offsetof(name_tree_node_t, node) == 0, "node header leads the record");

extern "C" int name_tree_init(name_tree_t *tree) {
  if (!tree) return 0;
  tree->root = patricia_root_init(nullptr, false, NAME_TREE_KEY_SIZE, 0);
  tree->count = 0;
  return tree->root ? 1 : 0;
}

extern "C" name_tree_node_t *name_tree_add(name_tree_t *tree, const char *name, void *value) {
  if (!tree || !tree->root || !name) return nullptr;
  // calloc supplies the zero padding that the key needs behind the name.
  auto *n = static_cast<name_tree_node_t *>(calloc(1, sizeof(name_tree_node_t)));
  if (!n) return nullptr;
  strlcpy(n->name, name, sizeof n->name);
  n->value = value;
  patricia_node_init_length(&n->node, 0);
  // The insert fails for a name already present, including one that matches only after the cut to
  // 255 characters. The new record is dropped and the stored value stays.
  if (!patricia_add(tree->root, &n->node)) {
    free(n);
    return nullptr;
  }
  tree->count++;
  return n;
}

extern "C" name_tree_node_t *name_tree_node_lookup(name_tree_t *tree, const char *name) {
  if (!tree || !tree->root || !name) return nullptr;
  char key[NAME_TREE_KEY_SIZE];
  make_key(key, name);
  return as_node(patricia_lookup(tree->root, key));
}

// Null means either an absent name or a stored null; name_tree_node_lookup tells them apart.
extern "C" void *name_tree_lookup(name_tree_t *tree, const char *name) {
  name_tree_node_t *n = name_tree_node_lookup(tree, name);
  return n ? n->value : nullptr;
}

extern "C" void *name_tree_delete(name_tree_t *tree, const char *name) {
  name_tree_node_t *n = name_tree_node_lookup(tree, name);
  if (!n) return nullptr;
  // Read before the record is freed, then handed back to the caller.
  void *value = n->value;
  patricia_delete(tree->root, &n->node);
  free(n);
  tree->count--;
  return value;
}

extern "C" const char *name_tree_first_key(name_tree_t *tree) {
  name_tree_node_t *n = name_tree_next_node(tree, nullptr);
  return n ? n->name : nullptr;
}

// A null node starts at the first name, and null is returned after the last. The node passed in
// must still be in the tree.
extern "C" name_tree_node_t *name_tree_next_node(name_tree_t *tree, name_tree_node_t *node) {
  if (!tree || !tree->root) return nullptr;
  return as_node(patricia_find_next(tree->root, node ? &node->node : nullptr));
}

extern "C" name_tree_node_t *name_tree_next_highest_node(name_tree_t *tree, const char *key,
                                                         uint8_t include_equal) {
  if (!tree || !tree->root || !key) return nullptr;
  return as_node(patricia_getnext(tree->root, NAME_TREE_KEY_SIZE, key, include_equal != 0));
}

extern "C" int name_tree_isempty(name_tree_t *tree) {
  return !tree || tree->count == 0;
}

extern "C" int name_tree_clear(name_tree_t *tree) {
  if (!tree || !tree->root) return 0;
  // Asks for the first node each time, because the one just handled has been freed and cannot lead
  // to the next.
  while (patnode *n = patricia_find_next(tree->root, nullptr)) {
    patricia_delete(tree->root, n);
    free(n);
  }
  tree->count = 0;
  return 1;
}

extern "C" int name_tree_destroy(name_tree_t *tree) {
  // The records must go before the root, through which they are found.
  if (!name_tree_clear(tree)) return 0;
  patricia_root_delete(tree->root);
  return 1;
}
