/* The kit's configuration language (blocks, If symbols, Include, the kit's
 * own directives, stage-owned directives) and the upload filter.
 * Included by <quarn/kit_http.h>. */
#ifndef QUARN_KIT_CONFIG_H
#define QUARN_KIT_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

#define MPR_ERR_CANT_INITIALIZE -15

/* Block levels of the parse state: the outermost level plus 15 blocks. */
#define MA_MAX_CONFIG_DEPTH 16

/* One level of the parse state, handed to stage parse callbacks. */
struct MaConfigState {
  MaServer *server;
  MaHost *host;
  MaDir *dir;
  MaLocation *location;
  int enabled; /* 0 inside an If block whose symbol is false */
  char *filename;
  int lineNumber;
  void *file; /* the file being read (FILE *) */
};

/* The configuration-check and finalize-location hooks are installed with
 * maSetConfigCheckHook and maSetFinalizeLocationHook (<quarn/kit_http.h>). */

/* Read the configuration file (full path) into the server. 0, or
 * MPR_ERR_BAD_SYNTAX (no Listen directive, too many nested blocks) or
 * MPR_ERR_CANT_OPEN. */
int maParseConfig(MaServer *server, cchar *path);

/* Value of an If symbol of this build (1/0); -1 when unknown. */
int maGetConfigSymbol(cchar *symbol);

/* "$DOCUMENT_ROOT", "$SERVER_ROOT", "$PRODUCT" replaced; any other '$' is
 * dropped. The result lives in host. */
char *maReplaceReferences(MaHost *host, cchar *str);
/* References replaced; "" or "." -> server root; absolute -> normalised;
 * otherwise joined to the server root. The result lives in host. */
char *maMakePath(MaHost *host, cchar *path);
/* Next value of buf (modified in place): a quoted text (with quotes) or a
 * word. *arg points to it, *nextToken to the rest. 0, -1 for a NULL buf,
 * MPR_ERR_BAD_SYNTAX for a missing closing quote. */
int maGetConfigValue(MprCtx ctx, char **arg, char *buf, char **nextToken, int quotes);
/* Two values of buf; 0 when both are non-empty, else MPR_ERR_BAD_SYNTAX. */
int maSplitConfigValue(MprCtx ctx, char **s1, char **s2, char *buf, int quotes);
/* A location for prefix whose alias maps to path, with SetHandler
 * handlerName (may be NULL) and flags; NULL when the prefix has a location
 * already. */
MaLocation *maCreateLocationAlias(MaHttp *http, MaConfigState *state, cchar *prefix, cchar *path,
                                  cchar *handlerName, int flags);
MaLocation *maLookupLocation(MaHost *host, cchar *prefix);

/* Settings read from the file. */
cchar *maGetChroot(MaServer *server);     /* NULL when not set */
int maGetConfigThreads(MaServer *server); /* ThreadLimit; 0 when not set */

/* ---- Uploads ---- */
/* Where uploaded files are stored and how many bytes of files one request
 * may upload. Virtual hosts start with the main host's values. */
void maSetUploadDir(MaHost *host, cchar *dir);
cchar *maGetUploadDir(MaHost *host);
void maSetUploadLimit(MaHost *host, int64_t limit);
int64_t maGetUploadLimit(MaHost *host);

/* The upload filter "uploadFilter": an input filter that parses a
 * multipart/form-data body, stores each file under the upload directory
 * under a name of its own ("upload-XXXXXX", mode 0600) and sets the form
 * variables FILE_FILENAME_<field> (stored path), FILE_CLIENT_FILENAME_<field>
 * (the client's name, never used as a path), FILE_CONTENT_TYPE_<field> and
 * FILE_SIZE_<field>; other fields become form variables. Its match callback
 * takes multipart POST requests; a program may replace it. */
MaModule *maUploadFilterInit(MaHttp *http, cchar *path);

#ifdef __cplusplus
}
#endif
#endif
