/* Password encoding, host side. Secrets are stored as "$8$" followed by the
 * text of the encryption library (loaded on first use), or "$9$" followed
 * by the reversible form when the library is missing or fails.
 * libkryptel calls unrd_encode_password and unrd_decode_password back, so
 * these names and signatures are a binary interface. */
#ifndef QUARN_UNRD_H
#define QUARN_UNRD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UNRD_LEADER_CRYPTO "$8$"
#define UNRD_LEADER_REVERSIBLE "$9$"
#define UNRD_LEADER_LEN 3
#define UNRD_LIBRARY "libkryptel.so"

/* The library's functions, looked up by these names in this order. */
typedef char *(*unrd_encode_crypto_fn)(const char *plain, char *out, size_t room);
typedef char *(*unrd_encode_crypto_password_fn)(const char *master, const char *plain, char *out,
                                                size_t room);
typedef char *(*unrd_decode_crypto_fn)(const char *text, char *out, size_t size);
typedef char *(*unrd_decode_crypto_password_fn)(const char *master, const char *text, char *out,
                                                size_t size);
typedef int (*unrd_ut_override_password_path_fn)(const char *path);
typedef int (*unrd_set_pbkdf2_crypto_iteration_fn)(unsigned count);
typedef int (*unrd_set_pbkdf2_crypto_prf_fn)(const char *name);

/* out on success, NULL when size < 5 or the reversible form does not fit. */
char *unrd_encode_password(const char *master, const char *plain, char *out, size_t size);
/* The decoded text's buffer, or NULL (unknown leader, "$8$" without a
 * working library, malformed text). */
char *unrd_decode_password(const char *master, const char *text, char *out, size_t size);
char *unrd_encode(const char *plain, char *out, size_t size);
char *unrd_decode(const char *text, char *out, size_t size);

/* Settings forwarded to the library: its result, or -1 without it. */
int unrd_set_pbkdf2_prf(const char *name);
int unrd_set_pbkdf2_iteration(unsigned count);
int unrd_override_password_path(const char *path);

/* Binary data through base-32 and the reversible form (no leader).
 * unrd_binary_decode returns out holding the bytes (the text encodes
 * strlen(base-32 text) * 5 / 8 of them), or NULL. */
char *unrd_binary_encode(const void *data, size_t len, char *out, size_t size);
void *unrd_binary_decode(const char *text, void *out, size_t size);

/* Internal, exported for the library's tests. */
int initialize_unrd_crypto(void);
char *unrd_reversible_encode(const char *plain, char *out, size_t room);
char *unrd_reversible_decode(const char *text, char *out, size_t size);

#ifdef __cplusplus
}
#endif
#endif
