/* Signing of the captive portal's redirect to the access-control server.
 * WEAK BY PROTOCOL: the checksum is plain SHA-1 over fields joined without
 * separators, and the session id is AES-128-ECB under the first 16 bytes of
 * SHA-1(shared string), with no integrity. The outside server's protocol
 * fixes both; nothing else may use these functions. */
#ifndef WEBMAND_ZQSIGN_H
#define WEBMAND_ZQSIGN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

unsigned char *get_sha1(const void *data, size_t len, unsigned char out[20]);
char to_hex_str(unsigned value);
/* gw_id and shared_str are read within 32 and 255 bytes, sess_id's text
 * within its 32. out: 40 upper-case hex digits and a NUL. 1, or 0. */
int calculateChecksum(const char *gw_id, const uint8_t mac[6], uint32_t ifl_index,
                      const uint8_t sess_id[32], const char *shared_str, char out[41]);
/* out: 64 upper-case hex digits and a NUL. 1, or 0. */
int encryptSessionID(char out[65], const uint8_t sess_id[32], const char *shared_str);

#ifdef __cplusplus
}
#endif
#endif
