/* Socket addresses in the layout the management libraries exchange: a length
 * byte, a family byte (QUARN_AF_* numbers), then the family's fields. They
 * are converted to and from Linux's struct sockaddr at the system calls. */
#ifndef QUARN_PLAT_SOCKADDR_H
#define QUARN_PLAT_SOCKADDR_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUARN_SUN_PATH_SIZE 104
#define QUARN_SUN_LEN 106 /* length byte of a local address record */

typedef struct quarn_sockaddr {
  uint8_t sa_len;
  uint8_t sa_family;
  char sa_data[14];
} quarn_sockaddr_t;

typedef struct quarn_sockaddr_un {
  uint8_t sun_len;
  uint8_t sun_family; /* QUARN_AF_UNIX */
  char sun_path[QUARN_SUN_PATH_SIZE];
} quarn_sockaddr_un_t;

typedef struct quarn_sockaddr_in {
  uint8_t sin_len;    /* 16 */
  uint8_t sin_family; /* QUARN_AF_INET */
  uint16_t sin_port;  /* network order */
  uint32_t sin_addr;  /* network order */
  char sin_zero[8];
} quarn_sockaddr_in_t;

typedef struct quarn_sockaddr_in6 {
  uint8_t sin6_len;    /* 28 */
  uint8_t sin6_family; /* QUARN_AF_INET6 */
  uint16_t sin6_port;
  uint32_t sin6_flowinfo;
  uint8_t sin6_addr[16];
  uint32_t sin6_scope_id;
} quarn_sockaddr_in6_t;

/* Link-level address: interface index and type, then name and address bytes
 * one after the other in sdl_data. */
typedef struct quarn_sockaddr_dl {
  uint8_t sdl_len;
  uint8_t sdl_family; /* QUARN_AF_LINK */
  uint16_t sdl_index;
  uint8_t sdl_type;
  uint8_t sdl_nlen;
  uint8_t sdl_alen;
  uint8_t sdl_slen;
  char sdl_data[46];
} quarn_sockaddr_dl_t;

/* Large enough for every layout above. */
typedef union quarn_sockaddr_any {
  quarn_sockaddr_t sa;
  quarn_sockaddr_un_t sun;
  quarn_sockaddr_in_t sin;
  quarn_sockaddr_in6_t sin6;
  quarn_sockaddr_dl_t sdl;
} quarn_sockaddr_any_t;

/* Linux address -> our layout; returns the record length, or -1 (EAFNOSUPPORT
 * for families without a layout, ENAMETOOLONG for a local path over 103
 * characters). */
int plat_sockaddr_from_linux(const struct sockaddr *sa, socklen_t len, quarn_sockaddr_any_t *out);
/* Our layout -> Linux address; returns 0 and the length, or -1 (EAFNOSUPPORT). */
int plat_sockaddr_to_linux(const void *addr, struct sockaddr_storage *out, socklen_t *len);
/* Text of a link-level address: the name, then ":" and the address bytes in
 * hexadecimal separated by "."; into buf. */
char *plat_link_ntoa(const quarn_sockaddr_dl_t *sdl, char *buf, size_t size);

#ifdef __cplusplus
}
#endif
#endif
