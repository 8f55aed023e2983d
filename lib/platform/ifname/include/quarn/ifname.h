/* Interface names (ge-1/2/3.100): parsing against the interface-type table
 * and the running platform, and user-defined interface aliases. */
#ifndef QUARN_IFNAME_H
#define QUARN_IFNAME_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PARSED_IF_TYPE_LEN 60
#define PARSED_IF_MAX_CHANNELS 8
#define PARSED_IF_ABSENT (-1)
#define PARSED_IF_WILD_ONE (-2) /* '?' */
#define PARSED_IF_WILD_ANY (-3) /* '*' */
#define PARSED_IF_RANGE (-4)    /* "[n-m]" or "[n,m]" */
#define IF_CHASSIS_NAME_MAX 128

typedef struct parsed_interface {
  char type[PARSED_IF_TYPE_LEN];
  int32_t fpc; /* or the device number */
  int32_t pic; /* or the expansion slot */
  int32_t port;
  int32_t channels[PARSED_IF_MAX_CHANNELS];
  int32_t channel_levels;
  char direction[4]; /* "", "-rx" or "-tx" */
  uint8_t reserved;
  int32_t unit;
} parsed_interface_t;

/* 0; -1 not an interface name of the expected shape; -2 a number or
 * combination is not allowed. An empty name is -1. */
int parse_interface(const char *name, uint32_t flags, uint32_t clear_flags, parsed_interface_t *out,
                    char *err, size_t err_size);
/* Removes a leading "chassis:" on a fabric root; 0 or -1. */
int parse_4_level_chassis(const char **name, char *chassis_buf, size_t buf_size, char *err,
                          size_t err_size, size_t *chassis_len);
/* 1 and the interface name of alias (from fp, or the active or candidate
 * map), 0 when not found. */
int ifalias_to_ifl(const char *alias, char *ifname, size_t size, uint8_t use_candidate, FILE *fp);
/* True when name can only be a user-defined alias. */
int is_interface_alias(const char *name);

#ifdef __cplusplus
}
#endif
#endif
