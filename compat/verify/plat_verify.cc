/*
 * Opens the file first and then decides from that descriptor whether the caller may have it. The
 * content's SHA-256 digest and the path resolved by realpath must both match the same manifest
 * line. If any step of the check fails, the descriptor is closed and -1 returned, so a refused one
 * does not reach the caller.
 */
#include "quarn/plat_verify.h"

#include <fcntl.h>
#include <limits.h>
#include <sha2.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quarn/plat_const.h"
#include "quarn/plat_fixed.h"
#include "quarn/seams.h"

namespace {

std::string digest_fd(int fd) {
  SHA2_CTX c;
  SHA256Init(&c);
  unsigned char buf[8192];
  off_t off = 0;
  for (;;) {
    // pread with its own offset leaves the file position alone, so the caller still reads from the
    // start after the check.
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    SHA256Update(&c, buf, size_t(n));
    off += n;
  }
  char hex[SHA256_DIGEST_STRING_LENGTH];
  SHA256End(&c, hex);
  return hex;
}

// Whether the manifest lists the file open at fd under its real path.
bool listed(const std::string &path, int fd) {
  FILE *f = plat_fopen_fixed(QUARN_SIGNED_MANIFEST_PATH, QUARN_SEAM(QUARN_SIGNED_MANIFEST),
                             "signed-script manifest");
  if (!f) return false;
  const std::string digest = digest_fd(fd);
  if (digest.empty()) {
    fclose(f);
    return false;
  }
  char line[QUARN_FIXED_LINE_MAX + 2];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = '\0';
    char *sp = strchr(line, ' ');
    // A line without a space cannot match and is passed over.
    if (!sp) continue;
    *sp = '\0';
    found = digest == line && path == sp + 1;
  }
  fclose(f);
  return found;
}

} // namespace

extern "C" int plat_open_verified(const char *path, int flags) {
  int fd = open(path, (flags & ~QUARN_O_VERIFY) | O_CLOEXEC);
  if (fd < 0) return -1;
  char real[PATH_MAX];
  bool ok = realpath(path, real) && listed(real, fd);
  if (!ok) {
    close(fd);
    errno = EAUTH;
    return -1;
  }
  return fd;
}
