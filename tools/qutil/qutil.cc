// qutil: drives the base utilities from the command line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarn/bits.h"
#include "quarn/logging.h"
#include "quarn/path_table.h"
#include "quarn/plat_const.h"
#include "quarn/proc.h"
#include "quarn/str.h"
#include "quarn/trace.h"

namespace {

using Args = std::vector<std::string>;

int usage() {
  fputs("usage: qutil COMMAND ...\n"
        "  path [--prefix P]... [--db-files P]... get NAME...\n"
        "  path lr LR FUNCTION...        (lr_corvane_conf, lr_corvane_conf_new,\n"
        "                                 lr_corvane_old_conf, lr_log_commit)\n"
        "  strescape|strunescape|strcunescape TEXT [SIZE]\n"
        "  strescstr TEXT SET [SIZE]\n"
        "  str-list-join SIZE SEP TEXT...\n"
        "  str-list-split TEXT SEPS [trim] [uniq]\n"
        "  strrnstr BUF NEEDLE LEN\n"
        "  strcreplace TEXT [SET [CHAR]]\n"
        "  bits-encode [--bar] VALUE=NAME,... MASK\n"
        "  bits-decode VALUE=NAME,... TEXT\n"
        "  trace [--max N] [--files N] [--lines N] PATH\n"
        "  log PRIORITY FORMAT [--errno NAME]   (FORMAT may use %m and %%)\n"
        "  pid-lock PATH [--hold SECONDS]\n"
        "  copy SRC DST\n",
        stderr);
  return 2;
}

// The whole text must be a number in base 0, so 0x10, 020 and 16 are equal; empty text, trailing
// characters and values past 64 bits fail. v may already be overwritten when it returns false.
bool to_num(const std::string &s, unsigned long long &v) {
  if (s.empty()) return false;
  char *end;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  v = strtoull(s.c_str(), &end, 0);
  return errno == 0 && *end == '\0';
}

struct PathEntry {
  const char *name;
  const char *(*get)();
};
// QUARN_PATH_TABLE expands X once for each entry, and its first argument gives both the name and
// the getter: an entry foo becomes {"foo", path_corvane_foo}. A new table entry is thus reachable
// by "get" with no change here.
const PathEntry kPaths[] = {
#define X(n, d, p, db) {#n, path_corvane_##n},
    QUARN_PATH_TABLE(X)
#undef X
};

// The prefix options must stand before get or lr, because they change library state that the path
// functions are called after.
int cmd_path(const Args &a) {
  size_t i = 0;
  // The i + 1 bound leaves an option without a value unread; it matches neither get nor lr below
  // and ends in usage().
  for (; i + 1 < a.size() && (a[i] == "--prefix" || a[i] == "--db-files"); i += 2) {
    if (a[i] == "--prefix")
      path_set_prefix(a[i + 1].c_str());
    else
      path_set_db_files(a[i + 1].c_str());
  }
  if (i < a.size() && a[i] == "get") {
    int rc = 0;
    // An unknown name sets the status to 1 but does not stop the loop, so the other names still
    // print.
    for (i++; i < a.size(); i++) {
      const PathEntry *e = nullptr;
      for (auto &p : kPaths)
        if (a[i] == p.name) e = &p;
      if (!e) {
        fprintf(stderr, "qutil: unknown path entry '%s'\n", a[i].c_str());
        rc = 1;
        continue;
      }
      puts(e->get());
    }
    return rc;
  }
  if (i + 1 < a.size() && a[i] == "lr") {
    const std::string &lr = a[i + 1];
    // These functions take the lr text and write into a caller's buffer, so they cannot share
    // kPaths, whose getters take nothing and return a string.
    struct {
      const char *name;
      void (*fn)(const char *, char *, size_t);
    } fns[] = {{"lr_corvane_conf", path_lr_corvane_conf},
               {"lr_corvane_conf_new", path_lr_corvane_conf_new},
               {"lr_corvane_old_conf", path_lr_corvane_old_conf},
               {"lr_log_commit", path_lr_log_commit}};
    int rc = 0;
    for (i += 2; i < a.size(); i++) {
      bool found = false;
      for (auto &f : fns) {
        if (a[i] != f.name) continue;
        char buf[1024];
        f.fn(lr.c_str(), buf, sizeof buf);
        puts(buf);
        found = true;
      }
      if (!found) {
        fprintf(stderr, "qutil: unknown function '%s'\n", a[i].c_str());
        rc = 1;
      }
    }
    return rc;
  }
  return usage();
}

// Serves the three functions with the same (buffer, size, text) form. The function's return value
// becomes the exit status.
int cmd_copyfn(int (*fn)(char *, size_t, const char *), const Args &a) {
  if (a.empty()) return usage();
  unsigned long long size = 4096;
  if (a.size() > 1 && (!to_num(a[1], size) || size > 65536)) return usage();
  // A SIZE of 0 reaches fn as 0, yet the buffer keeps one zero byte so the printf below has a
  // terminated string.
  std::vector<char> buf(size ? size : 1);
  int rc = fn(buf.data(), size, a[0].c_str());
  printf("%s\n", buf.data());
  return rc;
}

// As cmd_copyfn, but SET takes the second place, so SIZE moves to the third.
int cmd_escstr(const Args &a) {
  if (a.size() < 2) return usage();
  unsigned long long size = 4096;
  if (a.size() > 2 && (!to_num(a[2], size) || size > 65536)) return usage();
  std::vector<char> buf(size ? size : 1);
  int rc = strescstr(buf.data(), size, a[0].c_str(), a[1].c_str());
  printf("%s\n", buf.data());
  return rc;
}

// Chains one node for each text in the order given. The separator must be exactly one character,
// because str_list_join takes a char.
int cmd_join(const Args &a) {
  unsigned long long size;
  if (a.size() < 3 || !to_num(a[0], size) || size > 65536 || a[1].size() != 1) return usage();
  std::vector<str_list_t *> nodes;
  for (size_t i = 2; i < a.size(); i++) {
    nodes.push_back(str_list_new(a[i].c_str()));
    // Hooks the new node behind the one before it. The vector also keeps all the pointers for the
    // free loop at the end, so that loop need not read sl_next from freed nodes.
    if (nodes.size() > 1) nodes[nodes.size() - 2]->sl_next = nodes.back();
  }
  // One zero byte more than str_list_join is told of, so the text ends in a NUL even if all size
  // bytes are filled, or if size is 0.
  std::vector<char> buf(size + 1, '\0');
  size_t r = str_list_join(nodes[0], buf.data(), size, a[1][0]);
  // The joined text is shown only for a result of 0; another result is printed alone.
  if (r == 0)
    printf("0 %s\n", buf.data());
  else
    printf("%zu\n", r);
  for (auto *n : nodes)
    free(n);
  return 0;
}

// trim and uniq may come in either order; another word in their place adds no flag.
int cmd_split(const Args &a) {
  if (a.size() < 2) return usage();
  int flags = 0;
  for (size_t i = 2; i < a.size(); i++)
    flags |= a[i] == "trim" ? STR_LIST_TRIM : a[i] == "uniq" ? STR_LIST_UNIQ : 0;
  str_list_t *h = nullptr;
  size_t r = str_list_split(&h, a[0].c_str(), a[1].c_str(), flags);
  printf("%zu\n", r);
  for (; h; h = h->sl_next)
    printf("[%s]\n", h->sl_str);
  return 0;
}

// Prints the match as an offset from the start of the text, since a pointer would differ between
// runs: a match on the fourth byte prints 3.
int cmd_strrnstr(const Args &a) {
  unsigned long long len;
  if (a.size() != 3 || !to_num(a[2], len)) return usage();
  if (len > a[0].size()) len = a[0].size(); // never past the given text
  const char *p = strrnstr(a[0].c_str(), a[1].c_str(), len);
  if (p)
    printf("%td\n", p - a[0].c_str());
  else
    puts("NULL");
  return p ? 0 : 1;
}

// A SET or CHAR that is not given is passed as NULL or 0, which leaves its meaning to strcreplace.
// No buffer is passed either, so the text printed lies in storage that strcreplace provides.
int cmd_strcreplace(const Args &a) {
  if (a.empty()) return usage();
  const char *set = a.size() > 1 ? a[1].c_str() : nullptr;
  int repl = a.size() > 2 ? a[2][0] : 0;
  puts(strcreplace(nullptr, 0, a[0].c_str(), set, repl));
  return 0;
}

// "1=in,2=out" into rows ended by {0, NULL}; the strings stay in names.
bool parse_table(const std::string &desc, std::vector<std::string> &names,
                 std::vector<bit_value_t> &rows) {
  size_t start = 0;
  std::vector<std::pair<unsigned long long, std::string>> pairs;
  // The <= admits an empty last item, so "1=in," fails on the missing = and so does an empty
  // table. After a normal last item start is size + 1, which ends the loop.
  while (start <= desc.size()) {
    size_t end = desc.find(',', start);
    if (end == std::string::npos) end = desc.size();
    std::string item = desc.substr(start, end - start);
    size_t eq = item.find('=');
    unsigned long long v;
    if (eq == std::string::npos || !to_num(item.substr(0, eq), v) || v > 0xffffffffu) {
      fprintf(stderr, "qutil: bad table entry '%s' (want VALUE=NAME)\n", item.c_str());
      return false;
    }
    pairs.push_back({v, item.substr(eq + 1)});
    start = end + 1;
  }
  // rows keeps c_str() pointers into names, and a reallocation could move the characters of short
  // strings. The pairs are therefore gathered first, so the storage can be reserved at its final
  // size. names must also outlive rows.
  names.reserve(pairs.size());
  for (auto &p : pairs) {
    names.push_back(p.second);
    rows.push_back({(uint32_t)p.first, names.back().c_str()});
  }
  rows.push_back({0, nullptr});
  return true;
}

int cmd_bits_encode(const Args &a) {
  size_t i = 0;
  int bar = 0;
  if (i < a.size() && a[i] == "--bar") bar = 1, i++;
  unsigned long long mask;
  // With --bar i is 1, so exactly three arguments are needed. The mask is limited to 32 bits
  // before the cast below.
  if (a.size() != i + 2 || !to_num(a[i + 1], mask) || mask > 0xffffffffu) return usage();
  std::vector<std::string> names;
  std::vector<bit_value_t> rows;
  if (!parse_table(a[i], names, rows)) return 1;
  puts(bits_encode(rows.data(), (uint32_t)mask, bar));
  return 0;
}

int cmd_bits_decode(const Args &a) {
  if (a.size() != 2) return usage();
  std::vector<std::string> names;
  std::vector<bit_value_t> rows;
  if (!parse_table(a[0], names, rows)) return 1;
  uint32_t v = 0;
  // A non-NULL result is the name that was not found, and v is then not printed.
  const char *bad = bits_decode(rows.data(), a[1].c_str(), &v);
  if (bad) {
    fprintf(stderr, "qutil: unknown flag name '%s'\n", bad);
    return 1;
  }
  printf("%u\n", v);
  return 0;
}

int cmd_trace(const Args &a) {
  unsigned long long max = 100000, files = 3, lines = 10;
  size_t i = 0;
  // The i + 1 bound keeps the last argument for PATH, even if it begins with dashes. rfind with
  // position 0 tests the prefix only.
  for (; i + 1 < a.size() && a[i].rfind("--", 0) == 0; i += 2) {
    unsigned long long *dst = a[i] == "--max"     ? &max
                              : a[i] == "--files" ? &files
                              : a[i] == "--lines" ? &lines
                                                  : nullptr;
    if (!dst || !to_num(a[i + 1], *dst)) return usage();
  }
  // Exactly one argument must be left as PATH. to_num wrote straight into the variables, so their
  // ranges are checked here, before the casts to uint32_t and int.
  if (i + 1 != a.size() || max > 0xffffffffu || files > 1000) return usage();
  trace_file_t *h = trace_file_open(nullptr, a[i].c_str(), (uint32_t)max, (int)files);
  if (!h) {
    fprintf(stderr, "qutil: cannot open trace file %s\n", a[i].c_str());
    return 1;
  }
  for (unsigned long long n = 0; n < lines; n++)
    trace(h, TRACE_ALL, "trace line %llu", n);
  trace_file_close(h);
  return 0;
}

int cmd_log(const Args &a) {
  unsigned long long pri;
  if (a.size() < 2 || !to_num(a[0], pri) || pri > 1023) return usage();
  // Only %m and %% are allowed: the text is not a trusted format.
  const std::string &fmt = a[1];
  // Skips both characters of an allowed pair, so "%%d" passes as a literal % and a d, while "%d"
  // or a lone % at the end is refused.
  for (size_t i = 0; i < fmt.size(); i++) {
    if (fmt[i] != '%') continue;
    if (i + 1 < fmt.size() && (fmt[i + 1] == 'm' || fmt[i + 1] == '%')) {
      i++;
      continue;
    }
    fprintf(stderr, "qutil: only %%m and %%%% may appear in the format\n");
    return 2;
  }
  int err = 0;
  for (size_t i = 2; i < a.size(); i++) {
    if (a[i] == "--errno" && i + 1 < a.size()) {
      err = plat_errno_by_name(a[++i].c_str());
      if (err < 0) {
        fprintf(stderr, "qutil: unknown errno name '%s'\n", a[i].c_str());
        return 2;
      }
    } else {
      return usage();
    }
  }
  // Set right before logging because %m prints the current errno, which the calls above may
  // change. Without --errno it is 0.
  errno = err;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  logging((int)pri, fmt.c_str());
#pragma GCC diagnostic pop
  return 0;
}

int cmd_pid_lock(const Args &a) {
  if (a.empty()) return usage();
  unsigned long long hold = 0;
  if (a.size() == 3 && a[1] == "--hold") {
    if (!to_num(a[2], hold)) return usage();
  } else if (a.size() != 1) {
    return usage();
  }
  int fd = pid_lock(a[0].c_str());
  if (fd < 0) return 1;
  // The descriptor stays open during the sleep, so --hold gives another process time to try the
  // same path.
  if (hold) sleep((unsigned)hold);
  close(fd);
  return 0;
}

int cmd_copy(const Args &a) {
  if (a.size() != 2) return usage();
  // file_copy takes the target first, the reverse of the command line.
  if (file_copy(a[1].c_str(), a[0].c_str(), 0644) != 0) {
    fprintf(stderr, "qutil: copy of %s to %s failed\n", a[0].c_str(), a[1].c_str());
    return 1;
  }
  return 0;
}

} // namespace

// The argc check also keeps argv + 2 within range: with a command alone the list is empty.
// Handlers see their first argument as a[0].
int main(int argc, char **argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  Args a(argv + 2, argv + argc);
  if (cmd == "path") return cmd_path(a);
  if (cmd == "strescape") return cmd_copyfn(strescape, a);
  if (cmd == "strunescape") return cmd_copyfn(strunescape, a);
  if (cmd == "strcunescape") return cmd_copyfn(strcunescape, a);
  if (cmd == "strescstr") return cmd_escstr(a);
  if (cmd == "str-list-join") return cmd_join(a);
  if (cmd == "str-list-split") return cmd_split(a);
  if (cmd == "strrnstr") return cmd_strrnstr(a);
  if (cmd == "strcreplace") return cmd_strcreplace(a);
  if (cmd == "bits-encode") return cmd_bits_encode(a);
  if (cmd == "bits-decode") return cmd_bits_decode(a);
  if (cmd == "trace") return cmd_trace(a);
  if (cmd == "log") return cmd_log(a);
  if (cmd == "pid-lock") return cmd_pid_lock(a);
  if (cmd == "copy") return cmd_copy(a);
  return usage();
}
