/* Group names of configuration (re0, lcc2-re0, member3, member1-re0,
 * node0, server1, a model name): well-formedness, whether a name means the
 * local node, and the node names of a chassis cluster. -1 for a number
 * means "any". */
#ifndef QUARN_GROUP_NAMES_H
#define QUARN_GROUP_NAMES_H

#include <stddef.h>

#include <quarn/re_names.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Takes only the parsed number and not the name, so a validator passed to
   mchassis_group_name_check can judge a number's range but not the text around it. */
typedef int (*mchassis_group_validator_t)(int number);

int mchassis_re_group_name_check(const char *name, int re);
int mchassis_is_valid_re_group_name(const char *name);
int mchassis_group_name_check(const char *name, int number, int re, const char *prefix,
                              mchassis_group_validator_t validator);
int mchassis_lcc_group_name_check(const char *name, int lcc, int re);
int mchassis_is_valid_lcc_group_name(const char *name);
int vchassis_member_group_name_check(const char *name, int member);
int vchassis_is_valid_member_group_name(const char *name);
int vchassis_mc_vc_member_group_name_check(const char *name, int member, int re);
int vchassis_is_valid_mc_vc_member_group_name(const char *name);
int mchassis_node_virt_group_name_check(const char *name);

/* Reads from name and writes to buf, whose capacity is size in bytes; name is const and stays as
   the caller gave it. */
int vchassis_get_re_group_name_from_vc_member_group_name(const char *name, char *buf, size_t size);
/* No size is passed, so the caller has to guarantee that buf has room for the whole name and its
   terminator. */
int mchassis_cluster_node_name(char *buf);
int mchassis_cluster_node_name_by_id(char *buf, int id);
/* The array consists of 85-byte re_name_t rows, so stepping from names[0] to names[1] moves 85
   bytes. */
int mchassis_cluster_re_names(re_name_t *names, int max, int exclude_self);
int mchassis_ui_file_get_tnp_name(const char *name, char *buf, size_t size);

int mchassis_match_chassis(const char *group, int chassis, int slot);
int mchassis_is_member(const char *name, int chassis_id, int member);
int mchassis_is_chassis(const char *name, const char *re_name, int re_slot, char *buf, size_t size);
int mchassis_is_cluster(const char *name, char *buf, size_t size);
int mchassis_is_model(const char *name);
void mchassis_set_ui_chassis_id(int *chassis, size_t size);

#ifdef __cplusplus
}
#endif
#endif
