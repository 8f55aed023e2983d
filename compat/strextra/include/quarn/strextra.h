/* String-library extras: allocated formatting, a quoted key-value pair and
 * base-32 text of binary data (RFC 4648 alphabet, no padding). */
#ifndef QUARN_STREXTRA_H
#define QUARN_STREXTRA_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A newly allocated string formatted like printf; NULL when out of memory. */
char *strdupf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Writes key "value" into buf, with '"' and '\' in the value escaped by a
 * backslash. 0 when it fit, 1 when it was cut (buf is always terminated
 * when size > 0). */
int straddquoted(char *buf, size_t size, const char *key, const char *value);

/* Writes the base-32 text of len bytes to out (no terminator counted; one
 * is added when there is room). Returns the number of characters written,
 * or 0 when they do not fit into size bytes. */
size_t string_encode32(const void *data, size_t len, char *out, size_t size);

/* Decodes len characters of base-32 text (either case) into out; the
 * result holds len * 5 / 8 bytes, terminated when there is room. Returns
 * out, or NULL on a character outside the alphabet, non-zero trailing
 * bits, or when the bytes do not fit into size. */
void *string_decode32(const char *text, size_t len, void *out, size_t size);

#ifdef __cplusplus
}
#endif
#endif
