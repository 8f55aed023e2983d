/* Gatekeeper client: the records of the management daemon's gatekeeper
 * socket and the exchanges over it. Records are held in host form here and
 * written to and read from their wire layout field by field. */
#ifndef WEBMAND_GATEKEEPER_H
#define WEBMAND_GATEKEEPER_H

#include <quarn/kit.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GK_SOCKET_PATH "/var/run/kvd_gk"
#define GK_MSG_LEN 1064
#define GK_CLIENT_ADDR_LEN 60
#define GK_CAPTIVE_AUTH_LEN 244
#define GK_WEBAUTH_LEN 1576
#define GK_USER_REC_LEN 3577
#define GK_CWA_TAIL_LEN 255
#define GK_ZQ_LEN 330

typedef struct gk_msg {
  uint32_t gk_type;
  uint32_t gk_data; /* host order on the wire for type 0, else big-endian */
  int8_t gk_flag;
  uint32_t gk_addr;
  uint8_t gk_local[20]; /* type 1: local address block in place of gk_addr */
  char gk_text[1025];
} gk_msg_t;

typedef struct gk_client_addr {
  char addr[60];
} gk_client_addr_t;

typedef struct gk_captive_auth_req {
  char user[60];
  char password[60];
  char client[60];
  char local[60];
  uint32_t port;
} gk_captive_auth_req_t;

typedef struct gk_webauth_req {
  char user[256];
  char password[256];
  char auth_id[256];
  char ap_name[256];
  char spu_id[256];
  char policy_id[256];
  uint8_t client[16];
  uint8_t client_v6;
  uint8_t local[16];
  uint8_t local_not_v4;
} gk_webauth_req_t;

typedef struct authd_user_rec {
  char username[256];
  char password[256];
  char client_identifier[41];
  char ap_name[256];
  char remote_ip[256];
  char token[256];
  char ike_id[256];
  char client_config[2000];
} authd_user_rec_t;

typedef struct gk_cwa_tail {
  char cwa_url[247];
  uint8_t is_static_cwa;
} gk_cwa_tail_t;

typedef struct gk_zq_params {
  uint32_t ifl_index;
  uint8_t sess_id[32];
  char gw_id[32];
  uint8_t src_mac[6];
  char shared_str[255];
  uint8_t nax_policy;
} gk_zq_params_t;

/* Text into a field with the kit's bounded copy: a value that does not fit
 * leaves the field empty (answers 0 then, else 1). */
int gk_set_text(char *field, size_t size, const char *value);
/* The local address block of a type-1 request from numeric address text. */
int gk_set_local_block(gk_msg_t *msg, const char *addr);

/* The login records from texts. A user name, password or token that does
 * not fit its field fails the fill (answer 0: nothing may be sent); other
 * texts that do not fit are left empty. 1 when filled. */
int gk_fill_captive_auth(gk_captive_auth_req_t *req, const char *user, const char *password,
                         const char *client, const char *local, uint32_t port);
int gk_fill_webauth(gk_webauth_req_t *req, const char *user, const char *password,
                    const char *auth_id, const char *ap_name, const char *spu_id,
                    const char *policy_id, const char *client, const char *local);
int gk_fill_user_rec(authd_user_rec_t *rec, const char *user, const char *password,
                     const char *client_id, const char *ap_name, const char *remote_ip,
                     const char *token, const char *ike_id);

/* Types 8, 9, 13, 14: 1 socket or connect failure, else 0.
 * auth (type 8) and client (the others) may be NULL. */
int send_gatekeeper_request(MaConn *conn, gk_msg_t *msg, gk_captive_auth_req_t *auth,
                            gk_client_addr_t *client, gk_msg_t *reply, gk_cwa_tail_t *tail);
/* Type 12: 1 socket or connect failure, else 0. */
int send_zq_gatekeeper_request(MaConn *conn, gk_msg_t *msg, gk_client_addr_t *client,
                               gk_msg_t *reply, gk_zq_params_t *zq);
/* Types 1, 2: 1 (the request failed with 500), else 0. */
int sendGatekeeperRequest(MaConn *conn, gk_msg_t *msg, gk_webauth_req_t *req, gk_msg_t *reply);
/* Types 3 to 7: the user record, read back into rec when reply is given
 * (else no answer is read). 1 socket failure, 2 connect failure, else 0. */
int gk_user_request(MaConn *conn, gk_msg_t *msg, authd_user_rec_t *rec, gk_msg_t *reply);
/* A message alone, no answer read (type 11): 0, 1 socket failure, 2
 * connect failure. */
int gk_send_message(MaConn *conn, gk_msg_t *msg);

/* The session exchange (type 0): msg out, a descriptor back (one data byte
 * with SCM_RIGHTS) and, with status given, the 1064-byte status record
 * after it (zero-filled when nothing came). The descriptor (close-on-exec),
 * or one of these codes. */
#define GK_SESSION_SOCKET_FAILED (-2)
#define GK_SESSION_CONNECT_FAILED (-3)
#define GK_SESSION_SEND_FAILED (-4)
#define GK_SESSION_NO_FD (-5)
int gk_session_request(MaConn *conn, gk_msg_t *msg, gk_msg_t *status);

#ifdef __cplusplus
}
#endif
#endif
