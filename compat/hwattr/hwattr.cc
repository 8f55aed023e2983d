/*
 * Answers attribute lookups from a table in memory that is filled from a key-value file on first
 * use. Lookups and the setters share one mutex-guarded state, and both load the file before they
 * touch the table. A reset empties the table and the read counts, so the next lookup or setter
 * reads the file again.
 */
#include "quarn/hwattr.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "quarn/kvfile.h"
#include "quarn/plat_fixed.h"
#include "quarn/seams.h"
#include "quarn/test_reset.h"

namespace {

// A nonzero rc takes precedence over the bytes, which are then never copied out.
struct Attr {
  bool text = false;
  std::string bytes;
  int rc = 0;
};

struct State {
  std::mutex mu;
  bool loaded = false;
  std::map<std::string, Attr, std::less<>> table;
  std::map<std::string, int, std::less<>> reads;
};

State &st() {
  // Allocated once and never freed, so it stays usable while other static objects are being
  // destroyed.
  static State *s = new State;
  return *s;
}

// Splits at the first colon only, so "str:a:b" yields the text "a:b". Numbers use base 0:
// "u8:0x10" is 16 and "u8:010" is 8.
bool parse_value(std::string_view v, Attr *a) {
  size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view type = v.substr(0, colon);
  std::string val(v.substr(colon + 1));
  if (type == "str") {
    a->text = true;
    a->bytes = val;
    return true;
  }
  // strtoull would turn an empty string into 0 with no trailing characters, so it has to be
  // refused here; empty text is accepted above.
  if (val.empty()) return false;
  char *end = nullptr;
  unsigned long long n = strtoull(val.c_str(), &end, 0);
  if (*end) return false;
  if (type == "u8") {
    a->bytes.assign(1, (char)(uint8_t)n);
  } else if (type == "u32") {
    uint32_t w = (uint32_t)n;
    a->bytes.assign(reinterpret_cast<const char *>(&w), 4);
  } else if (type == "rc") {
    a->rc = (int)n;
  } else {
    return false;
  }
  return true;
}

void ensure_loaded(State &s) {
  if (s.loaded) return;
  // Set before reading, so a file that yields nothing is not tried again until a reset.
  s.loaded = true;
  // The attribute file a test names, else the fixed one.
  const char *given = QUARN_SEAM(QUARN_HWATTR_FILE);
  const char *file = given ? given : QUARN_HWATTR_PATH;
  quarn::kvfile_read_fixed(
      QUARN_HWATTR_PATH, given, "hwattr",
      [&](std::string_view name, std::string_view value) {
        Attr a;
        if (!parse_value(value, &a)) return false;
        s.table[std::string(name)] = std::move(a);
        return true;
      },
      [&](const std::string &line) {
        fprintf(stderr, "hwattr: %s: ignored line: %s\n", file, line.c_str());
      });
}

void set(const char *name, Attr a) {
  State &s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  // Loading first keeps a later load from overwriting the value set here.
  ensure_loaded(s);
  s.table[name] = std::move(a);
}

void reset_state() {
  State &s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  s.loaded = false;
  s.table.clear();
  s.reads.clear();
}

} // namespace

extern "C" int hwattr_get_value(const char *name, void *buf, size_t size) {
  if (!name) return HWATTR_NOT_PRESENT;
  State &s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  ensure_loaded(s);
  // Counted before the search, so lookups of absent names are included.
  s.reads[name]++;
  auto it = s.table.find(name);
  if (it == s.table.end()) return HWATTR_NOT_PRESENT;
  const Attr &a = it->second;
  if (a.rc) return a.rc;
  // Without a buffer the call still tells whether the name is present, because absence and rc were
  // handled above.
  if (!buf || size == 0) return 0;
  if (a.text) {
    // Size is at least 1 here, so the subtraction cannot wrap. "re-main" with size 5 copies 4
    // characters and ends as "re-m".
    size_t n = a.bytes.size() < size - 1 ? a.bytes.size() : size - 1;
    memcpy(buf, a.bytes.data(), n);
    static_cast<char *>(buf)[n] = '\0';
  } else {
    // Copies the smaller of the two lengths: a u8 read into a 4-byte buffer changes only its first
    // byte.
    memcpy(buf, a.bytes.data(), a.bytes.size() < size ? a.bytes.size() : size);
  }
  return 0;
}

extern "C" void hwattr_shim_reset(void) {
  reset_state();
}
extern "C" void hwattr_shim_set_u8(const char *name, unsigned char value) {
  set(name, Attr{false, std::string(1, (char)value), 0});
}
extern "C" void hwattr_shim_set_u32(const char *name, unsigned int value) {
  uint32_t w = value;
  set(name, Attr{false, std::string(reinterpret_cast<const char *>(&w), 4), 0});
}
extern "C" void hwattr_shim_set_str(const char *name, const char *value) {
  set(name, Attr{true, value, 0});
}
extern "C" void hwattr_shim_set_rc(const char *name, int rc) {
  set(name, Attr{false, {}, rc});
}
extern "C" int hwattr_shim_read_count(const char *name) {
  State &s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.reads.find(name);
  return it == s.reads.end() ? 0 : it->second;
}

QUARN_TEST_RESET(reset_state);
