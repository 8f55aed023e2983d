/* Peers on the internal network: restriction of a partitioned system, this
 * engine's address and the presence of the other and peer engines. */
#ifndef QUARN_RE_PEER_H
#define QUARN_RE_PEER_H

#include <quarn/tnp.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sockaddr;

/* peer: a socket address of family 41 (byte 1), the TNP address in host
 * order at byte 4. 1 restricted, 0 allowed, -1 NULL or another family. */
int mchassis_is_tnp_restricted(const struct sockaddr *peer);
int tnp_addr_is_lcc_cid(tnp_addr_t addr);
tnp_addr_t mchassis_get_re_tnp_addr(void);
tnp_addr_t nmchassis_get_local_re_tnp_addr(void);
int other_re_alive(void);
int other_re_present(void);
int peer_re_alive(void);
int peer_re_present(void);

#ifdef __cplusplus
}
#endif
#endif
