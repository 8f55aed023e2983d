// dbmtool: drives the database mapping, allocator and address plan from the
// command line. Files are mapped at the configuration base; log events go
// to standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "quarn/dbm.h"
#include "quarn/plat_const.h"

namespace {

// Answers 2, so a caller can print the text and hand on the exit status in one return.
int usage() {
  fprintf(stderr, "usage: dbmtool plan [--extended] [--ignore-size]\n"
                  "       dbmtool create FILE [--header N] [--size N]\n"
                  "       dbmtool check FILE [--any-minor] [--sequence]\n"
                  "       dbmtool alloc [--offsets] FILE SIZE...\n"
                  "       dbmtool lock FILE --depth N --hold S\n"
                  "       dbmtool stats FILE\n");
  return 2;
}

// Base 0 lets strtoul read "0x10" as 16 and "010" as 8. It would also accept a minus sign and wrap
// the value round, hence the test for a leading one. *out is written only on success, so defaults
// survive a refused number.
bool number(const char *s, unsigned long *out) {
  if (!s || !*s) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(s, &end, 0);
  if (*end || errno || s[0] == '-') return false;
  *out = v;
  return true;
}

// "--name N" pairs into the numbers they name; false on anything else.
bool number_options(int argc, char **argv,
                    std::initializer_list<std::pair<const char *, unsigned long *>> opts) {
  for (int i = 0; i < argc; i++) {
    unsigned long *to = nullptr;
    for (auto &o : opts)
      if (!strcmp(argv[i], o.first)) to = o.second;
    // The ++i inside the condition consumes the value, so the loop's own i++ moves on to the next
    // name. The UINT32_MAX bound is what lets create narrow its numbers to uint32_t without losing
    // bits. When a name is repeated, the last value stands.
    if (!to || i + 1 >= argc || !number(argv[++i], to) || *to > UINT32_MAX) return false;
  }
  return true;
}

void *base() {
  return reinterpret_cast<void *>((uintptr_t)dbm_compat_address());
}

// dbm_open gets the address of this function's own copy of opts, so nothing it might write there
// reaches the caller.
dbm_t open_db(const char *file, uint32_t opts, uint32_t header = 1444, uint32_t size = 0) {
  return dbm_open(file, base(), header, size, &opts);
}

// Options take effect as they are read, before the addresses are queried for the printout.
int plan(int argc, char **argv) {
  for (int i = 0; i < argc; i++) {
    if (!strcmp(argv[i], "--extended"))
      dbm_reserve_ext_space_kvd();
    else if (!strcmp(argv[i], "--ignore-size"))
      dbm_set_ignore_cfg_size(1);
    else
      return usage();
  }
  printf("schema %#x end %#x base %#x config-size %#x\n", dbm_schema_address(), dbm_max_address(),
         dbm_compat_address(), dbm_config_db_size());
  return 0;
}

int create(int argc, char **argv) {
  if (argc < 1) return usage();
  unsigned long header = 1444, size = 0;
  if (!number_options(argc - 1, argv + 1, {{"--header", &header}, {"--size", &size}}))
    return usage();
  dbm_t db = open_db(argv[0], DBMF_CREATE | DBMF_WRITE, (uint32_t)header, (uint32_t)size);
  if (!db) return 1;
  printf("dm_size %u dm_top %u\n", dbm_size(db), dbm_get_top(db));
  dbm_close(db);
  return 0;
}

// A failed open also prints "failed" on standard output, where the other commands that open a file
// leave only exit status 1.
int check(int argc, char **argv) {
  if (argc < 1) return usage();
  uint32_t opts = DBMF_WRITE;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--any-minor"))
      opts |= DBMF_ANY_MINOR;
    else if (!strcmp(argv[i], "--sequence"))
      opts |= DBMF_CHECK_SEQUENCE;
    else
      return usage();
  }
  dbm_t db = open_db(argv[0], opts);
  if (!db) {
    printf("failed\n");
    return 1;
  }
  printf("ok dm_size %u dm_top %u\n", dbm_size(db), dbm_get_top(db));
  dbm_close(db);
  return 0;
}

int alloc(int argc, char **argv) {
  bool offsets = false;
  int i = 0;
  if (i < argc && !strcmp(argv[i], "--offsets")) offsets = true, i++;
  // At least FILE and one SIZE must remain. "--offsets" is recognised only ahead of FILE; anywhere
  // later it would be parsed as a size and refused.
  if (argc - i < 2) return usage();
  const char *file = argv[i++];
  // All sizes are parsed before the file is opened, so a bad number neither creates nor changes a
  // database.
  std::vector<uint32_t> sizes;
  for (; i < argc; i++) {
    unsigned long v;
    if (!number(argv[i], &v) || v > UINT32_MAX) return usage();
    sizes.push_back((uint32_t)v);
  }
  dbm_t db = open_db(file, DBMF_CREATE | DBMF_WRITE);
  if (!db) return 1;
  // One lock spans the whole batch, and the blocks are not freed afterwards.
  dbm_lock(db);
  std::string out;
  for (uint32_t s : sizes) {
    char *p = static_cast<char *>(dbm_malloc(db, s));
    if (!out.empty()) out += ' ';
    // A failed allocation doesn't end the run: the name of its errno takes its place, so the
    // output keeps one word for each size, in order, and the exit status is still 0.
    if (!p) {
      const char *name = plat_strerrorname(errno);
      out += name ? name : "error";
    } else if (offsets) {
      // The distance in bytes from the database handle, which doesn't depend on where the file is
      // mapped.
      out += std::to_string(p - static_cast<char *>(db));
    } else {
      uint32_t word;
      // Prints the four bytes just before the block as a decimal number; memcpy reads them without
      // assuming alignment.
      memcpy(&word, p - 4, 4);
      out += std::to_string(word);
    }
  }
  dbm_unlock(db);
  printf("%s\n", out.c_str());
  dbm_close(db);
  return 0;
}

int lock(int argc, char **argv) {
  if (argc < 1) return usage();
  unsigned long depth = 1, hold = 0;
  for (int i = 1; i < argc; i++) {
    unsigned long *to = !strcmp(argv[i], "--depth")  ? &depth
                        : !strcmp(argv[i], "--hold") ? &hold
                                                     : nullptr;
    if (!to || i + 1 >= argc || !number(argv[++i], to)) return usage();
  }
  if (depth > 1000) return usage();
  dbm_t db = open_db(argv[0], DBMF_WRITE);
  if (!db) return 1;
  // The same process takes the lock depth times over, and the loop after the sleep releases it as
  // often. With the defaults, depth 1 and hold 0, it is taken and released without a wait.
  for (unsigned long k = 0; k < depth; k++)
    dbm_lock(db);
  printf("depth %d\n", dbm_lock_depth(db));
  // Standard output is buffered when it is a pipe; without the flush a waiting reader would see
  // the depth line only after the lock had been released.
  fflush(stdout);
  sleep((unsigned)hold);
  for (unsigned long k = 0; k < depth; k++)
    dbm_unlock(db);
  dbm_close(db);
  return 0;
}

int stats(int argc, char **argv) {
  if (argc != 1) return usage();
  // The only command that opens the file with no flags at all, not even DBMF_WRITE.
  dbm_t db = open_db(argv[0], 0);
  if (!db) return 1;
  uint32_t size, used, available, maximum;
  dbm_get_db_stats(db, &size, &used, &available, &maximum);
  printf("size %u used %u available %u maximum %u\n", size, used, available, maximum);
  dbm_close(db);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const struct {
    const char *name;
    int (*fn)(int, char **);
  } cmds[] = {{"plan", plan},   {"create", create}, {"check", check},
              {"alloc", alloc}, {"lock", lock},     {"stats", stats}};
  // Handlers get the arguments after the command name, so their argv[0] is the first real
  // argument, not a program name.
  for (auto &c : cmds)
    if (!strcmp(argv[1], c.name)) return c.fn(argc - 2, argv + 2);
  return usage();
}
