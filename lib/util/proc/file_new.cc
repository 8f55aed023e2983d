#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarn/proc.h"

extern "C" int file_new_temp(const char *path, mode_t mode, char *tmp, size_t size) {
  if (!path || !tmp || size == 0) {
    errno = EINVAL;
    return -1;
  }
  int n = snprintf(tmp, size, "%s.XXXXXX", path);
  if (n < 0 || (size_t)n >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // mkostemp creates with O_EXCL and mode 0600: nothing at the name is followed.
  int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) return -1;
  if (fchmod(fd, mode) != 0) {
    int err = errno;
    close(fd);
    unlink(tmp);
    errno = err;
    return -1;
  }
  return fd;
}

extern "C" int file_new_commit(const char *tmp, const char *path) {
  if (rename(tmp, path) == 0) return 0;
  int err = errno;
  unlink(tmp);
  errno = err;
  return -1;
}

extern "C" int file_new(const char *path, mode_t mode) {
  size_t size = strlen(path) + 8;
  char *tmp = static_cast<char *>(malloc(size));
  if (!tmp) {
    errno = ENOMEM;
    return -1;
  }
  int fd = file_new_temp(path, mode, tmp, size);
  if (fd >= 0 && file_new_commit(tmp, path) != 0) {
    int err = errno;
    close(fd);
    fd = -1;
    errno = err;
  }
  free(tmp);
  return fd;
}
