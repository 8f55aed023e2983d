/*
 * Answers sysctlbyname from an in-memory table of typed values. A call takes the state lock, loads
 * the table file on first use, counts the read or write, and then goes either to a handler
 * registered for the name, run with the lock released, or to the table entry. The setters load the
 * file before they store, so their values win over its lines. The GNF and page handlers keep their
 * data outside this state, so a reset drops the handlers but not that data.
 */
#include "quarn/sysctl.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/kvfile.h"
#include "quarn/plat_fixed.h"
#include "quarn/seams.h"
#include "quarn/test_reset.h"

namespace {

// The four integer kinds have a fixed size that writes must match; Str always ends in a NUL, Hex
// takes any length, and Error holds no bytes, just an errno.
enum class Kind { Int, Uint, I64, U64, Str, Hex, Error };

struct Entry {
  Kind kind = Kind::Hex;
  std::string bytes; // the value as the kernel would hand it out
  int err = 0;
};

// mu guards every other member. The std::less<> maps can be searched with a C string without
// building a std::string.
struct State {
  std::mutex mu;
  bool loaded = false;
  std::map<std::string, Entry, std::less<>> table;
  std::map<std::string, sysctl_shim_handler_t, std::less<>> handlers;
  std::map<std::string, int, std::less<>> reads, writes;
};

// Allocated once and never freed, so calls made during static destruction still find it.
State &st() {
  static State *s = new State;
  return *s;
}

const struct {
  const char *name;
  int err;
} kErrnos[] = {
    {"ENOENT", ENOENT},   {"EPERM", EPERM},   {"EINVAL", EINVAL}, {"ENOMEM", ENOMEM},
    {"EIO", EIO},         {"EACCES", EACCES}, {"EBUSY", EBUSY},   {"EOPNOTSUPP", EOPNOTSUPP},
    {"ENOTDIR", ENOTDIR}, {"EFAULT", EFAULT}, {"ESRCH", ESRCH},   {"EAGAIN", EAGAIN}};

bool parse_errno(std::string_view s, int *err) {
  for (auto &e : kErrnos)
    if (s == e.name) return *err = e.err, true;
  // Not a known name, so it may be a number: "!5" fails with errno 5. Zero and negative numbers
  // are refused, since an error entry needs a real errno.
  std::string t(s);
  char *end = nullptr;
  long v = strtol(t.c_str(), &end, 0);
  if (t.empty() || *end || v <= 0) return false;
  *err = (int)v;
  return true;
}

// Copies the value in host byte order, as a caller's own variable would hold it.
template <typename T> std::string raw(T v) {
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

bool parse_number(std::string_view s, bool is_signed, unsigned long long *out) {
  std::string t(s);
  if (t.empty()) return false;
  char *end = nullptr;
  // strtoll and strtoull report overflow through errno alone, so it has to be clear beforehand.
  // Base 0 accepts decimal, 0x hex and octal with a leading 0.
  errno = 0;
  unsigned long long v;
  if (is_signed)
    v = (unsigned long long)strtoll(t.c_str(), &end, 0);
  else
    v = strtoull(t.c_str(), &end, 0);
  if (*end || errno) return false;
  *out = v;
  return true;
}

// On failure e may be half filled, so the caller must drop it.
bool parse_value(std::string_view v, Entry *e) {
  if (!v.empty() && v.front() == '!') {
    e->kind = Kind::Error;
    return parse_errno(v.substr(1), &e->err);
  }
  size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view type = v.substr(0, colon), val = v.substr(colon + 1);
  unsigned long long n = 0;
  if (type == "int" || type == "uint") {
    if (!parse_number(val, type == "int", &n)) return false;
    e->kind = type == "int" ? Kind::Int : Kind::Uint;
    // The cast keeps the low 32 bits: -2 is stored as 0xfffffffe, which reads back as -2 through
    // an int.
    e->bytes = raw((uint32_t)n);
  } else if (type == "i64" || type == "u64") {
    if (!parse_number(val, type == "i64", &n)) return false;
    e->kind = type == "i64" ? Kind::I64 : Kind::U64;
    e->bytes = raw((uint64_t)n);
  } else if (type == "str") {
    e->kind = Kind::Str;
    // The NUL is part of the value and of its reported size: "hello world" takes 12 bytes.
    e->bytes = std::string(val) + '\0';
  } else if (type == "hex") {
    e->kind = Kind::Hex;
    e->bytes.clear();
    std::string digits;
    for (char c : val)
      if (c != ' ' && c != ':' && c != '.' && c != '_') digits += c;
    // Runs after the separators are gone, so a 0x prefix counts only at the very start of the
    // digits.
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
      digits.erase(0, 2);
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
      char pair[3] = {digits[i], digits[i + 1], 0};
      char *end = nullptr;
      long b = strtol(pair, &end, 16);
      if (*end) return false;
      e->bytes += (char)b;
    }
  } else {
    return false;
  }
  return true;
}

// Takes a table line into s (the caller holds its lock).
quarn::kvfile_entry_fn table_entry(State &s) {
  // The entry reaches the table only once it has parsed whole, so a bad line leaves an earlier
  // value alone. A repeated name takes the last good value.
  return [&s](std::string_view name, std::string_view value) {
    Entry e;
    if (!parse_value(value, &e)) return false;
    s.table[std::string(name)] = std::move(e);
    return true;
  };
}

void ensure_loaded(State &s) {
  if (s.loaded) return;
  // Set before reading, so a missing or faulty file is tried once and not again until a reset.
  s.loaded = true;
  // The table file a test names, else the fixed one; without either every
  // name is absent.
  const char *given = QUARN_SEAM(QUARN_SYSCTL_FILE);
  if (quarn::kvfile_read_fixed(QUARN_SYSCTL_PATH, given, "sysctl", table_entry(s)) > 0)
    fprintf(stderr, "sysctl: %s: lines that are not name = TYPE:VALUE ignored\n",
            given ? given : QUARN_SYSCTL_PATH);
}

void log_write(const char *name, const Entry &e) {
#ifdef QUARN_TEST_HOOKS
  const char *log = QUARN_SEAM(QUARN_SYSCTL_LOG);
  if (!log) return;
  FILE *f = fopen(log, "ae");
  if (!f) return;
  // Logs in the table's own line format. Uint is written as int too, and 64-bit values as hex
  // bytes in memory order.
  if ((e.kind == Kind::Int || e.kind == Kind::Uint) && e.bytes.size() == 4) {
    int32_t v;
    memcpy(&v, e.bytes.data(), 4);
    fprintf(f, "%s = int:%" PRId32 "\n", name, v);
  } else if (e.kind == Kind::Str) {
    fprintf(f, "%s = str:%s\n", name, e.bytes.c_str());
  } else {
    fprintf(f, "%s = hex:", name);
    for (unsigned char c : e.bytes)
      fprintf(f, "%02x", c);
    fprintf(f, "\n");
  }
  fclose(f);
#endif
}

void reset_state() {
  State &s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  s.loaded = false;
  s.table.clear();
  s.handlers.clear();
  s.reads.clear();
  s.writes.clear();
}

void set_entry(const char *name, Entry e) {
  State &s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  // Loads first; otherwise the later load could replace the value set here with the file's line.
  ensure_loaded(s);
  s.table[name] = std::move(e);
}

// Counts a call of name; only its first call adds an entry.
void count(std::map<std::string, int, std::less<>> &m, const char *name) {
  if (auto it = m.find(name); it != m.end())
    it->second++;
  else
    m.emplace(name, 1);
}

int sysctl_locked(const char *name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
  State &s = st();
  std::unique_lock<std::mutex> lk(s.mu);
  ensure_loaded(s);
  // Counted before any lookup, so absent names, error entries and refused writes count as well.
  if (oldp || oldlenp) count(s.reads, name);
  if (newp) count(s.writes, name);
  if (auto h = s.handlers.find(name); h != s.handlers.end()) {
    sysctl_shim_handler_t fn = h->second;
    // The mutex is not recursive: a handler that calls back into this interface would deadlock if
    // the lock were still held. fn is copied out because h must not be used after the unlock.
    lk.unlock();
    return fn(name, oldp, oldlenp, newp, newlen);
  }
  auto it = s.table.find(name);
  if (it == s.table.end()) {
    errno = ENOENT;
    return -1;
  }
  Entry &e = it->second;
  if (e.kind == Kind::Error) {
    errno = e.err;
    return -1;
  }
  if (oldp && !oldlenp) {
    errno = EINVAL;
    return -1;
  }
  // A short read is remembered, not returned at once, so a write in the same call still takes
  // place.
  int rc = 0, err = 0;
  if (oldlenp) {
    if (!oldp) {
      *oldlenp = e.bytes.size();
    } else {
      // With room for 4 of 12 bytes, 4 are copied, *oldlenp becomes 4 and the call ends in ENOMEM.
      size_t n = e.bytes.size() < *oldlenp ? e.bytes.size() : *oldlenp;
      memcpy(oldp, e.bytes.data(), n);
      if (n < e.bytes.size()) rc = -1, err = ENOMEM;
      *oldlenp = n;
    }
  }
  if (newp) {
    bool fixed =
        e.kind == Kind::Int || e.kind == Kind::Uint || e.kind == Kind::I64 || e.kind == Kind::U64;
    // Refused after the read half, so the old value may already have been copied out.
    if (fixed && newlen != e.bytes.size()) {
      errno = EINVAL;
      return -1;
    }
    e.bytes.assign(static_cast<const char *>(newp), newlen);
    // Restores the closing NUL when the writer left it out: 3 bytes "abc" are kept as 4.
    if (e.kind == Kind::Str && (e.bytes.empty() || e.bytes.back() != '\0')) e.bytes += '\0';
    log_write(name, e);
  }
  // Set last because logging the write may change errno.
  if (rc) errno = err;
  return rc;
}

} // namespace

// A C entry point: a failed allocation of the stand-in is ENOMEM.
extern "C" int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                            size_t newlen) {
  if (!name) {
    errno = EINVAL;
    return -1;
  }
  // An exception must not unwind into C callers.
  try {
    return sysctl_locked(name, oldp, oldlenp, newp, newlen);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
}

// A null fn removes the handler, and the name is then answered from the table again.
extern "C" void sysctl_shim_register(const char *name, sysctl_shim_handler_t fn) {
  State &s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  if (fn)
    s.handlers[name] = fn;
  else
    s.handlers.erase(std::string(name));
}

extern "C" void sysctl_shim_reset(void) {
  reset_state();
}

extern "C" void sysctl_shim_set_int(const char *name, int value) {
  set_entry(name, Entry{Kind::Int, raw((int32_t)value), 0});
}
extern "C" void sysctl_shim_set_u64(const char *name, unsigned long long value) {
  set_entry(name, Entry{Kind::U64, raw((uint64_t)value), 0});
}
extern "C" void sysctl_shim_set_str(const char *name, const char *value) {
  set_entry(name, Entry{Kind::Str, std::string(value) + '\0', 0});
}
extern "C" void sysctl_shim_set_blob(const char *name, const void *data, size_t len) {
  set_entry(name, Entry{Kind::Hex, std::string(static_cast<const char *>(data), len), 0});
}
extern "C" void sysctl_shim_set_error(const char *name, int err) {
  set_entry(name, Entry{Kind::Error, {}, err});
}
extern "C" void sysctl_shim_unset(const char *name) {
  State &s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  // Without the load first, a later one could bring the erased name back from the file.
  ensure_loaded(s);
  s.table.erase(std::string(name));
}

extern "C" int sysctl_shim_read_count(const char *name) {
  State &s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.reads.find(name);
  return it == s.reads.end() ? 0 : it->second;
}
extern "C" int sysctl_shim_writes(const char *name) {
  State &s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.writes.find(name);
  return it == s.writes.end() ? 0 : it->second;
}

extern "C" int sysctl_shim_load_file(const char *path) {
  State &s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  // The usual file goes in first, so lines from path override it.
  ensure_loaded(s);
  return quarn::kvfile_read(path, table_entry(s));
}

/* Guest network functions: per-GNF FPC masks (GNF ids 1..10). */
namespace {
std::mutex gnf_mu;
// Indexed by GNF id; slot 0 stays unused. Guarded by gnf_mu.
uint64_t gnf_masks[11];

int gnf_fpc_mask(const char *, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
  if (!newp || newlen != 8) {
    errno = EINVAL;
    return -1;
  }
  uint64_t req;
  memcpy(&req, newp, 8);
  // Bit 0 selects set or get, bits 1 to 7 hold the GNF id and the rest the mask. 0x3007 is a set
  // for GNF 3 with mask 0x30, slots 4 and 5.
  unsigned gnf = (unsigned)(req >> 1) & 0x7f;
  if (gnf < 1 || gnf > 10) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lk(gnf_mu);
  if (req & 1) {
    gnf_masks[gnf] = req >> 8;
    return 0;
  }
  if (!oldp || !oldlenp || *oldlenp < 8) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(oldp, &gnf_masks[gnf], 8);
  *oldlenp = 8;
  return 0;
}

int bsys_fpc_gnf_id(const char *, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
  if (!newp || newlen != 4 || !oldp || !oldlenp || *oldlenp < 4) {
    errno = EINVAL;
    return -1;
  }
  uint32_t slot;
  memcpy(&slot, newp, 4);
  uint32_t id = 0;
  std::lock_guard<std::mutex> lk(gnf_mu);
  // A mask has 56 bits, so higher slots belong to no one and id stays 0. If several GNFs claim a
  // slot, the lowest id wins.
  for (unsigned g = 1; g <= 10 && slot < 56; g++)
    if (gnf_masks[g] >> slot & 1) {
      id = g;
      break;
    }
  memcpy(oldp, &id, 4);
  *oldlenp = 4;
  return 0;
}
} // namespace

extern "C" void sysctl_shim_install_gnf_model(void) {
  {
    // The block releases gnf_mu before registering takes the state lock, so the two are never held
    // together.
    std::lock_guard<std::mutex> lk(gnf_mu);
    memset(gnf_masks, 0, sizeof gnf_masks);
  }
  sysctl_shim_register("hw.re.gnf_fpc_mask", gnf_fpc_mask);
  sysctl_shim_register("hw.re.bsys_fpc_gnf_id", bsys_fpc_gnf_id);
}

QUARN_TEST_RESET(reset_state);

namespace {
std::atomic<const void *> kushmem_page{nullptr};

// "vm.kushmem": the new value 1 asks for the page; its address comes back
// at the host's pointer width.
int kushmem(const char *, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
  int32_t req = 0;
  if (!newp || newlen != sizeof req || !oldp || !oldlenp || *oldlenp < sizeof(void *)) {
    errno = EINVAL;
    return -1;
  }
  memcpy(&req, newp, sizeof req);
  // Loaded once, so the check and the copy see the same pointer. It can be null here if the page
  // was removed after the handler had been looked up.
  const void *page = kushmem_page.load();
  if (req != 1 || !page) {
    errno = page ? EINVAL : ENOENT;
    return -1;
  }
  memcpy(oldp, &page, sizeof page);
  *oldlenp = sizeof page;
  return 0;
}
} // namespace

extern "C" void sysctl_shim_set_kushmem(const void *page) {
  // Stored before registering, so a call that finds the new handler also finds the page.
  kushmem_page.store(page);
  sysctl_shim_register("vm.kushmem", page ? kushmem : nullptr);
}
