// Fuzz target: the key-file and master-password readers over a file's
// bytes. The first byte picks the reader and its buffer size, the rest is
// the file: the first line of a descriptor (read_first_line), the master
// password through the override path, plain or wrapped in the "$8$" form and
// unwrapped with the bound key (read_master_password), the committed file
// handed to a caller (tpm_decode_master_password), and a key file read and
// unbound (read_file through tpm_unbind_mek, then a rollback from it).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../kryptel_internal.h"
#include "fuzz_env.h"
#include "quarn/kryptel.h"

namespace {

// What a reader left in its buffer is a C string inside it.
void check_text(const std::vector<char> &buf) {
  if (!memchr(buf.data(), '\0', buf.size())) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace kryptel_fuzz;
  const std::string &r = root();
  if (size < 1 || size > 8192) return 0;
  const unsigned sel = data[0];
  const char *file = reinterpret_cast<const char *>(data + 1);
  const size_t n = size - 1;
  if (slow_count(file, n)) return 0;
  // Buffer sizes: small ones from the byte, else the callers' own.
  const size_t small = sel >> 3;
  switch (sel & 3) {
  case 0: {
    int fd = memfd_create("line", MFD_CLOEXEC);
    if (fd < 0) return 0;
    bool written = write(fd, file, n) == (ssize_t)n && lseek(fd, 0, SEEK_SET) == 0;
    std::vector<char> line(small ? small : 1055, 'x');
    bool ok = written && kryptel::read_first_line(fd, line.data(), line.size());
    close(fd);
    check_text(line);
    // A line is the start of the file (as a C string: up to a NUL it may
    // hold, as fgets gives it), with at most one line feed, at its end.
    size_t len = strlen(line.data());
    if (ok && (len > n || memcmp(line.data(), file, len) != 0)) __builtin_trap();
    if (ok && memchr(line.data(), '\n', len) && line[len - 1] != '\n') __builtin_trap();
    break;
  }
  case 1: {
    if (!put("/config/override", file, n)) return 0;
    unrd_ut_override_password_path((r + "/config/override").c_str());
    std::vector<char> out(small ? small : 1024, 'x');
    if (kryptel::read_master_password(out.data(), out.size(), sel & 4)) {
      check_text(out);
      // The password read is the one the form is made with.
      char form[512], back[64];
      if (unrd_encode_crypto_password(out.data(), "probe", form, sizeof form) &&
          (!unrd_decode_crypto(form, back, sizeof back) || strcmp(back, "probe") != 0))
        __builtin_trap();
    }
    unrd_ut_override_password_path(nullptr);
    break;
  }
  case 2: {
    if (!put("/config/unrd-master-password.txt", file, n)) return 0;
    std::vector<char> out(small ? small : 1055, 'x');
    if (tpm_decode_master_password(out.data(), out.size(), sel & 4 ? 1 : 0) == 0) check_text(out);
    break;
  }
  default: {
    bool old = sel & 4;
    if (!put(old ? "/var/db/mek-old.bin" : "/var/db/mek.bin", file, n)) return 0;
    std::vector<char> out(small ? small : 1055, 'x');
    if (tpm_unbind_mek(out.data(), out.size(), old) == 0) check_text(out);
    if (old) rollback_mek();
    restore_mek();
    break;
  }
  }
  return 0;
}
