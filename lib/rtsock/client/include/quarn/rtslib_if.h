/* Routing-socket client: interface requests and lookups (logical interfaces,
 * physical interfaces, interface families), their statistics requests, the
 * raw interface TLV conversion and the unnumbered-interface address tracker.
 * Results are 0 or an errno value unless a function says otherwise. */
#ifndef QUARN_RTSLIB_IF_H
#define QUARN_RTSLIB_IF_H

#include <net/if.h>
#include <stddef.h>
#include <stdint.h>

#include <quarn/rts_idl_gen.h>
#include <quarn/rtslib.h>
#include <quarn/rtslib_idl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed-part lengths the requests carry (the records' sizes on the 32-bit
 * platform, never this host's). */
#define RTSLIB_IFL_MSG_LEN 196u
#define RTSLIB_IFDEV_MSG_LEN 156u
#define RTSLIB_IFF_MSG_LEN 288u
#define RTSLIB_IFDSM_HDRLEN 72u
#define RTSLIB_IFFSM_HDRLEN 48u

#define RTM_TYPE_IFDEV 5
#define RTM_TYPE_IFFAMILY 7
#define RTM_TYPE_IFADDR 8
#define RTM_TYPE_IFDSTATS 15
#define RTM_TYPE_IFF_VPLS_STATS 70
#define RTM_OP_ADD 1
#define RTM_OP_CHANGE 2
#define RTM_OP_GETNEXT 5

#define RTSLIB_IFNAME_LEN 60     /* the buffers of the name lookups */
#define RTSLIB_UIDX_CHAIN_MAX 64 /* underlying-interface steps before ELOOP */
#define RTSLIB_REPLY_SKIP_MAX 32 /* messages passed over while awaiting a reply */
#define RTSLIB_IFF_UNNUMBERED 0x20000000u
#define RTSLIB_INFO_IF_SUBSET_IIF 225u
#define RTSLIB_INFO_IFF_UNNUM 183u
#define RTSLIB_INFO_AF_FE 438u
#define RTSLIB_INFO_GENERIC 0x070000FFu

/* ---- logical interfaces (kind 6) ---- */
int rtslib_iflm_get_by_index(rtslib_cookie *h, uint32_t idx, uint8_t op, ifl_msg **msg,
                             void **mask);
int rtslib_iflm_get_by_snmp_index(rtslib_cookie *h, uint32_t snmp, uint8_t op, ifl_msg **msg,
                                  void **mask);
int rtslib_iflm_get_by_device(rtslib_cookie *h, uint16_t dev, uint32_t unit, uint8_t op,
                              ifl_msg **msg, void **mask);
int rtslib_iflm_get_by_name(rtslib_cookie *h, const char *name, uint32_t unit, uint8_t op,
                            ifl_msg **msg, void **mask);
int rtslib_iflm_get_all(rtslib_cookie *h, rtslib_msg_list **out);
/* sa: a socket address whose first byte is its length, or NULL. */
int rtslib_iflm_update(rtslib_cookie *h, uint32_t idx, uint16_t dev, uint32_t unit, uint32_t snmp,
                       const char *name, const void *sa, uint8_t op);
int rtslib_iflm_update_flags(rtslib_cookie *h, uint32_t idx, uint16_t dev, uint32_t unit,
                             uint32_t snmp, const char *name, uint32_t flags, uint8_t op);
int rtslib_iflm_update_privflags(rtslib_cookie *h, uint32_t idx, uint16_t dev, uint32_t unit,
                                 uint32_t snmp, const char *name, uint32_t flags, uint8_t privf,
                                 uint8_t op);
int rtslib_iflm_pointchange_tlv(rtslib_cookie *h, uint32_t idx, uint16_t dev, uint32_t unit,
                                uint32_t snmp, const char *name, rts_msg_info *info);

/* One-shot lookups: -1 with errno on failure unless said otherwise. */
int ifl_getnamebyifindex(uint32_t idx, char *buf, size_t size);
int ifl_getnamebysnmpifindex(uint32_t snmp, char *buf, size_t size);
int ifl_getindexbyifname(const char *name);
int ifl_getindexbyifname_cachesocket(const char *name);
int ifl_getindexbysnmpifindex(uint32_t snmp);
int ifl_getlrindexbyifindex(uint32_t idx);
int ifl_getlrindexbyifname(const char *name);
int ifl_get_underlying_device_byifindex(uint32_t idx, char *buf, size_t size);
/* 0, EINVAL for a subset above 15, -1 when no connection, else the request's errno. */
int ifl_get_subset_iif(uint32_t idx, uint32_t subset, uint8_t *value);
int ifl_set_subset_iif(uint32_t idx, uint32_t subset, uint8_t value);
/* unit gets 0xFFFFFFFF when the name has no dot. */
int ifl_get_device_name(const char *name, char *buf, size_t size, uint32_t *unit);
int ifl_setsendifbyifindex(int sock, uint32_t idx);
int ifl_setsendifbyifname(int sock, const char *name);
int ifl_setsendifbysnmpifindex(int sock, uint32_t snmp);

/* The library's interface-name functions. The libc names (if_nametoindex,
 * if_indextoname, if_nameindex) are exported only in builds with
 * QUARN_RTSLIB_LIBC_IFNAMES. rtslib_if_indextoname writes at most
 * RTSLIB_IFNAME_LEN bytes; the array of rtslib_if_nameindex and its names
 * are the caller's, freed with if_freenameindex. */
unsigned int rtslib_if_nametoindex(const char *name);
char *rtslib_if_indextoname(unsigned int idx, char *buf);
struct if_nameindex *rtslib_if_nameindex(void);

/* ---- physical interfaces (kind 5) ---- */
int rtslib_ifdm_add_with_tlvs(rtslib_cookie *h, const char *name, uint16_t ifd_index,
                              uint16_t value11, uint32_t flags, uint32_t sflags,
                              const ifmedia *media, const void *addr, const void *haddr,
                              const void *tlvs, uint32_t tlv_len);
int rtslib_ifdm_add(rtslib_cookie *h, const char *name, uint16_t ifd_index, uint16_t value11,
                    const ifmedia *media, const void *addr, const void *haddr);
typedef void (*rtslib_ifdm_fill_t)(rtslib_cookie *h, ifdev_msg *msg);
int rtslib_ifdm_pointchange(rtslib_cookie *h, uint16_t ifd_index, uint32_t flags,
                            rtslib_ifdm_fill_t fill, const void *tlv, uint32_t tlv_len);
int rtslib_ifdm_change_addr(rtslib_cookie *h, uint16_t ifd_index, uint32_t flags, const void *addr,
                            const void *haddr);
int rtslib_ifdm_change_flags(rtslib_cookie *h, uint16_t ifd_index, uint32_t flags, uint32_t clear);
int rtslib_ifdm_change_tlvs(rtslib_cookie *h, uint16_t ifd_index, uint32_t flags, const void *tlvs,
                            uint32_t tlv_len);
int rtslib_ifdm_get_by_name(rtslib_cookie *h, const char *name, uint8_t op, ifdev_msg **msg,
                            uint32_t *len);
int rtslib_ifdm_get_by_index(rtslib_cookie *h, uint16_t ifd_index, uint8_t op, ifdev_msg **msg,
                             uint32_t *len);
int rtslib_ifdm_get_by_snmp_index(rtslib_cookie *h, uint32_t snmp_index, uint8_t op,
                                  ifdev_msg **msg, uint32_t *len);
int rtslib_ifdm_get_all(rtslib_cookie *h, rtslib_msg_list **list);

/* Conversion of raw interface TLVs (16-bit type, 16-bit length with the
 * header, value; each at a multiple of 4) into info elements of msg's header,
 * placed at *cursor inside the block that ends at `end`. EINVAL for a TLV of
 * length 1-3 or one that runs past the buffer, ENOMEM when the elements would
 * pass `end` or the 128-element list; nothing is listed then. */
int rtslib_ifdm_tlvs_to_info(void *msg, uint8_t **cursor, const uint8_t *end, const void *tlvs,
                             uint32_t tlv_len);

/* Physical-interface statistics (raw type 15). */
#define RTSLIB_IFDSM_ASYNC 0x0001u
#define RTSLIB_IFDSM_VOQ 0x0100u
int rtslib_ifdsm_get_by_name(rtslib_cookie *h, const char *name, uint8_t sel, uint8_t op,
                             void **reply);
int rtslib_ifdsm_get_by_index(rtslib_cookie *h, uint16_t ifd_index, uint8_t sel, uint8_t op,
                              void **reply);
int rtslib_ifdsm_voq_get_by_index(rtslib_cookie *h, uint16_t ifd_index, uint8_t sel, uint8_t op,
                                  void **reply);
int rtslib_ifdsm_clear_by_index(rtslib_cookie *h, uint16_t ifd_index, uint8_t sel);
int async_rtslib_ifdsm_get_by_index_kernel(rtslib_cookie *h, uint16_t kind_flag, uint16_t ifd_index,
                                           const char *name, uint8_t sel, uint8_t op,
                                           uint32_t context);

/* ---- interface families (kind 7) ---- */
int rtslib_iffm_update(rtslib_cookie *h, uint32_t iflidx, uint8_t af, uint32_t flags_low,
                       uint32_t flags_high, uint16_t mtu, uint16_t tbl, const iffilter *filter,
                       uint8_t op);
int rtslib_iffm_get_by_index(rtslib_cookie *h, uint32_t iflidx, uint8_t af, uint8_t op,
                             iff_msg **msg, uint32_t *len);
int rtslib_iffm_get_by_dev_name(rtslib_cookie *h, uint8_t af, const char *name, uint32_t subunit,
                                uint8_t op, iff_msg **msg, uint32_t *len);
/* Interface-family statistics (raw type 70). */
int rtslib_iffsm_get_by_index(rtslib_cookie *h, uint32_t iflidx, uint8_t sel1, uint8_t sel2,
                              uint8_t op, void **reply);

/* ---- unnumbered-interface address tracker ---- */
typedef void (*rtslib_unnum_cb_t)(void *data, uint32_t op, uint32_t family, const uint8_t *addr,
                                  uint32_t dest_plen, uint32_t flags);
/* The callback's address buffer always holds the family's full address size
 * (4 or 16 bytes), zero-filled past what the message carried. */
int rtslib_unnum_ifa_register_callback(rtslib_cookie *h, rtslib_unnum_cb_t cb);
int rtslib_unnum_ifa_register_interest(rtslib_cookie *h, uint32_t borrower, uint32_t donor,
                                       uint8_t family, uint8_t add, void *data);
int rtslib_unnum_get_donor_ifl_idx(rtslib_cookie *h, uint32_t ifl_index, uint8_t family,
                                   uint32_t *donor);
int rtslib_unnum_ifa_save_msg(rtslib_cookie *h, const ifa_msg *msg);
void rtslib_unnum_ifa_report(rtslib_cookie *h);
void rtslib_unnum_ifa_cleanup(rtslib_cookie *h);

#ifdef __cplusplus
}
#endif
#endif
