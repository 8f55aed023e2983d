// Secure-socket provider on OpenSSL 3: TLS sessions on accepted sockets.
#include <quarn/kit_ssl.h>

#include "kit_internal.h"
#include "kit_ssl_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

using namespace kit;

namespace {

SSL *session(MprSocket *sp) {
  return static_cast<SSL *>(sp->priv);
}

// SSL_get_error needs an empty error queue; clearing it costs more than a
// look, and it is nearly always empty.
void clearErrors() {
  if (ERR_peek_error()) ERR_clear_error();
}

// The session's last read stopped for want of socket input: whatever it
// holds is part of a record, and waiting for the socket is right.
constexpr int kWantsSocket = 0x100;

int freeSsl(void *ptr) {
  MprSsl *ssl = static_cast<MprSsl *>(ptr);
  SSL_CTX_free(static_cast<SSL_CTX *>(ssl->context)); // sessions hold their own reference
  ssl->context = nullptr;
  return 0;
}

} // namespace

namespace kit {

bool sslActive(MprSocket *sp) {
  return sp && sp->priv;
}

bool sslHandshakeDone(MprSocket *sp) {
  return sslActive(sp) && SSL_is_init_finished(session(sp));
}

ssize_t sslRead(MprSocket *sp, char *buf, size_t len) {
  SSL *ssl = session(sp);
  clearErrors();
  int n = SSL_read(ssl, buf, static_cast<int>(len));
  if (n > 0) {
    sp->flags &= ~kWantsSocket;
    return n;
  }
  int err = SSL_get_error(ssl, n);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    sp->flags |= kWantsSocket;
    errno = EAGAIN;
    return -2;
  }
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  if (err == SSL_ERROR_SYSCALL && n == 0) return 0;
  unsigned long e = ERR_peek_error();
  if (e) mprLog(sp, 4, "OpenSSL: %s", ERR_reason_error_string(e));
  return -1;
}

ssize_t sslWrite(MprSocket *sp, const char *data, size_t len, bool *wantsRead) {
  SSL *ssl = session(sp);
  clearErrors();
  int n = SSL_write(ssl, data, static_cast<int>(len > (1 << 20) ? (1 << 20) : len));
  *wantsRead = false;
  if (n > 0) return n;
  int err = SSL_get_error(ssl, n);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    *wantsRead = err == SSL_ERROR_WANT_READ;
    return 0;
  }
  unsigned long e = ERR_peek_error();
  if (e) mprLog(sp, 4, "OpenSSL: %s", ERR_reason_error_string(e));
  return -1;
}

bool sslBuffered(MprSocket *sp) {
  return sslActive(sp) && !(sp->flags & kWantsSocket) && SSL_has_pending(session(sp));
}

void sslShutdown(MprSocket *sp) {
  if (!sslActive(sp) || sp->fd < 0) return;
  SSL_shutdown(session(sp));
}

void sslFree(MprSocket *sp) {
  if (!sslActive(sp)) return;
  SSL_free(session(sp));
  sp->priv = nullptr;
}

} // namespace kit

// OpenSSL reads no configuration file, and so loads no provider or engine
// that OPENSSL_CONF, OPENSSL_MODULES or OPENSSL_ENGINES would name: the
// first initialisation decides, so it is made as the daemon loads. Its
// storage goes to the per-thread lists, which must be in place before
// OpenSSL's first allocation: so first, and before other initialisers.
__attribute__((constructor(101))) static void sslNoConfiguration() {
  sslUseBlockCache();
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

extern "C" {

MprSocketProvider *mprLoadSsl(MprCtx ctx) {
  static MprSocketProvider *provider;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (provider) return provider;
  if (!sslBlockCacheInUse()) mprLog(ctx, 4, "OpenSSL keeps its own allocator");
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return nullptr;
  static MprSocketProvider p = {const_cast<char *>("openssl")};
  provider = &p;
  return provider;
}

MprSsl *mprCreateSsl(MprCtx ctx, int protocols) {
  MprSsl *ssl = static_cast<MprSsl *>(mprAllocWithDestructor(ctx, sizeof(MprSsl), freeSsl));
  if (!ssl) return nullptr;
  memset(ssl, 0, sizeof *ssl);
  ssl->ciphers = mprStrdup(ssl, MPR_SSL_DEFAULT_CIPHERS);
  ssl->verifyDepth = 6;
  ssl->protocols = protocols;
  return ssl;
}

int mprSslLoadCertificates(MprSsl *ssl, void *sslCtx) {
  SSL_CTX *ctx = static_cast<SSL_CTX *>(sslCtx);
  cchar *cert = ssl->certFile ? ssl->certFile : ssl->keyFile;
  cchar *key = ssl->keyFile ? ssl->keyFile : ssl->certFile;
  if (cert && SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
    mprError(ssl, "OpenSSL: Can't open certificate file %s", cert);
    return MPR_ERR_CANT_OPEN;
  }
  if (key && SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    mprError(ssl, "OpenSSL: Can't open private key file %s", key);
    return MPR_ERR_CANT_OPEN;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    mprError(ssl, "OpenSSL: Check of private key file failed: %s", key ? key : "-");
    return MPR_ERR_CANT_READ;
  }
  return 0;
}

int mprSslAttach(MprSocket *sp, MprSsl *ssl) {
  if (!ssl || !ssl->context || sp->fd < 0) return MPR_ERR_BAD_ARGS;
  SSL *s = SSL_new(static_cast<SSL_CTX *>(ssl->context));
  if (!s) return MPR_ERR_NO_MEMORY;
  // A client that shuts down its sending side without close_notify has
  // ended its requests, not broken the session: its end of input is read
  // as a close, so the answer still goes out (no fatal alert), and the
  // connection ends as its context's shutdown says. Requests are framed by
  // HTTP, so no truncation passes unnoticed.
  SSL_set_options(s, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (!(sp->flags & MPR_SOCKET_NONBLOCKING)) {
    fcntl(sp->fd, F_SETFL, fcntl(sp->fd, F_GETFL) | O_NONBLOCK);
    sp->flags |= MPR_SOCKET_NONBLOCKING;
  }
  if (SSL_set_fd(s, sp->fd) != 1) {
    SSL_free(s);
    return MPR_ERR_CANT_CREATE;
  }
  SSL_set_accept_state(s);
  // Writes never wait: a write the socket does not take is tried again
  // later from where the outbox then holds it.
  SSL_set_mode(s, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read takes whatever has arrived, not a record's header and then
  // its body; whoever waits for the socket asks sslBuffered first.
  SSL_set_read_ahead(s, 1);
  sp->priv = s;
  return 0;
}

} // extern "C"
