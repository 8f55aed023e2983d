#include "quarn/plat_fixed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarn/plat_const.h"
#include "quarn/plat_path.h"
#include "quarn/plat_syslog.h"

namespace {

int refuse(const char *what, const char *path, const std::string &why) {
  fprintf(stderr, "%s: %s: refused: %s\n", what, path, why.c_str());
  plat_syslog(LOG_ERR, "%s: %s: refused: %s", what, path, why.c_str());
  errno = EPERM;
  return -1;
}

// Why st may not be trusted: not owned by root, or writable by group or
// others; "" when it may.
std::string untrusted(const struct stat &st) {
  if (st.st_uid != 0) return "owned by uid " + std::to_string(st.st_uid) + ", not root";
  if (st.st_mode & 022) return "writable by group or others";
  return {};
}

// Opens the directory that holds the absolute path's last component, walking
// down from "/" one directory at a time, each held open while the next is
// opened beneath it: every one must be a directory that is no link, owned by
// root and writable by no one else, else the path is refused. Sets *name to
// the last component. -1 with ENOENT (no message) when a directory is absent.
int open_parent(const char *path, const char *what, const char **name) {
  if (path[0] != '/') {
    errno = EINVAL;
    return refuse(what, path, "not an absolute path");
  }
  int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  std::string sofar;
  const char *p = path;
  for (;;) {
    while (*p == '/')
      p++;
    struct stat st;
    std::string why = fstat(dir, &st) != 0 ? plat_strerror(errno) : untrusted(st);
    if (!why.empty()) {
      close(dir);
      return refuse(what, path, "directory " + (sofar.empty() ? "/" : sofar) + " " + why);
    }
    const char *end = strchr(p, '/');
    if (!end) break;
    std::string part(p, size_t(end - p));
    sofar += "/" + part;
    int next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    close(dir);
    if (next < 0) {
      if (e == ENOENT) {
        errno = ENOENT;
        return -1;
      }
      if (e == ENOTDIR || e == ELOOP) {
        // A link or a file where a directory should be.
        struct stat ls;
        bool link = lstat(sofar.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode);
        return refuse(what, path,
                      "directory " + sofar + (link ? " a symbolic link" : " not a directory"));
      }
      errno = e;
      return refuse(what, path, "directory " + sofar + ": " + plat_strerror(e));
    }
    dir = next;
    p = end;
  }
  *name = p;
  return dir;
}

// The fixed path opened when it is trusted: every directory above it
// trusted (open_parent), no link, of the wanted type, owned by root,
// writable by neither group nor others, and a file no larger than
// QUARN_FIXED_FILE_MAX.
int open_trusted(const char *path, bool dir, const char *what) {
  // An absent file is no file, whatever holds its place.
  struct stat ls;
  if (lstat(path, &ls) != 0 && errno == ENOENT) return -1;
  const char *name = nullptr;
  int parent = open_parent(path, what, &name);
  if (parent < 0) return -1;
  int fd = openat(parent, *name ? name : ".",
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (dir ? O_DIRECTORY : 0));
  int e = errno;
  close(parent);
  if (fd < 0) {
    if (e == ENOENT) return -1;
    if (e == ELOOP) return refuse(what, path, "a symbolic link");
    if (e == ENOTDIR) return refuse(what, path, "not a directory");
    fprintf(stderr, "%s: %s: %s\n", what, path, plat_strerror(e));
    errno = e;
    return -1;
  }
  struct stat st;
  std::string why;
  if (fstat(fd, &st) != 0)
    why = plat_strerror(errno);
  else if (!dir && !S_ISREG(st.st_mode))
    why = "not a regular file";
  else
    why = untrusted(st);
  if (!why.empty()) {
    close(fd);
    return refuse(what, path, why);
  }
  if (!dir && st.st_size > QUARN_FIXED_FILE_MAX) {
    close(fd);
    refuse(what, path, "larger than " + std::to_string(QUARN_FIXED_FILE_MAX) + " bytes");
    errno = EFBIG;
    return -1;
  }
  if (!dir) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A file read whole, served from memory.
struct Held {
  char *data;
  size_t len, off;
};

ssize_t held_read(void *cookie, char *buf, size_t size) {
  Held *h = static_cast<Held *>(cookie);
  size_t n = h->len - h->off < size ? h->len - h->off : size;
  memcpy(buf, h->data + h->off, n);
  h->off += n;
  return ssize_t(n);
}

int held_close(void *cookie) {
  Held *h = static_cast<Held *>(cookie);
  free(h->data);
  delete h;
  return 0;
}

// Reads fd to its end within the bounds: at most QUARN_FIXED_FILE_MAX bytes,
// no line longer than QUARN_FIXED_LINE_MAX bytes before its end of line.
// The stream serves the bytes read; NULL when refused (said as above).
FILE *read_bounded(int fd, const char *what, const char *path) {
  std::string why;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > QUARN_FIXED_FILE_MAX)
    why = "larger than " + std::to_string(QUARN_FIXED_FILE_MAX) + " bytes";
  char *data = nullptr;
  size_t len = 0;
  if (why.empty()) {
    data = static_cast<char *>(malloc(QUARN_FIXED_FILE_MAX + 1));
    if (!data) {
      close(fd);
      errno = ENOMEM;
      return nullptr;
    }
    while (len <= QUARN_FIXED_FILE_MAX) {
      ssize_t n = read(fd, data + len, QUARN_FIXED_FILE_MAX + 1 - len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = plat_strerror(errno);
        break;
      }
      if (n == 0) break;
      len += size_t(n);
    }
    if (why.empty() && len > QUARN_FIXED_FILE_MAX)
      why = "larger than " + std::to_string(QUARN_FIXED_FILE_MAX) + " bytes";
    size_t line = 1, start = 0;
    for (size_t i = 0; why.empty() && i <= len; i++) {
      if (i < len && data[i] != '\n') continue;
      if (i - start > QUARN_FIXED_LINE_MAX)
        why = "line " + std::to_string(line) + " longer than " +
              std::to_string(QUARN_FIXED_LINE_MAX) + " bytes";
      line++;
      start = i + 1;
    }
  }
  close(fd);
  if (!why.empty()) {
    free(data);
    refuse(what, path, why);
    errno = EFBIG;
    return nullptr;
  }
  Held *h = new Held{data, len, 0};
  cookie_io_functions_t io = {held_read, nullptr, nullptr, held_close};
  FILE *f = fopencookie(h, "r", io);
  if (!f) held_close(h);
  return f;
}

} // namespace

extern "C" int plat_open_fixed(const char *fixed, const char *given, const char *what) {
  if (given && *given) return open(given, O_RDONLY | O_CLOEXEC);
  const char *path = plat_path(fixed);
  if (path != fixed) return open(path, O_RDONLY | O_CLOEXEC);
  return open_trusted(fixed, false, what);
}

extern "C" FILE *plat_fopen_fixed(const char *fixed, const char *given, const char *what) {
  int fd = plat_open_fixed(fixed, given, what);
  if (fd < 0) return nullptr;
  const char *path = given && *given ? given : plat_path(fixed);
  return read_bounded(fd, what, path);
}

extern "C" const char *plat_fixed_dir(const char *fixed, const char *given, const char *what) {
  if (given && *given) return given;
  const char *path = plat_path(fixed);
  if (path != fixed) return path;
  int fd = open_trusted(fixed, true, what);
  if (fd < 0) return nullptr;
  close(fd);
  return fixed;
}
