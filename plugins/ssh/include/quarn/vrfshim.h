/* vrfshim: routing-instance and logical-router lookups and socket binding,
 * and the routing-table requests they stand on. */
#ifndef QUARN_VRFSHIM_H
#define QUARN_VRFSHIM_H

#include <stdint.h>

#include <quarn/rtslib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The routing-table request (kind 1) as the kernel counts it. */
#define RTBM_MSG_LEN 200
#define RTBM_VERSION 98 /* 'b' */
#define RTBM_TYPE 1
#define RTBM_OP_ADD 1
#define RTBM_OP_GET 4
#define RTBM_NAME_MAX 127
#define RTBM_TID_BY_NAME 0xffff
#define RTBM_FLAG_NO_NAME 0x8 /* flags: added without a name, sent as "default" */
#define RTBM_SVCS_INFO_TYPE 104
#define RTBM_SVCS_ENTRIES 11
#define RTBM_LOOKUP_SENDER 3

/* Address families are the routing socket's (2, 28, 7). Each returns 0, or
 * EINVAL, ENOMEM, or the code of the write or read. */
int rtslib_rtbm_add_lr(rtslib_cookie *h, const char *name, uint16_t tid, uint8_t af,
                       const char *lrname, uint8_t lrid, uint8_t flag, uint32_t prflags);
int rtslib_rtbm_add_prflag(rtslib_cookie *h, const char *name, uint16_t tid, uint8_t af,
                           uint8_t flag, uint32_t prflags);
int rtslib_rtbm_add(rtslib_cookie *h, const char *name, uint16_t tid, uint8_t af, uint8_t flag);
int rtslib_rtbm_update(rtslib_cookie *h, uint16_t tid, uint8_t af, uint32_t w11, const char *name,
                       uint32_t w20, uint16_t v21, uint8_t op);
int rtslib_rtbm_update_svcs_chan(rtslib_cookie *h, uint16_t tid, uint8_t af, uint32_t w11,
                                 const char *name, uint32_t w20, uint16_t v21, uint16_t chan,
                                 uint32_t prflags);
/* Lookups: *reply gets the decoded rtb_msg (release it with
 * rtslib_msg_idl_release), NULL on failure; mask may be NULL. */
int rtslib_rtbm_get_by_index(rtslib_cookie *h, uint8_t af, uint16_t tid, uint8_t op, void **reply,
                             void **mask);
int rtslib_rtbm_get_by_name(rtslib_cookie *h, uint8_t af, const char *name, void **reply,
                            void **mask);

/* Families here are Linux's: AF_INET, AF_INET6, or QUARN_AF_ISO (7). */
int vrf_getindexbylrname(const char *lrname);
int vrf_getindexbylrname_af(const char *lrname, uint8_t af);
int vrf_getindexbyvrfname(const char *name, const char *lrname, int af);
int vrf_setsocketbylrname(int sock, const char *lrname);
int vrf_setsocketbyvrfname(int sock, const char *name, const char *lrname);
int _vrf_setsocket(int sock, int tid);

#ifdef __cplusplus
}
#endif
#endif
