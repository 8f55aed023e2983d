// The "aes256-gcm" form: PBKDF2-HMAC key derivation, AES-256-GCM, unpadded
// base64, and the process-wide PBKDF2 settings.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "kryptel_internal.h"
#include "quarn/dax.h"
#include "quarn/kryptel.h"
#include "quarn/plat_syslog.h"

// OpenSSL reads no configuration file, and so loads no provider or engine
// that OPENSSL_CONF, OPENSSL_MODULES or OPENSSL_ENGINES would name: the first
// initialisation in a process decides, so it is made as the library loads.
__attribute__((constructor)) static void crypto_no_configuration() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

namespace kryptel {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The derivation fills 64 bytes, of which AES-256 reads the first 32 as its key. The salt and IV
// lengths are part of the stored form, so changing them would make existing forms undecodable.
constexpr size_t kSaltLen = 8, kIvLen = 16, kTagLen = 16, kDerivedLen = 64, kKeyLen = 32;
constexpr size_t kPrfFieldMax = 80;
constexpr unsigned kDefaultIterations = 100;

// Process-wide defaults for encoding. Decoding takes its PRF and count from the form itself, so a
// change here does not affect forms already stored.
struct Settings {
  unsigned iterations = kDefaultIterations;
  int prf = 0;
  // Set by the first encode, so the configuration is read once from there.
  bool loaded = false;
  int simulate_failure = 0;
};
Settings g;

struct Prf {
  int number;
  const char *name;
};
// The numbers are shared with prf_name and prf_digest, where any number but 1 and 2 means SHA-256.
// A new PRF needs an entry in all three.
constexpr Prf kPrfs[] = {{1, "hmac-sha1"}, {2, "hmac-sha2-512"}, {0, "hmac-sha2-256"}};

// The number of the PRF the text names whole: -1 when it names none (an
// empty text or a prefix of a name names none).
int prf_match(std::string_view text) {
  for (const Prf &p : kPrfs)
    if (text == p.name) return p.number;
  return -1;
}
const char *prf_name(int number) {
  return number == 1 ? "hmac-sha1" : number == 2 ? "hmac-sha2-512" : "hmac-sha2-256";
}
const EVP_MD *prf_digest(int number) {
  return number == 1 ? EVP_sha1() : number == 2 ? EVP_sha512() : EVP_sha256();
}

// Unpadded: a last group of 8 or 16 bits gives 2 or 3 characters.
std::string b64_encode(const unsigned char *p, size_t n) {
  // Rounds 4n/3 up: 8 bytes give 11 characters, 16 bytes give 22.
  std::string s((n * 4 + 2) / 3, '\0');
  char *o = s.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: 4d 61 6e gives 19, 22, 5 and 46,
    // which is TWFu.
    unsigned v = unsigned(p[i]) << 16 | unsigned(p[i + 1]) << 8 | p[i + 2];
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = kB64[(v >> 6) & 63];
    o[3] = kB64[v & 63];
    o += 4;
  }
  if (i < n) {
    // Missing bytes count as zero bits. A lone 4d gives the indexes 19 and 16, so TQ.
    unsigned v = unsigned(p[i]) << 16 | (i + 1 < n ? unsigned(p[i + 1]) << 8 : 0u);
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    if (i + 1 < n) o[2] = kB64[(v >> 6) & 63];
  }
  return s;
}

// Value of each byte in the alphabet, -1 for every other byte.
constexpr struct B64Values {
  signed char v[256];
  constexpr B64Values() : v() {
    for (int i = 0; i < 256; i++)
      v[i] = -1;
    for (int i = 0; i < 64; i++)
      v[(unsigned char)kB64[i]] = (signed char)i;
  }
} kB64Values;

int b64_value(char c) {
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
  return kB64Values.v[(unsigned char)c];
}

// Decodes text (characters outside the alphabet are skipped) into at most
// room bytes; returns the number written.
size_t b64_decode(std::string_view text, unsigned char *out, size_t room) {
  size_t n = 0;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64_value(c);
    if (v < 0) continue;
    // Older bits may shift out at the top without harm, since only the low bits not yet written
    // matter.
    acc = (acc << 6) | (unsigned)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Input beyond the room is ignored. Fewer than 8 bits left at the end are dropped too: 11
      // characters carry 66 bits, giving 8 bytes and 2 spare bits.
      if (n >= room) break;
      out[n++] = (unsigned char)(acc >> bits);
    }
  }
  return n;
}

// Fills key with kDerivedLen bytes, so the caller must have allocated that many. Encode and decode
// must call it with the same salt, count and PRF to arrive at the same key.
bool derive(const char *master, const unsigned char *salt, unsigned long iterations, int prf,
            SecretBuf &key) {
  return PKCS5_PBKDF2_HMAC(master, (int)strlen(master), salt, (int)kSaltLen, (int)iterations,
                           prf_digest(prf), (int)kDerivedLen, key.bytes()) == 1;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A failed encode leaves an empty string behind, unless its arguments were refused or the random
// bytes could not be had. Decoding does not touch its output on failure.
void fail_out(char *out, size_t size) {
  if (out && size) out[0] = '\0';
}

// Splits off the text up to the next '$'; false when there is none.
bool next_field(std::string_view &rest, std::string_view &field) {
  // On false both views are unchanged. The ciphertext is the last field and has no separator after
  // it, so it is what remains in rest once the others are taken.
  size_t d = rest.find('$');
  if (d == std::string_view::npos) return false;
  field = rest.substr(0, d);
  rest.remove_prefix(d + 1);
  return true;
}

} // namespace

void reset_form_state() {
  // Clears loaded as well, so the next encode reads the configuration again.
  g = Settings{};
  reset_override();
}

} // namespace kryptel

using namespace kryptel;

extern "C" int unrd_set_pbkdf2_crypto_iteration(unsigned count) {
  // A count outside 10 to 10000 selects the default without an error: 5 gives 100. The first
  // encode loads the configuration afterwards, and a valid count there replaces this one.
  g.iterations = count >= 10 && count <= 10000 ? count : kDefaultIterations;
  return 0;
}

// NULL selects the default; a name that names no PRF selects it too and is
// refused (-1), so a caller can tell a typing error from a choice.
extern "C" int unrd_set_pbkdf2_crypto_prf(const char *name) {
  int n = name ? prf_match(name) : 0;
  g.prf = n < 0 ? 0 : n;
  return n < 0 ? -1 : 0;
}

#ifdef QUARN_TEST_HOOKS
extern "C" int unrd_ut_simulate_dbase_failure(int value) {
  g.simulate_failure = value;
  return value;
}
#endif

extern "C" void init_pbkdf2_params_config(void) {
  char err[256] = "";
  bool opened = false;
  // A simulated failure lasts for one call. The value 1 takes the path of a database already open,
  // any other nonzero value the path that gives up.
  if (g.simulate_failure) {
    snprintf(err, sizeof err, "%s",
             g.simulate_failure == 1 ? "Database is already open" : "Unspecified condition");
    g.simulate_failure = 0;
  } else if (dax_open_db("kvd", err, sizeof err) == 0) {
    opened = true;
  }
  // A database that is already open can be read as it is; only the message text tells this case
  // from a real failure. After any other failure the settings stay unchanged.
  if (!opened && !strcasestr(err, "Database is already open")) {
    dax_error(nullptr, "problem with dax_open_db:%s", err);
    return;
  }
  const char *const path[] = {"system", "master-password"};
  // The two settings are independent: one that is missing or refused keeps its present value while
  // the other can still be taken.
  if (const dax_object_t *obj = dax_get_object_by_path(path, 2)) {
    unsigned count;
    if (dax_get_uint_by_name(obj, "iteration-count", &count)) {
      // A count the decoder refuses would make forms that never decode.
      if (count >= 1 && count <= KRYPTEL_DECODE_ITERATION_MAX)
        g.iterations = count;
      else
        plat_syslog(LOG_WARNING, "master-password iteration-count %u out of range 1..%lu, using %u",
                    count, KRYPTEL_DECODE_ITERATION_MAX, g.iterations);
    }
    char name[128];
    if (dax_get_string_by_name(obj, "pseudorandom-function", name, sizeof name)) {
      int n = prf_match(name);
      if (n >= 0)
        g.prf = n;
      else
        plat_syslog(LOG_WARNING, "master-password pseudorandom-function names no PRF, using %s",
                    prf_name(g.prf));
    }
  }
  // Closes only what this call opened, so a database that was open before stays open for its user.
  if (opened && dax_close_db(err, sizeof err) != 0)
    dax_error(nullptr, "issue:%s calling dax_close_db", err);
}

extern "C" char *unrd_encode_crypto_password(const char *master, const char *plain, char *out,
                                             size_t size) {
  if (!master || !plain || !out || !size) return nullptr;
  unsigned char salt[kSaltLen], iv[kIvLen];
  // Fresh salt and IV for every call, so encoding the same password twice gives different forms.
  if (RAND_bytes(salt, sizeof salt) != 1 || RAND_bytes(iv, sizeof iv) != 1) return nullptr;
  if (!g.loaded) {
    // Set before loading, so a failed load is not repeated by later encodes.
    g.loaded = true;
    init_pbkdf2_params_config();
  }
  // Taken once, so that the header written into the form and the key derivation use the same
  // values.
  const unsigned iterations = g.iterations;
  const int prf = g.prf;

  char head[64];
  snprintf(head, sizeof head, "%s$%s$%u$", KRYPTEL_SCHEME, prf_name(prf), iterations);
  std::string text = head + b64_encode(salt, sizeof salt) + "$" + b64_encode(iv, sizeof iv) + "$";
  // Spares the costly derivation when even the header does not fit. Equality is too long as well,
  // because the NUL needs a byte.
  if (text.size() >= size) {
    fail_out(out, size);
    return nullptr;
  }

  SecretBuf key(kDerivedLen);
  size_t len = strlen(plain);
  std::string cipher(len + 16, '\0');
  unsigned char tag[kTagLen];
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  // The chain stops at the first failure, and its order matters: the tag exists only after the
  // final step. No IV length is set, so GCM reads its default of 12 bytes, while the form carries
  // all 16. Decoding does the same, and the two must stay alike.
  bool ok = key && ctx && derive(master, salt, iterations, prf, key) &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes(), iv) == 1 &&
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(cipher.data()), &n,
                              reinterpret_cast<const unsigned char *>(plain), (int)len) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(cipher.data()) + n,
                                &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag) == 1;
  ctx.reset();
  // Done before ok is looked at, so the key is wiped on failure too.
  key.wipe();
  if (!ok) {
    fail_out(out, size);
    return nullptr;
  }
  // The tag goes before the ciphertext, in the order the decoder splits the fields. GCM keeps the
  // length, so 5 bytes of plain text add 7 characters here.
  text += b64_encode(tag, sizeof tag) + "$" +
          b64_encode(reinterpret_cast<const unsigned char *>(cipher.data()), (size_t)(n + fin));
  if (text.size() >= size) {
    fail_out(out, size);
    return nullptr;
  }
  memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

extern "C" char *unrd_decode_crypto_password(const char *master, const char *form, char *out,
                                             size_t size) {
  if (!master || !form || !out || !size) return nullptr;
  // Both views point into the caller's string, which must stay unchanged during the call.
  std::string_view rest(form), field;
  if (!next_field(rest, field) || field != KRYPTEL_SCHEME) return nullptr;
  if (!next_field(rest, field) || field.size() > kPrfFieldMax) return nullptr;
  int prf = prf_match(field);
  if (prf < 0) return nullptr;

  // The count as strtoul reads it (base 0), ended by '$'.
  std::string count_text(rest.substr(0, rest.find('$')));
  // Equal sizes mean that no separator was found, so the fields after the count are missing.
  if (count_text.size() == rest.size()) return nullptr;
  errno = 0;
  char *end = nullptr;
  // Base 0 lets 100, 0x64 and 0144 all mean one hundred. An empty field reads as 0 and is refused
  // below.
  unsigned long iterations = strtoul(count_text.c_str(), &end, 0);
  if (*end != '\0' || errno == ERANGE) return nullptr;
  // A stored form must not make the derivation fail or run for hours.
  if (iterations == 0 || iterations > KRYPTEL_DECODE_ITERATION_MAX) return nullptr;
  rest.remove_prefix(count_text.size() + 1);

  // Zeroed so that a field decoding to fewer bytes still leaves every byte defined; longer fields
  // are cut at the array size.
  unsigned char salt[kSaltLen] = {}, iv[kIvLen] = {}, tag[kTagLen] = {};
  if (!next_field(rest, field)) return nullptr;
  b64_decode(field, salt, sizeof salt);
  if (!next_field(rest, field)) return nullptr;
  b64_decode(field, iv, sizeof iv);
  if (!next_field(rest, field)) return nullptr;
  b64_decode(field, tag, sizeof tag);

  // An upper bound: 7 characters hold at most 5 bytes. Skipped characters make clen smaller, and
  // only clen bytes are decrypted.
  std::string cipher(3 * rest.size() / 4, '\0');
  size_t clen = b64_decode(rest, reinterpret_cast<unsigned char *>(cipher.data()), cipher.size());

  SecretBuf key(kDerivedLen);
  SecretBuf plain(clen + 16);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  // The tag must be set before the final step, which compares it. Until that succeeds the
  // decrypted bytes are unverified, so they stay in plain and are copied to out only afterwards.
  bool ok =
      key && plain && ctx && derive(master, salt, iterations, prf, key) &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes(), iv) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.bytes(), &n,
                        reinterpret_cast<const unsigned char *>(cipher.data()), (int)clen) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.bytes() + n, &fin) == 1;
  ctx.reset();
  key.wipe();
  size_t plen = (size_t)(n + fin);
  // The extra byte is for the NUL: a password of 8 characters needs a buffer of 9.
  if (!ok || plen + 1 > size) return nullptr;
  memcpy(out, plain.get(), plen);
  out[plen] = '\0';
  return out;
}

extern "C" char *unrd_encode_crypto(const char *plain, char *out, size_t size) {
  SecretBuf master(1024);
  if (!master || !read_master_password(master.get(), master.size(), true)) return nullptr;
  return unrd_encode_crypto_password(master.get(), plain, out, size);
}

extern "C" char *unrd_decode_crypto(const char *form, char *out, size_t size) {
  SecretBuf master(1024);
  if (!master || !read_master_password(master.get(), master.size(), true)) return nullptr;
  char *r = unrd_decode_crypto_password(master.get(), form, out, size);
  // Any failure of the first attempt leads here, a too small output buffer included. The other
  // master password is then read into the same buffer, wiped first, and tried once. If the first
  // read itself fails, there is no second attempt.
  if (!r) {
    master.wipe();
    if (read_master_password(master.get(), master.size(), false))
      r = unrd_decode_crypto_password(master.get(), form, out, size);
  }
  return r;
}
