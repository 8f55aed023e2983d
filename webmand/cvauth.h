/* webmand's own stages: the management-access handler's settings and
 * directives, the interface allow-lists and arrival interface, the
 * per-connection access record, the phone-home handler and the stage
 * initialisers. */
#ifndef WEBMAND_CVAUTH_H
#define WEBMAND_CVAUTH_H

#include <quarn/kit.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>
#include <utility>
#include <vector>
extern "C" {
#endif

/* Module data of "cvauthHandler": one per process. */
typedef struct cvauthData {
  char *idle_timeout;
  char *product;
  char *product_model;
  char *time_zone; /* NULL unless configured */
  int32_t customer_id;
  uint32_t iri;
  char hdr_logo[1024];
  char hdr_bgcolor[256];
  char hdr_txtcolor[256];
  char hdr_msg[2048];
  char bnr_msg[2048];
  char frm_msg[256];
  char frm_hdr_bgcolor[256];
  char frm_hdr_txtcolor[256];
  char form_submit_lbl[256];
  char form_reset_lbl[256];
  char ftr_msg[2048];
  char ftr_bgcolor[256];
  char ftr_txtcolor[256];
  char url[256];
  uint32_t secure_auth;
  int32_t https_port;
} cvauthData;

/* Per-connection access record, kept in MaConn.data. */
typedef struct cvconn {
  cvauthData *settings;
  char *ifname;
  char *config_db_changed;
  int32_t gk_fd;
  int32_t reused;
  uint32_t mgmtIf;
  uint32_t dvpnIf;
  uint32_t cpIf;
  uint32_t cpAuthenticated;
  uint32_t webAuthConnection;
  uint32_t webAuthResult;
  char banner[1025];
  char lsys[128];
  char https_url[256];
  uint32_t redirected;
  uint32_t cpLoginDone; /* the portal login of the current request succeeded */
} cvconn;

/* Process-wide switches and the management-URL keyword. */
void set_web_management(int on);
int get_web_management(void);
void set_dynamic_vpn(int on);
int get_dynamic_vpn(void);
void set_url_keyword(const char *value);
void get_url_keyword(char *buf, size_t size);

int parseCorvaneDirectives(MaHttp *http, cchar *key, char *value, MaConfigState *state);

/* Interface allow-lists: 0 HTTP, 1 HTTPS, 2 captive portal, 3 IKE/VPN. */
extern int ifc_trees_setup;
void add_ifc_to_list(const char *name, int list);
int is_interface_allowed(const char *name, int list);
int is_intf_list_empty(int list);
int getifnamebyidx(uint32_t index, char *buf, size_t size);
int get_ifname(char *buf, size_t size, int fd);
int set_rec_ifname(int fd);
int prebindCallback(MprSocket *sp);

/* Device class on which the captive portal runs on the device's own
 * interfaces (set by maCvauthHandlerInit). */
extern int is_oz_product;

cvconn *getConn(MaConn *conn);

int modifyphClientRequests(MaConn *conn);

/* Management session of a checked request. */
typedef struct cvauthRequestGuard cvauthRequestGuard;
void envCallback(MaConn *conn);
int openKvdSession(MaConn *conn);
int createKVD(MaConn *conn);
char *getSessionCookie(MaConn *conn, cchar *name);
void forkCallback(void *arg);
int requestCompleted(cvauthRequestGuard *guard);
void sendRebuildCache(MaConn *conn);
int cp_request_libalias_delete(MaConn *conn);

/* Firewall user web authentication. */
typedef struct webauth_page_args webauth_page_args;
int matchWebauth(MaConn *conn);
int checkWebauthRequest(MaConn *conn);
void incomingWebauthData(MaQueue *q, MaPacket *packet);
int runWebAuth(MaQueue *q);
void outgoingWebAuthService(MaQueue *q);
int webAuthenticate(MaConn *conn, const char *user, const char *password, const char *auth_id,
                    const char *ap_name, const char *s_id, const char *p_id, char *banner);
/* Outputs may be NULL (not wanted); auth_id, ap_name, s_id and p_id need
 * 128 bytes at least, target 1024. */
void parseQueryStr(MaQueue *q, const char *query, char *auth_id, char *ap_name, char *target,
                   char *s_id, char *p_id);
int createDynamicPage(MaQueue *q, MaPacket *packet, int mode, webauth_page_args *args,
                      const char *banner);
int isDigitString(const char *text, int max);
int matchWebauthFilter(MaConn *conn, MaStage *stage, cchar *url);
/* A web-authentication URL: "/" (any case) or one that starts "/webauth". */
int webauth_url(cchar *uri);
/* The connection's web-authentication state as it holds for this request:
 * webAuthConnection for a web-authentication URL, else 0. */
uint32_t webauth_state(MaConn *conn);

/* Stage initialisers, in registration order. */
MaModule *maCvauthHandlerInit(MaHttp *http, cchar *path);
MaModule *dvpnFilterInit(MaHttp *http);
MaModule *webauthFilterInit(MaHttp *http);
MaModule *captiveAuthFilterInit(MaHttp *http);
MaModule *phClientInit(MaHttp *http, cchar *path);

#ifdef __cplusplus
}

/* The directory the daemon changed its root to, resolved (JAILPATH). */
void webmand_set_jail(const char *path);

/* Routes the routing-socket client's reports of every handle to log; none
 * of them ends the process. */
void webmand_rtslib_reports(MprCtx log);

/* Incoming data of the program's filters: content packets are held back
 * (answer true) until the end packet; then the held body's form fields are
 * read, and the held packets and the end packet are passed on. */
struct HeldForm {
  MprHashTable *table;
  cchar *get(cchar *name) const; /* NULL when missing or empty */
};
/* A URL of the VPN portal filter ("/vpn", "/dynamic-vpn", "/quarn-auth",
 * "/quarn-disconnect", "/test"). */
bool dvpn_url(cchar *url);
bool hold_body(MaQueue *q, MaPacket *packet);
HeldForm held_form(MaQueue *q);
void pass_held_body(MaQueue *q, MaPacket *end);

/* The settings of the directives that hold one value, in the order of the
 * directive table, as "name", "value" (for tools and tests). */
std::vector<std::pair<std::string, std::string>> cvauth_settings(const cvauthData *d);
#endif
#endif
