#include "quarn/kvfile.h"

#include <cstdlib>

#include "quarn/plat_fixed.h"

namespace quarn {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

} // namespace

int kvfile_read(FILE *f, const kvfile_entry_fn &entry, const kvfile_bad_fn &bad) {
  int nbad = 0;
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, f)) >= 0) {
    std::string line(buf, size_t(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    size_t eq = l.find('=');
    std::string_view name =
        eq == std::string_view::npos ? std::string_view() : trim(l.substr(0, eq));
    if (name.empty() || !entry(name, trim(l.substr(eq + 1)))) {
      nbad++;
      if (bad) bad(line);
    }
  }
  free(buf);
  return nbad;
}

int kvfile_read(const char *path, const kvfile_entry_fn &entry, const kvfile_bad_fn &bad) {
  FILE *f = fopen(path, "re");
  if (!f) return -1;
  int nbad = kvfile_read(f, entry, bad);
  fclose(f);
  return nbad;
}

int kvfile_read_fixed(const char *fixed, const char *given, const char *what,
                      const kvfile_entry_fn &entry, const kvfile_bad_fn &bad) {
  FILE *f = plat_fopen_fixed(fixed, given, what);
  if (!f) {
    if (given) fprintf(stderr, "%s: %s: cannot read\n", what, given);
    return -1;
  }
  int nbad = kvfile_read(f, entry, bad);
  fclose(f);
  return nbad;
}

} // namespace quarn
