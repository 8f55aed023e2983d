// Internal parts of libkryptel shared by its sources.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include <cstring>
#include <string>

namespace kryptel {

// A heap buffer for secrets: zero-filled, wiped before it is released.
class SecretBuf {
public:
  explicit SecretBuf(size_t n);
  ~SecretBuf();
  SecretBuf(const SecretBuf &) = delete;
  SecretBuf &operator=(const SecretBuf &) = delete;
  char *get() const { return p_; }
  unsigned char *bytes() const { return reinterpret_cast<unsigned char *>(p_); }
  size_t size() const { return n_; }
  explicit operator bool() const { return p_ != nullptr; }
  void wipe();

private:
  char *p_;
  size_t n_;
};

void wipe(void *p, size_t n);

// Paths as the process sees them (redirected under the test root).
const char *committed_password_path();
const char *mek_path();
const char *mek_old_path();
const char *bind_key_path();

// Reads the master password: the override file, else the candidate file
// when preferred (falling back to the committed one), else the committed
// file. True when a password was read into out.
bool read_master_password(char *out, size_t size, bool prefer_candidate);

// Reads the first line (at most size - 1 characters, fgets-like) of an
// open descriptor into line; false when the file holds no line or a read
// fails (a line cut short by an error is no line).
bool read_first_line(int fd, char *line, size_t size);

// Drops a final line feed, and a carriage return before it, in place.
void drop_line_end(char *line);

// Reads the committed master-password file's first line into line (a
// buffer of 1,055 bytes): 1 when read, 0 when there is no file or it is
// empty, -1 when that cannot be told or the read fails.
int read_committed_line(SecretBuf &line);

// Reads a key file, at most buf.size() bytes: the count read; -1 when it
// cannot be opened or is no regular file (open_regular, no link followed),
// 0 when it is empty or a read fails.
ssize_t read_file(const char *path, SecretBuf &buf);

// 1 when something is at path (stat), 0 when nothing is, -1 when that
// cannot be told (an error other than a missing name).
int file_exists(const char *path);

// Opens a key or password file for reading only when it is a regular file
// (a FIFO fails at once instead of blocking); with nofollow a symbolic link
// fails too. The descriptor, or -1 with errno.
int open_regular(const char *path, bool nofollow);

// A key file being written: a new private file (0600) beside the path that
// replaces the path only once it is complete, so no symbolic or hard link
// at the path is followed, a failed write keeps the old file and a killed
// one leaves no copy of the key (file_replace_open). With refuse_symlink a
// symbolic link at the path fails the open (ELOOP).
class NewKeyFile {
public:
  explicit NewKeyFile(const char *path, bool refuse_symlink = false);
  ~NewKeyFile();
  NewKeyFile(const NewKeyFile &) = delete;
  NewKeyFile &operator=(const NewKeyFile &) = delete;
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Writes all of data; false on a write error.
  bool write(const void *data, size_t n);
  // Syncs, closes and renames over the path; false (old file kept) on failure.
  bool commit();

private:
  void discard();
  std::string path_;
  std::string tmp_;
  int fd_;
};

// The file at a key path kept under a second name while it is replaced, so
// that a later step's failure can put it back (file_keep_aside). The second
// name goes when the object does, unless put back.
class KeptAside {
public:
  explicit KeptAside(const char *path);
  ~KeptAside();
  KeptAside(const KeptAside &) = delete;
  KeptAside &operator=(const KeptAside &) = delete;
  // False when the file could not be kept (nothing at the path is kept).
  explicit operator bool() const { return ok_; }
  // The file back at the path (or the path removed when nothing was there);
  // when that fails the second name stays.
  bool put_back();
  const char *name() const { return tmp_.c_str(); }

private:
  std::string path_;
  std::string tmp_;
  bool ok_;
};

// Sets the no-unlink flag on a key file (recorded: Linux has none).
void set_nounlink(int fd, const char *path);

// The host's password routines (resolved in the loading process).
char *host_encode_password(const char *master, const char *plain, char *out, size_t size);
char *host_decode_password(const char *master, const char *text, char *out, size_t size);

void reset_form_state();
void reset_override();
void reset_tpm_state();

} // namespace kryptel
