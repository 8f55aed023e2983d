/* Routing-socket message formatter: one line of trace text per message (a
 * decoded record or a raw kernel message), the value-name tables and the
 * text functions. */
#ifndef QUARN_RTS_FORMAT_H
#define QUARN_RTS_FORMAT_H

#include <quarn/rtslib.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTSLIB_FMT_TEXT_LEN 257  /* prefix and socket-address texts */
#define RTSLIB_FMT_RAW_MAX 16384 /* raw reads are bounded by min(total length, this) */
#define RTSLIB_FMT_NUM_SENDERS 139
#define RTSLIB_FMT_MODE_NO_INET 4 /* mode bit: IPv4 socket addresses are left out */

/* Frame. */
int rtslib_format_output(rtslib_cookie *h, char *buf, uint32_t buflen, uint32_t mode,
                         const void *msg);
int rtslib_format_brief_output(rtslib_cookie *h, char *buf, const void *msg);
void rtslib_print_msg_to_file(rtslib_cookie *h, FILE *stream, uint32_t mode, const void *msg);
const char *rtslib_brief_output_header(void);
/* Append primitive: formats at *cursor with at most *remaining bytes. A text
 * that does not fit whole (terminator included) nulls the cursor. */
void rtslib_fill_format_buf(char **cursor, int32_t *remaining, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
const char *rtslib_format_msg_flags(uint8_t flags, char *text, uint32_t size);

/* Name functions: constant texts, never NULL. */
const char *rtslib_format_rtm_type(uint32_t v);
const char *rtslib_format_op(uint32_t v);
const char *rtslib_format_msg_sender_id(uint32_t v);
const char *rtslib_format_af(uint8_t v);
const char *rtslib_format_route_type(uint32_t v);
const char *rtslib_format_nexthop_type(uint32_t v);
const char *rtslib_format_lb_attr(uint32_t v);
const char *rtslib_format_ifstate_type(uint32_t v);
const char *rtslib_format_mtype_rcv(uint32_t v);
const char *rtslib_format_ifstate_event(uint32_t v);
const char *rtslib_format_ifsclim_subtype(uint32_t v);
const char *rtslib_format_context(uint8_t v);
const char *rtslib_format_cos_type(uint32_t v);
const char *rtslib_format_hulld_issu_state(uint32_t v);
const char *rtslib_format_daemon_issu_state(uint32_t v);
const char *rtslib_format_ppm_type(uint32_t v);
const char *rtslib_format_pdesc_fpb_type(uint32_t v);
const char *rtslib_format_cfg_action(uint32_t v);
const char *rtslib_format_macsec_type(uint32_t v);
const char *rtslib_format_macsec_direction(uint32_t v);
const char *rtslib_format_macsec_filter_direction(uint32_t v);
const char *rtslib_format_macsec_filter_type(uint32_t v);
const char *rtslib_format_macsec_filter_action(uint32_t v);
const char *get_indr_nh_evpn_tlv_str(uint16_t v); /* static text */

/* Text functions. */
char *rtslib_format_prefix(char *text, uint32_t size, const uint8_t *addr, uint32_t plen,
                           uint8_t family, uint8_t mode);
/* The same with the bytes addr holds: plen is clamped to 8 * addr_len and a
 * fixed layout reads zeros beyond them. */
char *rtslib_format_prefix_n(char *text, uint32_t size, const uint8_t *addr, uint32_t addr_len,
                             uint32_t plen, uint8_t family, uint8_t mode);
char *rtslib_format_sockaddr(char *text, const uint8_t *sa, uint32_t salen, uint8_t flag);
char *rtslib_format_inet_host(char *text, const uint8_t *addr, uint32_t len, uint8_t flag);
void rtslib_trim_local_domain(char *name);
void rnh_decode_opaque_tlv(const uint8_t *value, uint32_t len, char *text, uint8_t nh_type);

/* The class-of-service lists, over the codec's records (<quarn/rts_idl_gen.h>). */
typedef struct cos_parent cos_parent;
typedef struct cos_pps_rate_s cos_pps_rate_s;
char *rtslib_format_cos_parent_list(char *text, uint32_t size, const cos_parent *e, uint32_t count);
char *rtslib_format_cos_pps_rates(char *text, uint32_t size, const cos_pps_rate_s *e,
                                  uint32_t count);
char *rtslib_format_cos_oh_level(char *text, uint32_t size, uint32_t flags);
const char *rtslib_format_macsec_sci(const uint8_t *bytes);
const char *rtslib_format_macsec_salt(const uint8_t *bytes);
const char *rtslib_format_macsec_ssci(const uint8_t *bytes);
const char *rtslib_format_macsec_filter_value(uint32_t filter_type, const uint8_t *value);

/* Hooks of the platform look-ups; tests install stubs, NULL restores the
 * system's. The resolver returns 0 and a name, or -1. */
typedef int (*rtslib_fmt_resolve_fn)(const uint8_t addr[4], char *name, uint32_t size);
typedef int (*rtslib_fmt_hostname_fn)(char *name, uint32_t size);
void rtslib_format_set_resolver(rtslib_fmt_resolve_fn fn);
void rtslib_format_set_hostname(rtslib_fmt_hostname_fn fn); /* also forgets the cached domain */

#ifdef __cplusplus
}
#endif
#endif
