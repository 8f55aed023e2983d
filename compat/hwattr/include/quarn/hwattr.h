/* Platform-attribute database. Served from /etc/quarn/hwattr.conf (owned
 * by root, not writable by others; QUARN_HWATTR_FILE in test builds), lines of
 *   name = u8:1 | u32:480 | str:text | rc:N
 * An absent name answers 3 (not present); rc:N makes the lookup answer N
 * (4: no such attribute). */
#ifndef QUARN_HWATTR_H
#define QUARN_HWATTR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HWATTR_OK 0
#define HWATTR_NOT_PRESENT 3
#define HWATTR_NOENT 4

/* Copies at most size bytes of the value into buf (a text value is always
 * terminated within size). Returns 0, 3 or the configured rc. */
int hwattr_get_value(const char *name, void *buf, size_t size);

/* Test API. */
void hwattr_shim_reset(void);
void hwattr_shim_set_u8(const char *name, unsigned char value);
void hwattr_shim_set_u32(const char *name, unsigned int value);
void hwattr_shim_set_str(const char *name, const char *value);
void hwattr_shim_set_rc(const char *name, int rc);
int hwattr_shim_read_count(const char *name);

#ifdef __cplusplus
}
#endif
#endif
