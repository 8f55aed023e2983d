/* Single-script modes: shared helpers and the Python runner entry points. */
#ifndef SCRIPTRUN_MODES_H
#define SCRIPTRUN_MODES_H
/* python.h: the Python runners, the SNMP hand-over, the vex pid file check. */
#include "python.h"
#include "scriptrun.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Hex digest of the file on fd: kind 0 MD5, 1 SHA1, 2 SHA-256. */
void script_fd_digest(int fd, int kind, char *hex, size_t size);

void emit_vex_results(FILE *limits, const char *app, const char *pid, const char *arguments);

/* A results tag of odl_scriptrun_tags by name (asserted present). */
const xml_tag_t *mode_tag(const char *name);
/* "dir/name"; 0 and "invalid filename: <path>" when the name has a ".."
 * component or the path does not fit. */
int mode_join(char *buf, size_t size, const char *dir, const char *name);
/* Opens path for a run: a regular file (else "invalid filename"), the
 * descriptor that is checked and then read. -1 after an error. */
int mode_open_script(const char *path, const char *what);
/* The -5/-1/-2 digests of args against the open descriptor; 0 when all
 * given ones match, else 1 after the mismatch error naming path. */
int mode_check_digests(int fd, const char *path, const args_t *args);
/* Descriptor of the file new "<dir><stem>.XXXXX" (five random letters and
 * digits, O_EXCL, 0600); the name goes to buf. */
int mode_temp_file(const char *stem, char *buf, size_t size);
/* The -o file: created or cut, 0640, never through a link. */
int mode_open_output(const char *path);
void mode_print_output_filename(const char *name);
/* Record name: prefix followed by the base name without its last "." part. */
void mode_set_record(const char *prefix, const char *name);
/* The "pipe" element holding an empty child of that tag name. */
void mode_send_pipe(const char *child);
/* The progress lines after a Python runner gave rc. */
void mode_python_done(const char *mode, const char *name, int rc);
/* Python run-time missing: the library warning and the run error. */
int mode_no_python(const char *fmt, const char *name);

#ifdef __cplusplus
}
#endif
#endif
