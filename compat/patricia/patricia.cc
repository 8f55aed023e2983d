/*
 * Keeps caller-owned nodes in a std::set ordered by the key bytes found in each record. The set
 * stores just node pointers, and its comparator finds the key through the root's key_offset and
 * is_ptr, so a node must not move, nor its key or length change, while it is in the tree. in_tree
 * marks membership: adding sets it, deleting the node or the root clears it.
 */
#include "quarn/patricia.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

namespace {

struct KeyRef {
  const uint8_t *p;
  uint16_t len;
};

// "ab" against "abc": the two shared bytes are equal, so the lengths decide and "ab" comes first.
int compare(KeyRef a, KeyRef b) {
  size_t n = a.len < b.len ? a.len : b.len;
  int c = n ? memcmp(a.p, b.p, n) : 0;
  if (c) return c;
  return a.len < b.len ? -1 : (a.len > b.len ? 1 : 0);
}

struct Impl;

// is_transparent lets the set search by KeyRef, so no dummy node has to be built around a key. The
// set needs both argument orders for that.
struct Less {
  using is_transparent = void;
  const Impl *impl;
  KeyRef key(const patnode *n) const;
  bool operator()(const patnode *a, const patnode *b) const { return compare(key(a), key(b)) < 0; }
  bool operator()(const patnode *a, KeyRef b) const { return compare(key(a), b) < 0; }
  bool operator()(KeyRef a, const patnode *b) const { return compare(a, key(b)) < 0; }
};

// The comparator holds this object's address and reads through root, so neither may move while in
// use.
struct Impl {
  patroot *root;
  std::set<patnode *, Less> nodes;
  explicit Impl(patroot *r) : root(r), nodes(Less{this}) {}
};

KeyRef Less::key(const patnode *n) const {
  const uint8_t *base = reinterpret_cast<const uint8_t *>(n + 1) + impl->root->key_offset;
  if (impl->root->is_ptr) {
    const uint8_t *p;
    memcpy(&p, base, sizeof p);
    base = p;
  }
  return KeyRef{base, n->length};
}

Impl *impl_of(patroot *root) {
  return root ? static_cast<Impl *>(root->impl) : nullptr;
}

} // namespace

extern "C" patroot *patricia_root_init(patroot *root, bool is_ptr, uint16_t key_bytes,
                                       uint8_t key_offset) {
  bool allocated = false;
  if (!root) {
    root = static_cast<patroot *>(calloc(1, sizeof *root));
    if (!root) return nullptr;
    allocated = true;
  }
  root->key_bytes = key_bytes;
  root->key_offset = key_offset;
  root->is_ptr = is_ptr;
  root->allocated = allocated;
  root->impl = new (std::nothrow) Impl(root);
  if (!root->impl) {
    if (allocated) free(root);
    return nullptr;
  }
  return root;
}

extern "C" void patricia_root_delete(patroot *root) {
  Impl *im = impl_of(root);
  if (!root) return;
  if (im) {
    // Writes to each node, so records still in the tree must outlive the root.
    for (patnode *n : im->nodes)
      n->in_tree = 0;
    delete im;
  }
  root->impl = nullptr;
  if (root->allocated) free(root);
}

extern "C" void patricia_node_init_length(patnode *node, uint16_t key_bytes) {
  if (!node) return;
  node->length = key_bytes;
  // Call this only on a node outside the tree: with the flag cleared, patricia_delete() refuses
  // the node while the set still points to it.
  node->in_tree = 0;
}

extern "C" bool patricia_add(patroot *root, patnode *node) {
  Impl *im = impl_of(root);
  if (!im || !node || node->in_tree) return false;
  if (node->length == 0) node->length = root->key_bytes;
  // insert() allocates and may throw, which must not reach C callers.
  try {
    if (!im->nodes.insert(node).second) return false;
  } catch (...) {
    return false;
  }
  node->in_tree = 1;
  return true;
}

extern "C" bool patricia_delete(patroot *root, patnode *node) {
  Impl *im = impl_of(root);
  if (!im || !node || !node->in_tree) return false;
  auto it = im->nodes.find(node);
  // The match may be another node with an equal key, when this one sits in a different root; only
  // the node itself is removed.
  if (it == im->nodes.end() || *it != node) return false;
  im->nodes.erase(it);
  node->in_tree = 0;
  return true;
}

extern "C" patnode *patricia_get(patroot *root, uint16_t key_bytes, const void *key) {
  Impl *im = impl_of(root);
  if (!im || !key) return nullptr;
  auto it = im->nodes.find(KeyRef{static_cast<const uint8_t *>(key), key_bytes});
  return it == im->nodes.end() ? nullptr : *it;
}

extern "C" patnode *patricia_lookup(patroot *root, const void *key) {
  return root ? patricia_get(root, root->key_bytes, key) : nullptr;
}

extern "C" patnode *patricia_getnext(patroot *root, uint16_t key_bytes, const void *key, bool eq) {
  Impl *im = impl_of(root);
  if (!im) return nullptr;
  if (!key) return im->nodes.empty() ? nullptr : *im->nodes.begin();
  KeyRef k{static_cast<const uint8_t *>(key), key_bytes};
  auto it = eq ? im->nodes.lower_bound(k) : im->nodes.upper_bound(k);
  return it == im->nodes.end() ? nullptr : *it;
}

extern "C" patnode *patricia_find_next(patroot *root, patnode *node) {
  Impl *im = impl_of(root);
  if (!im) return nullptr;
  if (!node) return im->nodes.empty() ? nullptr : *im->nodes.begin();
  auto it = im->nodes.upper_bound(node);
  return it == im->nodes.end() ? nullptr : *it;
}

extern "C" patnode *patricia_find_prev(patroot *root, patnode *node) {
  Impl *im = impl_of(root);
  if (!im || im->nodes.empty()) return nullptr;
  // lower_bound() gives the node itself or the first above it, so one step back is the nearest
  // lower key; from end() that step gives the last node.
  auto it = node ? im->nodes.lower_bound(node) : im->nodes.end();
  if (it == im->nodes.begin()) return nullptr;
  return *--it;
}

extern "C" bool patricia_isempty(patroot *root) {
  Impl *im = impl_of(root);
  return !im || im->nodes.empty();
}
