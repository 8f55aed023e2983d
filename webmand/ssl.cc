// The "sslModule" stage: SSL directives and the OpenSSL context set-up.
#include "ssl.h"

#include <quarn/kit_config.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <string>
#include <strings.h>

namespace {

// Turns SSL directives into per-location MprSsl settings, and those settings into an OpenSSL
// server context. maSslModuleInit must run first: it loads the provider and obtains gIndex, the
// key under which location and host settings are stored. parseSslDirective makes a location's
// configuration at its first SSL line and dispatches through kDirectives to the dir handlers;
// "SSLEngine on" also points the host at that configuration. When a block ends, finalizeLocation
// has configureSslContext build the context and then marks the host's listeners secure.
struct Keyword {
  const char *name;
  int bits;
};
const Keyword kProtocols[] = {
    {"SSLv2", MPR_PROTO_SSLV2},    {"SSLv3", MPR_PROTO_SSLV3},    {"TLSv1", MPR_PROTO_TLSV1},
    {"TLSv1.1", MPR_PROTO_TLSV11}, {"TLSv1.2", MPR_PROTO_TLSV12}, {"ALL", MPR_PROTO_ALL},
};

// Protocols the set may name but that are never offered (unsafe, and most
// absent from the OpenSSL build).
struct Disabled {
  int bit;
  const char *name;
};
// This table only drives log lines in configureSslContext. The TLS 1.2 minimum set there is what
// keeps these versions off, so removing a row enables nothing.
const Disabled kNeverEnabled[] = {
    {MPR_PROTO_SSLV2, "SSLv2"},
    {MPR_PROTO_SSLV3, "SSLv3"},
    {MPR_PROTO_TLSV1, "TLSv1"},
    {MPR_PROTO_TLSV11, "TLSv1.1"},
};

MprSocketProvider *gProvider;
// Latched at the first SSL line met without a provider, so a long configuration reports the
// problem once.
bool gMissingLogged;
// Stays -1 until maSslModuleInit runs; sslLocationConfig and sslHostConfig test for that and
// return null instead of looking up settings.
int gIndex = -1; // the module's configuration index

// Settings per location: its SSL configuration, made with its first SSL
// directive (one per location that has any; nested locations start
// without one). Per host: the configuration the host serves with, set by
// "SSLEngine on".
struct LocationSettings {
  MprSsl *ssl;
};
struct HostSettings {
  MprSsl *ssl;
};

void *createLocation(MaLocation *location) {
  return mprAllocZeroed(location, sizeof(LocationSettings));
}

void *createHost(MaHost *host) {
  return mprAllocZeroed(host, sizeof(HostSettings));
}

LocationSettings *locationSettings(MaLocation *location) {
  return static_cast<LocationSettings *>(maGetLocationConfig(location, gIndex));
}

// Blanks are trimmed before one enclosing pair of quotes is removed, so blanks inside the quotes
// survive. With server root /srv, "certs/server.crt" in quotes becomes /srv/certs/server.crt.
// Without a host, or when maMakePath returns null, the trimmed text is used as it is.
std::string fullPath(MaHost *host, const char *value) {
  std::string v = value ? value : "";
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
    v.pop_back();
  size_t b = v.find_first_not_of(" \t");
  v = b == std::string::npos ? "" : v.substr(b);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  cchar *made = host ? maMakePath(host, v.c_str()) : nullptr;
  return made ? made : v;
}

MprSsl *sslOf(void *settings) {
  return static_cast<LocationSettings *>(settings)->ssl;
}

// The member pointer lets the four path directives share one body. The text must be duplicated
// because fullPath returns a temporary that dies with the statement.
int setPath(MaConfigState *state, void *settings, char *MprSsl::*field, cchar *value) {
  MprSsl *ssl = sslOf(settings);
  ssl->*field = mprStrdup(ssl, fullPath(state->host, value).c_str());
  return 1;
}

int dirEngine(MaConfigState *state, void *settings, cchar *, char *value) {
  char word[16] = "";
  // The width leaves room for the NUL in word. A blank value stores nothing, which is why word
  // starts out empty.
  sscanf(value, "%15s", word);
  if (strcasecmp(word, "on") == 0) {
    state->host->secure = 1;
    auto *hs = static_cast<HostSettings *>(maGetHostConfig(state->host, gIndex));
    if (hs) hs->ssl = sslOf(settings);
  }
  return 1;
}

int dirCaPath(MaConfigState *state, void *settings, cchar *, char *value) {
  return setPath(state, settings, &MprSsl::caPath, value);
}

int dirCaFile(MaConfigState *state, void *settings, cchar *, char *value) {
  return setPath(state, settings, &MprSsl::caFile, value);
}

int dirCertificate(MaConfigState *state, void *settings, cchar *, char *value) {
  return setPath(state, settings, &MprSsl::certFile, value);
}

int dirKey(MaConfigState *state, void *settings, cchar *, char *value) {
  return setPath(state, settings, &MprSsl::keyFile, value);
}

// The text is not checked here; a bad list shows up only when configureSslContext hands it to
// OpenSSL.
int dirCiphers(MaConfigState *, void *settings, cchar *, char *value) {
  MprSsl *ssl = sslOf(settings);
  ssl->ciphers = mprStrdup(ssl, value);
  return 1;
}

int dirVerifyClient(MaConfigState *, void *settings, cchar *, char *value) {
  char word[32] = "";
  sscanf(value, "%31s", word);
  if (strcasecmp(word, "require") == 0) {
    sslOf(settings)->verifyClient = 1;
  } else if (strcasecmp(word, "none") == 0) {
    sslOf(settings)->verifyClient = 0;
  } else {
    // An unknown word is refused before anything is stored, so the earlier verifyClient setting
    // stays.
    return -1;
  }
  return 1;
}

// Each line replaces the whole set, including the default. "-SSLv3" alone therefore gives 0, not
// the default minus SSLv3.
int dirProtocol(MaConfigState *, void *settings, cchar *, char *value) {
  sslOf(settings)->protocols = sslParseProtocols(value);
  return 1;
}

const MaDirective kDirectives[] = {
    {"SSLEngine", MA_CONFIG_LOCATION, dirEngine},
    {"SSLCACertificatePath", MA_CONFIG_LOCATION, dirCaPath},
    {"SSLCACertificateFile", MA_CONFIG_LOCATION, dirCaFile},
    {"SSLCertificateFile", MA_CONFIG_LOCATION, dirCertificate},
    {"SSLCertificateKeyFile", MA_CONFIG_LOCATION, dirKey},
    {"SSLCipherSuite", MA_CONFIG_LOCATION, dirCiphers},
    {"SSLVerifyClient", MA_CONFIG_LOCATION, dirVerifyClient},
    {"SSLProtocol", MA_CONFIG_LOCATION, dirProtocol},
    {nullptr, 0, nullptr},
};

const MaModuleConfig kConfig = {
    "sslModule", kDirectives, nullptr, createHost, nullptr, createLocation, nullptr,
};

int parseSslDirective(MaHttp *http, cchar *key, char *value, MaConfigState *state) {
  if (!key || strncasecmp(key, "SSL", 3) != 0 || !state || !state->host || !state->location)
    return 0;
  if (!gProvider) {
    if (!gMissingLogged) mprError(http, "Missing an SSL Provider");
    gMissingLogged = true;
    return 0;
  }
  LocationSettings *ls = locationSettings(state->location);
  if (!ls) return MPR_ERR_NO_MEMORY;
  // The configuration must exist before dispatch, because the handlers dereference sslOf(settings)
  // without a null test.
  if (!ls->ssl) {
    ls->ssl = mprCreateSsl(state->location, WEBMAND_SSL_DEFAULT_PROTOCOLS);
    if (!ls->ssl) return MPR_ERR_NO_MEMORY;
  }
  // Handlers run sscanf on the value or copy it, so a null value is replaced by a writable empty
  // string.
  char empty[] = "";
  return maParseModuleDirective(http, gIndex, key, value ? value : empty, state);
}

// The end of a Location or VirtualHost block (and of the main host): build
// the context, and serve the host's listeners with TLS.
void finalizeLocation(MaHttp *, MaHost *host, MaLocation *location) {
  MprSsl *own = sslLocationConfig(location);
  if (!own) return;
  sslFinalizeLocation(host, location);
  MprSsl *ssl = sslHostConfig(host);
  // Only the location whose configuration the host serves with goes on to the listeners. Another
  // location with its own SSL directives gets a context but leaves them alone.
  if (!ssl || ssl != own || !host->server) return;
  for (int i = 0; MaListen *lp = maGetListen(host->server, i); i++) {
    // Several hosts can share an address and port; the listener takes its TLS configuration from
    // the default host of that pair.
    if (maLookupDefaultHost(host->server, lp->ipAddr, lp->port) != host) continue;
    lp->secure = 1;
    lp->ssl = ssl;
  }
}

} // namespace

extern "C" {

int sslParseProtocols(cchar *value) {
  int set = 0;
  std::string v = value ? value : "";
  size_t i = 0;
  while (i < v.size()) {
    size_t b = v.find_first_not_of(" \t", i);
    if (b == std::string::npos) break;
    size_t e = v.find_first_of(" \t", b);
    if (e == std::string::npos) e = v.size();
    std::string word = v.substr(b, e - b);
    i = e;
    bool remove = word[0] == '-';
    // One sign is stripped at most, so "--TLSv1" matches no keyword. A lone "-" leaves an empty
    // word, which matches none either.
    if (word[0] == '-' || word[0] == '+') word = word.substr(1);
    // Words apply from left to right, so order matters: "TLSv1 -ALL TLSv1.1" goes through 4, 0 and
    // 8.
    for (const Keyword &k : kProtocols) {
      if (strcasecmp(word.c_str(), k.name) != 0) continue;
      if (remove)
        set &= ~k.bits;
      else
        set |= k.bits;
    }
  }
  return set;
}

// The result holds what to switch off, the inverse of the set. For 16 (TLS 1.2 alone) it turns off
// SSLv3, TLSv1 and TLSv1.1; SSLv2 is off whatever the set says.
unsigned long sslProtocolOptions(int protocols) {
  unsigned long opts = SSL_OP_NO_SSLv2;
  if (!(protocols & MPR_PROTO_SSLV3)) opts |= SSL_OP_NO_SSLv3;
  if (!(protocols & MPR_PROTO_TLSV1)) opts |= SSL_OP_NO_TLSv1;
  if (!(protocols & MPR_PROTO_TLSV11)) opts |= SSL_OP_NO_TLSv1_1;
  // TLS 1.3 goes with TLS 1.2.
  if (!(protocols & MPR_PROTO_TLSV12)) opts |= SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
  return opts;
}

int sslParseLocationDirective(MaHttp *http, MaHost *host, MaLocation *location, cchar *key,
                              char *value) {
  if (!host || !location) return 0;
  MaConfigState state{};
  state.server = host->server;
  state.host = host;
  state.location = location;
  state.enabled = 1;
  return parseSslDirective(http, key, value, &state);
}

MprSsl *sslLocationConfig(MaLocation *location) {
  LocationSettings *ls = location && gIndex >= 0 ? locationSettings(location) : nullptr;
  return ls ? ls->ssl : nullptr;
}

// The new context is built aside and stored in ssl->context only after the last step. Each error
// return frees it and leaves a context from an earlier call in place, so a new failure path must
// do the same.
int configureSslContext(MprSsl *ssl) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    mprError(ssl, "OpenSSL: Unable to create SSL context");
    return MPR_ERR_CANT_CREATE;
  }
  SSL_CTX_set_app_data(ctx, ssl);
  SSL_CTX_set_quiet_shutdown(ctx, 1);
  SSL_CTX_sess_set_cache_size(ctx, 512);
  unsigned char sid[16];
  // OpenSSL resumes a session only if its id context matches, so a fresh random value ties
  // sessions to this context. Servers that verify clients need one for resumption to work.
  if (RAND_bytes(sid, sizeof sid) == 1) SSL_CTX_set_session_id_context(ctx, sid, sizeof sid);
  if ((ssl->keyFile || ssl->certFile) && mprSslLoadCertificates(ssl, ctx) < 0) {
    mprError(ssl, "OpenSSL: Can't configure certificates");
    SSL_CTX_free(ctx);
    return -15;
  }
  mprLog(ssl, 4, "OpenSSL: Using ciphers %s", ssl->ciphers ? ssl->ciphers : "");
  // A configured list is taken as written; one OpenSSL cannot use falls
  // back to the kit's default list, never to OpenSSL's wider one.
  if (ssl->ciphers && SSL_CTX_set_cipher_list(ctx, ssl->ciphers) != 1) {
    mprError(ssl, "OpenSSL: Bad cipher list \"%s\", using the default", ssl->ciphers);
    SSL_CTX_set_cipher_list(ctx, MPR_SSL_DEFAULT_CIPHERS);
  }
  if (ssl->verifyClient) {
    if (!ssl->caFile && !ssl->caPath) {
      mprError(ssl, "OpenSSL: Must define CA certificates if using client verification");
      SSL_CTX_free(ctx);
      return -7;
    }
    // Only the configured authorities vouch for clients (the system's
    // default store is not added).
    if (SSL_CTX_load_verify_locations(ctx, ssl->caFile, ssl->caPath) != 1) {
      mprError(ssl, "OpenSSL: Unable to set certificate locations");
      SSL_CTX_free(ctx);
      return MPR_ERR_CANT_ACCESS;
    }
    if (ssl->caFile) {
      STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ssl->caFile);
      // The context takes ownership of names, so they are not freed here. They only tell clients
      // which authorities are accepted; verification itself uses the locations loaded above.
      if (names) SSL_CTX_set_client_CA_list(ctx, names);
    }
    mprLog(ssl, 4, "OpenSSL: enable verification of client connections");
    if (ssl->caFile)
      mprLog(ssl, 4, "OpenSSL: Using certificates from %s", ssl->caFile);
    else
      mprLog(ssl, 4, "OpenSSL: Using certificates from directory %s", ssl->caPath);
    // With SSL_VERIFY_PEER alone, a client that sends no certificate would still be let in; the
    // second flag makes that handshake fail.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_verify_depth(ctx, ssl->verifyDepth);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  SSL_CTX_set_dh_auto(ctx, 1);
  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  // With partial writes on, SSL_write may succeed with fewer bytes than asked, so writers must go
  // by the returned count.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_AUTO_RETRY);
  int set = ssl->protocols;
  if (!(set & MPR_PROTO_SSLV3)) mprLog(ssl, 4, "OpenSSL: Disabling SSLv3");
  if (!(set & MPR_PROTO_TLSV1)) mprLog(ssl, 4, "OpenSSL: Disabling TLSv1");
  for (const Disabled &d : kNeverEnabled)
    if (set & d.bit) mprLog(ssl, 1, "OpenSSL: %s is not enabled", d.name);
  SSL_CTX_set_options(ctx, sslProtocolOptions(set) | SSL_OP_SINGLE_DH_USE);
  // This floor works together with the options above. "ALL" ends up as TLS 1.2 and 1.3, while a
  // set without TLSv1.2, such as 12, still builds a context but leaves no version to negotiate.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // SSL_CTX is reference counted: connections already made from the old context hold their own
  // reference and outlive this free.
  if (ssl->context) SSL_CTX_free(static_cast<SSL_CTX *>(ssl->context));
  ssl->context = ctx;
  return 0;
}

// A location without SSL directives has nothing to build and counts as success.
int sslFinalizeLocation(MaHost *, MaLocation *location) {
  MprSsl *ssl = sslLocationConfig(location);
  return ssl ? configureSslContext(ssl) : 0;
}

MprSsl *sslHostConfig(MaHost *host) {
  auto *hs =
      host && gIndex >= 0 ? static_cast<HostSettings *>(maGetHostConfig(host, gIndex)) : nullptr;
  return hs ? hs->ssl : nullptr;
}

MaModule *maSslModuleInit(MaHttp *http, cchar *path) {
  MprSocketProvider *provider = mprLoadSsl(http);
  if (!provider) return nullptr;
  gProvider = provider;
  MaModule *module = maCreateModule(http, "sslModule", "3.2.3", path);
  if (!module) return nullptr;
  MaStage *stage = maCreateStage(http, "sslModule", MA_STAGE_MODULE);
  if (!stage) {
    maUnloadModule(http, module);
    return nullptr;
  }
  stage->module = module;
  stage->parse = parseSslDirective;
  gIndex = maAddModuleConfig(http, &kConfig);
  maSetModuleData(module, provider);
  // Set after gIndex is assigned, since finalizeLocation finds its settings through that index.
  maSetFinalizeLocationHook(http, finalizeLocation);
  return module;
}

} // extern "C"
