// Secure-socket provider on OpenSSL 3: TLS sessions on accepted sockets.
#include <quarn/kit_ssl.h>

#include "kit_internal.h"
#include "kit_ssl_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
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

// Wait for the descriptor as the session asks; false on timeout or error.
bool waitFor(int fd, int sslError, int timeoutMs) {
  pollfd pfd = {fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  int rc;
  do {
    rc = poll(&pfd, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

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

ssize_t sslRead(MprSocket *sp, char *buf, size_t len, int timeoutMs) {
  SSL *ssl = session(sp);
  long long deadline = nowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    clearErrors();
    int n = SSL_read(ssl, buf, static_cast<int>(len));
    if (n > 0) {
      sp->flags &= ~kWantsSocket;
      return n;
    }
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) sp->flags |= kWantsSocket;
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_SYSCALL && n == 0) return 0;
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      unsigned long e = ERR_peek_error();
      if (e) mprLog(sp, 4, "OpenSSL: %s", ERR_reason_error_string(e));
      return -1;
    }
    long long left = deadline - nowMs();
    if (timeoutMs <= 0 || left <= 0) {
      errno = EAGAIN;
      return -2;
    }
    if (!waitFor(sp->fd, err, static_cast<int>(left))) {
      errno = EAGAIN;
      return -2;
    }
  }
}

bool sslWriteAll(MprSocket *sp, const char *data, size_t len, int timeoutMs) {
  SSL *ssl = session(sp);
  while (len) {
    clearErrors();
    int n = SSL_write(ssl, data, static_cast<int>(len > (1 << 20) ? (1 << 20) : len));
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ||
        !waitFor(sp->fd, err, timeoutMs > 0 ? timeoutMs : 60000))
      return false;
  }
  return true;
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

extern "C" {

MprSocketProvider *mprLoadSsl(MprCtx ctx) {
  static MprSocketProvider *provider;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (provider) return provider;
  // Before OpenSSL's first allocation, or not at all.
  if (!sslUseBlockCache()) mprLog(ctx, 4, "OpenSSL keeps its own allocator");
  if (OPENSSL_init_ssl(0, nullptr) != 1) return nullptr;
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
  if (!(sp->flags & MPR_SOCKET_NONBLOCKING)) {
    fcntl(sp->fd, F_SETFL, fcntl(sp->fd, F_GETFL) | O_NONBLOCK);
    sp->flags |= MPR_SOCKET_NONBLOCKING;
  }
  if (SSL_set_fd(s, sp->fd) != 1) {
    SSL_free(s);
    return MPR_ERR_CANT_CREATE;
  }
  SSL_set_accept_state(s);
  // One read takes whatever has arrived, not a record's header and then
  // its body; whoever waits for the socket asks sslBuffered first.
  SSL_set_read_ahead(s, 1);
  sp->priv = s;
  return 0;
}

} // extern "C"
