// Key files written through a new file that replaces the old one, and kept
// aside while they are replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kryptel_internal.h"
#include "quarn/proc.h"

namespace kryptel {

int file_exists(const char *path) {
  struct stat st;
  if (stat(path, &st) == 0) return 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

int open_regular(const char *path, bool nofollow) {
  // O_NONBLOCK lets the open of a FIFO return without waiting for a writer. The type is then
  // checked on the descriptor, so a path swapped in between changes nothing.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (nofollow ? O_NOFOLLOW : 0));
  if (fd < 0) return -1;
  struct stat st;
  bool stated = fstat(fd, &st) == 0;
  if (stated && S_ISREG(st.st_mode)) return fd;
  // Kept because close() may overwrite errno.
  int err = stated ? EINVAL : errno;
  close(fd);
  errno = err;
  return -1;
}

// The eight extra bytes hold the temporary name's seven-character suffix and the NUL; path_ is
// declared before tmp_, so its size is known here.
NewKeyFile::NewKeyFile(const char *path, bool refuse_symlink)
    : path_(path), tmp_(path_.size() + 8, '\0'), fd_(-1) {
  struct stat st;
  if (refuse_symlink && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
  } else {
    fd_ = file_replace_open(path, 0600, tmp_.data(), tmp_.size());
  }
}

NewKeyFile::~NewKeyFile() {
  discard();
}

bool NewKeyFile::write(const void *data, size_t n) {
  const char *c = static_cast<const char *>(data);
  while (n) {
    ssize_t w = ::write(fd_, c, n);
    if (w < 0 && errno == EINTR) continue;
    // A zero return counts as a failure, so the loop cannot spin.
    if (w <= 0) return false;
    c += w;
    n -= (size_t)w;
  }
  return true;
}

bool NewKeyFile::commit() {
  if (fd_ < 0) return false;
  if (fsync(fd_) != 0) {
    discard();
    return false;
  }
  // file_replace_commit() takes over the descriptor, so fd_ is cleared first and the destructor's
  // discard() cannot close it a second time.
  int fd = fd_;
  fd_ = -1;
  return file_replace_commit(fd, tmp_.data(), path_.c_str()) == 0; // leaves nothing on failure
}

void NewKeyFile::discard() {
  file_replace_discard(fd_, tmp_.data());
  fd_ = -1;
}

KeptAside::KeptAside(const char *path) : path_(path), tmp_(path_.size() + 8, '\0'), ok_(false) {
  ok_ = file_keep_aside(path, tmp_.data(), tmp_.size()) >= 0;
}

KeptAside::~KeptAside() {
  if (ok_) file_drop_aside(tmp_.data());
}

bool KeptAside::put_back() {
  bool back = ok_ && file_put_back(tmp_.data(), path_.c_str()) == 0;
  // Clearing it stops the destructor from dropping the second name, and makes a second call return
  // false.
  ok_ = false; // put back, or kept under its second name
  return back;
}

} // namespace kryptel
