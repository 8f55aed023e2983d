// kvd-host: loads libsecacts as the management daemon does.
//   kvd-host --check-table [--expect FILE]
//   kvd-host --call NAME [--product-id N] [--zeno] [--lseries N] [--path P]
//            [--input I] [--siblings a,b] [--trace]
//   kvd-host --version
// --call prints the handler's answer (NAME with or without the handler
// prefix); --trace adds the host calls it made, one "host: ..." line each.
#include <dlfcn.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kvd_stubs.h"
#include "quarn/sw_version.h"

namespace {

// Addresses inside one loaded library. They hold only while h stays open, and nothing here closes
// it.
struct Lib {
  void *h = nullptr;
  const action_function_entry_t *table = nullptr;
  const uint32_t *count = nullptr;
  const dnai_node_entry_t *nodes = nullptr;
  const char ***lib_names = nullptr;
  const uint32_t *rad = nullptr;
  const unsigned char *zero_version = nullptr;
  const char *(*version)() = nullptr;
  const char *(*version_xml)() = nullptr;
};

template <typename T> T sym(void *h, const char *name) {
  return reinterpret_cast<T>(dlsym(h, name));
}

bool load(const std::string &path, Lib &lib) {
  // RTLD_NOW makes an unresolved function fail here and not in the middle of a handler. RTLD_LOCAL
  // keeps the library's symbols out of RTLD_DEFAULT searches, so check_table can't mistake one of
  // them for a function of the host.
  lib.h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.h) {
    fprintf(stderr, "kvd-host: %s\n", dlerror());
    return false;
  }
  lib.table = sym<const action_function_entry_t *>(lib.h, "cvcrypto_quarn_action_functions");
  lib.count = sym<const uint32_t *>(lib.h, "cvcrypto_quarn_action_functions_count");
  lib.nodes = sym<const dnai_node_entry_t *>(lib.h, "cvcrypto_quarn_dnai_node");
  lib.lib_names = sym<const char ***>(lib.h, "cvcrypto_quarn_action_lib_names");
  lib.rad = sym<const uint32_t *>(lib.h, "rad_attr_class");
  lib.zero_version = sym<const unsigned char *>(lib.h, "sw_version");
  lib.version = sym<const char *(*)()>(lib.h, "library_version");
  lib.version_xml = sym<const char *(*)()>(lib.h, "library_version_xml");
  // Checked together, so the code that follows can use each pointer without a test of its own.
  if (!lib.table || !lib.count || !lib.nodes || !lib.lib_names || !lib.rad || !lib.zero_version ||
      !lib.version || !lib.version_xml) {
    fprintf(stderr, "kvd-host: the library lacks an export\n");
    return false;
  }
  return true;
}

// Running total for the process. check_table compares it before and after a row to learn whether
// that row was good, and takes its exit status from it.
int problems = 0;
// Both strings are passed to each format. One with a single %s ignores the second, which is why
// callers with nothing to insert end the format in %s and pass "".
void problem(const char *fmt, const std::string &a, const std::string &b = "") {
  fprintf(stderr, "kvd-host: ");
  fprintf(stderr, fmt, a.c_str(), b.c_str());
  fputc('\n', stderr);
  problems++;
}

constexpr dnai_node_entry_t kNodes[16] = {
    {1308, 0x0},      {1309, 0x40000},  {1310, 0xc0000},  {1311, 0x140000},
    {1312, 0x1c0000}, {1313, 0x200000}, {1314, 0x240000}, {1316, 0x0},
    {1317, 0x80000},  {1318, 0x100000}, {1319, 0x180000}, {1320, 0x1c0028},
    {1322, 0x0},      {1323, 0x80024},  {1522, 0x840010}, {0xffffffffu, 0}};

// Compares the loaded table with the expectation file row by row, then checks what no row covers:
// the entry after the used ones, the count, the node pairs and the version record. Problems are
// reported and counted without stopping, so one run shows them all.
int check_table(const Lib &lib, const std::string &expect) {
  std::ifstream in(expect);
  if (!in) {
    fprintf(stderr, "kvd-host: cannot read %s\n", expect.c_str());
    return 1;
  }
  int used = 0, rows_ok = 0;
  std::set<int> serials;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    int row;
    std::string name, supplier;
    uintptr_t kind;
    // A line is the row number, the name, the kind in decimal and the supplier, split at white
    // space, such as "12 some_name 4 host".
    ls >> row >> name >> kind >> supplier;
    if (row < 0 || row >= SECACTS_TABLE_USED) {
      problem("row out of range: %s", line);
      continue;
    }
    const action_function_entry_t &e = lib.table[row];
    std::string r = std::to_string(row);
    int before = problems;
    if (!e.name || name != e.name) problem("row %s: name %s", r, e.name ? e.name : "(null)");
    if (e.kind != kind) problem("row %s: kind %s", r, std::to_string(e.kind));
    // The kind must be a single bit: 8 passes, while 6 is reported as having 2 bits.
    if (std::popcount(e.kind) != 1) problem("row %s: kind has %s bits", r, std::to_string(e.kind));
    if (e.used != 1 || e.zero != 0) problem("row %s: words 3 and 4 are not 1 and 0", r);
    bool host = supplier == "host";
    // Holds in both directions: a row supplied by the host must have no handler, and any other row
    // must have one.
    if (host != (e.handler == nullptr)) problem("row %s: handler presence (%s)", r, supplier);
    if (host && !dlsym(RTLD_DEFAULT, name.c_str())) problem("row %s: host lacks %s", r, name);
    if (!host) {
      // The serial is the number after the last underscore, so a name ending in "_12" gives 12.
      int serial = atoi(name.substr(name.rfind('_') + 1).c_str());
      if (!serials.insert(serial).second)
        problem("row %s: serial %s twice", r, std::to_string(serial));
    }
    used++;
    if (problems == before) rows_ok++;
  }
  const action_function_entry_t &end = lib.table[SECACTS_TABLE_USED];
  bool end_zero = !end.name && !end.kind && !end.used && !end.zero && !end.handler;
  if (!end_zero) problem("entry %s is not all zero", std::to_string(SECACTS_TABLE_USED));
  if (*lib.count != SECACTS_TABLE_SIZE) problem("count %s", std::to_string(*lib.count));
  // The set holds distinct integers, so 97 of them with 1 as the smallest and 97 as the largest
  // must be exactly 1 to 97. The size is tested first, which keeps begin and rbegin from being
  // read on an empty set.
  if (serials.size() != 97 || *serials.begin() != 1 || *serials.rbegin() != 97)
    problem("local serials are not 1 to 97 (%s)", std::to_string(serials.size()));
  for (int i = 0; i < 16; i++)
    if (lib.nodes[i].node != kNodes[i].node || lib.nodes[i].value != kNodes[i].value)
      problem("node pair %s differs", std::to_string(i));
  if (*lib.lib_names) problem("library-name list is not NULL%s", "");
  if (*lib.rad) problem("rad_attr_class is not zero%s", "");
  for (int i = 0; i < SW_VERSION_SIZE; i++)
    if (lib.zero_version[i]) {
      problem("sw_version is not zero-filled%s", "");
      break;
    }
  // library_version is the what-line of the library's own record.
  const unsigned char *rec =
      reinterpret_cast<const unsigned char *>(lib.version()) - SW_VERSION_OFF_WHAT_LINE;
  // Put together byte by byte, lowest first, so neither the record's alignment nor the machine's
  // byte order matters: 78 56 34 12 gives 0x12345678.
  uint32_t magic =
      (uint32_t)rec[0] | (uint32_t)rec[1] << 8 | (uint32_t)rec[2] << 16 | (uint32_t)rec[3] << 24;
  if (magic != SW_VERSION_MAGIC ||
      strcmp(sw_version_field(rec, SW_VERSION_OFF_COMPONENT), "SECACTS") != 0)
    problem("library_version is not its record's what-line%s", "");
  printf("used=%d rows-ok=%d entry-255-zero=%s count=%u local=%zu\n", used, rows_ok,
         end_zero ? "yes" : "no", *lib.count, serials.size());
  // Catches an expectation file with too few or too many rows. It adds no message of its own; the
  // used= figure above shows the difference.
  if (used != SECACTS_TABLE_USED) problems++;
  return problems ? 1 : 0;
}

int usage() {
  fprintf(stderr, "usage: kvd-host --check-table [--expect F] | --version |\n"
                  "       --call NAME [--product-id N] [--zeno] [--lseries N] [--path P]\n"
                  "                   [--input I] [--siblings a,b] [--trace]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  std::string plugin = SECACTS_SO, expect = SECACTS_EXPECTED_ROWS, call;
  bool check = false, version = false, trace = false;
  kvdhost::Context ctx;
  kvdhost::Settings &s = kvdhost::settings();
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next word and moves i past it, or gives null when the option is the last word.
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    const char *v = nullptr;
    // Options without a value have to be tested before the value() branch, because that branch
    // consumes a word for whatever reaches it. A new plain flag belongs above it.
    if (a == "--check-table")
      check = true;
    else if (a == "--version")
      version = true;
    else if (a == "--zeno")
      s.zeno = true;
    else if (a == "--trace")
      trace = true;
    else if (!(v = value()))
      return usage();
    else if (a == "--plugin")
      plugin = v;
    else if (a == "--expect")
      expect = v;
    else if (a == "--call")
      call = v;
    else if (a == "--product-id")
      s.product_id = atoi(v);
    else if (a == "--lseries")
      s.lseries = atoi(v);
    else if (a == "--path")
      ctx.path = v;
    else if (a == "--input")
      ctx.input = v;
    else if (a == "--siblings")
      ctx.siblings = v;
    else
      return usage();
  }
  if (!check && !version && call.empty()) return usage();
  Lib lib;
  if (!load(plugin, lib)) return 1;
  // Must follow the option loop, since it copies the product id out of the settings. It also
  // empties the call record, so --trace shows only what happens from here on.
  kvdhost::apply();
  if (check) return check_table(lib, expect);
  if (version) {
    printf("%s\n%s\n", lib.version(), lib.version_xml());
    return 0;
  }
  // rfind with position 0 only tests the start of the name, so a name that already has the prefix
  // doesn't get it twice.
  if (call.rfind(SECACTS_LOCAL_PREFIX, 0) != 0) call = SECACTS_LOCAL_PREFIX + call;
  for (int i = 0; i < SECACTS_TABLE_USED; i++) {
    const action_function_entry_t &e = lib.table[i];
    if (!e.name || call != e.name) continue;
    if (!e.handler) {
      fprintf(stderr, "kvd-host: %s is the host's own function\n", e.name);
      return 1;
    }
    // The handler's answer is only printed. The exit status is 0 whatever it was, and 1 means that
    // no handler was run.
    printf("%d\n", e.handler(&ctx));
    if (trace)
      for (const std::string &c : kvdhost::calls())
        printf("host: %s\n", c.c_str());
    return 0;
  }
  fprintf(stderr, "kvd-host: no action %s\n", call.c_str());
  return 1;
}
