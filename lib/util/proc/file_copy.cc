#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "quarn/proc.h"

namespace {

// Writes data, turning runs of 512 or more NUL bytes into holes.
bool sparse_write(int fd, const char *data, size_t len) {
  size_t i = 0;
  while (i < len) {
    if (data[i] == '\0') {
      size_t j = i;
      while (j < len && data[j] == '\0')
        j++;
      if (j - i >= 512) {
        if (lseek(fd, (off_t)(j - i), SEEK_CUR) < 0) return false;
        i = j;
        continue;
      }
    }
    size_t n = len - i < 4096 ? len - i : 4096;
    ssize_t w = write(fd, data + i, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    i += (size_t)w;
  }
  return true;
}

} // namespace

extern "C" int file_copy(const char *dst, const char *src, mode_t mode) {
  // A source that cannot be opened leaves an existing destination alone.
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 1;
  struct stat st, old;
  bool existed = false;
  if (fstat(in, &st) != 0) {
    close(in);
    return 1;
  }
  if (lstat(dst, &old) == 0) {
    // A link at the destination is not followed; the same file is the copy.
    bool same = old.st_dev == st.st_dev && old.st_ino == st.st_ino;
    if (S_ISLNK(old.st_mode) || same) {
      close(in);
      return same ? 0 : 1;
    }
    existed = S_ISREG(old.st_mode);
  }
  std::string tmp(strlen(dst) + 8, '\0');
  int out = file_replace_open(dst, mode, tmp.data(), tmp.size());
  if (out < 0) {
    close(in);
    return 1;
  }
  if (existed) {
    // The replacement keeps what the old file had (owner where allowed).
    int owned = fchown(out, old.st_uid, old.st_gid); // fails unless privileged
    (void)owned;
    fchmod(out, old.st_mode & 07777);
  }
  // Read, never mapped: a source that shrinks meanwhile gives a short copy,
  // not a fault on the mapping past its new end.
  int rc = 0;
  off_t copied = 0;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = 1;
      break;
    }
    if (n == 0) break;
    if (!sparse_write(out, buf.data(), (size_t)n)) {
      rc = 1;
      break;
    }
    copied += n;
  }
  close(in);
  if (rc == 0 && ftruncate(out, copied) != 0) rc = 1;
  if (rc) {
    file_replace_discard(out, tmp.data());
    return 1;
  }
  return file_replace_commit(out, tmp.data(), dst) == 0 ? 0 : 1;
}
