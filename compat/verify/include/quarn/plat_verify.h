/* Verified open: a file opens only when it is signed, that is listed with
 * its SHA-256 digest in the manifest /etc/quarn/signed-scripts (lines
 * "<sha256-hex> <absolute path>"), which counts only when owned by root and
 * not writable by others (QUARN_SIGNED_MANIFEST names it in test builds).
 * Without a manifest no file is signed. */
#ifndef QUARN_PLAT_VERIFY_H
#define QUARN_PLAT_VERIFY_H
#ifdef __cplusplus
extern "C" {
#endif
/* The flag with which callers ask for a verified open. */
#define QUARN_O_VERIFY 0x40000000
/* open(path, flags) that fails with EAUTH for a file that is not signed;
 * QUARN_O_VERIFY in flags is taken off before the system call. */
int plat_open_verified(const char *path, int flags);
#ifdef __cplusplus
}
#endif
#endif
