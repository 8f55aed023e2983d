/*
 * Keeps one current string per path in an array that starts out pointing at the built-in defaults.
 * The array, its defaults and the exported accessors are all expanded from the same table, so one
 * index fits them all. Every replacement goes through set_entry, which stores a copy and keeps it
 * for good; the two prefix functions reach it through compose, which starts from the default. The
 * logical-router functions only read the current directories and format into the caller's buffer.
 */
#include "quarn/path_table.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "quarn/test_reset.h"

namespace {

enum Id {
#define X(name, def, p, d) k_##name,
  QUARN_PATH_TABLE(X)
#undef X
      kCount
};

struct Entry {
  const char *def;
  bool in_prefix, in_db;
};

constexpr Entry kEntries[kCount] = {
#define X(name, def, p, d) {def, p != 0, d != 0},
    QUARN_PATH_TABLE(X)
#undef X
};

const char *g_value[kCount] = {
#define X(name, def, p, d) def,
    QUARN_PATH_TABLE(X)
#undef X
};

// Replaced values are kept here: callers may still hold them.
std::vector<char *> &retired() {
  // Allocated once and not deleted, so no destructor runs at exit while other code may still hold
  // a path.
  static auto *v = new std::vector<char *>;
  return *v;
}

void set_entry(int id, const char *path) {
  // Cuts at 1024 bytes. A NULL path or a failed allocation leaves the entry as it was, with no
  // report to the caller.
  char *copy = path ? strndup(path, 1024) : nullptr;
  if (!copy) return;
  retired().push_back(copy);
  g_value[id] = copy;
}

// Ignores the current value, so repeated prefixes do not pile up: "/a" and then "/x" gives
// "/x/config/corvane.conf". The buffer limits the result to 1023 bytes.
void compose(int id, const char *prefix) {
  char buf[1024];
  snprintf(buf, sizeof buf, "%s%s", prefix, kEntries[id].def);
  set_entry(id, buf);
}

void reset_defaults() {
  for (int i = 0; i < kCount; i++)
    g_value[i] = kEntries[i].def;
}
QUARN_TEST_RESET(reset_defaults);

// Must name exactly the rows whose last flag is 1; the DbFiles test compares the two.
constexpr Id kDbOrder[] = {k_db,
                           k_data,
                           k_data_new,
                           k_save,
                           k_save_new,
                           k_dyn,
                           k_dbase_schema,
                           k_dbase_schema_cache,
                           k_daemon_notification_map,
                           k_enable_process_data,
                           k_enable_process_data_new,
                           k_edflags_map,
                           k_cdg_db,
                           k_cdg_db_new,
                           k_commit_activation_ipcfile,
                           k_enable_compact_json};

// Each fmt takes two strings, the directory and then the router name; the compiler cannot check
// this because fmt is not a literal.
void lr_path(const char *fmt, const char *dir, const char *lr, char *buf, size_t size) {
  if (!lr || !buf || size == 0) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(buf, size, fmt, dir, lr);
#pragma GCC diagnostic pop
}

} // namespace

extern "C" {

#define X(name, def, p, d)                                                                         \
  const char *path_corvane_##name(void) {                                                          \
    return g_value[k_##name];                                                                      \
  }                                                                                                \
  void path_set_corvane_##name(const char *path) {                                                 \
    set_entry(k_##name, path);                                                                     \
  }
QUARN_PATH_TABLE(X)
#undef X

void path_set_prefix(const char *prefix) {
  for (int i = 0; i < kCount; i++)
    if (kEntries[i].in_prefix) compose(i, prefix);
}

void path_set_db_files(const char *prefix) {
  for (Id id : kDbOrder)
    compose(id, prefix);
}

void path_lr_log_commit(const char *lr, char *buf, size_t size) {
  lr_path("%slr/%s/commits", g_value[k_dbdir], lr, buf, size);
}
void path_lr_corvane_old_conf(const char *lr, char *buf, size_t size) {
  lr_path("%slr/%s/corvane.conf", g_value[k_old_dir], lr, buf, size);
}
void path_lr_corvane_conf_new(const char *lr, char *buf, size_t size) {
  lr_path("%slr/%s/corvane.conf+", g_value[k_dir], lr, buf, size);
}
void path_lr_corvane_conf(const char *lr, char *buf, size_t size) {
  lr_path("%slr/%s/corvane.conf", g_value[k_dir], lr, buf, size);
}

} // extern "C"
