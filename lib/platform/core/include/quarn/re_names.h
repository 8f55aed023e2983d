/* Lists of routing-engine and member host names for master, backup, all
 * engines, members and line-card chassis. A list is a caller array of
 * 85-byte entries; functions return the number of entries written. No list
 * writes more than RE_NAMES_MAX entries: give arrays of that many. */
#ifndef QUARN_RE_NAMES_H
#define QUARN_RE_NAMES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counts the terminating zero, so an entry holds at most 84 characters of text. */
#define RE_NAME_SIZE 85
/* A full array takes 72 * 85 = 6120 bytes, which matters when it is placed on a small stack. */
#define RE_NAMES_MAX 72

/* An array type, so entries cannot be assigned with "="; copy their text or bytes. As a parameter,
   re_name_t * is a pointer to whole 85-byte rows. */
typedef char re_name_t[RE_NAME_SIZE];

/* Selectors. */
#define RE_SEL_MASTERS_OR_ALL 0
/* Selectors are distinct values and not bits to combine: 5 means RE1, although as bits it would be
   RE_SEL_RE0 together with RE_SEL_MASTERS. */
#define RE_SEL_MASTERS 1
#define RE_SEL_BACKUPS 2
#define RE_SEL_ALL 3
#define RE_SEL_RE0 4
#define RE_SEL_RE1 5

/* The 4-byte selector follows two single bytes, so with usual alignment there are two padding
   bytes and the record takes 8. Compare requests field by field, since padding can differ. */
typedef struct re_name_request {
  uint8_t type;
  /* Holds 0 to 255 only, so a negative number wraps: -1 is stored as 255, which is also what
     mchassis_get_local_psd_id answers when there is no PSD id. */
  uint8_t number; /* LCC number, PSD id or member id, by type */
  uint32_t selector;
} re_name_request_t;

/* Domain forms: 0 when the name fit, else -1. slot -1: the master. */
int mchassis_rsd_hostname_form_re(char *buf, size_t size, int slot);
int mchassis_rsd_hostname_form_ore(char *buf, size_t size, int slot);
int mchassis_psd_hostname_form_re(char *buf, size_t size, int psd, int slot);
int mchassis_psd_hostname_form_ore(char *buf, size_t size, int psd, int slot);
int nmchassis_ui_rsd_hostname_form_re(char *buf, size_t size, int slot);
int nmchassis_ui_rsd_hostname_form_ore(char *buf, size_t size, int slot);
int nmchassis_ui_psd_hostname_form_re(char *buf, size_t size, int psd, int slot);
int nmchassis_ui_psd_hostname_form_ore(char *buf, size_t size, int psd, int slot);

/* Capability-record forms (in-out len). kind 0 engine in slot, 1 the
 * other engine, 2 master. */
int _ncrv_hostname(char *buf, size_t *len, unsigned int slot, unsigned int chassis,
                   unsigned int role, unsigned int group, unsigned int kind);
/* Since len is in-out, set it to the buffer's capacity before each call; a value left from an
   earlier call would be taken as the room available. */
int ncrv_hostname_form_chassis_re(char *buf, size_t *len, unsigned int slot, unsigned int chassis,
                                  unsigned int role, unsigned int group);
int ncrv_hostname_form_chassis_ore(char *buf, size_t *len, unsigned int slot, unsigned int chassis,
                                   unsigned int role, unsigned int group);
/* Takes no slot, unlike the two forms above, because the master is named by role and not by
   position. */
int ncrv_hostname_form_chassis_master(char *buf, size_t *len, unsigned int chassis,
                                      unsigned int role, unsigned int group);

/* Engines of the local chassis, line-card chassis, domains. */
int mchassis_get_local_chassis_re(re_name_t *names, unsigned int sel);
int nmchassis_ui_get_local_chassis_re_name(re_name_t *names, unsigned int sel);
int nmchassis_ui_get_all_sfc_re_name(re_name_t *names, unsigned int sel);
int mchassis_get_lcc_re(re_name_t *names, unsigned int sel);
int nmchassis_ui_get_all_lcc_re_name(re_name_t *names, unsigned int sel);
int mchassis_get_lcc_re_masters(re_name_t *names);
int mchassis_get_lcc_re_backups(re_name_t *names);
/* The second argument is an int named masters and not a selector as in the neighbouring calls, so
   RE_SEL_ values do not belong here. */
int mchassis_get_all_lcc_res(re_name_t *names, int masters);
/* Writes one name and not a list. The size of buf is not passed, so the caller has to ensure the
   room. */
char *mchassis_get_lcc_name(char *buf, int lcc, int backup);
/* The two want_ arguments are separate, so a caller states its choice for re0 and re1
   independently instead of passing one selector. */
char *mchassis_get_lcc_name_re(char *buf, int lcc, int backup, int want_re0, int want_re1);
int mchassis_other_lcc_re_is_offline(void);
int mchassis_get_rsd_re(re_name_t *names, unsigned int sel);
int nmchassis_ui_get_rsd_re(re_name_t *names, unsigned int sel);
int mchassis_get_psd_name_request(re_name_t *names, int psd, unsigned int sel);
int nmchassis_ui_get_psd_name_request(re_name_t *names, int psd, unsigned int sel);
int mchassis_get_psd_re(re_name_t *names, unsigned int sel);
int nmchassis_ui_get_psd_re(re_name_t *names, unsigned int sel);
int nmchassis_ui_get_all_secondary_chassis_re_names(re_name_t *names, unsigned int sel);
int mchassis_get_all_re(re_name_t *names, unsigned int sel);

/* Virtual-chassis members. */
int mchassis_vc_member_is_present(int member);
int nmchassis_ui_vc_member_is_present(int member);
char *mchassis_get_vc_member_name(char *buf, int member);
int mchassis_get_vc_member_names(re_name_t *names, int member, unsigned int sel);
int mchassis_get_all_vc_members(re_name_t *names, unsigned int sel);
int mchassis_get_all_vc_linecard_members(re_name_t *names, unsigned int sel);
/* Like mchassis_get_all_lcc_res, this takes a masters argument in the place where the other member
   lists take a selector. */
int mchassis_get_all_vc_lcc_members(re_name_t *names, int masters);
int mchassis_get_all_remote_vc_members(re_name_t *names, unsigned int sel);
char *nmchassis_ui_get_vc_member_name(char *buf, int logical_id);
char *nmchassis_get_vc_member_name_re(char *buf, int member, int want_re0, int want_re1);
int nmchassis_ui_get_all_vc_members(re_name_t *names);
/* The second argument is a chassis number, not a selector, although both are integers and the
   compiler would accept either. */
int nmchassis_ui_get_all_remote_vc_members(re_name_t *names, int chassis);
int nmchassis_ui_get_all_remote_vc_backup_member_res(re_name_t *names);
int nmchassis_ui_get_local_chassis_name(char *buf);
int nmchassis_ui_get_primary_chassis_re_name(char *buf, unsigned int sel);
/* Returns a pointer to const text instead of filling a caller's buffer, so copy the name before
   changing it. */
const char *nmchassis_ui_get_local_node_virt_name(void);
const char *nmchassis_ui_get_peer_node_virt_name(void);

/* Requests. */
int mchassis_get_re_names_from_args(re_name_t *names, const re_name_request_t *req);
/* The request is const, so one request can be reused for several calls without being rebuilt. */
int mchassis_get_system_domain_re_names_from_args(re_name_t *names, const re_name_request_t *req);
int mchassis_get_vc_member_names_from_args(re_name_t *names, const re_name_request_t *req);
int nmchassis_ui_get_re_names_from_args(re_name_t *names, const re_name_request_t *req);
int nmchassis_ui_get_quillon_re_names_from_args(re_name_t *names, const re_name_request_t *req);
int nmchassis_ui_get_system_domain_re_names_from_args(re_name_t *names,
                                                      const re_name_request_t *req);
int nmchassis_ui_get_vc_member_names_from_args(re_name_t *names, const re_name_request_t *req);
int nmchassis_ui_get_re_names_from_args_by_group_type(re_name_t *names,
                                                      const re_name_request_t *req);

#ifdef __cplusplus
}
#endif
#endif
