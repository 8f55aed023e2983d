// The master-password file: which file, its first line, and its wrapping
// with the TPM-held key.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kryptel_internal.h"
#include "quarn/kryptel.h"
#include "quarn/path_table.h"
#include "quarn/plat_path.h"
#include "quarn/plat_syslog.h"

namespace kryptel {
namespace {

// Finds the master-password file, reads its first line and either extracts the password from it or
// rewrites it wrapped with the TPM-held key. read_master_password honours the override and the
// candidate file, unwraps the line if needed and returns what follows the '='. The two tpm_
// functions work on the committed file alone and ignore the override. Wrapping covers the whole
// first line, so the '=' can be searched for only after the unwrap. Working copies of the line
// live in SecretBuf objects, which wipe themselves when they go out of scope.
constexpr size_t kLineSize = 1055;
std::string g_override;
bool g_have_override = false;

std::string candidate_path() {
  const char *prefix = path_corvane_prefix();
  char buf[1024];
  snprintf(buf, sizeof buf, "%s%s+", prefix ? prefix : "", KRYPTEL_PASSWORD_FILE);
  return plat_path(buf);
}

// An override wins outright and has no fallback. A candidate gives way to the committed file only
// when it cannot be opened; one that opens but holds no usable line makes the caller fail.
int open_password_file(bool prefer_candidate) {
  if (g_have_override) return open_regular(g_override.c_str(), false);
  if (prefer_candidate) {
    int fd = open_regular(candidate_path().c_str(), false);
    if (fd >= 0) return fd;
  }
  return open_regular(committed_password_path(), false);
}

// Closes the descriptor on each return path; a negative one is left alone. It must not be copied,
// since both copies would close the same descriptor.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

} // namespace

// Reads until a newline, end of file or size - 1 bytes, so size must be at least 1 to leave room
// for the terminator. The newline stays in the line, and a longer line is cut without an error. An
// empty file or a failed read gives an empty string and false.
bool read_first_line(int fd, char *line, size_t size) {
  size_t n = 0;
  while (n + 1 < size) {
    ssize_t r = read(fd, line + n, size - 1 - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      wipe(line, n);
      n = 0;
      break;
    }
    if (r == 0) break;
    const char *nl = static_cast<const char *>(memchr(line + n, '\n', (size_t)r));
    n += (size_t)r;
    if (nl) {
      // What follows the first line is no part of it.
      size_t end = (size_t)(nl - line) + 1;
      wipe(line + end, n - end);
      n = end;
      break;
    }
  }
  line[n] = '\0';
  return n > 0;
}

// A carriage return goes only together with a newline: "ab\r\n" becomes "ab", while "ab\r" stays
// as it is.
void drop_line_end(char *line) {
  size_t len = strlen(line);
  if (len && line[len - 1] == '\n') {
    line[--len] = '\0';
    if (len && line[len - 1] == '\r') line[--len] = '\0';
  }
}

// Returns 1 with a line, 0 when the file is absent or empty, and -1 when neither can be
// established. master_survives_losing relies on that split: 0 lets a key file go, -1 blocks it.
int read_committed_line(SecretBuf &line) {
  const char *path = committed_password_path();
  int there = file_exists(path);
  if (there <= 0) return there;
  Fd f{open_regular(path, false)};
  struct stat st;
  if (f.fd < 0 || fstat(f.fd, &st) != 0) return -1;
  if (st.st_size == 0) return 0;
  return read_first_line(f.fd, line.get(), line.size()) ? 1 : -1;
}

bool read_master_password(char *out, size_t size, bool prefer_candidate) {
  Fd f{open_password_file(prefer_candidate)};
  if (f.fd < 0) return false;
  SecretBuf line(kLineSize);
  if (!line || !read_first_line(f.fd, line.get(), line.size())) return false;
  // When it cannot be told whether a key is there, the unwrap is tried.
  if (file_exists(mek_path()) != 0 && strncmp(line.get(), "$8", 2) == 0) {
    // Decoding goes to a second buffer so that the wrapped text stays intact while it is being
    // read.
    SecretBuf plain(kLineSize);
    if (!plain || tpm_decode_data_with_mek(line.get(), plain.get(), plain.size(), 0) != 0)
      return false;
    memcpy(line.get(), plain.get(), kLineSize);
    line.get()[kLineSize - 1] = '\0';
  }
  const char *eq = strchr(line.get(), '=');
  if (!eq) return false;
  const char *value = eq + 1;
  // The length still counts the line end, so "abc\n" needs a size of 5 although only "abc" is
  // returned. A size of 0 is refused here too, before anything is written to out.
  if (strlen(value) >= size) return false;
  strncpy(out, value, size);
  drop_line_end(out);
  // An empty value is no password: nothing may be encoded or decoded with it.
  return out[0] != '\0';
}

void reset_override() {
  g_override.clear();
  g_have_override = false;
}

} // namespace kryptel

using namespace kryptel;

#ifdef QUARN_TEST_HOOKS
extern "C" int unrd_ut_override_password_path(const char *path) {
  g_have_override = path != nullptr;
  g_override = path ? path : "";
  return 0;
}
#endif

extern "C" int tpm_decode_master_password(char *out, size_t size, int use_old) {
  const char *path = committed_password_path();
  if (file_exists(path) == 0) {
    plat_syslog(LOG_ERR, "TPM: Master password file does not exist\n");
    return -1;
  }
  Fd f{open_regular(path, false)};
  if (f.fd < 0) {
    plat_syslog(LOG_ERR, "ERROR: Failed to open %s file\n", path);
    return -1;
  }
  SecretBuf line(kLineSize);
  if (!line || !read_first_line(f.fd, line.get(), line.size())) {
    plat_syslog(LOG_ERR, "ERROR: Cannot read encrypted master password\n");
    return -1;
  }
  // A line that is not wrapped is handed back as it stands and counts as success, so a return of 0
  // does not prove that a key was used.
  if (strncmp(line.get(), "$8$", 3) != 0) {
    plat_syslog(LOG_WARNING, "WARNING: Master password decode is requested when data is not in "
                             "encryped format\n");
    if (out && size) snprintf(out, size, "%s", line.get());
    return 0;
  }
  if (tpm_decode_data_with_mek(line.get(), out, size, use_old) != 0) {
    plat_syslog(LOG_ERR, "ERROR: Failed to decode master password with MEK\n");
    return -1;
  }
  return 0;
}

extern "C" int tpm_encode_master_password(int use_old) {
  const char *path = committed_password_path();
  // Only a file that is not there needs no protection: one that cannot be
  // looked at fails below, never reported as done.
  if (file_exists(path) == 0) {
    plat_syslog(LOG_ERR, "TPM: Master password file does not exist\n");
    return 0;
  }
  SecretBuf plain(kLineSize);
  if (!plain) return -1;
  // With use_old the line is unwrapped with the old key and wrapped again below with the current
  // one. Otherwise the file is expected in clear text, and tpm_encode_data_with_mek refuses a line
  // that already starts with "$8".
  if (use_old) {
    if (tpm_decode_master_password(plain.get(), plain.size(), 1) != 0) {
      plat_syslog(LOG_ERR, "TPM ERROR: Failed to decode master password with old mek\n");
      return -1;
    }
  } else {
    Fd f{open_regular(path, false)};
    if (f.fd < 0) {
      plat_syslog(LOG_ERR, "TPM ERROR: Failed to open master password file\n");
      return -1;
    }
    if (!read_first_line(f.fd, plain.get(), plain.size())) {
      plat_syslog(LOG_ERR, "TPM ERROR: Cannot read master password\n");
      return -1;
    }
    drop_line_end(plain.get());
  }
  SecretBuf wrapped(kLineSize);
  if (!wrapped || tpm_encode_data_with_mek(plain.get(), wrapped.get(), wrapped.size()) != 0) {
    plat_syslog(LOG_ERR, "TPM ERROR: Failed to encode master password with TPM\n");
    return -1;
  }
  plain.wipe();

  // A failed write keeps the old file; a link at the path is replaced, never followed.
  NewKeyFile out(path);
  if (!out) {
    plat_syslog(LOG_ERR, "TPM ERROR: Cannot create %s file\n", path);
    return -1;
  }
  // No newline is written after the wrapped text; read_first_line accepts end of file as the end
  // of the line.
  if (!out.write(wrapped.get(), strlen(wrapped.get())) || !out.commit()) {
    plat_syslog(LOG_ERR, "TPM ERROR: Failed to open %s file to update\n", path);
    return -1;
  }
  plat_syslog(LOG_DEBUG, "TPM: Successfully encrypted master password\n");
  return 0;
}
