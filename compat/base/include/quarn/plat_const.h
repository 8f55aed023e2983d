/* Platform numbers that are part of formats and APIs, and errno values
 * that Linux lacks. */
#ifndef QUARN_PLAT_CONST_H
#define QUARN_PLAT_CONST_H

#include <errno.h>

#ifdef __cplusplus
extern "C" {
#endif

/* errno values absent on Linux; chosen above Linux's range. */
#define QUARN_EFTYPE 200 /* inappropriate file type or format */
#define QUARN_EAUTH 201  /* authentication error */
#ifndef EFTYPE
#define EFTYPE QUARN_EFTYPE
#endif
#ifndef EAUTH
#define EAUTH QUARN_EAUTH
#endif

/* Address families as the formats and APIs number them. */
#define QUARN_AF_UNSPEC 0
#define QUARN_AF_UNIX 1
#define QUARN_AF_INET 2
#define QUARN_AF_ISO 7
#define QUARN_AF_LINK 18
#define QUARN_AF_ROUTE 17
#define QUARN_AF_INET6 28
#define QUARN_AF_MPLS 39
#define QUARN_AF_TNP 41
#define QUARN_AF_MAX 42

/* The text of any error number, the project's own (QUARN_EFTYPE,
 * QUARN_EAUTH) and the system's: every error text printed or logged comes
 * from here. A number neither knows reads "Unknown error N". Never NULL;
 * safe from several threads. */
const char *plat_strerror(int err);
/* The symbolic name of an error number ("EAUTH", "ENOENT"), or NULL when
 * it is neither the project's nor the system's. */
const char *plat_strerrorname(int err);
/* The error number of a symbolic name, or -1 when there is none. */
int plat_errno_by_name(const char *name);

/* Convert between the format's address family numbers and Linux's. */
int plat_af_to_linux(int quarn_af);
int plat_af_from_linux(int linux_af);

#ifdef __cplusplus
}
#endif
#endif
