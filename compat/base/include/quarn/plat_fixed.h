/* Fixed files of the platform stand-ins. The production build reads each
 * from its path here, and only when it is no link, owned by root and
 * writable by neither group nor others; the test build takes a file a seam
 * names as it is (quarn/seams.h). */
#ifndef QUARN_PLAT_FIXED_H
#define QUARN_PLAT_FIXED_H

#include <stdio.h>

#define QUARN_SIGNED_MANIFEST_PATH "/etc/quarn/signed-scripts"
#define QUARN_LOGIN_CLASS_PATH "/etc/quarn/login-classes"
#define QUARN_SYSCTL_PATH "/etc/quarn/sysctl.conf"
#define QUARN_HWATTR_PATH "/etc/quarn/hwattr.conf"
#define QUARN_TRUSTMOD_KEY_DIR "/var/db"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens for reading the file a stand-in reads: `given` when it is set (the
 * value of a seam: the test's own file); else the fixed path, under the
 * test root when the test build redirects it (plat_path); else the fixed
 * path itself, which must be a regular file that is no link, owned by root,
 * not writable by group or others. -1 (NULL) with ENOENT and no message
 * when it is absent; with EPERM when refused, the reason then written to
 * standard error and syslog as "<what>: <path>: refused: <reason>". */
int plat_open_fixed(const char *fixed, const char *given, const char *what);
FILE *plat_fopen_fixed(const char *fixed, const char *given, const char *what);

/* The directory to use for a fixed directory, chosen the same way; the
 * fixed directory itself only when it is owned by root and not writable by
 * group or others, else NULL (refusals reported as above). The result
 * stays valid for the life of the process. */
const char *plat_fixed_dir(const char *fixed, const char *given, const char *what);

#ifdef __cplusplus
}
#endif
#endif
