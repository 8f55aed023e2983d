/* Parsers and formatters for the network addresses operators type: IPv4 and
 * IPv6 addresses with prefixes or masks, MAC, delimited byte strings, ESI,
 * ISO NSAP and system ids, route distinguishers and ATM VPN addresses.
 *
 * Parsers return 0 on success, -1 when the text is not of the expected shape
 * and -2 when a value is out of range or not allowed (the RD and ATM VPN
 * parsers return 1 on any failure). The refusal is written to err (a NULL
 * err suppresses the text, not the failure). Address families are the
 * platform numbers of <quarn/plat_const.h>. */
#ifndef QUARN_ADDR_H
#define QUARN_ADDR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* parse_ipaddr flags */
#define PARSE_IP_PFX_ALLOWED 0x1u    /* a "/" suffix is allowed */
#define PARSE_IP_PFX_REQUIRED 0x2u   /* a prefix length or mask is required */
#define PARSE_IP_FULL 0x4u           /* IPv4: all four bytes must be given */
#define PARSE_IP_MASK_ALLOWED 0x8u   /* the suffix may be a mask */
#define PARSE_IP_DEFAULT 0x10u       /* "default" and "all" mean 0/0 */
#define PARSE_IP_NUMBER 0x20u        /* IPv4: one number is the whole address */
#define PARSE_IP_HOST_ZERO 0x80u     /* bits outside the prefix must be zero */
#define PARSE_IP_MULTICAST 0x100u    /* only multicast addresses */
#define PARSE_IP_ANY_KEYWORDS 0x200u /* IPv4: "any-unicast", "any-multicast" */
#define PARSE_IP_NO_MARTIAN 0x400u   /* family 2: no martian addresses */
#define PARSE_IP_UNICAST 0x800u      /* only unicast addresses */

/* IPv4 mask values (host order) standing for the keywords. */
#define PARSE_IP_MASK_ANY_UNICAST 1u
#define PARSE_IP_MASK_ANY_MULTICAST 2u

/* ipv6_address_type results */
#define IPV6_ADDR_UNSPECIFIED 0
#define IPV6_ADDR_LINK_LOCAL 1
#define IPV6_ADDR_SITE_LOCAL 2
#define IPV6_ADDR_MULTICAST 3
#define IPV6_ADDR_OTHER 4

/* parse_mac_addr flags */
#define PARSE_MAC_PFX_ALLOWED 0x1u
#define PARSE_MAC_UNICAST 0x2u
#define PARSE_MAC_MULTICAST 0x4u

/* parse_iso_addr flag: NSAP (else an ISO prefix) */
#define PARSE_ISO_NSAP 0x1u

#define ESI_LEN 10
#define ISO_SYSID_LEN 6
#define ATMVPN_ADDR_LEN 23

/* ATM VPN address record (caller memory). */
typedef struct atmvpn_addr {
  uint32_t lead; /* left alone by the parser */
  uint32_t rd_word1;
  uint32_t rd_word2;
  uint8_t type;
  uint8_t addr[ATMVPN_ADDR_LEN];
} atmvpn_addr_t;

int parse_ipaddr(int *af, const char *str, uint32_t flags, void *address, size_t address_size,
                 int *pfxseen, int *pfxlen, int *maskseen, void *mask, size_t mask_size, char *err,
                 size_t err_size);
int parse_ipaddr_is_unicast(int af, const void *address);
int ipv6_address_type(const uint8_t *address);

int parse_mac_addr(const char *str, uint8_t flags, uint8_t *mac, uint32_t *has_prefix,
                   uint8_t *prefix, char *err, size_t err_size);
int parse_delim_dec_addr(const char *str, uint8_t *out, char *err, size_t err_size, int count);
int parse_delim_hex_addr(const char *str, uint8_t *out, char *err, size_t err_size, int count);
int parse_esi(const char *str, uint8_t *esi, char *err, size_t err_size, int user_defined);
int parse_iso_addr(const char *str, uint8_t flags, uint8_t *out, uint8_t *out_len,
                   uint32_t *has_prefix, uint16_t *prefix_len, char *err, size_t err_size);
int parse_iso_sysid(const char *str, uint8_t *out, int out_size, char *err, size_t err_size);
int parse_is_iso_addr(const char *str);
int parse_is_iso_sysid(const char *str);
int parse_inetvpn_rd(const char *str, uint32_t *type, uint32_t *word1, uint32_t *word2, char *err,
                     size_t err_size);
int parse_atmvpn(const char *str, atmvpn_addr_t *rec, uint32_t *pfxlen, char *err, size_t err_size);
int parse_is_atmvpn(const char *str);

/* Formatters: return the text's length (see each); never write past size. */
size_t format_ipaddr(int af, const void *address, uint8_t fixed_width, int has_prefix,
                     unsigned pfxlen, int has_mask, const void *mask, char *buf, size_t size);
size_t _format_ipv6addr(const void *address, uint8_t fixed_width, int has_prefix, unsigned pfxlen,
                        int has_mask, const void *mask, char *buf, size_t size);
int format_mac_addr(char *buf, size_t size, const uint8_t *mac, int has_prefix, uint8_t prefix);
/* Returns the size the whole text needs, its NUL included. */
int format_delim_addr(char *buf, size_t size, const uint8_t *bytes, char delim, int count,
                      char style);
int format_esi(char *buf, size_t size, const uint8_t *esi);
int format_iso_addr(const uint8_t *bytes, uint8_t len, uint8_t has_prefix, uint16_t prefix_len,
                    char *buf, size_t size);
int format_iso_sysid(const uint8_t *sysid, char *buf, size_t size);

#ifdef __cplusplus
}
#endif
#endif
