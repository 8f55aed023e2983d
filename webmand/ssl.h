/* The TLS protocol set: the SSL directives and the OpenSSL context set-up
 * of the "sslModule" stage. */
#ifndef WEBMAND_SSL_H
#define WEBMAND_SSL_H

#include <quarn/kit.h>
#include <quarn/kit_ssl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Protocol set without an "SSLProtocol" directive: TLS 1.2 (with 1.3). */
#define WEBMAND_SSL_DEFAULT_PROTOCOLS MPR_PROTO_TLSV12

MaModule *maSslModuleInit(MaHttp *http, cchar *path);
/* The "SSLProtocol" value as a bit set: words with "-" remove, with "+" or
 * no sign add; unknown words are ignored; the empty value is the empty set. */
int sslParseProtocols(cchar *value);
/* One SSL directive for a location of host: 1 taken, 0 not an SSL
 * directive, -1 a bad "SSLVerifyClient" value. */
int sslParseLocationDirective(MaHttp *http, MaHost *host, MaLocation *location, cchar *key,
                              char *value);
/* Build the OpenSSL context of a configuration: 0 or a negative code. */
int configureSslContext(MprSsl *ssl);
/* The OpenSSL options the protocol set maps to. */
unsigned long sslProtocolOptions(int protocols);
/* The end of a location block: set up its SSL configuration's context. */
int sslFinalizeLocation(MaHost *host, MaLocation *location);
/* The SSL configuration of a location (NULL when it has no SSL directive). */
MprSsl *sslLocationConfig(MaLocation *location);
/* The configuration a secure host serves with (NULL when plain). */
MprSsl *sslHostConfig(MaHost *host);

#ifdef __cplusplus
}
#endif
#endif
