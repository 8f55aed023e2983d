/* Addresses on the internal network: chassis id in bits 24-31 (the
 * composing functions write 24-29; 62 marks a protected system domain),
 * cluster id in 20-23, PSD id in 8-12, node number in 0-5. */
#ifndef QUARN_TNP_H
#define QUARN_TNP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t tnp_addr_t;

#define TNP_CID_PSD 62

unsigned int tnp_get_cid(void);
unsigned int tnp_get_psdid(void);
unsigned int tnp_addr_get_cid(tnp_addr_t addr);
unsigned int tnp_addr_get_node(tnp_addr_t addr);
tnp_addr_t tnp_addr_set_user_cid(tnp_addr_t addr, unsigned int cid);
tnp_addr_t tnp_addr_set_cid(tnp_addr_t addr);

#ifdef __cplusplus
}
#endif
#endif
