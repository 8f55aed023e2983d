// Test double of the password-encryption library: "aes256-gcm$" plus the
// hex of the text xor-ed with the master password. Built twice; the second
// build leaves out unrd_decode_crypto_password (and what follows it in the
// lookup order still exists, but the host must stop at the gap).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr char kPrefix[] = "aes256-gcm$";
char g_path[4096];
unsigned g_iteration = 100;
char g_prf[32] = "hmac-sha2-256";

// Master password: the override file's first line, else the environment,
// else a fixed test value.
bool read_master(char *buf, size_t size) {
  if (getenv("KRYPTEL_FAKE_NO_MASTER")) return false;
  if (g_path[0]) {
    FILE *f = fopen(g_path, "r");
    if (!f) return false;
    bool ok = fgets(buf, (int)size, f) != nullptr;
    fclose(f);
    buf[strcspn(buf, "\n")] = '\0';
    return ok && buf[0];
  }
  const char *env = getenv("KRYPTEL_FAKE_MASTER");
  snprintf(buf, size, "%s", env && *env ? env : "fake-master");
  return true;
}

char *encode(const char *master, const char *plain, char *out, size_t room) {
  if (getenv("KRYPTEL_FAKE_FAIL") || !master || !*master) return nullptr;
  size_t len = strlen(plain), mlen = strlen(master);
  if (sizeof kPrefix - 1 + 2 * len + 1 > room) return nullptr;
  size_t o = (size_t)snprintf(out, room, "%s", kPrefix);
  for (size_t i = 0; i < len; i++)
    o += (size_t)snprintf(out + o, room - o, "%02x",
                          (unsigned)((unsigned char)plain[i] ^ (unsigned char)master[i % mlen]));
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char *decode(const char *master, const char *text, char *out, size_t size) {
  if (!master || !*master || strncmp(text, kPrefix, sizeof kPrefix - 1)) return nullptr;
  const char *h = text + sizeof kPrefix - 1;
  size_t hl = strlen(h), mlen = strlen(master);
  if (hl % 2 || hl / 2 + 1 > size) return nullptr;
  for (size_t i = 0; i < hl / 2; i++) {
    int a = hexval(h[2 * i]), b = hexval(h[2 * i + 1]);
    if (a < 0 || b < 0) return nullptr;
    out[i] = (char)((a << 4 | b) ^ (unsigned char)master[i % mlen]);
  }
  out[hl / 2] = '\0';
  return out;
}
} // namespace

// Calls per function, in lookup order, for the tests.
extern "C" {
__attribute__((visibility("default"))) int kryptel_fake_calls[7];
}

EXPORT char *unrd_encode_crypto(const char *plain, char *out, size_t room) {
  kryptel_fake_calls[0]++;
  char m[256];
  return read_master(m, sizeof m) ? encode(m, plain, out, room) : nullptr;
}
EXPORT char *unrd_encode_crypto_password(const char *master, const char *plain, char *out,
                                         size_t room) {
  kryptel_fake_calls[1]++;
  return encode(master, plain, out, room);
}
EXPORT char *unrd_decode_crypto(const char *text, char *out, size_t size) {
  kryptel_fake_calls[2]++;
  char m[256];
  return read_master(m, sizeof m) ? decode(m, text, out, size) : nullptr;
}
#ifndef KRYPTEL_FAKE_DROP_DECODE_PASSWORD
EXPORT char *unrd_decode_crypto_password(const char *master, const char *text, char *out,
                                         size_t size) {
  kryptel_fake_calls[3]++;
  return decode(master, text, out, size);
}
#endif
EXPORT int unrd_ut_override_password_path(const char *path) {
  kryptel_fake_calls[4]++;
  snprintf(g_path, sizeof g_path, "%s", path ? path : "");
  return 0;
}
EXPORT int unrd_set_pbkdf2_crypto_iteration(unsigned count) {
  kryptel_fake_calls[5]++;
  g_iteration = (count >= 10 && count <= 10000) ? count : 100;
  return 0;
}
EXPORT int unrd_set_pbkdf2_crypto_prf(const char *name) {
  kryptel_fake_calls[6]++;
  snprintf(g_prf, sizeof g_prf, "%s", name ? name : "");
  return 0;
}
EXPORT unsigned kryptel_fake_iteration(void) {
  return g_iteration;
}
