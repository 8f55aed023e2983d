/* The program's changes to the kit's request handling: the per-address
 * connection cap, the Host-header check and the error-page redirect. */
#ifndef WEBMAND_HARDENING_H
#define WEBMAND_HARDENING_H

#include <quarn/kit.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Connections one client address may hold to a host beyond which new ones
 * are refused (so at most WEBMAND_MAX_CONNS_PER_ADDR + 1 are held). */
#define WEBMAND_MAX_CONNS_PER_ADDR 30
#define WEBMAND_HOST_CHARS "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.[]:"
#define WEBMAND_ERROR_PAGE "/servererror.php?code=%d"

/* Open connections of the host whose client address text equals ip. */
int maGetConnCount(MaHost *host, cchar *ip);
/* Accept hook: 0 (refuse) when ip already holds more than the cap. */
int admitConnection(MaHost *host, MprSocket *sock, cchar *ip, int port);
/* Header hook: a Host value outside the character set fails the request
 * with 404 and is not stored. */
int checkHostHeader(MaConn *conn, cchar *name, cchar *value);
/* 1 when every character of value is in the Host-header set. */
int is_valid_host_header(cchar *value);
/* Error-page hook: the error-page target for status (caller frees). */
char *errorPageTarget(MaConn *conn, int status);
void install_request_hardening(MaHttp *http);

/* The only URI whose multipart POSTs the upload filter takes. */
#define WEBMAND_UPLOAD_URI "/upload.php"
/* Match callback of the upload filter: a multipart POST with a body to
 * exactly WEBMAND_UPLOAD_URI (marked as uploading). */
int matchUpload(MaConn *conn, MaStage *filter, cchar *name);
/* The kit's upload filter with the program's upload rule. */
MaModule *uploadFilterInit(MaHttp *http, cchar *path);

/* Pre-check of the configuration file: its name, size, line count, line
 * length and the nine required directives. Returns only when the file
 * passes; otherwise prints the reason on standard output and ends the
 * process (status 0 for a wrong name, else 1). */
void validateConfig(cchar *path);
/* The same check without ending the process: the message validateConfig
 * prints and, in *status, its exit status; NULL when the file passes. */
cchar *configCheckFailure(cchar *path, int *status);

/* Static registration of every stage, called once by server creation. */
MaModule *maLoadStaticModules(MaHttp *http);
void maUnloadStaticModules(void);
/* Registered module handles (13 slots; NULL where a stage is missing). */
int webmand_static_module_count(void);
MaModule *webmand_static_module(int index);

#ifdef __cplusplus
}
#endif
#endif
