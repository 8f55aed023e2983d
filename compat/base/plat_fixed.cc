#include "quarn/plat_fixed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// The fixed path opened when it is trusted: no link, of the wanted type,
// owned by root, writable by neither group nor others.
int open_trusted(const char *path, bool dir, const char *what) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (dir ? O_DIRECTORY : 0));
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    if (errno == ELOOP) return refuse(what, path, "a symbolic link");
    if (errno == ENOTDIR) return refuse(what, path, "not a directory");
    int e = errno;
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
  else if (st.st_uid != 0)
    why = "owned by uid " + std::to_string(st.st_uid) + ", not root";
  else if (st.st_mode & 022)
    why = "writable by group or others";
  if (!why.empty()) {
    close(fd);
    return refuse(what, path, why);
  }
  if (!dir) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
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
  FILE *f = fdopen(fd, "r");
  if (!f) close(fd);
  return f;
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
