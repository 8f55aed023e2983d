#include "quarn/kvfile.h"

#include <fstream>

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

int kvfile_read(const char *path, const kvfile_entry_fn &entry, const kvfile_bad_fn &bad) {
  std::ifstream f(path);
  if (!f) return -1;
  int nbad = 0;
  std::string line;
  while (std::getline(f, line)) {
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
  return nbad;
}

} // namespace quarn
