// TLS sessions on kit sockets (sp->priv holds the session).
#ifndef QUARN_KIT_SSL_INTERNAL_H
#define QUARN_KIT_SSL_INTERNAL_H

#include <quarn/kit.h>
#include <sys/types.h>

namespace kit {
// OpenSSL's storage through per-thread block lists (ssl_alloc.cc); false
// when OpenSSL has already allocated, or in address-sanitised builds.
bool sslUseBlockCache();
// The lists are built in (not in address-sanitised builds), and OpenSSL
// allocates from them.
bool sslBlockCacheBuilt();
bool sslBlockCacheInUse();
bool sslActive(MprSocket *sp);
// The session's handshake has completed.
bool sslHandshakeDone(MprSocket *sp);
// Read without waiting: bytes read, 0 at the end, -1 on error, -2 nothing
// has arrived yet.
ssize_t sslRead(MprSocket *sp, char *buf, size_t len);
// The session may hold a whole record not yet read (it reads ahead): the
// connection must read before it waits for the socket.
bool sslBuffered(MprSocket *sp);
// Write without waiting: bytes written, 0 when the session must wait for
// the socket (*wantsRead: for input), -1 on error. A write that waited is
// tried again with at least the bytes it was given, from the same start.
ssize_t sslWrite(MprSocket *sp, const char *data, size_t len, bool *wantsRead);
void sslShutdown(MprSocket *sp);
void sslFree(MprSocket *sp);
} // namespace kit

#endif
