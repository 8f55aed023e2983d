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

// The next line of f without its end of line, at most QUARN_FIXED_LINE_MAX
// bytes of it kept (*cut when it was longer); false at the end.
bool next_line(FILE *f, std::string &line, bool *cut) {
  line.clear();
  *cut = false;
  int c;
  while ((c = getc(f)) != EOF && c != '\n') {
    if (line.size() < QUARN_FIXED_LINE_MAX)
      line.push_back(char(c));
    else
      *cut = true;
  }
  return c != EOF || !line.empty() || *cut;
}

} // namespace

int kvfile_read(FILE *f, const kvfile_entry_fn &entry, const kvfile_bad_fn &bad) {
  int nbad = 0;
  std::string line;
  bool cut;
  while (next_line(f, line, &cut)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    size_t eq = l.find('=');
    std::string_view name =
        eq == std::string_view::npos ? std::string_view() : trim(l.substr(0, eq));
    // A line cut at the bound is bad as a whole: its head is no entry.
    if (cut || name.empty() || !entry(name, trim(l.substr(eq + 1)))) {
      nbad++;
      if (bad) bad(line);
    }
  }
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
