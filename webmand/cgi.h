/* The CGI gateway: the kit's CGI handler with the program's changes
 * (rsargs emptying, the no-cache exception, body writes of at most 64 KiB)
 * and the safe environment and argument rules. */
#ifndef WEBMAND_CGI_H
#define WEBMAND_CGI_H

#include <quarn/kit.h>
#include <quarn/kit_cgi.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CGI_RSARGS_MAX 32678
#define CGI_WRITE_MAX 65536
#define CGI_SERVER_SOFTWARE "Embedthis-Appweb/3.2.3"
/* The search path of every CGI program, whatever the daemon's own is. */
#define CGI_PATH "/usr/sbin:/usr/bin:/sbin:/bin"

MaModule *maCgiHandlerInit(MaHttp *http, cchar *path);

/* Directive work, one function per directive (the configuration parser's
 * callback calls them). 0, or a negative code. */
int cgiSetAction(MaHost *host, cchar *mimeType, cchar *program);
cchar *cgiLookupAction(MaHost *host, cchar *mimeType);
int cgiAddScriptAlias(MaHttp *http, MaHost *host, cchar *prefix, cchar *path);
/* "Action" and "ScriptAlias" on a host: 1 taken, 0 other key, -8 a value
 * lacks one of its two words. */
int cgiParseHostDirective(MaHttp *http, MaHost *host, cchar *key, char *value);

void startCgiGateway(MaQueue *q);
int runCgiGateway(MaQueue *q);
void closeCgiGateway(MaQueue *q);
void incomingCgiBody(MaQueue *q, MaPacket *packet);
void cgiIoCallback(MprCmd *cmd, int channel, void *conn);

/* Rules, exposed for tests. */
/* 1 when the response of a request with this URI and query stays cacheable
 * (management or configuration page answering a download query). */
int cgiKeepsCacheable(cchar *uri, cchar *query);
/* 1 when a program base name means "no header block" (nph). */
int cgiIsNph(cchar *program);
/* 1 when a name is reserved for the server (case-insensitive): no client
 * may set a variable of that name. */
int cgiIsReservedName(cchar *name);
/* 1 when a client-chosen name may become a variable of the child. */
int cgiIsSafeFormVarName(cchar *name);

#ifdef __cplusplus
}

#include <string_view>

/* A program's output so far (out; ended: its output is closed) applied to
 * the response of conn as the gateway applies it: its status, type,
 * length, other headers and redirect, or the request's failure. -1 while
 * the head is not complete, else where the body starts in out (0 after a
 * failure); *redirected is set when a Location redirected the answer. */
int cgiApplyHead(MaConn *conn, std::string_view out, bool ended, cchar *program, bool *redirected);
#endif
#endif
