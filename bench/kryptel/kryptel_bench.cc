// libkryptel's "aes256-gcm" encode and decode beside the same work done with
// OpenSSL directly: fresh 8-byte salt and 16-byte IV, PBKDF2-HMAC-SHA256 to 64
// bytes at the same iteration count, AES-256-GCM over the secret with its tag.
// Arguments of each case: iteration count, secret length.
#include <quarn/kryptel.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Both sides take this same password, so the key derivation gets equal input on either side.
const char kMaster[] = "bench-master-password-0123456789";

struct Sealed {
  // The salt travels with the ciphertext because openssl_open has to derive the key again from it;
  // the tag is kept apart from cipher, so cipher.size() equals the secret's length.
  unsigned char salt[8], iv[16], tag[16];
  std::vector<unsigned char> cipher;
};

// SHA-256 gives 32 bytes per PBKDF2 block, so 64 bytes cost two blocks: 10000 iterations mean
// 20000 HMAC rounds. AES-256 reads only the first 32 bytes, but asking for fewer would halve the
// work and spoil the comparison.
bool derive(unsigned iterations, const unsigned char *salt, unsigned char key[64]) {
  return PKCS5_PBKDF2_HMAC(kMaster, int(strlen(kMaster)), salt, 8, int(iterations), EVP_sha256(),
                           64, key) == 1;
}

bool openssl_seal(unsigned iterations, const std::string &plain, Sealed &s) {
  unsigned char key[64];
  if (RAND_bytes(s.salt, 8) != 1 || RAND_bytes(s.iv, 16) != 1 || !derive(iterations, s.salt, key))
    return false;
  // The 16 bytes of slack are cut off below, once n and fin tell the real length.
  s.cipher.resize(plain.size() + 16);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  // The chain stops at the first failure, a null context included. The tag can be fetched only
  // after EncryptFinal, so that step comes last.
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, s.iv) == 1 &&
            EVP_EncryptUpdate(c, s.cipher.data(), &n,
                              reinterpret_cast<const unsigned char *>(plain.data()),
                              int(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c, s.cipher.data() + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, s.tag) == 1;
  EVP_CIPHER_CTX_free(c);
  OPENSSL_cleanse(key, sizeof key);
  // Both counts start at zero, so a chain that broke early still gives a valid size here.
  s.cipher.resize(size_t(n + fin));
  return ok;
}

bool openssl_open(unsigned iterations, Sealed &s, std::vector<unsigned char> &plain) {
  unsigned char key[64];
  if (!derive(iterations, s.salt, key)) return false;
  plain.resize(s.cipher.size() + 16);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  // The tag must be set before DecryptFinal, which compares it and fails on a mismatch; true
  // therefore means the plaintext was authenticated.
  bool ok = c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, s.iv) == 1 &&
            EVP_DecryptUpdate(c, plain.data(), &n, s.cipher.data(), int(s.cipher.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, s.tag) == 1 &&
            EVP_DecryptFinal_ex(c, plain.data() + n, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  OPENSSL_cleanse(key, sizeof key);
  // After a failed final step the n bytes already written stay in plain, so callers must look at
  // the result first.
  plain.resize(size_t(n + fin));
  return ok;
}

// Characters run from '!' (33) to 'z' (33 + 89 = 122) and start over at i = 90. No NUL appears, so
// c_str() carries the full length.
std::string secret(size_t n) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; i++)
    s[i] = char('!' + i % 90);
  return s;
}

// The form's worst size: header, base64 of salt, IV, tag and secret.
size_t form_room(size_t n) {
  // The division rounds up: n = 4 gives 128 + 18 / 3 = 134, n = 1024 gives 128 + 4098 / 3 = 1494.
  return 128 + (n * 4 + 2) / 3;
}

// Sets the count, then proves it by encoding a short secret and looking for the count in the
// result. The dollar signs on both sides matter: "$100$" is not found within "$10000$".
void set_iterations(benchmark::State &st, unsigned iterations) {
  unrd_set_pbkdf2_crypto_iteration(iterations);
  char head[32];
  std::string plain = secret(4);
  std::vector<char> out(form_room(plain.size()));
  snprintf(head, sizeof head, "$%u$", iterations);
  if (!unrd_encode_crypto_password(kMaster, plain.c_str(), out.data(), out.size()) ||
      !strstr(out.data(), head))
    st.SkipWithError("the iteration count did not take");
}

void BM_kryptel_encode(benchmark::State &st) {
  unsigned iterations = unsigned(st.range(0));
  set_iterations(st, iterations);
  std::string plain = secret(size_t(st.range(1)));
  std::vector<char> out(form_room(plain.size()));
  for (auto _ : st) {
    char *r = unrd_encode_crypto_password(kMaster, plain.c_str(), out.data(), out.size());
    if (!r) st.SkipWithError("encode failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_openssl_encode(benchmark::State &st) {
  unsigned iterations = unsigned(st.range(0));
  std::string plain = secret(size_t(st.range(1)));
  Sealed s;
  for (auto _ : st) {
    if (!openssl_seal(iterations, plain, s)) st.SkipWithError("seal failed");
    benchmark::DoNotOptimize(s.cipher.data());
  }
}

void BM_kryptel_decode(benchmark::State &st) {
  unsigned iterations = unsigned(st.range(0));
  set_iterations(st, iterations);
  std::string plain = secret(size_t(st.range(1)));
  // One byte more than the secret leaves room for the terminating NUL.
  std::vector<char> form(form_room(plain.size())), out(plain.size() + 1);
  if (!unrd_encode_crypto_password(kMaster, plain.c_str(), form.data(), form.size()))
    st.SkipWithError("encode failed");
  for (auto _ : st) {
    char *r = unrd_decode_crypto_password(kMaster, form.data(), out.data(), out.size());
    // The comparison runs to r's NUL, which covers the whole secret because secret() never
    // produces one.
    if (!r || plain != r) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_openssl_decode(benchmark::State &st) {
  unsigned iterations = unsigned(st.range(0));
  std::string plain = secret(size_t(st.range(1)));
  Sealed s;
  std::vector<unsigned char> out;
  if (!openssl_seal(iterations, plain, s)) st.SkipWithError("seal failed");
  for (auto _ : st) {
    // Comparing lengths is enough here, since the tag check inside openssl_open already vouches
    // for the content.
    if (!openssl_open(iterations, s, out) || out.size() != plain.size())
      st.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
}

void cases(benchmark::internal::Benchmark *b) {
  b->ArgNames({"iter", "len"})->Unit(benchmark::kMicrosecond);
  // Four cases per benchmark; the order within Args must match range(0) as iterations and range(1)
  // as length.
  for (long iterations : {100, 10000})
    for (long len : {16, 1024})
      b->Args({iterations, len});
}

} // namespace

BENCHMARK(BM_kryptel_encode)->Apply(cases);
BENCHMARK(BM_openssl_encode)->Apply(cases);
BENCHMARK(BM_kryptel_decode)->Apply(cases);
BENCHMARK(BM_openssl_decode)->Apply(cases);

int main(int argc, char **argv) {
  // Initialize takes its own flags out of argv, so whatever is left over is an unknown argument
  // and ends the run with 2.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  // The first encode of a process loads the settings from the configuration
  // database; do it before any count is set so that the cases' counts hold.
  char out[256];
  if (!unrd_encode_crypto_password(kMaster, "warm", out, sizeof out)) {
    fprintf(stderr, "kryptel_bench: encode failed\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
