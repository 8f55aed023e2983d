/* Kernel values by name. Linux has no such table: this layer serves one
 * from /etc/quarn/sysctl.conf (owned by root, not writable by others;
 * QUARN_SYSCTL_FILE in test builds), lines of
 *   name = TYPE:VALUE
 * with TYPE int, uint, i64, u64, str, hex (raw bytes) or !ERRNO (the name
 * fails with that error, e.g. !ENOENT). Without a file every name is absent
 * (ENOENT): a single chassis with the platform defaults. */
#ifndef QUARN_SYSCTL_H
#define QUARN_SYSCTL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* old == NULL: *oldlen receives the size. A value larger than *oldlen is
 * copied in part and fails with ENOMEM. new != NULL writes the value (after
 * the read, when both are given). Returns 0, or -1 with errno. */
int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen);

/* A handler for a name whose new value is a request (the answer comes back
 * as the old value). It replaces the table for that name. */
typedef int (*sysctl_shim_handler_t)(const char *name, void *oldp, size_t *oldlenp,
                                     const void *newp, size_t newlen);
void sysctl_shim_register(const char *name, sysctl_shim_handler_t fn);

/* Test API. */
void sysctl_shim_reset(void); /* empty table, counters 0; the file is read again */
void sysctl_shim_set_int(const char *name, int value);
void sysctl_shim_set_u64(const char *name, unsigned long long value);
void sysctl_shim_set_str(const char *name, const char *value);
void sysctl_shim_set_blob(const char *name, const void *data, size_t len);
void sysctl_shim_set_error(const char *name, int err);
void sysctl_shim_unset(const char *name);
/* Number of reads (calls with oldp or oldlenp) and writes of a name, counted
 * whether or not the name exists. */
int sysctl_shim_read_count(const char *name);
int sysctl_shim_writes(const char *name);
/* Loads "name = TYPE:VALUE" lines into the table; returns the number of
 * lines that could not be parsed, -1 when the file cannot be read. */
int sysctl_shim_load_file(const char *path);

/* A model of the kernel's guest-network-function requests for
 * "hw.re.gnf_fpc_mask" (set and get of a GNF's FPC mask) and
 * "hw.re.bsys_fpc_gnf_id" (the GNF owning an FPC slot). */
void sysctl_shim_install_gnf_model(void);

/* Serves "vm.kushmem" with page (NULL removes it): a write of the int 1
 * reads back the page's address, pointer-sized. */
void sysctl_shim_set_kushmem(const void *page);

#ifdef __cplusplus
}
#endif
#endif
