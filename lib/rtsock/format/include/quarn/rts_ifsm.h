/* Interface-state client: the journal request over the routing socket and the
 * texts of interface-state (type 47) and client-limit (type 85) messages. */
#ifndef QUARN_RTS_IFSM_H
#define QUARN_RTS_IFSM_H

#include <quarn/rtslib.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTSLIB_IFSM_HDR_LEN 68

/* The system's interface-state client limit, refreshed by rtslib_ifsm_print
 * from "hw.product.ifs_max_clients"; 0 at start. */
extern uint32_t ifs_max_clients;

/* Fetches the journal entry at seq; on success *reply holds the raw reply
 * (free with rtslib_msg_free). Returns 0 or an error number; *reply is NULL
 * after a failure. */
int rtslib_ifsm_get(rtslib_cookie *h, uint64_t seq, uint8_t op, void **reply);
/* Mode 2 adds the object data's text. Reads stay inside the message's total
 * length and its object data. */
void rtslib_ifsm_print(const void *msg, char *buf, uint32_t size, uint32_t mode);
/* The caller vouches for the object record of its type. */
void rtslib_ifsm_info_print(uint32_t object_type, const void *data, char **cursor,
                            int32_t *remaining);
/* The same over len bytes of object data; fields beyond them read as 0. */
void rtslib_ifsm_info_print_n(uint32_t object_type, const void *data, uint32_t len, char **cursor,
                              int32_t *remaining);
int rtslib_ifsclim_print(const void *msg, char *buf, uint32_t size);
const char *rtslib_format_ifstate_client_mask(uint32_t mask); /* static text */
const char *rtslib_format_stp_state(uint8_t state);

#ifdef __cplusplus
}
#endif
#endif
