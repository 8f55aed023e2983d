/* Fixed files of the platform stand-ins. The production build reads each
 * from its path here, and only when it and every directory above it is no
 * link, owned by root and writable by neither group nor others; the test
 * build takes a file a seam names as it is (quarn/seams.h). Every one is
 * read within the size and line bounds below. */
#ifndef QUARN_PLAT_FIXED_H
#define QUARN_PLAT_FIXED_H

#include <stdio.h>

#define QUARN_SIGNED_MANIFEST_PATH "/etc/quarn/signed-scripts"
#define QUARN_LOGIN_CLASS_PATH "/etc/quarn/login-classes"
#define QUARN_SYSCTL_PATH "/etc/quarn/sysctl.conf"
#define QUARN_HWATTR_PATH "/etc/quarn/hwattr.conf"
#define QUARN_TRUSTMOD_KEY_DIR "/var/db"

/* The largest fixed file, and the longest line in one (its end of line not
 * counted); a reader's line buffer holds QUARN_FIXED_LINE_MAX + 2 bytes. */
#define QUARN_FIXED_FILE_MAX (1024 * 1024)
#define QUARN_FIXED_LINE_MAX 8192

#ifdef __cplusplus
extern "C" {
#endif

/* Opens for reading the file a stand-in reads: `given` when it is set (the
 * value of a seam: the test's own file); else the fixed path, under the
 * test root when the test build redirects it (plat_path); else the fixed
 * path itself, which must be a regular file of at most QUARN_FIXED_FILE_MAX
 * bytes that is no link, owned by root, not writable by group or others, in
 * directories that are each the same (walked down from "/", each held open
 * while the next is opened). -1 (NULL) with ENOENT and no message when it
 * is absent; with EPERM when refused, the reason then written to standard
 * error and syslog as "<what>: <path>: refused: <reason>". */
int plat_open_fixed(const char *fixed, const char *given, const char *what);
/* The same file read whole, within QUARN_FIXED_FILE_MAX bytes and lines of
 * QUARN_FIXED_LINE_MAX, and served from memory; past a bound it is refused
 * as above (errno EFBIG), whichever file it is. */
FILE *plat_fopen_fixed(const char *fixed, const char *given, const char *what);

/* The directory to use for a fixed directory, chosen the same way; the
 * fixed directory itself only when it and every directory above it is owned
 * by root and not writable by group or others, else NULL (refusals reported
 * as above). The result
 * stays valid for the life of the process. */
const char *plat_fixed_dir(const char *fixed, const char *given, const char *what);

#ifdef __cplusplus
}
#endif
#endif
