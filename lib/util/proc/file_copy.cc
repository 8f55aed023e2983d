#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    close(in);
    return 1;
  }
  int rc = 0;
  off_t copied = 0;
  struct stat st;
  void *map = MAP_FAILED;
  if (fstat(in, &st) == 0 && st.st_size > 0)
    map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, in, 0);
  if (map != MAP_FAILED) {
    madvise(map, (size_t)st.st_size, MADV_DONTDUMP);
    if (!sparse_write(out, (const char *)map, (size_t)st.st_size)) rc = 1;
    copied = st.st_size;
  } else {
    char buf[8192];
    for (;;) {
      ssize_t n = read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        rc = 1;
        break;
      }
      if (n == 0) break;
      if (!sparse_write(out, buf, (size_t)n)) {
        rc = 1;
        break;
      }
      copied += n;
    }
  }
  if (rc == 0 && ftruncate(out, copied) != 0) rc = 1;
  if (map != MAP_FAILED) munmap(map, (size_t)st.st_size);
  close(in);
  if (close(out) != 0) rc = 1;
  if (rc) unlink(dst);
  return rc;
}
