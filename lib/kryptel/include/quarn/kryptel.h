/* libkryptel: the "aes256-gcm" form of configuration secrets under a master
 * password, the master-password file and the TPM-bound master encryption
 * key. These are the library's C exports; the host supplies
 * unrd_encode_password and unrd_decode_password (quarn/unrd.h). */
#ifndef QUARN_KRYPTEL_H
#define QUARN_KRYPTEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KRYPTEL_SCHEME "aes256-gcm"
#define KRYPTEL_PASSWORD_FILE "/config/unrd-master-password.txt"
#define KRYPTEL_MEK_FILE "/var/db/mek.bin"
#define KRYPTEL_MEK_OLD_FILE "/var/db/mek-old.bin"
#define KRYPTEL_BIND_KEY_FILE "/var/db/mbk.bin"
#define KRYPTEL_TRUSTMOD_LIB "/usr/lib/libtrustmod.so"
#define KRYPTEL_SF_NOUNLINK 0x100000u
/* Highest iteration count a stored form may ask for (see docs/kryptel.md). */
#define KRYPTEL_DECODE_ITERATION_MAX 10000000ul

/* The "aes256-gcm" form. */
char *unrd_encode_crypto_password(const char *master, const char *plain, char *out, size_t size);
char *unrd_decode_crypto_password(const char *master, const char *text, char *out, size_t size);
char *unrd_encode_crypto(const char *plain, char *out, size_t size);
char *unrd_decode_crypto(const char *text, char *out, size_t size);
int unrd_set_pbkdf2_crypto_iteration(unsigned count);
int unrd_set_pbkdf2_crypto_prf(const char *name);
void init_pbkdf2_params_config(void);
#ifdef QUARN_TEST_HOOKS
/* Test hooks (test builds only): the next database open fails; the
 * master password is read from this file alone. */
int unrd_ut_simulate_dbase_failure(int value);
int unrd_ut_override_password_path(const char *path);
#endif

/* The master-password file wrapped with the TPM-held key. */
int tpm_decode_master_password(char *out, size_t size, int use_old);
int tpm_encode_master_password(int use_old);

/* The master encryption key. */
int tpm_bind_mek(const char *key, size_t len);
int tpm_unbind_mek(char *out, size_t size, int use_old);
int rollback_mek(void);
int tpm_encode_data_with_mek(const char *data, char *out, size_t size);
int tpm_decode_data_with_mek(const char *data, char *out, size_t size, int use_old);

/* The TPM library's functions, passed through (-1 when missing). */
int tpm_is_enabled(uintptr_t arg);
int tpm_is_owned(uintptr_t arg);
int tpm_take_ownership(void);
int tpm_create_bindkey(uintptr_t arg);
int tpm_bind_data(const char *bindkey, const unsigned char *data, uint32_t len, uint32_t *inout,
                  unsigned char *out);
int tpm_unbind_data(const char *bindkey, uint32_t len, const unsigned char *data, uint32_t *inout,
                    unsigned char *out);
int tpm_get_fw_version(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);

/* The TPM library's seven entry points. */
typedef int (*trustmod_is_enabled_fn)(uintptr_t);
typedef int (*trustmod_is_owned_fn)(uintptr_t);
typedef int (*trustmod_take_ownership_fn)(void);
typedef int (*trustmod_create_bindkey_fn)(uintptr_t);
typedef int (*trustmod_bind_fn)(const char *, const unsigned char *, uint32_t, uint32_t *,
                                unsigned char *);
typedef int (*trustmod_unbind_fn)(const char *, uint32_t, const unsigned char *, uint32_t *,
                                  unsigned char *);
typedef int (*trustmod_fw_version_fn)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);

#ifdef QUARN_TEST_HOOKS
/* Test hooks: the allocator of every buffer that holds a secret (NULL
 * restores malloc/free; the free hook gets the size), the number of
 * no-unlink flags set, and a fresh process state. */
typedef void *(*kryptel_alloc_fn)(size_t);
typedef void (*kryptel_free_fn)(void *, size_t);
void kryptel_ut_set_allocator(kryptel_alloc_fn alloc, kryptel_free_fn release);
int kryptel_ut_nounlink_calls(void);
void kryptel_ut_reset(void);
#endif

#ifdef __cplusplus
}
#endif
#endif
