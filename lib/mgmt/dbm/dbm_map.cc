// Database files mapped at the fixed windows of the address plan.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dbm_internal.h"
#include "quarn/logging.h"
#include "quarn/plat_const.h"
#include "quarn/plat_path.h"
#include "quarn/seams.h"
#include "quarn/sw_version.h"
#include "quarn/sysctl.h"
#include "quarn/test_reset.h"
#include "quarn/xmlout.h"

using namespace dbm_internal;

extern "C" {
// A slot is in use while dmm_file_name is set. Slot order carries meaning: dbm_open starts its
// slot search at the older entry when it maps over an address already in the table, so the newer
// mapping sits in a higher slot and the downward scans meet it first.
dbm_mmap_t dbm_mmap_table[DBM_MMAP_TABLE_SIZE];
// One past the highest slot used. release_entry lowers it by a single step, so empty slots can
// remain below it and scans must still test dmm_file_name.
dbm_mmap_t *dbm_mmap_top = dbm_mmap_table;
// Bit 0 switches on the configuration window below the schema window; with it clear that range is
// neither reserved nor treated as ours.
uint32_t ddl_api_compat = 1;
uint32_t schema_base_address;
void *dbm_vmbase_map;
// Copied into the header of a new database and compared with an existing header when
// DBMF_CHECK_SEQUENCE is given.
unsigned char sequence_number[1024];
malloc_error_func_t malloc_error_func;
}

namespace {

// -1 until the model has been read, then 0 or 1 for the rest of the process.
int g_large_model = -1;
// Set by dbm_reserve_ext_space_kvd; lowers the base of the configuration window when no size limit
// decides it.
int g_extended;
// Nonzero makes dbm_compat_address ignore the limit found by dbm_max_db_size.
int g_ignore_size;

// Substrings of "hw.product.model" that mark a large-database model.
const char *const kLargeModels[] = {"qr-9600", "qr-9800",      "qr-12000", "qs-8800",
                                    "qs-9900", "hwattr-model", "vqr",      "vqs"};

// The values index errmsg_memory_tags, so they must stay in step with that table; 6 is left out on
// purpose of the numbering, not free for renumbering the rest.
enum Ev {
  ACCESS_FAILED = 1,
  ADDRESS_FAILED,
  EXTEND_FAILED,
  EXTEND_INVALID,
  LOCK_FAILED,
  MISMATCH_ENDIAN = 7,
  MISMATCH_EXTENT,
  MISMATCH_MAJOR,
  MISMATCH_MINOR,
  MISMATCH_SEQUENCE,
  MISMATCH_SIZE,
  NOT_FOUND,
  OPEN_ALREADY,
  OPEN_FAILED,
  OPEN_FULL,
  REMMAP_INVALID,
  UNLOCK_FAILED,
};

// fmt has to be a string literal, because the tag is joined to it at compile time.
#define EVENT(pri, ev, tag, fmt, ...)                                                              \
  logging_event(pri, tag, errmsg_memory_tags[ev], tag ": " fmt, ##__VA_ARGS__)

// A failed read counts as the native kernel.
bool compat_kernel(bool *failed) {
  int v = 0;
  size_t len = sizeof v;
  bool ok = sysctlbyname("kern.iscompat32", &v, &len, nullptr, 0) == 0;
  if (failed) *failed = !ok;
  return ok && v != 0;
}

// Returns 1 or 0 from the cache, or -1 when the model cannot be read. A failure is not cached, so
// the next call tries again, and callers that compare with 1 treat it as an ordinary model
// meanwhile.
int large_model() {
  if (g_large_model >= 0) return g_large_model;
  char model[64] = {0};
  // One byte is held back so that the zeroed buffer stays terminated whatever the call fills in.
  size_t len = sizeof model - 1;
  // ENOMEM means the name was longer than the buffer; the part that fits is still searched.
  if (sysctlbyname("hw.product.model", model, &len, nullptr, 0) != 0 && errno != ENOMEM) return -1;
  g_large_model = 0;
  for (const char *w : kLargeModels)
    if (strstr(model, w)) {
      g_large_model = 1;
      break;
    }
  return g_large_model;
}

void reset_switches() {
  g_large_model = -1;
  g_ignore_size = 0;
}
QUARN_TEST_RESET(reset_switches);

// Only builds with QUARN_TEST_HOOKS can skip the reservation at start-up, and only when the seam's
// value is exactly "1".
bool no_reserve() {
#ifdef QUARN_TEST_HOOKS
  const char *v = QUARN_SEAM(QUARN_DB_NORESERVE);
  return v && strcmp(v, "1") == 0;
#else
  return false;
#endif
}

// Holds a range with inaccessible pages so that the kernel places no other mapping there. With
// replace set, whatever is mapped in the range is discarded; without it the call fails if any part
// is occupied. Returns MAP_FAILED on failure, like mmap.
void *reserve(uintptr_t start, uintptr_t end, bool replace) {
  return mmap(reinterpret_cast<void *>(start), end - start, PROT_NONE,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE |
                  (replace ? MAP_FIXED : MAP_FIXED_NOREPLACE),
              -1, 0);
}

// The windows are fixed addresses, so a range that is already taken cannot be moved elsewhere and
// ends the process.
void reserve_or_die(uintptr_t start, uintptr_t end) {
  if (reserve(start, end, false) != reinterpret_cast<void *>(start)) {
    static const char msg[] = "fatal error - could not reserve address space in \"" __FILE__ "\"\n";
    // A plain write needs no stdio state, which suits code that runs from a constructor.
    ssize_t r = write(2, msg, sizeof msg - 1);
    (void)r;
    abort();
  }
}

// The window that holds [p, p + len) entirely: 1 schema, 2 configuration, 0 none.
int window_of(uintptr_t p, uintptr_t len) {
  // The addresses ascend c < s < e, and the windows touch at s. On an ordinary native model s is
  // 0xb99fe000 and e is 0xbbbfe000, so a 0x80000-byte mapping at s gives 1, while one that starts
  // below s and ends above it gives 0.
  uintptr_t s = dbm_schema_address(), e = dbm_max_address(), c = dbm_compat_address();
  if (p >= s && p + len <= e) return 1;
  if ((ddl_api_compat & 1) && p >= c && p + len <= s) return 2;
  return 0;
}

// After [p, p + len) was unmapped, puts the reservation back over it.
void rereserve_range(uintptr_t p, uintptr_t len) {
  // Replacing is right here because the caller has just given the range up; a zero length is
  // skipped since mmap rejects it.
  if (len && window_of(p, len)) reserve(p, p + len, true);
}

int entry_index(const dbm_mmap_t *e) {
  return (int)(e - dbm_mmap_table);
}

void raise_top(dbm_mmap_t *e) {
  if (e + 1 > dbm_mmap_top) dbm_mmap_top = e + 1;
}

// Frees the name and empties the slot, but does not close the descriptor or unmap anything:
// callers do that first.
void release_entry(dbm_mmap_t *e) {
  free(e->dmm_file_name);
  if (e + 1 == dbm_mmap_top) dbm_mmap_top--;
  memset(e, 0, sizeof *e);
  // The zero left by memset would be a valid descriptor, so an empty slot is marked with -1.
  e->dmm_fd = -1;
}

// Slot search from start upward; -1 when the name is open or the table is full.
int slot_search(const char *name, int start, bool quiet) {
  for (int i = start; i < DBM_MMAP_TABLE_SIZE; i++) {
    dbm_mmap_t *e = &dbm_mmap_table[i];
    if (!e->dmm_file_name) return i;
    if (strcmp(e->dmm_file_name, name) == 0) {
      if (!quiet)
        EVENT(LOG_ERR, OPEN_ALREADY, "UI_DBASE_OPEN_ALREADY",
              "Database open failed for file '%s': already open", name);
      return -1;
    }
  }
  report("available database map entry not found");
  if (!quiet)
    EVENT(LOG_ERR, OPEN_FULL, "UI_DBASE_OPEN_FULL",
          "Database open failed for '%s': no empty table slot found", name);
  return -1;
}

int file_open(const char *name, int flags, bool quiet) {
  // The mode matters only when O_CREAT is among the flags. O_CLOEXEC keeps the descriptor, and any
  // lock held through it, from passing to an executed program.
  int fd = open(name, flags | O_CLOEXEC, 0640);
  if (fd < 0) {
    // Reporting may overwrite errno, so it is kept here and put back for the caller.
    int err = errno;
    report("could not open database: %s: %s", name, plat_strerror(err));
    if (!quiet)
      EVENT(LOG_ERR, OPEN_FAILED, "UI_DBASE_OPEN_FAILED", "Database open failed for file '%s': %s",
            name, plat_strerror(err));
    errno = err;
  }
  return fd;
}

// Repeats the call when a signal interrupts it, so that a signal is not mistaken for a lock
// failure. With LOCK_NB a busy lock still returns at once.
int lock_fd(int fd, int op) {
  int rc;
  do
    rc = flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Maps length bytes of the entry's file at its address again.
void *remap(dbm_mmap_t *e, size_t length) {
  // Callers hold pointers into the database, so the result is either the same address or NULL. The
  // loop runs a second time only when the header turns out to describe a larger database than the
  // length asked for.
  uintptr_t a = reinterpret_cast<uintptr_t>(e->dmm_address);
  int prot = (e->dmm_flags & DMM_READONLY) ? PROT_READ : PROT_READ | PROT_WRITE;
  // In a window or a fixed mapping the range belongs to the database, so MAP_FIXED can replace it
  // in one step with no gap for another mapping to slip into.
  bool ours = (e->dmm_flags & DMM_FIXED) || window_of(a, length);
  for (int round = 0; round < 2; round++) {
    // A size read from the file is checked against the file: a mapping
    // past its end faults when touched.
    struct stat st;
    if (e->dmm_fd >= 0 && (fstat(e->dmm_fd, &st) != 0 || (uint64_t)st.st_size < length))
      return nullptr;
    // Elsewhere MAP_FIXED_NOREPLACE is used, and it fails on an occupied range, so the old mapping
    // must go first.
    if (!ours) munmap(e->dmm_address, e->dmm_size);
    void *p =
        mmap(e->dmm_address, length, prot,
             MAP_SHARED | MAP_POPULATE | (ours ? MAP_FIXED : MAP_FIXED_NOREPLACE), e->dmm_fd, 0);
    if (p == MAP_FAILED) return nullptr;
    // Kernels that do not know MAP_FIXED_NOREPLACE take the address as a hint and may map
    // somewhere else.
    if (p != e->dmm_address) {
      munmap(p, length);
      return nullptr;
    }
    // A shorter mapping replaces just the front of the old one. The tail is unmapped and, inside a
    // window, reserved again.
    if (length < e->dmm_size) {
      munmap(static_cast<char *>(p) + length, e->dmm_size - length);
      rereserve_range(a + length, e->dmm_size - length);
    }
    // Recorded before a possible second round, which relies on it to unmap the right number of
    // bytes.
    e->dmm_size = length;
    uint32_t dsize = rd32(p, DM_OFF_SIZE), dtop = rd32(p, DM_OFF_TOP);
    // For example, with length 0x80000 and a dm_size of 0x100000 the first round maps enough to
    // read the header, and the second maps 0x100000, provided the file is that long.
    if (round == 0 && (length < dsize || length < dtop)) {
      EVENT(LOG_ERR, REMMAP_INVALID, "UI_DBASE_REMMAP_INVALID",
            "size is smaller than expected dm_size %u dm_top %u size %zu", dsize, dtop, length);
      length = dsize > dtop ? dsize : dtop;
      continue;
    }
    // Storing into a read-only mapping would fault, so only writers bring dm_size into line with
    // the mapping.
    if (!(e->dmm_flags & DMM_READONLY)) wr32(p, DM_OFF_SIZE, (uint32_t)length);
    madvise(p, length, MADV_RANDOM);
    return p;
  }
  return nullptr;
}

// Gives the address of a closed stacked entry back to the older entry.
void reaccess(dbm_mmap_t *e, void *address) {
  // dbm_close passes the entry being closed, and the search starts just below it. A failed
  // dbm_open passes NULL and the address, since its entry was never filled in, and the search
  // starts at the highest slot.
  int from = entry_index(dbm_mmap_top) - 1;
  if (e) {
    address = e->dmm_address;
    // Cleared so that the closing entry no longer answers for this address.
    e->dmm_address = nullptr;
    from = entry_index(e) - 1;
  }
  dbm_mmap_t *old = nullptr;
  for (int i = from; i >= 0; i--)
    if (dbm_mmap_table[i].dmm_file_name && dbm_mmap_table[i].dmm_address == address) {
      old = &dbm_mmap_table[i];
      break;
    }
  if (!old) {
    EVENT(LOG_ERR, NOT_FOUND, "UI_DBASE_NOT_FOUND", "Database entry not found for address %p",
          address);
    return;
  }
  size_t len = old->dmm_size;
  // The older mapping was overlaid and is already gone; a size of 0 tells remap that there is
  // nothing old to unmap or trim.
  old->dmm_size = 0;
  void *p = remap(old, len);
  int rc =
      p ? dbm_set_vmbase_map(reinterpret_cast<uintptr_t>(p) + ((old->dmm_flags & DMM_POOL) ? 1 : 0),
                             old->dmm_size, 1)
        : 0;
  // Pointers into the older database may still be in use, so the process cannot go on if it is not
  // back at the same address.
  if (p != address || rc) {
    EVENT(LOG_ERR, ACCESS_FAILED, "UI_DBASE_ACCESS_FAILED",
          "Unable to reaccess configuration database file '%s', address %p, size %#lx: %s",
          old->dmm_file_name, p, (unsigned long)len, p ? plat_strerror(rc) : "invalid address");
    abort();
  }
}

// Stores the version text that follows the "@(#)" marker, or the whole line when there is no
// marker. The 256-byte field is zeroed and at most 255 bytes are copied, so it stays terminated.
void fill_creator(void *base) {
  const char *what = sw_version_field(sw_version, SW_VERSION_OFF_WHAT_LINE);
  const char *at = strstr(what, "@(#)");
  const char *from = at ? at + 4 : what;
  char *dst = static_cast<char *>(base) + DM_OFF_CREATOR;
  memset(dst, 0, 256);
  memcpy(dst, from, strnlen(from, 255));
}

} // namespace

namespace dbm_internal {

dbm_mmap_t *find_entry(const void *address) {
  // Entries made by dbm_file_open have no address until dbm_set_dbmp gives them one, and a NULL
  // argument must not match them.
  if (!address) return nullptr;
  for (dbm_mmap_t *e = dbm_mmap_top; e-- > dbm_mmap_table;)
    if (e->dmm_file_name && e->dmm_address == address) return e;
  return nullptr;
}

void file_entry_release(const char *name) {
  for (dbm_mmap_t *e = dbm_mmap_top; e-- > dbm_mmap_table;)
    if (e->dmm_file_name && !e->dmm_address && strcmp(e->dmm_file_name, name) == 0) {
      if (e->dmm_fd >= 0) close(e->dmm_fd);
      release_entry(e);
      return;
    }
}

void report(const char *fmt, ...) {
  // Without an installed reporter the message is dropped.
  if (!malloc_error_func) return;
  va_list ap;
  va_start(ap, fmt);
  malloc_error_func(fmt, ap);
  va_end(ap);
}

} // namespace dbm_internal

extern "C" {

uint32_t dbm_schema_address(void) {
  bool compat = compat_kernel(nullptr);
  bool large = large_model() == 1;
  // A 32-bit compatible kernel shifts each address up by 0x40000000. The schema window up to
  // dbm_max_address is 0x2200000 bytes on ordinary models and 0x2500000 on large ones.
  return compat ? (large ? 0xe96fe000u : 0xf99fe000u) : (large ? 0xa96fe000u : 0xb99fe000u);
}

uint32_t dbm_max_address(void) {
  bool compat = compat_kernel(nullptr);
  bool large = large_model() == 1;
  return compat ? (large ? 0xebbfe000u : 0xfbbfe000u) : (large ? 0xabbfe000u : 0xbbbfe000u);
}

uint32_t dbm_compat_address(void) {
  uint32_t m = dbm_max_db_size();
  // The window always ends at the schema base, so a size limit moves its start. A limit of 5000
  // bytes is rounded to 8192, which puts the start at 0xb99fc000 on an ordinary native model. This
  // takes precedence over the extended setting.
  if (m && !g_ignore_size) return dbm_schema_address() - (uint32_t)round_up(m, 4096);
  bool compat = compat_kernel(nullptr);
  if (g_extended) return compat ? 0xa8000000u : 0x68000000u;
  return compat ? 0xd0000000u : 0x90000000u;
}

uint32_t dbm_config_db_size(void) {
  return dbm_schema_address() - dbm_compat_address();
}

// Returns the size limit in bytes, or 0 for none. A non-empty max-db-size file decides alone, even
// if it cannot be opened or parsed; only otherwise is subs-mgmt consulted. The files are read anew
// on every call, so the window base derived from them follows their contents.
uint32_t dbm_max_db_size(void) {
  struct stat st;
  const char *sizef = plat_path("/var/etc/max-db-size");
  if (stat(sizef, &st) == 0 && st.st_size > 0) {
    FILE *f = fopen(sizef, "re");
    if (!f) return 0;
    unsigned v = 0;
    if (fscanf(f, "%u", &v) != 1) v = 0;
    fclose(f);
    return v;
  }
  const char *subs = plat_path("/var/etc/subs-mgmt");
  if (stat(subs, &st) == 0 && st.st_size > 0) {
    FILE *f = fopen(subs, "re");
    if (!f) return 0;
    const char *me = sw_version_field(sw_version, SW_VERSION_OFF_COMPONENT);
    char word[256];
    unsigned a, b;
    uint32_t answer = 0;
    // Each record is a component name and two numbers, whose sum is the limit for the matching
    // component. The width of 255 leaves room for the terminator in word, and reading stops at the
    // first record that does not parse.
    while (fscanf(f, "%255s %u %u", word, &a, &b) == 3)
      if (strcmp(word, me) == 0) {
        answer = a + b;
        break;
      }
    fclose(f);
    return answer;
  }
  return 0;
}

void dbm_set_ignore_cfg_size(int on) {
  g_ignore_size = on;
}
int kvd_extend_db_enabled(void) {
  return g_extended;
}

// Unmaps both windows completely, including any database mapped in them, so it belongs before the
// first open.
void dbm_release_reserved_space(void) {
  munmap(reinterpret_cast<void *>((uintptr_t)dbm_schema_address()),
         dbm_max_address() - dbm_schema_address());
  if (ddl_api_compat & 1)
    munmap(reinterpret_cast<void *>((uintptr_t)dbm_compat_address()), dbm_config_db_size());
}

// Runs before main, while the windows are still likely to be empty; a range already in use aborts
// the program.
__attribute__((constructor)) void dbm_reserve_address_space(void) {
  if (no_reserve()) return;
  reserve_or_die(dbm_schema_address(), dbm_max_address());
  if (ddl_api_compat & 1) reserve_or_die(dbm_compat_address(), dbm_schema_address());
}

void dbm_reserve_ext_space_kvd(void) {
  // The old reservation must go before g_extended changes, because the range to release is
  // computed from that switch.
  dbm_release_reserved_space();
  g_extended = 1;
  dbm_reserve_address_space();
}

// Fills a window that was left empty. If any part is still occupied, by the reservation or by a
// database, the non-replacing request fails and nothing changes, so the result is not checked.
void dbm_rereserve_window(uintptr_t address) {
  uintptr_t s = dbm_schema_address(), e = dbm_max_address(), c = dbm_compat_address();
  if (address >= s && address < e)
    reserve(s, e, false);
  else if ((ddl_api_compat & 1) && address >= c && address < s)
    reserve(c, s, false);
}

malloc_error_func_t malloc_error_func_set(malloc_error_func_t fn) {
  malloc_error_func_t old = malloc_error_func;
  malloc_error_func = fn;
  return old;
}

// Opens, sizes, maps and checks a database, and returns its address, or NULL on failure. The table
// entry is filled in only after every check has passed, so until then a failure has just the lock,
// the descriptor, the mapping and its address-map record to undo. NULL options mean a read-only
// open. Otherwise DBMF_LOCK_DONE and DBMF_CREATED are written back to the caller.
dbm_t dbm_open(const char *name, void *address, uint32_t header_size, uint32_t size,
               uint32_t *options) {
  uint32_t opt = options ? *options : 0;
  if (options) *options &= ~DBMF_LOCK_DONE;
  bool quiet = opt & DBMF_QUIET;
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  uintptr_t schema = dbm_schema_address(), cbase = dbm_compat_address();
  bool at_window = a && (a == schema || a == cbase);
  unsigned flags = 0;
  bool stacked = false;
  int start = 0;

  // 2: fixed mapping and stacking over an entry at the same address.
  if (a && (a == schema || ((ddl_api_compat & 1) && a == cbase) || (opt & DBMF_FIXED)))
    flags |= DMM_FIXED;
  if (a) {
    for (dbm_mmap_t *e = dbm_mmap_top; e-- > dbm_mmap_table;)
      if (e->dmm_file_name && e->dmm_address == address) {
        // Read while the older mapping is still visible: the new one will cover it, and reaccess
        // later needs this length to bring it back.
        e->dmm_size = rd32(address, DM_OFF_SIZE);
        flags |= DMM_STACKED;
        stacked = true;
        // Searching from here puts the new entry above the older one, the order that find_entry
        // and reaccess depend on.
        start = entry_index(e);
        break;
      }
  }
  // 3
  int slot = slot_search(name, start, quiet);
  // Nothing has been opened yet, so there is nothing to undo.
  if (slot < 0) return nullptr;
  dbm_mmap_t *entry = &dbm_mmap_table[slot];

  // 4
  int oflags = 0, prot = PROT_READ;
  if (options) {
    if (opt & DBMF_CREATE) oflags |= O_CREAT;
    if (opt & DBMF_EXCLUSIVE) oflags |= O_EXCL;
    if (opt & (DBMF_WRITE | DBMF_UPDATE)) {
      oflags |= O_RDWR;
      prot |= PROT_WRITE;
    } else {
      flags |= DMM_READONLY;
    }
    if (opt & DBMF_POOL) flags |= DMM_POOL;
    if (opt & DBMF_ANONYMOUS) flags |= DMM_ANONYMOUS;
    if (opt & DBMF_QUIET) flags |= DMM_QUIET;
  } else {
    flags |= DMM_READONLY;
  }
  bool readonly = flags & DMM_READONLY;
  bool anonymous = flags & DMM_ANONYMOUS;
  bool pool = flags & DMM_POOL;

  // 5
  int fd = -1;
  // An anonymous database keeps fd at -1 and file_size at 0, which later sends it down the path
  // for a new database.
  if (!anonymous) {
    fd = file_open(name, oflags, quiet);
    if (fd < 0) return nullptr;
  }
  bool locked = false;
  // Captures by reference, so it sees whether the lock was taken later on. errno is saved because
  // unlocking and closing can change it.
  auto fail = [&]() -> dbm_t {
    int err = errno;
    if (locked) lock_fd(fd, LOCK_UN);
    if (fd >= 0) close(fd);
    errno = err;
    return nullptr;
  };

  // 6: initial lock
  if (options && (opt & DBMF_LOCK) && !readonly && fd >= 0) {
    // With DBMF_NONBLOCK the lock is tried every 200 ms for up to 60 seconds; without it flock
    // itself waits with no time limit. A signal that interrupts the sleep ends the attempt.
    time_t deadline = time(nullptr) + 60;
    int op = LOCK_EX | ((opt & DBMF_NONBLOCK) ? LOCK_NB : 0);
    int rc;
    for (;;) {
      rc = flock(fd, op);
      if (rc == 0) break;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK && time(nullptr) < deadline) {
        struct timespec ts = {0, 200 * 1000 * 1000};
        if (nanosleep(&ts, nullptr) == 0) continue;
      }
      break;
    }
    if (rc != 0) {
      int err = errno;
      report("could not get initial lock on database: %s", plat_strerror(err));
      if (!quiet) {
        report("Database lock failed for file '%s': %s", name, plat_strerror(err));
        EVENT(LOG_ERR, LOCK_FAILED, "UI_DBASE_LOCK_FAILED",
              "Database lock failed for file '%s': %s", name, plat_strerror(err));
      }
      errno = err;
      return fail();
    }
    locked = true;
  }
  // Set even when no lock was requested: it tells the caller that a later failure did not come
  // from the locking step.
  if (options) *options |= DBMF_LOCK_DONE;

  // 7
  uint64_t want = size;
  // A size too small for the user header or the control block is taken as space wanted beyond
  // both. The sum is 64-bit, so it cannot wrap before the range check below.
  if (want < header_size || want < DM_CONTROL_SIZE) want += (uint64_t)header_size + DM_CONTROL_SIZE;
  want = round_up(want, 4096);

  // 8
  uint64_t file_size = 0;
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0) file_size = (uint64_t)st.st_size;
    // A file is extended here but never cut. Asking for 0x80000 bytes of a 0x100000-byte file maps
    // all 0x100000, except for a pool, which keeps the requested size.
    if (want > file_size) {
      // Sizes and offsets in the header are 32-bit words, so a larger file could not be described.
      if (want > UINT32_MAX || ftruncate(fd, (off_t)want) != 0) {
        int err = want > UINT32_MAX ? EFBIG : errno;
        report("database truncation failed");
        if (!options) return fail();
        report("Unable to extend configuration database file '%s' to size %#lx: %s", name,
               (unsigned long)want, plat_strerror(err));
        if (!quiet)
          EVENT(LOG_ERR, EXTEND_FAILED, "UI_DBASE_EXTEND_FAILED",
                "Unable to extend configuration database file '%s' to size %#lx: %s", name,
                (unsigned long)want, plat_strerror(err));
        errno = err;
        return fail();
      }
    } else if (!pool) {
      want = file_size;
    }
  }

  // 9: window check
  uint64_t limit = 0;
  if (at_window) {
    dbm_rereserve_window(a);
    // The limit is the full size of the window. It is also kept as dmm_max_size, which bounds
    // later growth in dbm_mmap.
    limit = a == schema ? dbm_max_address() - schema : schema - cbase;
    if (limit && limit < want) {
      report("config database size exceeds map limit");
      if (!options) return fail();
      report("Unable to reaccess configuration database file '%s', address %p, size %#lx: %s", name,
             address, (unsigned long)want, "map limit exceed");
      if (!quiet)
        EVENT(LOG_ERR, ACCESS_FAILED, "UI_DBASE_ACCESS_FAILED",
              "Unable to reaccess configuration database file '%s', address %p, size %#lx: %s",
              name, address, (unsigned long)want, "map limit exceed");
      errno = ENOMEM;
      return fail();
    }
  }

  // 10: map
  int mflags = (opt & DBMF_PRIVATE) ? MAP_PRIVATE : MAP_SHARED;
  if (anonymous)
    mflags |= MAP_ANONYMOUS;
  else
    mflags |= MAP_POPULATE;
  // The window is already occupied by its own reservation, so only MAP_FIXED can place the
  // database there.
  if (flags & DMM_FIXED) mflags |= MAP_FIXED;
  void *base = mmap(address, want, prot, mflags, fd, 0);
  // NULL is this function's failure result, so a mapping at address 0 cannot be handed out.
  if (base == MAP_FAILED || !base) {
    int err = base == MAP_FAILED ? errno : EINVAL;
    const char *why = base == MAP_FAILED ? plat_strerror(err) : "invalid address";
    report("database memory map failed: %s", why);
    if (!options) return fail();
    report("Unable to reaccess configuration database file '%s', address %p, size %#lx: %s", name,
           address, (unsigned long)want, why);
    if (!quiet)
      EVENT(LOG_ERR, ACCESS_FAILED, "UI_DBASE_ACCESS_FAILED",
            "Unable to reaccess configuration database file '%s', address %p, size %#lx: %s", name,
            address, (unsigned long)want, why);
    errno = err;
    return fail();
  }
  bool registered = false;
  // 16: undo a mapping that was made.
  auto cleanup = [&]() -> dbm_t {
    int err = errno;
    if (registered) dbm_set_vmbase_map(reinterpret_cast<uintptr_t>(base) + (pool ? 1 : 0), want, 0);
    munmap(base, want);
    rereserve_range(reinterpret_cast<uintptr_t>(base), want);
    if (stacked) reaccess(nullptr, base);
    errno = err;
    return fail();
  };

  // 11
  if ((flags & DMM_FIXED) && base != address) {
    report("database address mismatch");
    if (options) {
      report("Database address incorrect for file '%s': expecting %p, got %p", name, address, base);
      if (!quiet)
        EVENT(LOG_ERR, ADDRESS_FAILED, "UI_DBASE_ADDRESS_FAILED",
              "Database address incorrect for file '%s': expecting %p, got %p", name, address,
              base);
    }
    stacked = false;
    // This path uses fail rather than cleanup: the mapping landed elsewhere, so the window and the
    // address map were not touched.
    errno = EINVAL;
    munmap(base, want);
    return fail();
  }

  // 12
  madvise(base, want, MADV_RANDOM);
  // Mappings are page-aligned, which leaves bit 0 of the address free to mark a pool.
  if (int e = dbm_set_vmbase_map(reinterpret_cast<uintptr_t>(base) + (pool ? 1 : 0), want, 1)) {
    report("Unable to reaccess configuration database file '%s', address %p, size %#lx: %s", name,
           address, (unsigned long)want, plat_strerror(e));
    if (options && !quiet)
      EVENT(LOG_ERR, ACCESS_FAILED, "UI_DBASE_ACCESS_FAILED",
            "Unable to reaccess configuration database file '%s', address %p, size %#lx: %s", name,
            address, (unsigned long)want, plat_strerror(e));
    errno = e;
    return cleanup();
  }
  registered = true;

  // file_size is the size before any extension, so an empty file that has just been enlarged still
  // counts as new.
  if (file_size == 0) {
    // 13: a new database.
    if (options) *options |= DBMF_CREATED;
    memset(base, 0, DM_CONTROL_SIZE);
    static_cast<unsigned char *>(base)[DM_OFF_BYTE_ORDER] = DM_BYTE_ORDER;
    static_cast<unsigned char *>(base)[DM_OFF_MAJOR] = DM_MAJOR;
    static_cast<unsigned char *>(base)[DM_OFF_MINOR] = DM_MINOR;
    static_cast<unsigned char *>(base)[DM_OFF_MINOR + 1] = 0;
    memcpy(static_cast<char *>(base) + DM_OFF_SEQUENCE, sequence_number, sizeof sequence_number);
    wr32(base, DM_OFF_SIZE, (uint32_t)want);
    // The first page boundary after the control block and the user header; dbm_mmap hands out
    // space from dm_top upward.
    wr32(base, DM_OFF_TOP, (uint32_t)round_up((uint64_t)header_size + DM_CONTROL_SIZE, 4096));
    wr32(base, DM_OFF_HEADER_SIZE, header_size);
    wr32(base, DM_OFF_FLAGS, 0);
    fill_creator(base);
    dbm_malloc_init(base);
    if (!anonymous) ddl_object_changed(base, 0);
    // Set last, so a header whose setup was broken off does not carry the flag.
    wr32(base, DM_OFF_FLAGS, rd32(base, DM_OFF_FLAGS) | DM_INITIALISED);
  } else {
    // 14: checks of an existing file, in order.
    if (options) *options &= ~DBMF_CREATED;
    const unsigned char *b = static_cast<const unsigned char *>(base);
    struct Check {
      bool bad;
      int ev;
      const char *tag, *what;
      unsigned expect, got;
    };
    uint32_t minor = (uint32_t)b[DM_OFF_MINOR] | (uint32_t)b[DM_OFF_MINOR + 1] << 8;
    uint32_t dsize = rd32(b, DM_OFF_SIZE), dtop = rd32(b, DM_OFF_TOP);
    bool seq_ok = !(options && (opt & DBMF_CHECK_SEQUENCE)) ||
                  ddl_sequence_number_match(b + DM_OFF_SEQUENCE, sequence_number);
    // The first failed check decides the message. Byte order comes first, since the later fields
    // mean nothing if it differs. As an example of the size check, a 0x100000-byte file whose
    // header says 0x80000 is refused.
    const Check checks[] = {
        {b[DM_OFF_BYTE_ORDER] != DM_BYTE_ORDER, MISMATCH_ENDIAN, "UI_DBASE_MISMATCH_ENDIAN",
         "endian-ness", DM_BYTE_ORDER, b[DM_OFF_BYTE_ORDER]},
        {b[DM_OFF_MAJOR] != DM_MAJOR, MISMATCH_MAJOR, "UI_DBASE_MISMATCH_MAJOR",
         "major version number", DM_MAJOR, b[DM_OFF_MAJOR]},
        {options && !(opt & DBMF_ANY_MINOR) && minor != DM_MINOR, MISMATCH_MINOR,
         "UI_DBASE_MISMATCH_MINOR", "minor version number", DM_MINOR, minor},
        {!seq_ok, MISMATCH_SEQUENCE, "UI_DBASE_MISMATCH_SEQUENCE", nullptr, 0, 0},
        {file_size > dsize, MISMATCH_SIZE, "UI_DBASE_MISMATCH_SIZE", "size", (unsigned)file_size,
         dsize},
        // The other direction: a header claiming more than the file holds
        // would have every later access fault past the file's end.
        {!pool && dsize > want, MISMATCH_SIZE, "UI_DBASE_MISMATCH_SIZE", "size", (unsigned)want,
         dsize},
        {dtop > dsize, MISMATCH_EXTENT, "UI_DBASE_MISMATCH_EXTENT", "extent", dsize, dtop},
    };
    for (const Check &c : checks) {
      if (!c.bad) continue;
      if (!options) return cleanup();
      if (c.ev == MISMATCH_SEQUENCE) {
        // A quiet open suppresses this message entirely, while the other mismatches still go to
        // the error reporter.
        if (!quiet) {
          static const char seq[] = "Database header sequence numbers mismatch for file\n"
                                    "         '%s'. If a package has just been\n"
                                    "         added or deleted, please verify and commit the "
                                    "configuration.";
          malloc_error_func_set(js_warning);
          report(seq, name);
          logging_event(LOG_WARNING, c.tag, errmsg_memory_tags[c.ev],
                        "UI_DBASE_MISMATCH_SEQUENCE: Database header sequence numbers mismatch "
                        "for file\n         '%s'. If a package has just been\n         added or "
                        "deleted, please verify and commit the configuration.",
                        name);
          malloc_error_func_set(js_error);
        }
      } else {
        // The text is built in two steps: %%s and %%#x survive the first as %s and %#x, and the
        // reporter then fills in the file name and the two values.
        char fmt[160];
        snprintf(fmt, sizeof fmt,
                 "Database header %s mismatch for file '%%s': expecting %%#x, got %%#x", c.what);
        report(fmt, name, c.expect, c.got);
        if (!quiet) {
          char tagged[200];
          snprintf(tagged, sizeof tagged, "%s: %s", c.tag, fmt);
          logging_event(LOG_ERR, c.tag, errmsg_memory_tags[c.ev], tagged, name, c.expect, c.got);
        }
      }
      // Every kind of mismatch gives the same errno, so callers can tell a wrong format from a
      // system error.
      errno = QUARN_EFTYPE;
      return cleanup();
    }
  }

  // 15
  entry->dmm_file_name = strdup(name);
  if (!entry->dmm_file_name) {
    errno = ENOMEM;
    return cleanup();
  }
  entry->dmm_fd = fd;
  entry->dmm_address = base;
  entry->dmm_size = want;
  entry->dmm_flags = flags;
  entry->dmm_max_size = limit;
  entry->dmm_lock_count = 0;
  if (pool) wr32(base, DM_OFF_SIZE, (uint32_t)want);
  raise_top(entry);
  // The initial lock covers the open alone; later changes are guarded through dbm_lock.
  if (locked && lock_fd(fd, LOCK_UN) != 0) {
    int err = errno;
    if (!quiet) {
      report("Database unlock failed for file '%s': %s", name, plat_strerror(err));
      EVENT(LOG_ERR, UNLOCK_FAILED, "UI_DBASE_UNLOCK_FAILED",
            "Database unlock failed for file '%s': %s", name, plat_strerror(err));
    }
    // Going on with the lock still held would block other processes that want the file.
    abort();
  }
  return base;
}

// Takes down the newest mapping at the address. If it was stacked, the older database becomes
// visible there again.
void dbm_close(dbm_t dbm) {
  dbm_mmap_t *e = find_entry(dbm);
  if (!e) {
    EVENT(LOG_ERR, NOT_FOUND, "UI_DBASE_NOT_FOUND", "Database entry not found for address %p", dbm);
    return;
  }
  uintptr_t a = reinterpret_cast<uintptr_t>(dbm);
  dbm_set_vmbase_map(a + ((e->dmm_flags & DMM_POOL) ? 1 : 0), e->dmm_size, 0);
  munmap(dbm, e->dmm_size);
  // Closes the gap in the window before another mapping can take it.
  rereserve_range(a, e->dmm_size);
  if (e->dmm_fd >= 0) close(e->dmm_fd);
  e->dmm_fd = -1;
  // Must come before release_entry, because reaccess uses this entry's slot and address to find
  // the older one.
  if (e->dmm_flags & DMM_STACKED) reaccess(e, dbm);
  release_entry(e);
}

// Locks nest: only the first call takes the file lock, and each further one raises the count.
// Read-only databases take no lock but still pick up a changed size, and pools are skipped.
void dbm_lock(dbm_t dbm) {
  dbm_mmap_t *e = find_entry(dbm);
  if (!e) INSIST(!"dbm: lock: mmap: dbm not found");
  if (!e || (e->dmm_flags & DMM_POOL)) return;
  if (!(e->dmm_flags & DMM_READONLY)) {
    INSIST(e->dmm_lock_count >= 0);
    if (e->dmm_lock_count == 0) {
      int rc = lock_fd(e->dmm_fd, LOCK_EX);
      INSIST(rc == 0);
    }
    e->dmm_lock_count++;
  }
  // Another process may have resized the file since it was last mapped. If the mapping covers
  // 0x80000 bytes and the header now says 0x100000, the rest is mapped before the caller can touch
  // it.
  uint32_t dsize = rd32(dbm, DM_OFF_SIZE);
  if (e->dmm_size != dsize) {
    void *p = remap(e, dsize);
    // Existing pointers would be invalid at any other address, so this is fatal.
    if (p != dbm || dbm_set_vmbase_map(reinterpret_cast<uintptr_t>(dbm), e->dmm_size, 1) != 0) {
      report("database could not be remapped");
      INSIST(!"mmap: could not remap file");
    }
  }
}

void dbm_unlock(dbm_t dbm) {
  dbm_mmap_t *e = find_entry(dbm);
  if (!e) INSIST(!"dbm: lock: mmap: dbm not found");
  if (!e || (e->dmm_flags & (DMM_POOL | DMM_READONLY))) return;
  // Inner calls only lower the count; the file lock is dropped by the outermost one.
  if (e->dmm_lock_count > 1) {
    e->dmm_lock_count--;
    return;
  }
  if (lock_fd(e->dmm_fd, LOCK_UN) != 0) INSIST(!"dbm: lock: funlock failed");
  e->dmm_lock_count = 0;
}

int dbm_lock_depth(dbm_t dbm) {
  dbm_mmap_t *e = find_entry(dbm);
  return e ? e->dmm_lock_count : -1;
}

// Tries once without waiting and returns 1 if the lock was obtained. It bypasses dmm_lock_count,
// so it must be paired with dbm_unlock_readonly and not with dbm_unlock.
int dbm_lock_attempt_readonly(dbm_t dbm) {
  dbm_mmap_t *e = find_entry(dbm);
  return e && e->dmm_fd >= 0 && lock_fd(e->dmm_fd, LOCK_EX | LOCK_NB) == 0;
}

void dbm_unlock_readonly(dbm_t dbm) {
  dbm_mmap_t *e = find_entry(dbm);
  if (!e) return;
  int database_fd = e->dmm_fd;
  INSIST(flock(database_fd, LOCK_UN) == 0);
}

void dbm_sync(dbm_t dbm) {
  js_client_data[116] = 0;
  dbm_mmap_t *e = find_entry(dbm);
  if (!e) {
    EVENT(LOG_ERR, NOT_FOUND, "UI_DBASE_NOT_FOUND", "Database entry not found for address %p", dbm);
    return;
  }
  if (e->dmm_flags & DMM_READONLY) return;
  // MS_ASYNC does not wait for the pages to reach the disk, so returning from here is no proof
  // that they are stored.
  msync(dbm, e->dmm_size, MS_ASYNC);
}

// Hands out n bytes at dm_top and returns their address, or NULL. A pool just advances dm_top
// within its fixed size; other databases need a page-aligned new top and may extend the file,
// keeping the same base address.
void *dbm_mmap(dbm_t dbm, uint32_t n) {
  dbm_mmap_t *e = find_entry(dbm);
  if (e && (e->dmm_flags & DMM_POOL)) {
    uint32_t top = rd32(dbm, DM_OFF_TOP);
    // The sum is 64-bit, so a large n cannot wrap past the test.
    if ((uint64_t)top + n > rd32(dbm, DM_OFF_SIZE)) return nullptr;
    wr32(dbm, DM_OFF_TOP, top + n);
    return static_cast<char *>(dbm) + top;
  }
  if (!e) {
    report("database could not locate file map entry");
    EVENT(LOG_ERR, NOT_FOUND, "UI_DBASE_NOT_FOUND", "Database entry not found for address %p", dbm);
    return nullptr;
  }
  uint32_t old_top = rd32(dbm, DM_OFF_TOP);
  uint64_t new_top = (uint64_t)old_top + n;
  if (new_top & UI_PAGE_MASK || new_top > UINT32_MAX) {
    report("database must be multiple of pagesize");
    EVENT(LOG_ERR, EXTEND_INVALID, "UI_DBASE_EXTEND_INVALID",
          "Database size %#zx (%#x+%#zx) would not be a multiple of pagesize(%#x) for file '%s'",
          (size_t)new_top, old_top, (size_t)n, 4096u, e->dmm_file_name);
    return nullptr;
  }
  // The file grows in steps of 0x80000 bytes. A top of 0x7f000 plus 0x2000 gives 0x81000, so the
  // size becomes 0x100000 and the next requests need no extension.
  uint64_t new_size = round_up(new_top, 0x80000);
  uint32_t dsize = rd32(dbm, DM_OFF_SIZE);
  if (new_size > dsize) {
    const char *why = nullptr;
    // A dmm_max_size of 0 means the database is outside the windows and only the 32-bit range
    // limits it.
    if ((e->dmm_max_size && new_size >= e->dmm_max_size) || new_size > UINT32_MAX)
      why = "size exceeds limit";
    else if (ftruncate(e->dmm_fd, (off_t)new_size) != 0)
      why = plat_strerror(errno);
    if (why) {
      // The flag lives in the mapped header, so it outlasts this call and can be tested by later
      // code.
      wr32(dbm, DM_OFF_FLAGS, rd32(dbm, DM_OFF_FLAGS) | DM_EXTEND_FAILED);
      report("configuration database size limit exceeded");
      EVENT(LOG_ERR, EXTEND_FAILED, "UI_DBASE_EXTEND_FAILED",
            "Unable to extend configuration database file '%s' to size %#lx: %s", e->dmm_file_name,
            (unsigned long)new_size, why);
      return nullptr;
    }
    size_t old_size = e->dmm_size;
    void *p = remap(e, new_size);
    if (p != dbm) {
      int err = errno;
      report("configuration database size limit exceeded");
      EVENT(LOG_ERR, ACCESS_FAILED, "UI_DBASE_ACCESS_FAILED",
            "Unable to reaccess configuration database file '%s', address %p, size %#lx: %s",
            e->dmm_file_name, p, (unsigned long)new_size,
            p ? plat_strerror(err) : "invalid address");
      // remap may already have given up the old mapping, so the file is cut back and mapped at its
      // former size.
      if (ftruncate(e->dmm_fd, (off_t)old_size) == 0) remap(e, old_size);
      return nullptr;
    }
    if (int rc = dbm_set_vmbase_map(reinterpret_cast<uintptr_t>(dbm), new_size, 1)) {
      report("configuration database size limit exceeded");
      EVENT(LOG_ERR, ACCESS_FAILED, "UI_DBASE_ACCESS_FAILED",
            "Unable to reaccess configuration database file '%s', address %p, size %#lx: %s",
            e->dmm_file_name, dbm, (unsigned long)new_size, plat_strerror(rc));
      remap(e, rd32(dbm, DM_OFF_SIZE));
      return nullptr;
    }
  }
  // Moved only after the growth has succeeded, so a failed request uses up no space.
  wr32(dbm, DM_OFF_TOP, (uint32_t)new_top);
  return static_cast<char *>(dbm) + old_top;
}

// Registers a file without mapping it and returns its descriptor, which the table now owns. The
// entry cannot be found by address until dbm_set_dbmp supplies one; until then file_entry_release
// can drop it by name.
int dbm_file_open(const char *name, int open_flags, uint32_t options) {
  bool quiet = options & DBMF_QUIET;
  int fd = file_open(name, open_flags, quiet);
  if (fd < 0) return -1;
  int slot = slot_search(name, 0, quiet);
  if (slot < 0) {
    close(fd);
    return -1;
  }
  dbm_mmap_t *e = &dbm_mmap_table[slot];
  e->dmm_file_name = strdup(name);
  if (!e->dmm_file_name) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  e->dmm_fd = fd;
  e->dmm_flags = (options & DBMF_POOL) ? DMM_POOL : 0;
  e->dmm_lock_count = 0;
  e->dmm_max_size = 0;
  e->dmm_address = nullptr;
  e->dmm_size = 0;
  raise_top(e);
  return fd;
}

// Closes the descriptor and empties the slot but leaves the memory mapped, so unmapping is up to
// the caller.
void dbm_file_close(dbm_t dbm) {
  dbm_mmap_t *e = find_entry(dbm);
  if (!e) return;
  if (e->dmm_fd >= 0) close(e->dmm_fd);
  release_entry(e);
}

// Links a mapping made elsewhere to the entry of that name; an unknown name is ignored.
void dbm_set_dbmp(const char *name, void *address) {
  for (dbm_mmap_t *e = dbm_mmap_top; e-- > dbm_mmap_table;)
    if (e->dmm_file_name && strcmp(e->dmm_file_name, name) == 0) {
      e->dmm_address = address;
      return;
    }
}

// The string belongs to the table entry and is freed when the entry is released.
const char *dbm_filename(dbm_t dbm) {
  if (!dbm) return nullptr;
  for (auto &e : dbm_mmap_table)
    if (e.dmm_file_name && e.dmm_address == dbm) return e.dmm_file_name;
  return nullptr;
}

int dbm_fd(dbm_t dbm) {
  if (!dbm) return -1;
  for (auto &e : dbm_mmap_table)
    if (e.dmm_file_name && e.dmm_address == dbm) return e.dmm_fd;
  return -1;
}

uint32_t dbm_size(dbm_t dbm) {
  return rd32(dbm, DM_OFF_SIZE);
}
uint32_t dbm_get_top(dbm_t dbm) {
  return rd32(dbm, DM_OFF_TOP);
}
void dbm_set_top(dbm_t dbm, uint32_t top) {
  wr32(dbm, DM_OFF_TOP, top);
}
// The user header starts directly after the control block, and its length is the header_size given
// at creation.
void *dbm_header(dbm_t dbm) {
  return static_cast<char *>(dbm) + DM_CONTROL_SIZE;
}

// Returns the size of the window holding the database, or 0 both for one outside the windows and
// for an unknown address.
size_t dbm_max_size(dbm_t dbm) {
  dbm_mmap_t *e = find_entry(dbm);
  return e ? e->dmm_max_size : 0;
}

// An address that is not in the table gives 0, the same as a flag that is not set.
static int has_flag(dbm_t dbm, unsigned f) {
  dbm_mmap_t *e = find_entry(dbm);
  return e && (e->dmm_flags & f) ? 1 : 0;
}
int dbm_is_readonly(dbm_t dbm) {
  return has_flag(dbm, DMM_READONLY);
}
int dbm_is_pool(dbm_t dbm) {
  return has_flag(dbm, DMM_POOL);
}
int dbm_is_anonymous(dbm_t dbm) {
  return has_flag(dbm, DMM_ANONYMOUS);
}

// Reads the creator text straight from the file, without mapping it or using the table. Returns 0
// on success and 1 if the file cannot be read, is shorter than a control block or has a creator
// that does not begin with "KVD". A NULL buf makes it a pure check.
int dbm_get_creator(char *buf, uint32_t length, const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  unsigned char cb[DM_CONTROL_SIZE];
  ssize_t n = pread(fd, cb, sizeof cb, 0);
  close(fd);
  if (n != (ssize_t)sizeof cb) return 1;
  const char *creator = reinterpret_cast<const char *>(cb) + DM_OFF_CREATOR;
  if (strncmp(creator, "KVD", 3) != 0) return 1;
  if (buf && length) {
    size_t len = strnlen(creator, 255);
    // Longer text is cut to leave room for the terminator: a length of 4 yields just "KVD".
    if (len > length - 1) len = length - 1;
    memcpy(buf, creator, len);
    buf[len] = 0;
  }
  return 0;
}

} // extern "C"
