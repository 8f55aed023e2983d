/*
 * Sets up one test root per process for the fuzz targets and supplies the host password routines.
 * The first root() call points the environment at a fresh temporary folder, writes a fixed bind
 * key, binds the master encryption key and saves the resulting file's bytes in g_mek. Targets then
 * overwrite files through put(), and restore_mek() writes the saved bytes back.
 */
#include "fuzz_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "quarn/kryptel.h"

// The host's routines as the host gives them: "$8$" text goes to the
// library's "aes256-gcm" form with the key as the password.
extern "C" char *unrd_encode_password(const char *master, const char *plain, char *out,
                                      size_t size) {
  // Leaves room for the three prefix bytes and at least the terminating NUL; with less, size - 3
  // would be zero or wrap.
  if (size < 4) return nullptr;
  memcpy(out, "$8$", 3);
  return unrd_encode_crypto_password(master, plain, out + 3, size - 3) ? out : nullptr;
}
extern "C" char *unrd_decode_password(const char *master, const char *text, char *out,
                                      size_t size) {
  if (strncmp(text, "$8$", 3) != 0) return nullptr;
  return unrd_decode_crypto_password(master, text + 3, out, size);
}

namespace kryptel_fuzz {
namespace {

std::string g_mek; // mek.bin as the bind left it

void fail(const char *what) {
  fprintf(stderr, "kryptel fuzz set-up: %s\n", what);
  abort();
}

std::string make_root() {
  char tmpl[] = "/tmp/kryptel-fuzz.XXXXXX";
  if (!mkdtemp(tmpl)) fail("mkdtemp");
  std::string r = tmpl;
  setenv("QUARN_TEST_ROOT", r.c_str(), 1);
  setenv("QUARN_SYSLOG_FILE", "/dev/null", 1);
  setenv("QUARN_DAX_FILE", (r + "/dax").c_str(), 1);
  namespace fs = std::filesystem;
  for (const char *d : {"/usr/lib", "/var/db", "/config"})
    fs::create_directories(r + d);
  fs::create_symlink(TRUSTMOD_SO, r + "/usr/lib/libtrustmod.so");
  // A fixed bind key, so that seeds holding bound bytes unbind in every run.
  unsigned char key[32];
  memset(key, 0x11, sizeof key);
  int fd = open((r + "/var/db/mbk.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, key, sizeof key) != (ssize_t)sizeof key) fail("bind key");
  close(fd);
  if (tpm_bind_mek(kMek, strlen(kMek)) != 0) fail("bind");
  FILE *f = fopen((r + "/var/db/mek.bin").c_str(), "rb");
  if (!f) fail("mek.bin");
  char buf[2048];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  g_mek.assign(buf, n);
  // The exit handler captures nothing, so it reads the path from a static, constructed before
  // atexit() and therefore destroyed after the handler has run.
  static std::string made;
  made = r;
  atexit([] { std::filesystem::remove_all(made); });
  return r;
}

} // namespace

const std::string &root() {
  // make_root() must not call root() or put(), since re-entering this initialisation is undefined.
  static const std::string r = make_root();
  return r;
}

bool put(const std::string &rel, const void *data, size_t size) {
  std::string path = root() + rel;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, data, size) == (ssize_t)size;
  close(fd);
  return ok;
}

void restore_mek() {
  // Needs an earlier root() call: g_mek is read before put() can run the set-up.
  put("/var/db/mek.bin", g_mek.data(), g_mek.size());
}

bool slow_count(const char *text, size_t size) {
  std::string field;
  for (size_t i = 0; i <= size; i++) {
    if (i < size && text[i] != '$') {
      field += text[i];
      continue;
    }
    char *end = nullptr;
    // Base 0 also takes hexadecimal and octal: 0x7d1 is 2001 and returns true, 0144 is 100 and
    // passes. An overflow gives ULONG_MAX, which returns true as well.
    unsigned long n = strtoul(field.c_str(), &end, 0);
    if (!field.empty() && *end == '\0' && n > 2000) return true;
    field.clear();
  }
  return false;
}

} // namespace kryptel_fuzz
