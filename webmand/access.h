/* The management-access handler's interface check and URL policy, the
 * captive portal and the VPN portal. */
#ifndef WEBMAND_ACCESS_H
#define WEBMAND_ACCESS_H

#include <quarn/kit.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A nonzero result is the attribute's own value, not necessarily 1. */
int http_cvauth_captive_portal_on_intf_supported(void);
int checkInterface(MaConn *conn);
int redirectInterface(MaConn *conn);
int redirectUri(MaConn *conn);
const char *redirectCallback(MaConn *conn, int status, cchar *target);
/* The result can be target itself with const cast away, so callers must not write to it or free
   it. */
char *encodeQueryString(MaConn *conn, cchar *target);

/* Captive portal. */
int get_rx_ifl(MaConn *conn, uint32_t *index);
/* The answer is in status, 2 for held and 3 for not held; the return value is 0 either way. */
int check_pre_login_status(MaConn *conn, int *status);
/* banner must hold 1025 bytes and addr 16. They are filled only on 0; 1 is a failed login and 2 a
   held session. */
int captiveAuthenticate(MaConn *conn, const char *user, const char *password, char *banner,
                        char *addr);
int redirect_to_zq(MaConn *conn);
int cp_process_https(MaConn *conn);
int redirectZQ(MaConn *conn, int status, const char *server, uint32_t ifl_index,
               const char *sess_id, const char *gw_id, const uint8_t mac[6], const char *checksum);
void cp_set_page_vars(MaConn *conn);
/* An equality test, not an ordering: 0 for equal, 1 for different, -1 when either is null. */
int cpStrCmpAnyCase(const char *a, const char *b);
int matchCaptiveAuth(MaConn *conn, MaStage *stage, cchar *url);
void incomingCaptiveAuthData(MaQueue *q, MaPacket *packet);

/* VPN portal. */
int matchDvpn(MaConn *conn, MaStage *stage, cchar *url);
void openDvpn(MaQueue *q);
void incomingDvpnData(MaQueue *q, MaPacket *packet);
int authenticateUser(MaConn *conn, const char *user, const char *password, const char *client_id,
                     const char *ap_name, const char *token, const char *client_addr);
void terminateUserConnection(MaConn *conn, const char *token, const char *ike_id, const char *user,
                             const char *client_id);
int testUser(MaConn *conn, const char *user, const char *password, const char *token,
             const char *client_id, const char *ike_id, int test);

#ifdef __cplusplus
}
#endif
#endif
