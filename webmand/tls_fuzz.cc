// Fuzz target: the TLS set-up with real certificate files. The input is SSL
// directive lines ("SSLProtocol ...", "SSLCipherSuite ...", one a line, as
// in a location block); in their values @cert, @key, @ca, @other (a key
// that does not match the certificate), @bad (a file that holds no PEM)
// and @dir (the directory of them) name files made at start. The lines go
// through the program's directive parser for one location, whose context
// is then built (configureSslContext) and whose protocol set is mapped
// (sslProtocolOptions). Checked: SSL 2 is always off, and a context that
// was built takes nothing below TLS 1.2. Inputs up to the configuration
// file's bound (-max_len 10240).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <quarn/test_files_and_logs.h>

#include "ssl.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string gDir;

bool writeKey(EVP_PKEY *key, const std::string &path) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  fclose(f);
  return ok;
}

// A key, another key and a self-signed certificate for the first.
void makeFiles(const std::string &dir) {
  EVP_PKEY *key = EVP_EC_gen("P-256"), *other = EVP_EC_gen("P-256");
  X509 *cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  FILE *f = fopen((dir + "/cert.pem").c_str(), "w");
  check(f && PEM_write_X509(f, cert) == 1);
  fclose(f);
  check(writeKey(key, dir + "/key.pem") && writeKey(other, dir + "/other.pem"));
  f = fopen((dir + "/bad.pem").c_str(), "w");
  check(f != nullptr);
  fputs("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n", f);
  fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(other);
}

struct World {
  Mpr *mpr;
  MaHttp *http;
  World() {
    static quarn::test::TempDir dir("webmand-tls-fuzz-"); // removed at exit
    gDir = dir.path();
    makeFiles(gDir);
    mpr = mprCreate(0, nullptr);
    mprSetLogTarget(mpr, "/dev/null");
    mprSetLogLevel(mpr, 0);
    http = maCreateHttp(mpr);
    check(maSslModuleInit(http, nullptr) != nullptr);
  }
};

std::string expand(std::string v) {
  const struct {
    const char *word, *file;
  } names[] = {{"@cert", "/cert.pem"},   {"@key", "/key.pem"}, {"@ca", "/cert.pem"},
               {"@other", "/other.pem"}, {"@bad", "/bad.pem"}, {"@dir", ""}};
  for (auto &n : names)
    for (size_t at; (at = v.find(n.word)) != std::string::npos;)
      v.replace(at, strlen(n.word), gDir + n.file);
  return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *w = new World();
  std::string in(reinterpret_cast<const char *>(data), size);
  MaServer *server = maCreateServer(w->http, "fuzz", gDir.c_str(), nullptr, 0);
  if (!server) return 0;
  MaHost *host = maCreateHost(server, nullptr, "127.0.0.1", 0);
  int lines = 0;
  for (size_t at = 0; at < in.size() && host && lines < 64; lines++) {
    size_t end = in.find('\n', at);
    if (end == std::string::npos) end = in.size();
    std::string line = in.substr(at, end - at);
    at = end + 1;
    size_t sp = line.find_first_of(" \t");
    std::string key = line.substr(0, sp);
    std::string value = expand(sp == std::string::npos ? "" : line.substr(sp + 1));
    if (key.empty() || key.find('\0') != std::string::npos) continue;
    sslParseLocationDirective(w->http, host, host->location, key.c_str(), value.data());
  }
  if (MprSsl *ssl = host ? sslLocationConfig(host->location) : nullptr) {
    configureSslContext(ssl);
    check((sslProtocolOptions(ssl->protocols) & SSL_OP_NO_SSLv2) == SSL_OP_NO_SSLv2);
    if (ssl->context)
      check(SSL_CTX_get_min_proto_version(static_cast<SSL_CTX *>(ssl->context)) >= TLS1_2_VERSION);
  }
  mprFree(server);
  return 0;
}
