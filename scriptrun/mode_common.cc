// Helpers shared by the single-script modes.
#include <fcntl.h>
#include <sha2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "modes.h"
#include "quarn/logging.h"
#include "quarn/plat_const.h"

namespace {

// Matches ".." only as a whole path component: "a/../b" and a trailing "/.." count, while "a..b"
// does not.
bool has_dotdot(const char *name) {
  for (const char *p = name; (p = strstr(p, "..")); p += 2)
    if ((p == name || p[-1] == '/') && (p[2] == '\0' || p[2] == '/')) return true;
  return false;
}

} // namespace

extern "C" {

const char *snmp_script;
int snmp_script_action = -1; // no SNMP request
const char *snmp_script_oid;

// The table ends at the entry whose xt_name is null; a name not found before it trips the
// assertion.
const xml_tag_t *mode_tag(const char *name) {
  for (const xml_tag_t *t = odl_scriptrun_tags; t->xt_name; t++)
    if (!strcmp(t->xt_name, name)) return t;
  INSIST_MSG(0, name);
  return &odl_scriptrun_tags[0];
}

// Returns 1 on success and 0 once the error is reported. A path that would be cut short is
// refused, and only name is searched for "..", not dir.
int mode_join(char *buf, size_t size, const char *dir, const char *name) {
  int n = snprintf(buf, size, "%s/%s", dir, name);
  if (n < 0 || size_t(n) >= size || has_dotdot(name)) {
    xerr_error("invalid filename: %s/%s", dir, name);
    return 0;
  }
  return 1;
}

// Returns a descriptor the caller must close, or -1 with the error already reported.
int mode_open_script(const char *path, const char *what) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    xerr_error("invalid filename: %s", path);
    return -1;
  }
  int fd = open_script(path);
  if (fd < 0) {
    xerr_error("could not open %s script: %s: %s", what, path, plat_strerror(errno));
    return -1;
  }
  // The descriptor is what runs: it must be a regular file too.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    xerr_error("invalid filename: %s", path);
    return -1;
  }
  return fd;
}

// Returns 1 at the first mismatch, 0 when each digest given matches; a null one is skipped, so
// with none given the file passes.
int mode_check_digests(int fd, const char *path, const args_t *args) {
  static const char *const msgs[] = {"MD5 value does not match for file: %s",
                                     "SHA1 value does not match for file: %s",
                                     "SHA-256 value does not match for file: %s"};
  const char *want[] = {args->a_md5, args->a_sha1, args->a_sha256};
  // k picks the digest kind, the expected value and the message alike, so the two arrays must keep
  // the same order.
  for (int k = 0; k < 3; k++) {
    char hex[SHA256_DIGEST_STRING_LENGTH];
    if (want[k]) script_fd_digest(fd, k, hex, sizeof hex);
    if (!want[k] || !strcmp(hex, want[k])) continue;
    const char *base = strrchr(path, '/');
    xerr_error(msgs[k], base ? base + 1 : path);
    return 1;
  }
  return 0;
}

int mode_temp_file(const char *stem, char *buf, size_t size) {
  static const char alnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int tries = 0; tries < 100; tries++) {
    unsigned char r[5];
    if (getrandom(r, sizeof r, 0) != sizeof r) return -1;
    char tail[6];
    for (int i = 0; i < 5; i++)
      tail[i] = alnum[r[i] % (sizeof alnum - 1)];
    tail[5] = '\0';
    snprintf(buf, size, "%s.%s", stem, tail);
    // O_EXCL makes a name already taken fail with EEXIST, the one error that draws a new suffix;
    // others return -1 at once. On success buf holds the name of the file created.
    int fd = open(buf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// An existing file is emptied and keeps its mode, as 0640 applies only on creation; a symbolic
// link as the last component fails the open.
int mode_open_output(const char *path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
}

void mode_print_output_filename(const char *name) {
  fprintf(stdout, "<%s>%s</%s>\n", "output-filename", name, "output-filename");
  fflush(stdout);
}

// Leaves the prefix plus the base name without its last extension: "p-" and "dir/a.b.py" give
// "p-a.b".
void mode_set_record(const char *prefix, const char *name) {
  const char *base = strrchr(name, '/');
  snprintf(record_filename, sizeof record_filename, "%s%s", prefix, base ? base + 1 : name);
  size_t plen = strlen(prefix);
  // Searching past the prefix keeps a dot inside it from being taken for the extension.
  char *dot = strrchr(record_filename + plen, '.');
  if (dot) *dot = '\0';
}

void mode_send_pipe(const char *child) {
  const xml_tag_t *pipe = mode_tag("pipe");
  xml_send_open(nullptr, pipe, XML_SEND_OPEN, nullptr);
  xml_send_open(nullptr, mode_tag(child), XML_SEND_EMPTY, nullptr);
  xml_send_close(nullptr, pipe, XML_SEND_OPEN);
  fflush(stdout);
}

void mode_python_done(const char *mode, const char *name, int rc) {
  if (rc == 0)
    xerr_progress(0, "%s script execution successful for '%s' with return: %d", mode, name, rc);
  else
    xerr_progress(0, "%s script execution failed for '%s' with return: %d", mode, name, rc);
  xerr_progress(0, "finished %s script '%s'", mode, name);
}

// The constant 1 lets a caller return this call directly as its failure; fmt must take exactly one
// string.
int mode_no_python(const char *fmt, const char *name) {
  xerr_warning("%s: library not found", python_library_path);
  xerr_error(fmt, name);
  return 1;
}

} // extern "C"
