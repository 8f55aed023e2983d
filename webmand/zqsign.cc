// Checksum and session-id encryption of the access-control server redirect
// (weak by the outside server's protocol; see zqsign.h).
#include "zqsign.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/evp.h>

namespace {

void hexOut(const unsigned char *b, size_t n, char *out) {
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = to_hex_str(b[i] >> 4);
    // The whole byte can be passed because to_hex_str keeps just the low four bits: 0x3C gives
    // '3', then 'C'.
    out[2 * i + 1] = to_hex_str(b[i]);
  }
  out[2 * n] = '\0';
}

// A null pointer becomes an empty string, and strnlen stops at max, so a full field with no NUL is
// not read past its end.
std::string bounded(const char *s, size_t max) {
  return s ? std::string(s, strnlen(s, max)) : std::string();
}

} // namespace

extern "C" {

unsigned char *get_sha1(const void *data, size_t len, unsigned char out[20]) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (!ctx) return nullptr;
  unsigned int n = 0;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, data, len) == 1 && EVP_DigestFinal_ex(ctx, out, &n) == 1 &&
            n == 20;
  EVP_MD_CTX_free(ctx); // clears the digest state
  return ok ? out : nullptr;
}

char to_hex_str(unsigned value) {
  return "0123456789ABCDEF"[value & 15];
}

int calculateChecksum(const char *gw_id, const uint8_t mac[6], uint32_t ifl_index,
                      const uint8_t sess_id[32], const char *shared_str, char out[41]) {
  // Six hex pairs, five dashes and the NUL fill exactly 18 bytes.
  char macText[18];
  snprintf(macText, sizeof macText, "%2.2x-%2.2x-%2.2x-%2.2x-%2.2x-%2.2x", mac[0], mac[1], mac[2],
           mac[3], mac[4], mac[5]);
  // The session id is taken as text here, ending at its first zero byte, whereas encryptSessionID
  // encrypts all 32 raw bytes. The index goes in as decimal.
  std::string text = bounded(gw_id, 32) + macText + std::to_string(ifl_index) +
                     bounded(reinterpret_cast<const char *>(sess_id), 32) +
                     bounded(shared_str, 255);
  unsigned char d[20];
  if (!get_sha1(text.data(), text.size(), d)) return 0;
  hexOut(d, 20, out);
  return 1;
}

int encryptSessionID(char out[65], const uint8_t sess_id[32], const char *shared_str) {
  std::string shared = bounded(shared_str, 254);
  // The digest is 20 bytes, of which AES-128 reads the first 16.
  unsigned char key[20], enc[48];
  if (!get_sha1(shared.data(), shared.size(), key)) return 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int ok = 0, n = 0;
  // With padding off, 32 bytes are exactly two blocks, so the update call emits everything and no
  // final call is needed.
  if (ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_EncryptUpdate(ctx, enc, &n, sess_id, 32) == 1 && n == 32) {
    hexOut(enc, 32, out);
    ok = 1;
  }
  // Reached on failure too; freeing a null context does nothing.
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

} // extern "C"
