#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

namespace {

constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kSuffix = 7; // ".XXXXXX"

std::string dir_of(const char *path) {
  const char *slash = strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, (size_t)(slash - path));
}

bool is_our_temporary(const char *name, const char *base, size_t base_len) {
  if (strncmp(name, base, base_len) != 0 || strlen(name) != base_len + kSuffix) return false;
  if (name[base_len] != '.') return false;
  for (size_t i = base_len + 1; i < base_len + kSuffix; i++)
    if (!isalnum((unsigned char)name[i])) return false;
  return true;
}

// Removes regular files "<path>.XXXXXX" beside path: what a writer killed
// between naming its temporary and the rename left behind.
void remove_stale(const char *path) {
  std::string dir = dir_of(path);
  const char *slash = strrchr(path, '/');
  const char *base = slash ? slash + 1 : path;
  size_t base_len = strlen(base);
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  int dfd = dirfd(d);
  while (struct dirent *e = readdir(d)) {
    if (!is_our_temporary(e->d_name, base, base_len)) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      unlinkat(dfd, e->d_name, 0);
  }
  closedir(d);
}

// A fresh name "<path>.XXXXXX" in tmp (size at least the path plus 8).
bool random_name(const char *path, char *tmp, size_t size) {
  unsigned char r[kSuffix - 1];
  if (getrandom(r, sizeof r, 0) != (ssize_t)sizeof r) return false;
  char suffix[kSuffix];
  for (size_t i = 0; i < sizeof r; i++)
    suffix[i] = kAlnum[r[i] % (sizeof kAlnum - 1)];
  suffix[kSuffix - 1] = '\0';
  int n = snprintf(tmp, size, "%s.%s", path, suffix);
  return n > 0 && (size_t)n < size;
}

// Tries fresh names (random_name into tmp) until take() answers true, or
// false with an errno other than EEXIST; false with errno when none is taken.
template <class F> bool take_fresh_name(const char *path, char *tmp, size_t size, F take) {
  for (int tries = 0; tries < 100; tries++) {
    if (!random_name(path, tmp, size)) return false;
    if (take()) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Gives the unnamed file fd the name `name`; fails with EEXIST when taken.
int link_unnamed(int fd, const char *name) {
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  return linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH); // no /proc
}

} // namespace

extern "C" int file_replace_open(const char *path, mode_t mode, char *tmp, size_t size) {
  if (!path || !tmp || size < strlen(path) + kSuffix + 1) {
    errno = !path || !tmp ? EINVAL : ENAMETOOLONG;
    return -1;
  }
  remove_stale(path);
  tmp[0] = '\0';
  int fd = open(dir_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  // No unnamed files on this file system: a named one, removed on failure.
  if (!take_fresh_name(path, tmp, size, [&] {
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        return fd >= 0;
      }))
    tmp[0] = '\0';
  return fd;
}

// The descriptor is closed before the file takes the path where it can be,
// so that an error on closing fails the commit with the old file in place.
extern "C" int file_replace_commit(int fd, char *tmp, const char *path) {
  int rc = -1;
  bool closed = false;
  auto close_fd = [&] {
    closed = true;
    return close(fd) == 0;
  };
  if (tmp[0]) {
    if (close_fd()) rc = rename(tmp, path);
  } else if (link_unnamed(fd, path) == 0) {
    rc = 0; // nothing was at the path, so nothing is there again on failure
    if (!close_fd()) {
      int err = errno;
      unlink(path);
      errno = err;
      rc = -1;
    }
  } else if (errno == EEXIST) {
    // Linked under a name of the stale pattern only for the rename over path.
    size_t size = strlen(path) + kSuffix + 1;
    std::string name(size, '\0');
    if (take_fresh_name(path, name.data(), size,
                        [&] { return link_unnamed(fd, name.c_str()) == 0; })) {
      if (close_fd()) rc = rename(name.c_str(), path);
      if (rc != 0) {
        int err = errno;
        unlink(name.c_str());
        errno = err;
      }
    }
  }
  int err = errno;
  if (rc != 0 && tmp[0]) unlink(tmp);
  tmp[0] = '\0';
  if (!closed) close(fd);
  errno = err;
  return rc;
}

extern "C" void file_replace_discard(int fd, char *tmp) {
  if (fd >= 0) close(fd);
  if (tmp[0]) unlink(tmp);
  tmp[0] = '\0';
}

extern "C" int file_keep_aside(const char *path, char *tmp, size_t size) {
  if (!path || !tmp || size < strlen(path) + kSuffix + 1) {
    errno = !path || !tmp ? EINVAL : ENAMETOOLONG;
    return -1;
  }
  if (take_fresh_name(path, tmp, size, [&] { return link(path, tmp) == 0; })) return 0;
  tmp[0] = '\0';
  return errno == ENOENT ? 1 : -1;
}

extern "C" int file_put_back(char *tmp, const char *path) {
  int rc = tmp[0] ? rename(tmp, path) : unlink(path);
  if (rc != 0 && !tmp[0] && errno == ENOENT) rc = 0;
  if (rc == 0) tmp[0] = '\0';
  return rc;
}

extern "C" void file_drop_aside(char *tmp) {
  if (tmp[0]) unlink(tmp);
  tmp[0] = '\0';
}
