/* The kit's secure-socket provider on OpenSSL: per-location SSL
 * configurations, certificate loading, and TLS sessions on accepted
 * sockets of secure listeners. */
#ifndef QUARN_KIT_SSL_H
#define QUARN_KIT_SSL_H

#include <quarn/kit.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Protocol bits */
#define MPR_PROTO_SSLV2 0x1
#define MPR_PROTO_SSLV3 0x2
#define MPR_PROTO_TLSV1 0x4
#define MPR_PROTO_TLSV11 0x8
#define MPR_PROTO_TLSV12 0x10
#define MPR_PROTO_ALL 0x1f

/* TLS 1.2 suites when no list is configured: forward-secret key exchange
 * and AEAD ciphers only (no static RSA, no CBC). TLS 1.3 keeps OpenSSL's
 * own suites. */
#define MPR_SSL_DEFAULT_CIPHERS                                                                    \
  "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"                                     \
  "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"                                     \
  "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"                                     \
  "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305"

typedef struct MprSocketProvider {
  char *name;
} MprSocketProvider;

struct MprSsl {
  char *keyFile;
  char *certFile;
  char *caFile;
  char *caPath;
  char *ciphers;
  int verifyClient;
  int verifyDepth;
  int protocols;
  void *context; /* SSL_CTX once set up */
};

/* Initialise OpenSSL once; the provider, or NULL when none can be loaded. */
MprSocketProvider *mprLoadSsl(MprCtx ctx);
/* A configuration with the defaults (no files, default ciphers, no client
 * verification, depth 6, the given protocol set). */
MprSsl *mprCreateSsl(MprCtx ctx, int protocols);
/* Load the certificate chain and the private key into an SSL_CTX and check
 * that they match. 0 or a negative code. */
int mprSslLoadCertificates(MprSsl *ssl, void *sslCtx);
/* Start a server-side TLS session on an accepted socket (its descriptor
 * becomes non-blocking; the handshake runs with the first read). */
int mprSslAttach(MprSocket *sp, MprSsl *ssl);

#ifdef __cplusplus
}
#endif
#endif
