// Software stand-in of the TPM utility library, loaded by path. "Binding"
// is AES-256-GCM under a 32-byte key kept in the bind-key file; it is a test
// double, not a security boundary. The key directory is /var/db, taken only
// when owned by root and not writable by others. Test builds: TRUSTMOD_DIR
// names it (else /var/db under the test root); TRUSTMOD_FAIL=bind|unbind|long
// makes bind or unbind fail, or unbind claim more bytes than it wrote;
// TRUSTMOD_LOG names a file that receives one line per call.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarn/plat_fixed.h"
#include "quarn/seams.h"

namespace {

// OpenSSL reads no configuration file, and so loads no provider or engine
// that OPENSSL_CONF, OPENSSL_MODULES or OPENSSL_ENGINES would name: the first
// initialisation in a process decides, so it is made as the library loads.
__attribute__((constructor)) void crypto_no_configuration() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

constexpr size_t kKeyLen = 32, kNonce = 12, kTag = 16;
enum { kOk = 0, kNoKey = 2, kSize = 3, kBadData = 4, kAuth = 5, kFailBind = 7, kFailUnbind = 8 };

void note(const char *fmt, ...) {
  const char *log = QUARN_SEAM(TRUSTMOD_LOG);
  if (!log) return;
  FILE *f = fopen(log, "ae");
  if (!f) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fputc('\n', f);
  fclose(f);
}

bool failing(const char *what) {
  const char *f = QUARN_SEAM(TRUSTMOD_FAIL);
  return f && strcmp(f, what) == 0;
}

// "" when the fixed directory is refused.
std::string key_dir() {
  // /var/db, under the test root when one is set (this library carries no
  // state of its own: it is loaded and unloaded by path).
  std::string given;
  if (const char *d = QUARN_SEAM(TRUSTMOD_DIR))
    given = d;
  else if (const char *root = QUARN_SEAM(QUARN_TEST_ROOT))
    given = std::string(root) + QUARN_TRUSTMOD_KEY_DIR;
  const char *d = plat_fixed_dir(QUARN_TRUSTMOD_KEY_DIR, given.empty() ? nullptr : given.c_str(),
                                 "TPM stand-in key directory");
  return d ? d : "";
}

bool read_key(const char *path, unsigned char key[kKeyLen]) {
  if (!path) return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  ssize_t n = read(fd, key, kKeyLen);
  close(fd);
  return n == (ssize_t)kKeyLen;
}

struct Ctx {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

} // namespace

extern "C" {

__attribute__((visibility("default"))) int Crvn_TPM_IsTPM_Enabled(uintptr_t arg) {
  note("IsTPM_Enabled %lu", (unsigned long)arg);
  return 1;
}

__attribute__((visibility("default"))) int Crvn_TPM_IsTPM_Owned(uintptr_t arg) {
  note("IsTPM_Owned %lu", (unsigned long)arg);
  return 1;
}

__attribute__((visibility("default"))) int Crvn_TPM_TakeOwnership(void) {
  note("TakeOwnership");
  return 0;
}

// Creates <dir>/mbk.bin with a fresh key unless it exists. The key is
// written whole to an unnamed file that is then linked at the name, so a
// failure or a kill never leaves part of a key there.
__attribute__((visibility("default"))) int Crvn_TPM_CreateBindKey(uintptr_t arg) {
  std::string dir = key_dir();
  if (dir.empty()) return kNoKey;
  std::string path = dir + "/mbk.bin";
  note("CreateBindKey %lu %s", (unsigned long)arg, path.c_str());
  // Only a key file of our own counts as one: not a link, not a FIFO.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? kOk : kNoKey;
  if (errno != ENOENT) return kNoKey;
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return kNoKey;
  unsigned char key[kKeyLen];
  bool ok = RAND_bytes(key, sizeof key) == 1 && write(fd, key, sizeof key) == (ssize_t)sizeof key &&
            fsync(fd) == 0;
  explicit_bzero(key, sizeof key);
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  ok = ok && linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  if (close(fd) != 0 && ok) {
    unlink(path.c_str());
    ok = false;
  }
  return ok ? kOk : kNoKey;
}

__attribute__((visibility("default"))) int Crvn_TPM_BindData(const char *bindkey,
                                                             const unsigned char *data,
                                                             uint32_t len, uint32_t *inout,
                                                             unsigned char *out) {
  note("BindData %s %u", bindkey ? bindkey : "(null)", len);
  if (failing("bind")) return kFailBind;
  if (!data || !inout || !out) return kBadData;
  if (kNonce + kTag + len > *inout) {
    *inout = (uint32_t)(kNonce + kTag + len);
    return kSize;
  }
  unsigned char key[kKeyLen];
  if (!read_key(bindkey, key)) return kNoKey;
  Ctx ctx;
  int n = 0, fin = 0;
  bool ok = ctx.c && RAND_bytes(out, kNonce) == 1 &&
            EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, key, out) == 1 &&
            EVP_EncryptUpdate(ctx.c, out + kNonce + kTag, &n, data, (int)len) == 1 &&
            EVP_EncryptFinal_ex(ctx.c, out + kNonce + kTag + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, kTag, out + kNonce) == 1;
  explicit_bzero(key, sizeof key);
  if (!ok) return kBadData;
  *inout = (uint32_t)(kNonce + kTag + len);
  return kOk;
}

__attribute__((visibility("default"))) int Crvn_TPM_UnBindData(const char *bindkey, uint32_t len,
                                                               const unsigned char *data,
                                                               uint32_t *inout,
                                                               unsigned char *out) {
  note("UnBindData %s %u %u", bindkey ? bindkey : "(null)", len, inout ? *inout : 0);
  if (failing("unbind")) return kFailUnbind;
  if (!data || !inout || !out || len < kNonce + kTag) return kBadData;
  uint32_t plen = len - (uint32_t)(kNonce + kTag);
  if (plen > *inout) {
    *inout = plen;
    return kSize;
  }
  unsigned char key[kKeyLen];
  if (!read_key(bindkey, key)) return kNoKey;
  Ctx ctx;
  int n = 0, fin = 0;
  bool ok = ctx.c && EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, key, data) == 1 &&
            EVP_DecryptUpdate(ctx.c, out, &n, data + kNonce + kTag, (int)plen) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, kTag,
                                const_cast<unsigned char *>(data + kNonce)) == 1 &&
            EVP_DecryptFinal_ex(ctx.c, out + n, &fin) == 1;
  explicit_bzero(key, sizeof key);
  if (!ok) {
    explicit_bzero(out, plen);
    return kAuth;
  }
  if (!failing("long")) *inout = plen;
  return kOk;
}

#ifndef TRUSTMOD_NO_FW_VERSION
// Writes major and minor through the first two words when they are set.
__attribute__((visibility("default"))) int Crvn_TPM_GetFirmwareVersion(uintptr_t a, uintptr_t b,
                                                                       uintptr_t c, uintptr_t d) {
  note("GetFirmwareVersion");
  if (a) *reinterpret_cast<uint32_t *>(a) = 1;
  if (b) *reinterpret_cast<uint32_t *>(b) = 2;
  (void)c;
  (void)d;
  return 0;
}
#endif
}
