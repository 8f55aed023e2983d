// Configuration-database stand-in over a text file.
#include "quarn/dax.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quarn/plat_syslog.h"
#include "quarn/seams.h"

struct dax_object {
  std::map<std::string, std::string> attrs;
};

namespace {

// The one database of the process. The objects stay in place after a close, until the next load or
// dax_ut_reset clears them.
struct Db {
  bool open = false;
  int opens = 0, closes = 0;
  std::string open_error, close_error;
  std::map<std::string, dax_object> objects; // key: path joined by ' '
};
Db g;

void copy_err(char *err, size_t len, const std::string &s) {
  if (err && len) snprintf(err, len, "%s", s.c_str());
}

// Starts from nothing on each call, so an edited file takes effect at the next open. False only
// when there is no file to read; the error texts it finds are left in g for open and close to
// report.
bool load(std::string *why) {
  g.objects.clear();
  g.open_error.clear();
  g.close_error.clear();
  const char *file = nullptr;
#ifdef QUARN_TEST_HOOKS
  file = QUARN_SEAM(QUARN_DAX_FILE);
#endif
  FILE *f = file ? fopen(file, "re") : nullptr;
  if (!f) {
    *why = "No such database";
    return false;
  }
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
      s.pop_back();
    if (s.empty() || s[0] == '#') continue;
    if (s.rfind("open-error ", 0) == 0) {
      g.open_error = s.substr(11);
      continue;
    }
    if (s.rfind("close-error ", 0) == 0) {
      g.close_error = s.substr(12);
      continue;
    }
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string t; in >> t;)
      w.push_back(t);
    // An attribute needs at least one path word, a name and a value.
    if (w.size() < 3) continue;
    std::string path;
    // All but the last two words form the path. "system master-password iteration-count 1000" has
    // four words, so the key is "system master-password", the name is w[2] and the value w[3].
    for (size_t i = 0; i + 2 < w.size(); i++)
      path += (i ? " " : "") + w[i];
    // Lines with the same path add to one object; a repeated name keeps the last value.
    g.objects[path].attrs[w[w.size() - 2]] = w.back();
  }
  fclose(f);
  return true;
}

} // namespace

extern "C" int dax_open_db(const char *name, char *err, size_t errlen) {
  // Counts attempts, including the ones that fail below.
  g.opens++;
  if (g.open) {
    copy_err(err, errlen, "Database is already open");
    return -1;
  }
  std::string why;
  if (!name || strcmp(name, "kvd") != 0) {
    copy_err(err, errlen, "No such database");
    return -1;
  }
  if (!load(&why)) {
    copy_err(err, errlen, why);
    return -1;
  }
  // The file was read, but g.open stays false, so a following close reports that the database is
  // not open.
  if (!g.open_error.empty()) {
    copy_err(err, errlen, g.open_error);
    return -1;
  }
  g.open = true;
  return 0;
}

extern "C" int dax_close_db(char *err, size_t errlen) {
  g.closes++;
  if (!g.open) {
    copy_err(err, errlen, "Database is not open");
    return -1;
  }
  // Marked closed before the configured error is reported, so even a failing close lets the
  // database be opened again.
  g.open = false;
  if (!g.close_error.empty()) {
    copy_err(err, errlen, g.close_error);
    return -1;
  }
  return 0;
}

// Joins the elements with one space, the same way load() builds its keys; a NULL element counts as
// empty. The object belongs to g, so the pointer must not be used after the next load or reset.
extern "C" const dax_object_t *dax_get_object_by_path(const char *const *path, size_t count) {
  if (!path) return nullptr;
  std::string key;
  for (size_t i = 0; i < count; i++)
    key += (i ? " " : "") + std::string(path[i] ? path[i] : "");
  auto it = g.objects.find(key);
  return it == g.objects.end() ? nullptr : &it->second;
}

extern "C" int dax_get_uint_by_name(const dax_object_t *obj, const char *name, unsigned *value) {
  if (!obj || !name || !value) return 0;
  auto it = obj->attrs.find(name);
  if (it == obj->attrs.end()) return 0;
  char *end = nullptr;
  // Base 0 takes the prefix into account: "0x10" gives 16 and "010" gives 8. Text left over after
  // the number, as in "10s", makes the lookup fail and leaves *value alone.
  unsigned long v = strtoul(it->second.c_str(), &end, 0);
  if (!end || *end) return 0;
  *value = (unsigned)v;
  return 1;
}

extern "C" int dax_get_string_by_name(const dax_object_t *obj, const char *name, char *value,
                                      size_t len) {
  if (!obj || !name || !value || !len) return 0;
  auto it = obj->attrs.find(name);
  if (it == obj->attrs.end()) return 0;
  // A value longer than the buffer is cut to len - 1 characters and still counts as found.
  snprintf(value, len, "%s", it->second.c_str());
  return 1;
}

extern "C" void dax_error(const dax_object_t *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  plat_vsyslog(LOG_ERR, fmt, ap);
  va_end(ap);
}

extern "C" int dax_ut_open_count(void) {
  return g.opens;
}
extern "C" int dax_ut_close_count(void) {
  return g.closes;
}
extern "C" void dax_ut_reset(void) {
  g = Db{};
}
