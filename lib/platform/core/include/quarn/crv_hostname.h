/* Internal host names of routing engines: forming from a chassis id, slot
 * and kind, parsing back into tokens, and the own, other, master and backup
 * names. Writers take an in-out length: the buffer size in, the formatted
 * length plus 1 out (also when the name was cut). */
#ifndef QUARN_CRV_HOSTNAME_H
#define QUARN_CRV_HOSTNAME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of parsing one host name. The kinds are separate flags rather than one enumeration, so a
   reader tests each kind it cares about, as mchassis_ui_file_get_tnp_name does before it accepts a
   name. */
typedef struct crv_hostname_tokens {
  uint8_t is_single;
  uint8_t is_multi;
  uint8_t is_scc;
  uint8_t is_sfc;
  uint32_t sfc_number;
  uint8_t is_lcc;
  int32_t lcc_slot;
  uint8_t is_bsys;
  uint8_t is_gnf;
  uint8_t gnf_id;
  /* Eight bits are enough for the CRV_CID values below, which end at 62. */
  uint8_t chassis_id;
  uint8_t is_master;
  uint8_t is_backup;
  uint8_t is_re0;
  uint8_t is_re1;
  /* Signed, because mchassis_ui_file_get_tnp_name takes 0 or more as a named engine and a negative
     value as none. A zeroed record therefore reads as slot 0, so use the field only after a
     successful parse. */
  int32_t re_slot;
  uint8_t is_fpc;
  int32_t fpc_slot;
  uint8_t is_vc;
  int32_t member_id;
} crv_hostname_tokens_t;

#define CRV_HOSTNAME_MAX 256
#define CRV_CID_SINGLE 0
/* The scc rows of CRV_HOSTNAME_FORMS spell this id as a literal 16, so a change here has to be
   made there too. */
#define CRV_CID_SCC 16
/* Likewise a literal 33 in the two vc rows of the form table. */
#define CRV_CID_VC 33
#define CRV_CID_SFC0 34
#define CRV_CID_SD 62

/* Kinds of _crv_hostname. */
#define CRV_KIND_RE 0
/* The form table passes kinds as the bare numbers 0, 1 and 2, so renumbering has to cover both
   places. */
#define CRV_KIND_ORE 1
/* Table rows of this kind pass slot 0, and their functions ask the caller for no slot. */
#define CRV_KIND_MASTER 2

/* Kinds of _crv_hostname_virtual_chassis. */
#define CRV_VC_RE 0
/* This numbering is separate from the CRV_KIND one. The first two values agree, but 2 is a master
   there and a plain member here, so constants of one set must not be passed to the other function. */
#define CRV_VC_ORE 1
#define CRV_VC_MEMBER 2
#define CRV_VC_MEMBER_RE 3
/* The member, master and backup kinds are declared without a slot argument; the other three kinds
   take slot and member. */
#define CRV_VC_MEMBER_MASTER 4
#define CRV_VC_MEMBER_BACKUP 5

/* Both the five pointers and their text are const; a valid index is 0 to 4. */
extern const char *const crv_host_prefix_sfc[5];

/* Token queries (a NULL record: errno EINVAL and the default). */
int crv_hostname_is_single_chassis(const crv_hostname_tokens_t *t);
int crv_hostname_is_multi_chassis(const crv_hostname_tokens_t *t);
int crv_hostname_is_scc(const crv_hostname_tokens_t *t);
int crv_hostname_is_lcc(const crv_hostname_tokens_t *t);
int crv_hostname_is_master(const crv_hostname_tokens_t *t);
int crv_hostname_is_re0(const crv_hostname_tokens_t *t);
int crv_hostname_is_re1(const crv_hostname_tokens_t *t);
int crv_hostname_to_lcc_slot_num(const crv_hostname_tokens_t *t);
int crv_hostname_to_re_slotid(const crv_hostname_tokens_t *t);
int crv_hostname_to_chassis_id(const crv_hostname_tokens_t *t);

/* Parsing: 0, or -1 with errno EINVAL, EFTYPE or EOPNOTSUPP. */
int _crv_hostname_tokens(const char *name, crv_hostname_tokens_t *out, uint8_t allow_single);
/* mchassis_ui_file_get_tnp_name relies on 0 meaning that the record can be read at once. On
   another result it ignores the record and tries bare chassis names such as lcc2 itself. */
int crv_hostname_tokenize(const char *name, crv_hostname_tokens_t *out, uint8_t allow_single);
int crv_hostname_fpc_to_slotid(const char *name);

/* Forming. */
int _crv_hostname(char *buf, size_t *len, unsigned int chassis_id, unsigned int slot,
                  unsigned int kind);
/* Set *len to the buffer size before each call, because the previous call replaced it. A result
   larger than the size passed in means the name was cut: 8 in and 9 out is an 8-character name
   that lacked room for its terminator. */
int _crv_hostname_fpc(char *buf, size_t *len, unsigned int slot);
int crv_hostname_form_fpc(char *buf, size_t *len, unsigned int slot);
/* Here slot comes first, while _crv_hostname takes its slot second, after the chassis id. The
   arguments are all unsigned int, so the compiler does not report a swap. */
int _crv_hostname_virtual_chassis(char *buf, size_t *len, unsigned int slot, unsigned int member,
                                  unsigned int kind);

/* The fixed forms of _crv_hostname: X(function, arguments, chassis id,
 * slot, kind). Arguments: CID (chassis id), CID_SLOT (chassis id, slot),
 * NONE, SLOT (slot). OWN stands for the own chassis id. */
#define CRV_HOSTNAME_FORMS(X)                                                                      \
  X(crv_hostname_form_chassis_re0, CID, cid, 0, 0)                                                 \
  X(crv_hostname_form_chassis_re1, CID, cid, 1, 0)                                                 \
  X(crv_hostname_form_chassis_master, CID, cid, 0, 2)                                              \
  X(crv_hostname_form_chassis_re, CID_SLOT, cid, slot, 0)                                          \
  X(crv_hostname_form_chassis_ore, CID_SLOT, cid, slot, 1)                                         \
  X(crv_hostname_form_single_re0, NONE, 0, 0, 0)                                                   \
  X(crv_hostname_form_single_re1, NONE, 0, 1, 0)                                                   \
  X(crv_hostname_form_single_master, NONE, 0, 0, 2)                                                \
  X(crv_hostname_form_single_re, SLOT, 0, slot, 0)                                                 \
  X(crv_hostname_form_single_ore, SLOT, 0, slot, 1)                                                \
  X(crv_hostname_form_scc_re0, NONE, 16, 0, 0)                                                     \
  X(crv_hostname_form_scc_re1, NONE, 16, 1, 0)                                                     \
  X(crv_hostname_form_scc_master, NONE, 16, 0, 2)                                                  \
  X(crv_hostname_form_scc_re, SLOT, 16, slot, 0)                                                   \
  X(crv_hostname_form_scc_ore, SLOT, 16, slot, 1)                                                  \
  X(crv_hostname_form_vc_master, NONE, 33, 0, 2)                                                   \
  X(crv_hostname_form_vc_peer_re, NONE, 33, 0, 1)                                                  \
  X(crv_hostname_form_re0, NONE, OWN, 0, 0)                                                        \
  X(crv_hostname_form_re1, NONE, OWN, 1, 0)                                                        \
  X(crv_hostname_form_master, NONE, OWN, 0, 2)                                                     \
  X(crv_hostname_form_re, SLOT, OWN, slot, 0)                                                      \
  X(crv_hostname_form_ore, SLOT, OWN, slot, 1)

/* The semicolon belongs to the declaration macros because the table rows have no separator between
   them. */
#define CRV_HOSTNAME_DECL_CID(fn) int fn(char *buf, size_t *len, unsigned int cid);
/* Table rows use cid and slot as expressions, so an expansion that builds function bodies from
   them needs parameters with exactly these names. */
#define CRV_HOSTNAME_DECL_CID_SLOT(fn)                                                             \
  int fn(char *buf, size_t *len, unsigned int cid, unsigned int slot);
#define CRV_HOSTNAME_DECL_NONE(fn) int fn(char *buf, size_t *len);
#define CRV_HOSTNAME_DECL_SLOT(fn) int fn(char *buf, size_t *len, unsigned int slot);
/* Pastes the argument word onto the macro name: a SLOT row becomes a declaration with buf, len and
   slot. The last three columns are dropped, so OWN needs no definition for this expansion. */
#define CRV_HOSTNAME_DECL(fn, args, cid, slot, kind) CRV_HOSTNAME_DECL_##args(fn)
/* Each table row becomes one prototype here, so a new row also needs a function definition to link
   against. */
CRV_HOSTNAME_FORMS(CRV_HOSTNAME_DECL)

/* The virtual-chassis forms: X(function, arguments, kind); arguments
 * SLOT_MEMBER (slot, member) or MEMBER (member). */
#define CRV_HOSTNAME_VC_FORMS(X)                                                                   \
  X(crv_hostname_form_virtual_chassis_re, SLOT_MEMBER, CRV_VC_RE)                                  \
  X(crv_hostname_form_virtual_chassis_ore, SLOT_MEMBER, CRV_VC_ORE)                                \
  X(crv_hostname_form_virtual_chassis_member, MEMBER, CRV_VC_MEMBER)                               \
  X(crv_hostname_form_virtual_chassis_member_re, SLOT_MEMBER, CRV_VC_MEMBER_RE)                    \
  X(crv_hostname_form_virtual_chassis_member_master, MEMBER, CRV_VC_MEMBER_MASTER)                 \
  X(crv_hostname_form_virtual_chassis_member_backup, MEMBER, CRV_VC_MEMBER_BACKUP)
#define CRV_HOSTNAME_VC_DECL_SLOT_MEMBER(fn)                                                       \
  int fn(char *buf, size_t *len, unsigned int slot, unsigned int member);
#define CRV_HOSTNAME_VC_DECL_MEMBER(fn) int fn(char *buf, size_t *len, unsigned int member);
#define CRV_HOSTNAME_VC_DECL(fn, args, kind) CRV_HOSTNAME_VC_DECL_##args(fn)
CRV_HOSTNAME_VC_FORMS(CRV_HOSTNAME_VC_DECL)

/* Lookups. crv_hostname_get_re answers 22 itself (errno untouched) for a
 * slot above 1 where slots are checked: compare its result with 22. */
int crv_hostname_get(char *buf, size_t *len);
int crv_hostname_get_ore(char *buf, size_t *len);
int crv_hostname_get_master(char *buf, size_t *len);
int crv_hostname_get_backup(char *buf, size_t *len);
/* The 22 comes back as a positive result, so a test for -1 or for a negative value alone misses a
   refused slot. */
int crv_hostname_get_re(char *buf, size_t *len, unsigned int slot);
int crv_hostname_get_re0(char *buf, size_t *len);
int crv_hostname_get_re1(char *buf, size_t *len);
int crv_hostname_get_peer_re(char *buf, size_t *len);

#ifdef __cplusplus
}
#endif
#endif
