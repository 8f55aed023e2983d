// libzo encoder registry: registered and loaded encoders, the search path.
#include "zo_private.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/auxv.h>

struct zo_encoder_node_s {
  zo_encoder_node_s *zen_next;
  // Address of the pointer that leads to this node: zo_encoders for the first node, the previous
  // node's zen_next otherwise. Unlinking therefore needs neither a walk nor a special case for the
  // head.
  zo_encoder_node_s **zen_prevp;
  char *zen_name;
  zo_encoder_func_t zen_func;
  void *zen_dlhandle; // null for a registered encoder
};

namespace {

struct zo_path_entry {
  zo_path_entry *zpe_next;
  // The one declared byte holds the terminator, so an entry is allocated as the struct size plus
  // strlen.
  char zpe_path[1]; // stored inline
};

constexpr size_t ZO_ENC_PATH_MAX = 1024;

bool zo_registry_ready;
zo_encoder_node_s *zo_encoders;
// Points at the null link where the next node goes, which keeps appends in order without a walk;
// an empty list has it at the head itself.
zo_encoder_node_s **zo_encoders_tail = &zo_encoders;
zo_path_entry *zo_paths;
zo_path_entry **zo_paths_tail = &zo_paths;

// Indexed by operation number, so the order is fixed: 1 is "create", 15 "attr", 16 "version". A
// new operation needs its name at its own index.
const char *const zo_op_names[] = {
    "unknown",    "create",         "open_container",  "close_container", "open_list",
    "close_list", "open_leaf_list", "close_leaf_list", "open_instance",   "close_instance",
    "string",     "content",        "finish",          "flush",           "destroy",
    "attr",       "version",
};

void zo_path_append(const char *path) {
  size_t len = strlen(path);
  auto *pe = static_cast<zo_path_entry *>(zo_mem_realloc(nullptr, sizeof(zo_path_entry) + len));
  if (!pe) return;
  pe->zpe_next = nullptr;
  memcpy(pe->zpe_path, path, len + 1);
  *zo_paths_tail = pe;
  zo_paths_tail = &pe->zpe_next;
}

void zo_registry_setup() {
  if (zo_registry_ready) return;
  // Stays set after zo_encoders_clean, so the default path is added once per process and does not
  // come back after a clean.
  zo_registry_ready = true;
  zo_path_append("encoder/");
}

zo_encoder_node_s *zo_node_append(const char *name, zo_encoder_func_t func, void *dlhandle) {
  auto *node = static_cast<zo_encoder_node_s *>(zo_mem_realloc(nullptr, sizeof(zo_encoder_node_s)));
  if (!node) return nullptr;
  node->zen_name = zo_strdup(name);
  if (!node->zen_name) {
    zo_mem_free(node);
    return nullptr;
  }
  node->zen_func = func;
  node->zen_dlhandle = dlhandle;
  node->zen_next = nullptr;
  node->zen_prevp = zo_encoders_tail;
  *zo_encoders_tail = node;
  zo_encoders_tail = &node->zen_next;
  return node;
}

void zo_node_remove(zo_encoder_node_s *node) {
  *node->zen_prevp = node->zen_next;
  // When the last node goes, the tail must step back to the link that led to it, or the next
  // append would write into freed memory.
  if (node->zen_next)
    node->zen_next->zen_prevp = node->zen_prevp;
  else
    zo_encoders_tail = node->zen_prevp;
  if (node->zen_dlhandle) dlclose(node->zen_dlhandle);
  zo_mem_free(node->zen_name);
  zo_mem_free(node);
}

zo_encoder_node_s *zo_encoder_find(const char *name) {
  for (auto *node = zo_encoders; node; node = node->zen_next)
    if (strcmp(node->zen_name, name) == 0) return node;
  return nullptr;
}

zo_encoder_node_s *zo_encoder_discover(const char *name) {
  void *dl = nullptr;
  // The search ends at the first file that dlopen accepts. If that library then lacks the entry
  // point or fails to initialise, later directories are not tried.
  for (auto *pe = zo_paths; pe && !dl; pe = pe->zpe_next) {
    // A set-id process does not load code through paths relative to a working directory
    // that whoever started it chose.
    if (pe->zpe_path[0] != '/' && zo_secure_exec()) continue;
    char file[ZO_ENC_PATH_MAX];
    int len = snprintf(file, sizeof(file), "%s/%s.enc", pe->zpe_path, name);
    // snprintf returns the length it wanted, so a path of 1023 characters fits and one of 1024 is
    // skipped rather than opened under a truncated name.
    if (len < 0 || static_cast<size_t>(len) >= sizeof(file)) continue;
    dl = dlopen(file, RTLD_NOW);
  }
  if (!dl) return nullptr;

  auto init = reinterpret_cast<zo_encoder_library_init_t>(dlsym(dl, ZO_ENCODER_LIBRARY_INIT));
  if (!init) {
    dlclose(dl);
    return nullptr;
  }
  zo_encoder_init_args_t args{};
  args.zei_version = ZO_ENCODER_VERSION;
  args.zei_handler = nullptr;
  zo_encoder_node_s *node = nullptr;
  // On success the node takes over dl and closes it on removal. A failed init, a missing handler
  // or a failed append leaves node null, and the handle is closed here instead.
  if (init(&args) == 0 && args.zei_handler) node = zo_node_append(name, args.zei_handler, dl);
  if (!node) dlclose(dl);
  return node;
}

} // namespace

// The kernel sets AT_SECURE at exec, for set-id programs and also for other privilege gains such
// as file capabilities.
bool zo_secure_exec() {
  return getauxval(AT_SECURE) != 0;
}

extern "C" {

zo_encoder_node_t *zo_encoder_register(const char *name, zo_encoder_func_t func) {
  zo_registry_setup();
  if (!name) return nullptr;
  // A duplicate name returns the existing node and ignores func; replacing an encoder means
  // unregistering it first.
  if (auto *node = zo_encoder_find(name)) return node;
  return zo_node_append(name, func, nullptr);
}

void zo_encoder_unregister(const char *name) {
  zo_registry_setup();
  if (!name) return;
  if (auto *node = zo_encoder_find(name)) zo_node_remove(node);
}

void zo_encoder_path_add(const char *path) {
  zo_registry_setup();
  if (path) zo_path_append(path);
}

int zo_encoder_init(zo_handle_t *h, const char *name) {
  zo_registry_setup();
  h = zo_resolve(h);
  // The name becomes part of a file name in discovery, and a slash would let it leave the search
  // directory. The test precedes the lookup, so a registered "a:b" cannot be selected either.
  if (!name || strchr(name, '/') || strchr(name, ':')) return -1;
  zo_encoder_node_s *node = zo_encoder_find(name);
  if (!node) node = zo_encoder_discover(name);
  if (!node) return -1;
  zo_set_encoder(h, node->zen_func);
  return zo_encoder_handle(h, ZO_OP_CREATE, nullptr, nullptr);
}

zo_handle_t *zo_encoder_create(const char *name, zo_flags_t flags) {
  zo_handle_t *h = zo_create(ZO_STYLE_ENCODER, flags);
  if (!h) return nullptr;
  // Only a negative result is a failure; an encoder that answers "create" with 7 still yields a
  // handle.
  if (zo_encoder_init(h, name) < 0) {
    zo_destroy(h);
    return nullptr;
  }
  return h;
}

int zo_encoder_handle(zo_handle_t *h, int op, const char *name, const char *value) {
  h = zo_resolve(h);
  if (!h->zh_encoder) return -1;
  return h->zh_encoder(h, static_cast<unsigned>(op), name, value, h->zh_private);
}

const char *zo_encoder_op_name(int op) {
  // The negative test comes first because the cast would turn -1 into a huge index. With 17 names,
  // 16 is the last valid operation.
  if (op < 0 || static_cast<size_t>(op) >= sizeof(zo_op_names) / sizeof(zo_op_names[0]))
    return "unknown";
  return zo_op_names[op];
}

void zo_encoders_clean(void) {
  zo_registry_setup();
  // Removing the head moves zo_encoders on through zen_prevp, which ends the loop and leaves the
  // encoder tail at the head again.
  while (zo_encoders)
    zo_node_remove(zo_encoders);
  while (zo_paths) {
    zo_path_entry *pe = zo_paths;
    zo_paths = pe->zpe_next;
    zo_mem_free(pe);
  }
  // Path entries have no back link, so the tail is reset by hand; otherwise the next append would
  // write through a freed entry.
  zo_paths_tail = &zo_paths;
}

} // extern "C"
