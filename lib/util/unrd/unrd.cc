// Password encoding: "$8$" through libkryptel, "$9$" reversible form.
#include <quarn/unrd.h>

#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <quarn/plat_syslog.h>
#include <quarn/strextra.h>
#include <quarn/test_reset.h>

namespace {

// Reversible form: a random first character, 0-2 random fillers chosen by
// it, then per input byte one character per bit group of the row picked by
// position; each character is the previous one advanced by 1 + group value.
constexpr char kAlphabet[] = "ObEog7JM6mVWqtNZBA8UpPyLCIGY5KXikdQRxfu43Tj0h.a2r-wsnel/1vD9FcHSz";
// sizeof counts the closing NUL, so 1 is taken off; every index below is taken modulo 65.
constexpr int kAlpha = sizeof kAlphabet - 1;
static_assert(kAlpha == 65, "alphabet size");
// The entries of a row are bit widths that add up to 8, with 0 ending the row. The widest is 4
// bits, so one step advances by at most 16, well under 65, and the decoder can recover the group
// value from the distance.
constexpr uint8_t kGroups[][4] = {{3, 3, 2, 0}, {2, 3, 3, 0}, {4, 4, 0, 0}, {3, 2, 3, 0},
                                  {2, 2, 4, 0}, {4, 2, 2, 0}, {2, 4, 2, 0}};
constexpr int kRows = sizeof kGroups / sizeof kGroups[0];

int alpha_index(char c) {
  // strchr also finds the terminating NUL, so a zero byte is turned away before the search.
  const char *p = c ? strchr(kAlphabet, c) : nullptr;
  return p ? (int)(p - kAlphabet) : -1;
}
size_t row_len(int row) {
  size_t n = 0;
  while (n < 4 && kGroups[row][n])
    n++;
  return n;
}

// Slots are filled in the order of lookup in initialize_unrd_crypto. loaded means only that dlopen
// succeeded; a slot can still be NULL, so callers test the slot they need.
struct Crypto {
  bool loaded = false;
  void *handle = nullptr;
  unrd_encode_crypto_fn encode = nullptr;
  unrd_encode_crypto_password_fn encode_password = nullptr;
  unrd_decode_crypto_fn decode = nullptr;
  unrd_decode_crypto_password_fn decode_password = nullptr;
  unrd_ut_override_password_path_fn override_path = nullptr;
  unrd_set_pbkdf2_crypto_iteration_fn iteration = nullptr;
  unrd_set_pbkdf2_crypto_prf_fn prf = nullptr;
};
Crypto g;

void reset_crypto() {
  g = Crypto{};
}
QUARN_TEST_RESET(reset_crypto);

template <typename F> bool lookup(const char *name, F *slot) {
  // Clears an older error, so that the message read after dlsym belongs to this name.
  dlerror();
  void *sym = dlsym(g.handle, name);
  if (!sym) {
    const char *e = dlerror();
    plat_syslog(LOG_ERR, "init unrd crypto dlsym failed:%s \n", e ? e : name);
    return false;
  }
  *slot = reinterpret_cast<F>(sym);
  return true;
}

// The generator is seeded once from the kernel, so that the first
// characters differ from process to process.
long next_random() {
  static bool seeded = false;
  if (!seeded) {
    unsigned seed = 0;
    // GRND_NONBLOCK makes the call fail rather than wait when the kernel pool is not ready; time
    // and process id then make the seed.
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != (ssize_t)sizeof seed)
      seed = (unsigned)time(nullptr) ^ (unsigned)getpid();
    srandom(seed);
    seeded = true;
  }
  return random();
}

// explicit_bzero is used because a plain memset before free could be optimized away.
void wipe(void *p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

} // namespace

// Returns 0 once the library is open, even when a lookup failed. A failed dlopen leaves loaded
// false, so each later call tries and logs again.
extern "C" int initialize_unrd_crypto(void) {
  if (g.loaded) return 0;
  g.handle = dlopen(UNRD_LIBRARY, RTLD_LAZY);
  if (!g.handle) {
    const char *e = dlerror();
    plat_syslog(LOG_ERR, "initialize_unrd_crypto dlopen failed:%s \n", e ? e : "");
    return -1;
  }
  // Set before the lookups, so a missing function does not cause the library to be opened and
  // logged again on the next call.
  g.loaded = true;
  // The && chain stops at the first missing name, leaving that slot and all later ones NULL.
  lookup("unrd_encode_crypto", &g.encode) &&
      lookup("unrd_encode_crypto_password", &g.encode_password) &&
      lookup("unrd_decode_crypto", &g.decode) &&
      lookup("unrd_decode_crypto_password", &g.decode_password) &&
#ifdef QUARN_TEST_HOOKS
      // A test hook, exported only from the test build's library.
      lookup("unrd_ut_override_password_path", &g.override_path) &&
#endif
      lookup("unrd_set_pbkdf2_crypto_iteration", &g.iteration) &&
      lookup("unrd_set_pbkdf2_crypto_prf", &g.prf);
  return 0;
}

// Example: "a" is 0x61, bits 011 000 01 under row 0. With first = 0 ('O', no fillers) the groups
// 3, 0, 1 move the index to 4, 5 and 7, giving "Og7M".
extern "C" char *unrd_reversible_encode(const char *plain, char *out, size_t room) {
  if (!plain || !out) return nullptr;
  int first = (int)(next_random() % kAlpha);
  int fillers = first % 3;
  size_t len = strlen(plain);
  // Counts the first character, the fillers and the NUL. As first is random, the same input needs
  // different room from call to call: "abc" takes 10 bytes with first = 0 but 12 with first = 2.
  size_t need = 1 + (size_t)fillers + 1;
  for (size_t i = 0; i < len; i++)
    need += row_len((first + (int)i) % kRows);
  if (need > room) return nullptr;
  size_t o = 0;
  out[o++] = kAlphabet[first];
  int prev = first;
  for (int f = 0; f < fillers; f++) {
    // The last filler becomes the starting point for the first data character, so the decoder has
    // to read the fillers too, not just skip them.
    prev = (int)(next_random() % kAlpha);
    out[o++] = kAlphabet[prev];
  }
  for (size_t i = 0; i < len; i++) {
    unsigned b = (unsigned char)plain[i];
    const uint8_t *row = kGroups[(first + (int)i) % kRows];
    int shift = 8;
    for (int k = 0; k < 4 && row[k]; k++) {
      shift -= row[k];
      unsigned v = (b >> shift) & ((1u << row[k]) - 1);
      // The extra 1 makes neighbouring data characters differ even when a group is 0.
      prev = (prev + 1 + (int)v) % kAlpha;
      out[o++] = kAlphabet[prev];
    }
  }
  out[o] = '\0';
  return out;
}

extern "C" char *unrd_reversible_decode(const char *text, char *out, size_t size) {
  if (!out || !size) return nullptr;
  // Zeroing the whole buffer also terminates the result, since at most size - 1 bytes are written
  // below.
  memset(out, 0, size);
  if (!text || !*text) return nullptr;
  const char *p = text;
  int first = alpha_index(*p++);
  if (first < 0) return nullptr;
  int prev = first;
  for (int f = 0; f < first % 3; f++) {
    if (*p == '\0' || *p == ';') return nullptr;
    if ((prev = alpha_index(*p++)) < 0) return nullptr;
  }
  size_t n = 0;
  while (*p && *p != ';') {
    // A full buffer counts as success with the bytes that fitted; the rest of the text is not
    // checked.
    if (n + 1 >= size) return out;
    const uint8_t *row = kGroups[(first + (int)n) % kRows];
    unsigned b = 0;
    for (int k = 0; k < 4 && row[k]; k++) {
      if (*p == '\0' || *p == ';') goto bad;
      int idx = alpha_index(*p++);
      if (idx < 0) goto bad;
      // C++ remainders can be negative, hence the second modulo: idx 2 after prev 60 gives -59,
      // then 6, the value that moved 60 on to 67 and wrapped to 2.
      int v = ((idx - prev - 1) % kAlpha + kAlpha) % kAlpha;
      // A distance too large for the group's width cannot come from the encoder, so the text is
      // damaged.
      if (v >= (1 << row[k])) goto bad;
      b = b << row[k] | (unsigned)v;
      prev = idx;
    }
    out[n++] = (char)b;
  }
  return out;
bad:
  // Clears the bytes decoded before the damage was met.
  wipe(out, size);
  return nullptr;
}

extern "C" char *unrd_encode_password(const char *master, const char *plain, char *out,
                                      size_t size) {
  initialize_unrd_crypto();
  if (!out || size < 5 || !plain) return nullptr;
  char *r = nullptr;
  // Serves only the log message, to tell a missing function from one that failed.
  bool have = master ? g.encode_password != nullptr : g.encode != nullptr;
  if (master && g.encode_password)
    r = g.encode_password(master, plain, out + UNRD_LEADER_LEN, size - 5);
  else if (!master && g.encode)
    r = g.encode(plain, out + UNRD_LEADER_LEN, size - 5);
  if (r) {
    // The leader goes directly in front of the text, so a result placed elsewhere breaks the
    // contract and ends the process.
    if (r != out + UNRD_LEADER_LEN) {
      plat_syslog(LOG_EMERG, "%s:%d: insist '%s' failed", "unrd", __LINE__,
                  "crypto result == out + 3");
      abort();
    }
    memcpy(out, UNRD_LEADER_CRYPTO, UNRD_LEADER_LEN);
    return out;
  }
  plat_syslog(LOG_WARNING, "unrd_encode_password: %s; storing the reversible form",
              !g.loaded ? "encryption library not loaded"
              : have    ? "encryption failed"
                        : "encryption function missing");
  // Writes over the same area the library was given, so a failed attempt's leftovers are replaced.
  if (!unrd_reversible_encode(plain, out + UNRD_LEADER_LEN, size - 5)) return nullptr;
  memcpy(out, UNRD_LEADER_REVERSIBLE, UNRD_LEADER_LEN);
  return out;
}

extern "C" char *unrd_decode_password(const char *master, const char *text, char *out,
                                      size_t size) {
  if (!text) return nullptr;
  // strncmp stops at the NUL of a shorter text, so "$9" matches neither leader.
  if (!strncmp(text, UNRD_LEADER_CRYPTO, UNRD_LEADER_LEN)) {
    initialize_unrd_crypto();
    if (master) return g.decode_password ? g.decode_password(master, text + 3, out, size) : nullptr;
    return g.decode ? g.decode(text + 3, out, size) : nullptr;
  }
  // The reversible form has no key, so master plays no part here and the library is not loaded.
  if (!strncmp(text, UNRD_LEADER_REVERSIBLE, UNRD_LEADER_LEN))
    return unrd_reversible_decode(text + 3, out, size);
  return nullptr;
}

extern "C" char *unrd_encode(const char *plain, char *out, size_t size) {
  return unrd_encode_password(nullptr, plain, out, size);
}
extern "C" char *unrd_decode(const char *text, char *out, size_t size) {
  return unrd_decode_password(nullptr, text, out, size);
}

extern "C" int unrd_set_pbkdf2_prf(const char *name) {
  initialize_unrd_crypto();
  return g.prf ? g.prf(name) : -1;
}
extern "C" int unrd_set_pbkdf2_iteration(unsigned count) {
  initialize_unrd_crypto();
  return g.iteration ? g.iteration(count) : -1;
}
// The slot is looked up only under QUARN_TEST_HOOKS; other builds get -1 even with the library
// open.
extern "C" int unrd_override_password_path(const char *path) {
  initialize_unrd_crypto();
  return g.override_path ? g.override_path(path) : -1;
}

// The reversible form works on C strings and would stop at a zero byte, so the data goes through
// base-32 first.
extern "C" char *unrd_binary_encode(const void *data, size_t len, char *out, size_t size) {
  if (!data || !len) return nullptr;
  // Rounds up to whole 5-bit characters: 16 bytes are 128 bits, (128 + 4) / 5 = 26.
  size_t chars = (len * 8 + 4) / 5;
  char *tmp = static_cast<char *>(malloc(chars + 1));
  if (!tmp) return nullptr;
  size_t n = string_encode32(data, len, tmp, chars);
  char *r = nullptr;
  if (n) {
    tmp[n] = '\0';
    r = unrd_reversible_encode(tmp, out, size);
  }
  wipe(tmp, chars + 1);
  free(tmp);
  return r;
}

extern "C" void *unrd_binary_decode(const char *text, void *out, size_t size) {
  if (!text || !*text) return nullptr;
  size_t len = strlen(text);
  // len bytes are enough: the first character carries no data and each decoded byte takes at least
  // two more, which leaves room for the NUL.
  char *tmp = static_cast<char *>(malloc(len));
  if (!tmp) return nullptr;
  void *r = nullptr;
  if (unrd_reversible_decode(text, tmp, len)) r = string_decode32(tmp, strlen(tmp), out, size);
  wipe(tmp, len);
  free(tmp);
  return r;
}
