// The TPM-bound master encryption key: key files, bind, unbind, rollback,
// data wrapping through the host's "$8$" routines, and the TPM library.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "kryptel_internal.h"
#include "quarn/kryptel.h"
#include "quarn/plat_path.h"
#include "quarn/plat_syslog.h"

// The host's password routines; weak so that a host without them makes the
// wrapping fail instead of the process.
extern "C" char *unrd_encode_password(const char *, const char *, char *, size_t)
    __attribute__((weak));
extern "C" char *unrd_decode_password(const char *, const char *, char *, size_t)
    __attribute__((weak));

namespace kryptel {
namespace {

constexpr size_t kKeyBuf = 1055;

struct Tpm {
  bool loaded = false;
  void *handle = nullptr;
  trustmod_is_enabled_fn is_enabled = nullptr;
  trustmod_is_owned_fn is_owned = nullptr;
  trustmod_take_ownership_fn take_ownership = nullptr;
  trustmod_create_bindkey_fn create_bindkey = nullptr;
  trustmod_bind_fn bind = nullptr;
  trustmod_unbind_fn unbind = nullptr;
  trustmod_fw_version_fn fw_version = nullptr;
};
Tpm g;

template <typename F> bool lookup(const char *name, F *slot, bool last) {
  dlerror();
  void *sym = dlsym(g.handle, name);
  if (!sym) {
    const char *e = dlerror();
    if (last)
      plat_syslog(LOG_ERR, "%s: Failed to initialize tpm_get_fw_version:%s\n",
                  "initialize_tpm_crypto", e ? e : name);
    else
      plat_syslog(LOG_ERR, "initialize_tpm_crypto dlsym failed:%s \n", e ? e : name);
    return false;
  }
  *slot = reinterpret_cast<F>(sym);
  return true;
}

void initialize_tpm_crypto() {
  if (g.loaded) return;
  char path[1024];
  snprintf(path, sizeof path, "%s", plat_path(KRYPTEL_TRUSTMOD_LIB));
  g.handle = dlopen(path, RTLD_LAZY);
  if (!g.handle) {
    const char *e = dlerror();
    plat_syslog(LOG_ERR, "initialize_tpm_crypto dlopen failed:%s \n", e ? e : path);
    return;
  }
  g.loaded = true;
  lookup("Crvn_TPM_IsTPM_Enabled", &g.is_enabled, false) &&
      lookup("Crvn_TPM_IsTPM_Owned", &g.is_owned, false) &&
      lookup("Crvn_TPM_TakeOwnership", &g.take_ownership, false) &&
      lookup("Crvn_TPM_CreateBindKey", &g.create_bindkey, false) &&
      lookup("Crvn_TPM_BindData", &g.bind, false) &&
      lookup("Crvn_TPM_UnBindData", &g.unbind, false) &&
      lookup("Crvn_TPM_GetFirmwareVersion", &g.fw_version, true);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

} // namespace

// Reads up to buf.size() bytes; -1 when the file cannot be opened or is
// not a regular file (a FIFO would block the read, a link is not followed),
// 0 when it holds nothing or a read fails (no part of a key counts).
ssize_t read_file(const char *path, SecretBuf &buf) {
  Fd f{open_regular(path, true)};
  if (f.fd < 0) return -1;
  size_t n = 0;
  while (n < buf.size()) {
    ssize_t r = read(f.fd, buf.get() + n, buf.size() - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      buf.wipe();
      return 0;
    }
    if (r == 0) break;
    n += (size_t)r;
  }
  return (ssize_t)n;
}

namespace {

// The copy of the current key that becomes the old key, written to its new
// file but not yet in place; false (logged) when it cannot be made.
bool copy_mek(NewKeyFile &out) {
  SecretBuf buf(kKeyBuf);
  ssize_t n = buf ? read_file(mek_path(), buf) : -1;
  if (n < 0) {
    plat_syslog(LOG_ERR, "ERROR: Failed to open MEK file\n");
    return false;
  }
  if (n == 0) {
    plat_syslog(LOG_ERR, "ERROR: Failed to get content from MEK file");
    return false;
  }
  if (!out) {
    plat_syslog(LOG_ERR, "ERROR: Cannot create mek copy\n");
    return false;
  }
  if (!out.write(buf.get(), (size_t)n)) {
    plat_syslog(LOG_ERR, "ERROR: Failed to update MEK old file\n");
    return false;
  }
  return true;
}

// The wrapped master-password line decodes under the key file (quietly: a
// wrong key is an answer here, not a failure).
bool decodes_under(const char *line, int use_old) {
  if (file_exists(use_old ? mek_old_path() : mek_path()) <= 0) return false;
  SecretBuf key(kKeyBuf), plain(kKeyBuf);
  return key && plain && tpm_unbind_mek(key.get(), key.size(), use_old) == 0 &&
         host_decode_password(key.get(), line, plain.get(), plain.size()) != nullptr;
}

// Before a key file goes (lost: 1 mek-old.bin, 0 mek.bin): true when the
// master password needs no key or still decodes under the other key file;
// otherwise logged, and the operation must not change anything.
bool master_survives_losing(int lost) {
  const char *path = lost ? mek_old_path() : mek_path();
  int there = file_exists(path);
  if (there == 0) return true;
  SecretBuf line(kKeyBuf);
  int r = there > 0 && line ? read_committed_line(line) : -1;
  if (r == 0 || (r > 0 && strncmp(line.get(), "$8", 2) != 0)) return true;
  if (r > 0 && decodes_under(line.get(), !lost)) return true;
  if (r > 0 && decodes_under(line.get(), lost))
    plat_syslog(LOG_ERR,
                "TPM ERROR: Master password is wrapped only with %s, which this would remove; "
                "MEK files not changed\n",
                path);
  else
    plat_syslog(LOG_ERR, "TPM ERROR: Cannot tell which MEK the master password is wrapped with; "
                         "MEK files not changed\n");
  return false;
}

} // namespace

void reset_tpm_state() {
  if (g.handle) dlclose(g.handle);
  g = Tpm{};
}

char *host_encode_password(const char *master, const char *plain, char *out, size_t size) {
  return unrd_encode_password ? unrd_encode_password(master, plain, out, size) : nullptr;
}
char *host_decode_password(const char *master, const char *text, char *out, size_t size) {
  return unrd_decode_password ? unrd_decode_password(master, text, out, size) : nullptr;
}

} // namespace kryptel

using namespace kryptel;

extern "C" int tpm_is_enabled(uintptr_t arg) {
  initialize_tpm_crypto();
  return g.is_enabled ? g.is_enabled(arg) : -1;
}
extern "C" int tpm_is_owned(uintptr_t arg) {
  initialize_tpm_crypto();
  return g.is_owned ? g.is_owned(arg) : -1;
}
extern "C" int tpm_take_ownership(void) {
  initialize_tpm_crypto();
  return g.take_ownership ? g.take_ownership() : -1;
}
extern "C" int tpm_create_bindkey(uintptr_t arg) {
  initialize_tpm_crypto();
  return g.create_bindkey ? g.create_bindkey(arg) : -1;
}
extern "C" int tpm_bind_data(const char *bindkey, const unsigned char *data, uint32_t len,
                             uint32_t *inout, unsigned char *out) {
  initialize_tpm_crypto();
  return g.bind ? g.bind(bindkey, data, len, inout, out) : -1;
}
extern "C" int tpm_unbind_data(const char *bindkey, uint32_t len, const unsigned char *data,
                               uint32_t *inout, unsigned char *out) {
  initialize_tpm_crypto();
  return g.unbind ? g.unbind(bindkey, len, data, inout, out) : -1;
}
extern "C" int tpm_get_fw_version(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  initialize_tpm_crypto();
  return g.fw_version ? g.fw_version(a, b, c, d) : -1;
}

// The old key takes the current key's place in one rename: a failure leaves
// both files as they were, success leaves no old-key file. The current key
// goes, so a master password wrapped with it alone refuses the rollback.
extern "C" int rollback_mek(void) {
  const char *old = mek_old_path();
  int have = file_exists(old);
  if (have == 0) {
    plat_syslog(LOG_DEBUG, "MEK OLD file not found. Cant restore MEK\n");
    return 0;
  }
  if (have > 0 && !master_survives_losing(0)) return -1;
  SecretBuf buf(kKeyBuf);
  ssize_t n = have > 0 && buf ? read_file(old, buf) : -1;
  if (n < 0) {
    plat_syslog(LOG_ERR, "ERROR: Failed to open MEK file\n");
    return -1;
  }
  if (n == 0) {
    plat_syslog(LOG_ERR, "ERROR: Failed to get content from MEK file");
    return -1;
  }
  if (rename(old, mek_path()) != 0) {
    plat_syslog(LOG_ERR, "ERROR: Failed to update MEK file\n");
    return -1;
  }
  return 0;
}

// Nothing at the key paths changes until the new key is bound and both new
// files are written; then the copy becomes the old key and the bound key the
// current one, and when the second step fails the first is undone.
extern "C" int tpm_bind_mek(const char *key, size_t len) {
  if (!key || len == 0) {
    plat_syslog(LOG_ERR, "ERROR: Invalid master encryption password\n");
    return -1;
  }
  // Over a current key the old key goes: the master password must not be
  // wrapped with it alone.
  if (file_exists(mek_path()) != 0 && !master_survives_losing(1)) return -1;
  // A current key that cannot be looked at is not taken for none.
  int had = file_exists(mek_path());
  std::optional<NewKeyFile> copy;
  if (had < 0) plat_syslog(LOG_ERR, "ERROR: Failed to open MEK file\n");
  if (had > 0) copy.emplace(mek_old_path(), true);
  if (had < 0 || (copy && !copy_mek(*copy))) {
    plat_syslog(LOG_ERR, "TPM ERROR: Failed to make a copy of MEK file\n");
    return -1;
  }
  NewKeyFile out(mek_path(), true);
  if (!out) {
    plat_syslog(LOG_ERR, "ERROR: Cannot create MEK file\n");
    return -1;
  }
  set_nounlink(out.fd(), mek_path());

  SecretBuf bound(kKeyBuf);
  if (!bound) {
    plat_syslog(LOG_ERR, "ERROR: Internal memory alloc failure\n");
    return -1;
  }
  uint32_t out_len = (uint32_t)kKeyBuf;
  int r = tpm_bind_data(bind_key_path(), reinterpret_cast<const unsigned char *>(key),
                        (uint32_t)len, &out_len, bound.bytes());
  if (r != 0 || out_len > kKeyBuf) {
    plat_syslog(LOG_ERR, "ERROR(%d): MEK bind failed", r);
    return -1;
  }
  if (!out.write(bound.get(), out_len)) {
    plat_syslog(LOG_ERR, "ERROR: Failed to update MEK file\n");
    return -1;
  }
  std::optional<KeptAside> previous;
  if (copy) {
    previous.emplace(mek_old_path());
    if (!*previous || !copy->commit()) {
      plat_syslog(LOG_ERR, "ERROR: Failed to update MEK old file\n");
      plat_syslog(LOG_ERR, "TPM ERROR: Failed to make a copy of MEK file\n");
      return -1;
    }
  }
  if (!out.commit()) {
    plat_syslog(LOG_ERR, "ERROR: Failed to update MEK file\n");
    if (previous && !previous->put_back())
      plat_syslog(LOG_ERR, "ERROR: Failed to restore MEK old file, kept as %s\n", previous->name());
    return -1;
  }
  return 0;
}

extern "C" int tpm_unbind_mek(char *out, size_t size, int use_old) {
  if (!out || size == 0) {
    plat_syslog(LOG_ERR, "Error: Invalid buffer to save unbinded mek\n");
    return -1;
  }
  const char *path = use_old ? mek_old_path() : mek_path();
  SecretBuf data(kKeyBuf);
  if (!data) {
    plat_syslog(LOG_ERR, "ERROR: Internal memory alloc failure\n");
    return -1;
  }
  ssize_t n = read_file(path, data);
  if (n < 0) {
    plat_syslog(LOG_ERR, "ERROR: Failed to open %s file\n", path);
    return -1;
  }
  if (n == 0) {
    plat_syslog(LOG_ERR, "ERROR: Failed to read %s file\n", path);
    return -1;
  }
  SecretBuf plain(kKeyBuf);
  if (!plain) {
    plat_syslog(LOG_ERR, "ERROR: Internal memory alloc failure\n");
    return -1;
  }
  // The library may write as much as it is told: never more than the buffer.
  uint32_t len = (uint32_t)std::min(size, kKeyBuf);
  int r = tpm_unbind_data(bind_key_path(), (uint32_t)n, data.bytes(), &len, plain.bytes());
  if (r != 0) {
    plat_syslog(LOG_ERR, "ERROR(%d): Error unbinding MEK info.. read_bytes:%d, mbk:%s\n", r, (int)n,
                bind_key_path());
    return -1;
  }
  if (len >= size || len > kKeyBuf) {
    plat_syslog(LOG_ERR, "ERROR: Buffer to short to hold unbinded mek info\n");
    return -1;
  }
  memcpy(out, plain.get(), len);
  out[len] = '\0';
  return 0;
}

extern "C" int tpm_encode_data_with_mek(const char *data, char *out, size_t size) {
  if (!data || !out || size == 0) {
    plat_syslog(LOG_ERR, "ERROR: Invalid data to encode\n");
    return -1;
  }
  if (strncmp(data, "$8", 2) == 0) {
    plat_syslog(LOG_ERR, "ERROR: Data to encode is already in encrypted format\n");
    return -1;
  }
  SecretBuf key(kKeyBuf);
  if (!key || tpm_unbind_mek(key.get(), key.size(), 0) != 0) {
    plat_syslog(LOG_ERR, "ERROR: Failed to retrieve MEK to encode data\n");
    return -1;
  }
  // Only the keyed form counts: the host falls back to its reversible form
  // when encryption fails, which would leave the data unprotected.
  char *r = host_encode_password(key.get(), data, out, size);
  if (!r || strncmp(out, "$8$", 3) != 0) {
    wipe(out, size);
    plat_syslog(LOG_ERR, "ERROR: Failed to encode data stream\n");
    return -1;
  }
  return 0;
}

extern "C" int tpm_decode_data_with_mek(const char *data, char *out, size_t size, int use_old) {
  if (!data || !out || size == 0) {
    plat_syslog(LOG_ERR, "ERROR: Invalid data to decode\n");
    return -1;
  }
  if (strncmp(data, "$8", 2) != 0) {
    plat_syslog(LOG_ERR, "ERROR: Data to decode is not in encrypted format\n");
    return -1;
  }
  SecretBuf key(kKeyBuf);
  if (!key || tpm_unbind_mek(key.get(), key.size(), use_old) != 0) {
    plat_syslog(LOG_ERR, "ERROR: Failed to retrieve MEK to decode data\n");
    return -1;
  }
  if (!host_decode_password(key.get(), data, out, size)) {
    plat_syslog(LOG_ERR, "ERROR: Failed to decode data stream\n");
    return -1;
  }
  return 0;
}
