/*
 * Splits engine host names such as "lcc2-re1" into tokens, and forms such names from a chassis id,
 * slot or member and a kind. Forming runs through _crv_hostname or, for a virtual chassis, one of
 * three product-dependent styles, and ends in finish. The getters choose between this engine's own
 * name, cached from the kernel, and a name formed for the other engine. Lengths are in-out: buffer
 * size in, needed size with the terminator out, even on ERANGE. Most failures set errno and return
 * -1.
 */
#include "quarn/crv_hostname.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <syslog.h>

#include "plat_internal.h"
#include "quarn/crv_sysctl.h"
#include "quarn/logging.h"
#include "quarn/mchassis.h"
#include "quarn/mcontrol.h"
#include "quarn/nmchassis.h"
#include "quarn/plat_const.h"
#include "quarn/plat_syslog.h"
#include "quarn/product.h"
#include "quarn/re_names.h"
#include "quarn/re_peer.h"
#include "quarn/test_reset.h"

using quarn::plat::IdSet;
using quarn::plat::num3;
using quarn::plat::sysctl_int;

// Indexed by chassis id minus CRV_CID_SFC0, so a caller must check the range 0 to 4 first.
extern "C" const char *const crv_host_prefix_sfc[5] = {"sfc0", "sfc1", "sfc2", "sfc3", "sfc4"};

namespace {

// Set only after a successful kernel read, so a failed read is tried again on the next call.
bool own_filled = false;
char own_name[CRV_HOSTNAME_MAX];

// Drops the cached name so that one test's host name doesn't leak into the next.
void reset() {
  own_filled = false;
  memset(own_name, 0, sizeof own_name);
}
QUARN_TEST_RESET(reset);

// Products whose chassis-id-0 name is the cluster node name.
const IdSet kClusterNodeProducts = {{34, 34}, {47, 47}, {50, 51}, {86, 86}, {97, 97}, {167, 167}};
// Line-card-member naming style.
const IdSet kLineCardStyle = {{36, 44},   {75, 78},   {84, 84},   {87, 87},   {96, 96},
                              {100, 101}, {107, 107}, {109, 109}, {112, 117}, {119, 119},
                              {125, 126}, {136, 136}, {142, 148}, {157, 160}, {165, 166},
                              {168, 169}, {172, 175}, {177, 178}, {203, 204}};
// Routing-engine-type naming style.
const IdSet kEngineTypeStyle = {{81, 81}, {83, 83}, {93, 94}, {134, 135}, {162, 164}, {176, 176}};
// Products where crv_hostname_get_re takes any slot.
const IdSet kAnySlotProducts = {{81, 81},   {83, 84},   {93, 94},   {96, 96},
                                {134, 136}, {157, 158}, {160, 160}, {162, 166},
                                {168, 169}, {175, 176}, {178, 178}, {203, 204}};

int pid() {
  return quarn::plat::running_product_id();
}

int fail(int err) {
  errno = err;
  return -1;
}

// Restores errno after logging, because the logging call may change it and crv_hostname_get_re
// promises its caller an unchanged value.
void log_slot(const char *fn, unsigned slot) {
  int saved = errno;
  logging_event(LOG_ERR, "ROROVO_INVALID_RE_SLOT_ID", errmsg_quarn_hostname_tags[2],
                "ROROVO_INVALID_RE_SLOT_ID: %s: invalid Routing Engine slot ID %d", fn, (int)slot);
  errno = saved;
}

// Writes the formatted name and settles the in-out length: 0, or ERANGE.
int finish(char *buf, size_t *len, const char *name) {
  // The size has to be read before *len is overwritten with the needed length. For "scc-re0" that
  // length is 8: a buffer of 8 succeeds, while one of 7 gets the cut "scc-re" and ERANGE.
  size_t size = *len;
  int n = snprintf(buf, size, "%s", name);
  *len = (size_t)n + 1;
  if (size <= (size_t)n) return fail(ERANGE);
  return 0;
}

// Case-insensitive prefix match; advances p past it.
bool word(const char *&p, const char *w) {
  // On a mismatch p stays where it was, which lets the tokenizer try one prefix after another.
  size_t n = strlen(w);
  if (strncasecmp(p, w, n) != 0) return false;
  p += n;
  return true;
}

// A decimal number of at least one digit; advances p.
bool number(const char *&p, unsigned long *out) {
  // strtoul alone would skip blanks and accept a sign, so "-1" would turn into a huge value; the
  // first character must be a digit.
  if (*p < '0' || *p > '9') return false;
  char *end;
  // Cleared first so that ERANGE afterwards can only come from this conversion. An overflow
  // becomes the largest value, which the callers' upper limits then refuse.
  errno = 0;
  unsigned long v = strtoul(p, &end, 10);
  if (errno == ERANGE) v = ~0ul;
  p = end;
  *out = v;
  return true;
}

} // namespace

extern "C" {

// The comma expression sets errno to EINVAL and yields the default. A default can also be a real
// field value, so for a null argument errno is the sign to look at.
#define CRV_FLAG_QUERY(fn, field, dflt)                                                            \
  int fn(const crv_hostname_tokens_t *t) {                                                         \
    if (!t) return fail(EINVAL), (dflt);                                                           \
    return t->field;                                                                               \
  }
// The queries read fields the tokenizer has filled. A slot of -1 therefore also means that the
// name had no such part.
CRV_FLAG_QUERY(crv_hostname_is_single_chassis, is_single, 0)
CRV_FLAG_QUERY(crv_hostname_is_multi_chassis, is_multi, 0)
CRV_FLAG_QUERY(crv_hostname_is_scc, is_scc, 0)
CRV_FLAG_QUERY(crv_hostname_is_lcc, is_lcc, 0)
CRV_FLAG_QUERY(crv_hostname_is_master, is_master, 0)
CRV_FLAG_QUERY(crv_hostname_is_re0, is_re0, 0)
CRV_FLAG_QUERY(crv_hostname_is_re1, is_re1, 0)
CRV_FLAG_QUERY(crv_hostname_to_lcc_slot_num, lcc_slot, -1)
CRV_FLAG_QUERY(crv_hostname_to_re_slotid, re_slot, -1)
CRV_FLAG_QUERY(crv_hostname_to_chassis_id, chassis_id, 63)

int _crv_hostname_tokens(const char *name, crv_hostname_tokens_t *out, uint8_t allow_single) {
  if (!name || !out || strlen(name) > 255) return fail(EINVAL);
  // The caller's sfc_number outlives the clearing. If parsing then fails, out holds "nothing
  // found" values plus that number; a null or overlong argument leaves out untouched.
  uint32_t sfc = out->sfc_number;
  memset(out, 0, sizeof *out);
  out->sfc_number = sfc;
  out->lcc_slot = out->re_slot = out->fpc_slot = out->member_id = -1;
  out->chassis_id = MCHASSIS_CID_NONE;
  out->gnf_id = 255;

  // Results are collected here and copied to out only at the end, so a name refused halfway leaves
  // no partial tokens.
  crv_hostname_tokens_t t = {};
  t.sfc_number = (uint32_t)-1;
  t.lcc_slot = t.re_slot = t.fpc_slot = t.member_id = -1;
  const char *p = name;
  unsigned long n = 0;
  // On a single chassis the sfc and lcc numbers aren't checked against the configuration. A
  // well-formed "lcc5-re0" thus reaches the last check and fails with EOPNOTSUPP, not EFTYPE.
  bool single = mchassis_is_single();
  bool need_suffix = true;
  if (word(p, "bsys")) {
    if (*p++ != '-') return fail(EFTYPE);
    t.is_multi = t.is_bsys = 1;
    t.chassis_id = CRV_CID_SD;
  } else if (word(p, "gnf")) {
    if (!number(p, &n) || n < 1 || n > 10 || *p++ != '-') return fail(EFTYPE);
    t.is_multi = t.is_gnf = 1;
    t.gnf_id = (uint8_t)n;
    t.chassis_id = CRV_CID_SD;
  } else if (word(p, "scc")) {
    // This prefix must be tried before "sc": otherwise "scc-re0" would match "sc", find a "c"
    // where the dash belongs and be refused.
    if (*p++ != '-') return fail(EFTYPE);
    t.is_multi = t.is_scc = 1;
    t.chassis_id = CRV_CID_SCC;
  } else if (word(p, "sc")) {
    if (*p++ != '-') return fail(EFTYPE);
    t.is_multi = t.is_vc = 1;
    t.chassis_id = CRV_CID_VC;
  } else if (word(p, "sfc")) {
    if (!number(p, &n) || n > 0xffffffffu || *p++ != '-') return fail(EFTYPE);
    if (!single && !nmchassis_is_chassis_slot_number_valid(2, (int)n)) return fail(EFTYPE);
    t.is_multi = t.is_sfc = 1;
    t.sfc_number = (uint32_t)n;
    t.chassis_id = (uint8_t)nmchassis_chassis_slot_number_to_chassis_id(2, (int)n);
  } else if (word(p, "lcc")) {
    if (!number(p, &n) || n > 0x7fffffff || *p++ != '-') return fail(EFTYPE);
    if (!single && !mchassis_lcc_slot_num_is_valid((int)n)) return fail(EFTYPE);
    t.is_multi = t.is_lcc = 1;
    t.lcc_slot = (int32_t)n;
    t.chassis_id = (uint8_t)mchassis_lcc_slot_num_to_lcc_cid((int)n);
  } else if (word(p, "member")) {
    // A member name may end after its number, as in "member3", or go on with a dash and a suffix.
    if (!number(p, &n) || n > 0x7fffffff || (*p != '-' && *p != '\0')) return fail(EFTYPE);
    if (!nmchassis_is_virtual_chassis() || !nmchassis_ui_vc_member_is_present((int)n))
      return fail(EFTYPE);
    // With is_multi at 0, as well as is_single, the chassis check at the end can't refuse the
    // name.
    t.is_multi = nmchassis_is_mc_router_virtual_chassis() ? 1 : 0;
    t.is_vc = 1;
    t.member_id = (int32_t)n;
    t.chassis_id = MCHASSIS_CID_NONE;
    if (*p == '\0')
      need_suffix = false;
    else
      p++;
  } else {
    // No chassis prefix matched, so p is still at the start and the whole name is read as a
    // suffix, such as "re0" or "master". "fpc3" is complete in itself and takes no suffix.
    t.is_single = 1;
    t.chassis_id = CRV_CID_SINGLE;
    if (word(p, "fpc")) {
      if (!number(p, &n) || *p != '\0' || n > 0x7fffffff) return fail(EFTYPE);
      t.is_fpc = 1;
      t.fpc_slot = (int32_t)n;
      need_suffix = false;
    }
  }
  if (need_suffix) {
    // The suffix has to be the entire rest. "re0" and "re1" pass, as does "re01" because leading
    // zeros are read as part of the number; "re2" and "re0x" fail.
    if (strcasecmp(p, "master") == 0) {
      t.is_master = 1;
    } else if (strcasecmp(p, "backup") == 0) {
      t.is_backup = 1;
    } else if (word(p, "re") && number(p, &n) && *p == '\0' && n <= 1) {
      t.re_slot = (int32_t)n;
      (n == 0 ? t.is_re0 : t.is_re1) = 1;
    } else {
      return fail(EFTYPE);
    }
  }
  // This comes after the syntax checks, so EOPNOTSUPP means a well-formed name of the wrong
  // chassis kind. allow_single lifts the first half only: a multi-chassis name on a single chassis
  // is refused regardless.
  if ((!allow_single && t.is_single && !single) || (t.is_multi && single)) return fail(EOPNOTSUPP);
  *out = t;
  return 0;
}

int crv_hostname_tokenize(const char *name, crv_hostname_tokens_t *out, uint8_t allow_single) {
  return _crv_hostname_tokens(name, out, allow_single);
}

// Stricter than the tokenizer: the prefix must be in lower case, so "FPC3" gives -1. Failure is
// told by the result alone, without an error code in errno.
int crv_hostname_fpc_to_slotid(const char *name) {
  if (!name || strncmp(name, "fpc", 3) != 0) return -1;
  const char *p = name + 3;
  unsigned long n;
  if (!number(p, &n) || *p != '\0' || n > 0x7fffffff) return -1;
  return (int)n;
}

// Joins prefix, number, separator, suffix and digits; LCC slot 2 with engine 1 gives "lcc2-re1".
// The chassis id selects the first three, the kind the last two, and some branches then override
// the suffix.
int _crv_hostname(char *buf, size_t *len, unsigned int chassis_id, unsigned int slot,
                  unsigned int kind) {
  if (!buf || !len || *len == 0) return fail(EINVAL);
  const char *prefix = "", *sep = "", *suffix = "master";
  // This array hides the number() parser inside the function. Both arrays hold three characters
  // and a terminator.
  char number[4] = "", digits[4] = "";
  // The master kind prints no slot, so its slot argument isn't even range-checked.
  if (kind != CRV_KIND_MASTER) {
    if (slot > 1) {
      log_slot("_crv_hostname", slot);
      return fail(EINVAL);
    }
    // The other engine is the opposite slot, 0 to 1 and 1 to 0. The flip relies on the range check
    // above.
    if (kind == CRV_KIND_ORE) slot = slot == 0 ? 1 : 0;
    num3(digits, slot);
    suffix = "re";
  }
  if (chassis_id == CRV_CID_SINGLE) {
    if (kClusterNodeProducts.has(pid()) && nmchassis_cluster_is_enabled()) {
      // Node names count from 0 while chassis ids count from 1, so id 1 becomes "node0". The
      // suffix and digits are dropped whatever kind was asked for.
      if (!num3(number, (long long)nmchassis_get_local_chassis_id() - 1)) return fail(ENOMEM);
      prefix = "node";
      suffix = "";
      digits[0] = '\0';
    }
  } else if (chassis_id == CRV_CID_SCC) {
    prefix = "scc", sep = "-";
  } else if (chassis_id == CRV_CID_VC) {
    prefix = "sc", sep = "-";
    // The other engine has the opposite role: on the protocol master this yields "sc-backup". With
    // neither role known, the flipped slot stays, as in "sc-re1".
    if (kind == CRV_KIND_ORE) {
      if (nmchassis_is_re_protocol_master())
        suffix = "backup", digits[0] = '\0';
      else if (nmchassis_is_re_protocol_backup())
        suffix = "master", digits[0] = '\0';
    }
  } else if (chassis_id >= CRV_CID_SFC0 && chassis_id <= CRV_CID_SFC0 + 4) {
    prefix = crv_host_prefix_sfc[chassis_id - CRV_CID_SFC0], sep = "-";
  } else if (chassis_id == CRV_CID_SD) {
    int psd;
    // The range matches what the tokenizer accepts after "gnf", so a name formed here can be
    // parsed again.
    if (!sysctl_int("hw.re.sd_psd_id", &psd) || psd < 1 || psd > 10) return fail(EINVAL);
    num3(number, psd);
    prefix = "gnf", sep = "-";
  } else if (nmchassis_is_mc_virtual_chassis()) {
    // For the other engine of a router virtual chassis, prefix and separator stay empty and the
    // name is just "re0" or "re1".
    if (!(nmchassis_is_mc_router_virtual_chassis() && kind == CRV_KIND_ORE)) {
      num3(number, nmchassis_chassis_id_to_logical_id(chassis_id) & 0xff);
      prefix = "member", sep = "-";
    }
  } else {
    // An id that no earlier branch claimed has to be an LCC id; -1 means it is not, and the call
    // ends with a log entry and EINVAL.
    int lcc = mchassis_lcc_cid_to_lcc_slot_num(chassis_id);
    if (lcc == -1) {
      logging_event(LOG_ERR, "ROROVO_INVALID_CHASSIS_ID", errmsg_quarn_hostname_tags[1],
                    "ROROVO_INVALID_CHASSIS_ID: %s: invalid chassis ID %d", "_crv_hostname",
                    (int)chassis_id);
      return fail(EINVAL);
    }
    if (!num3(number, lcc)) return fail(ENOMEM);
    prefix = "lcc", sep = "-";
  }
  // The longest parts are 6, 3, 1, 6 and 3 characters, 19 in all, so nothing is cut here; only
  // finish can run out of room.
  char name[64];
  snprintf(name, sizeof name, "%s%s%s%s%s", prefix, number, sep, suffix, digits);
  return finish(buf, len, name);
}

int _crv_hostname_fpc(char *buf, size_t *len, unsigned int slot) {
  if (!buf || !len || *len == 0) return fail(EINVAL);
  char name[24];
  snprintf(name, sizeof name, "%s%u", "fpc", slot);
  return finish(buf, len, name);
}
int crv_hostname_form_fpc(char *buf, size_t *len, unsigned int slot) {
  return _crv_hostname_fpc(buf, len, slot);
}

// These macros give the parameter lists. CRV_HOSTNAME_DEF picks one by pasting args onto the name,
// and each generated function just forwards to _crv_hostname.
#define CRV_HOSTNAME_DEF_CID(fn) int fn(char *buf, size_t *len, unsigned int cid)
#define CRV_HOSTNAME_DEF_CID_SLOT(fn)                                                              \
  int fn(char *buf, size_t *len, unsigned int cid, unsigned int slot)
#define CRV_HOSTNAME_DEF_NONE(fn) int fn(char *buf, size_t *len)
#define CRV_HOSTNAME_DEF_SLOT(fn) int fn(char *buf, size_t *len, unsigned int slot)
// Being a macro, this is evaluated at each use, so a form that uses it asks for the chassis id on
// every call. The mask keeps the low eight bits.
#define OWN (tnp_get_cid() & 0xff)
#define CRV_HOSTNAME_DEF(fn, args, cid, slot, kind)                                                \
  CRV_HOSTNAME_DEF_##args(fn) {                                                                    \
    return _crv_hostname(buf, len, cid, slot, kind);                                               \
  }
CRV_HOSTNAME_FORMS(CRV_HOSTNAME_DEF)
#undef OWN

namespace {

// The line-card naming style: the member number stands for the slot.
int linecard_style(char *name, size_t size, unsigned s, unsigned kind) {
  // Order matters from here on: the first rule that fits decides the name, and the plain "fpc"
  // form is what remains. The comma returns discard snprintf's count and report 0.
  int p = pid();
  bool modular = mchassis_is_zyk_modular_chassis();
  int v;
  // The member number in s is replaced by the other engine's slot for CRV_VC_ORE, or by this
  // engine's slot on a modular chassis. In other cases it is printed as given.
  if (kind == CRV_VC_ORE) {
    if (!sysctl_int("hw.ore.slotid", &v)) return fail(EINVAL);
    s = (unsigned)v;
  } else if (modular) {
    if (!sysctl_int("hw.re.slotid", &v)) return fail(EINVAL);
    s = (unsigned)v;
  }
  int pfe_amp = quarn::plat::sysctl_int_or("hw.lc.pfe_amp_enabled", 0);
  int vm_mode;
  if (!sysctl_int("hw.re.vm_mode", &vm_mode)) {
    plat_syslog(LOG_ERR, "%s/%d: Error reading sysctl %s errno: %d\n",
                "libquarn-hostname/hostname_utils_private", 355, "hw.re.vm_mode", errno);
    // An unreadable mode is logged but not fatal. Taking it as 1 keeps the "localre" rule below
    // usable.
    vm_mode = 1;
  }
  bool redirect = false;
  if (p == 169) {
    // Starts at 1, so the redirect stays off unless the lookup stores a 0.
    uint8_t r = 1;
    product_hwattr_get("platform.re_cmd_redirect_to_fpc", &r, 1);
    redirect = r == 0;
  }
  if ((pfe_amp != 0 && ((p >= 142 && p <= 148) || p == 159)) || redirect)
    return snprintf(name, size, "re%u", s), 0;
  // This needs s to equal the engine's own slot; other members of product 169 go on to the rules
  // below.
  if (p == 169 && !modular && sysctl_int("hw.re.slotid", &v) && (unsigned)v == s && vm_mode != 0)
    return snprintf(name, size, "localre"), 0;
  if (crv_sysctl_tissu_in_progress()) {
    // During the upgrade an unreadable state counts as 240, which is not 0, and so gives the "re"
    // form. A state of 0 falls through to the usual naming.
    int st = quarn::plat::sysctl_int_or("hw.re.issu_state", 240);
    if (st != 0) return snprintf(name, size, "re%u", s), 0;
  }
  if (modular) {
    if (kind == CRV_VC_MEMBER_MASTER) return snprintf(name, size, "master"), 0;
    if (kind == CRV_VC_MEMBER_BACKUP) return snprintf(name, size, "backup"), 0;
    return snprintf(name, size, "re%u", s), 0;
  }
  return snprintf(name, size, "fpc%u", s), 0;
}

int engine_type_style(char *name, size_t size, unsigned s, unsigned kind) {
  // Both slots are read before the kind is looked at, so an unreadable one fails even a "master"
  // or "backup" name that wouldn't print it.
  int role = get_re_role(), type = get_re_type(), own, other;
  if (!sysctl_int("hw.re.slotid", &own) || !sysctl_int("hw.ore.slotid", &other))
    return fail(EINVAL);
  if (kind == CRV_VC_MEMBER_MASTER) return snprintf(name, size, "master"), 0;
  if (kind == CRV_VC_MEMBER_BACKUP) return snprintf(name, size, "backup"), 0;
  if (kind == CRV_VC_ORE) s = (unsigned)other;
  // Only these slots can take an "re" name; another number is a line card and becomes "fpc".
  bool known = s == (unsigned)own || s == (unsigned)other || s == 8 || s == 9;
  if (!known || (role & 0x40) || type == 132 || type == 176)
    return snprintf(name, size, "fpc%u", s), 0;
  // The remainder maps larger slots onto the two engines: 8 gives "re0" and 9 gives "re1".
  return snprintf(name, size, "re%u", s % 2), 0;
}

int member_style(char *name, size_t size, unsigned slot, unsigned m, unsigned kind) {
  // With member 2 and slot 1 the kinds give "member2-backup", "member2-re1" or, by default,
  // "member2".
  switch (kind) {
  case CRV_VC_MEMBER_BACKUP:
    snprintf(name, size, "%s%d-%s", "member", (int)m, "backup");
    break;
  case CRV_VC_MEMBER_RE:
    snprintf(name, size, "%s%d-%s%d", "member", (int)m, "re", (int)slot);
    break;
  case CRV_VC_ORE:
    // In the LCC role the other engine is in the same member, so the slot is flipped: slot 0 of
    // member 2 gives "member2-re1". Otherwise the number printed is the one read from
    // hw.ore.slotid, not m.
    if (nmchassis_is_re_protocol_lcc()) {
      snprintf(name, size, "%s%d-%s%d", "member", (int)m, "re", slot == 0 ? 1 : 0);
    } else {
      int v;
      if (!sysctl_int("hw.ore.slotid", &v)) return fail(EINVAL);
      snprintf(name, size, "%s%d", "member", v);
    }
    break;
  default:
    snprintf(name, size, "%s%d", "member", (int)m);
    break;
  }
  return 0;
}

} // namespace

// The product id selects the style. The line-card and engine-type styles get the member number as
// their slot, and slot itself matters only to member_style. If a style fails, buf and *len are
// left alone.
int _crv_hostname_virtual_chassis(char *buf, size_t *len, unsigned int slot, unsigned int member,
                                  unsigned int kind) {
  if (!buf || !len || *len == 0) return fail(EINVAL);
  char name[64];
  int p = pid(), rc;
  if (kLineCardStyle.has(p))
    rc = linecard_style(name, sizeof name, member, kind);
  else if (kEngineTypeStyle.has(p))
    rc = engine_type_style(name, sizeof name, member, kind);
  else
    rc = member_style(name, sizeof name, slot, member, kind);
  if (rc != 0) return rc;
  return finish(buf, len, name);
}

#define CRV_HOSTNAME_VC_DEF_SLOT_MEMBER(fn, kind)                                                  \
  int fn(char *buf, size_t *len, unsigned int slot, unsigned int member) {                         \
    return _crv_hostname_virtual_chassis(buf, len, slot, member, kind);                            \
  }
// Passes 0 for the slot, which shows in the result only where a kind prints or flips the slot.
#define CRV_HOSTNAME_VC_DEF_MEMBER(fn, kind)                                                       \
  int fn(char *buf, size_t *len, unsigned int member) {                                            \
    return _crv_hostname_virtual_chassis(buf, len, 0, member, kind);                               \
  }
#define CRV_HOSTNAME_VC_DEF(fn, args, kind) CRV_HOSTNAME_VC_DEF_##args(fn, kind)
CRV_HOSTNAME_VC_FORMS(CRV_HOSTNAME_VC_DEF)

int crv_hostname_get(char *buf, size_t *len) {
  if (!buf || !len || *len == 0) return fail(EINVAL);
  if (!own_filled) {
    memset(own_name, 0, sizeof own_name);
    size_t n = sizeof own_name;
    // On failure errno is left as sysctlbyname set it. After a success the name is served from
    // memory, so a later change of the kernel's value isn't seen.
    if (sysctlbyname("kern.quarn_hostname", own_name, &n, nullptr, 0) != 0) return -1;
    // The kernel may fill the whole array, and strlen below needs a terminator.
    own_name[sizeof own_name - 1] = '\0';
    own_filled = true;
  }
  size_t size = *len;
  size_t n = strlen(own_name);
  // size is at least 1 here, so size - 1 can't wrap. A 7-character name in a buffer of 7 is cut to
  // 6, reported as needing 8, and fails with ERANGE.
  size_t copy = n < size ? n : size - 1;
  memcpy(buf, own_name, copy);
  buf[copy] = '\0';
  *len = n + 1; // the size needed, as for the formed names
  if (n >= size) return fail(ERANGE);
  return 0;
}

int crv_hostname_get_ore(char *buf, size_t *len) {
  if (!other_re_present()) return fail(EHOSTDOWN);
  // This is the running engine's own slot, not the other one's; choosing the opposite is left to
  // the forming call.
  int slot = crv_sysctl_get_re_slotid();
  if (slot < 0) return -1;
  // A modular chassis is left out of the virtual-chassis form unless its product uses the
  // engine-type style, in which case the second test brings it back.
  if ((mchassis_is_virtual_chassis() && !mchassis_is_zyk_modular_chassis()) ||
      kEngineTypeStyle.has(pid()))
    return crv_hostname_form_virtual_chassis_ore(buf, len, (unsigned)slot,
                                                 (unsigned)crv_sysctl_get_vc_member_id());
  return crv_hostname_form_ore(buf, len, (unsigned)slot);
}

// If this engine isn't the master, the other one is taken to be, so the call fails with EHOSTDOWN
// when no other engine is present.
int crv_hostname_get_master(char *buf, size_t *len) {
  return mcontrol_re_is_master() ? crv_hostname_get(buf, len) : crv_hostname_get_ore(buf, len);
}
int crv_hostname_get_backup(char *buf, size_t *len) {
  return mcontrol_re_is_master() ? crv_hostname_get_ore(buf, len) : crv_hostname_get(buf, len);
}

int crv_hostname_get_re(char *buf, size_t *len, unsigned int slot) {
  int saved = errno;
  // Slots above 1 are refused only outside a virtual chassis and outside the listed products. This
  // refusal returns EINVAL itself, with errno unchanged, so a caller testing just for -1 would
  // miss it.
  if (!mchassis_is_virtual_chassis() && !kAnySlotProducts.has(pid()) && slot > 1) {
    log_slot("crv_hostname_get_re", slot);
    errno = saved;
    return EINVAL;
  }
  int own = crv_sysctl_get_re_slotid();
  if (own < 0) return -1;
  // A slot that isn't this engine's own means the other engine, whatever its number: with own slot
  // 0, an accepted slot 5 gives the same name as slot 1.
  return slot == (unsigned)own ? crv_hostname_get(buf, len) : crv_hostname_get_ore(buf, len);
}
int crv_hostname_get_re0(char *buf, size_t *len) {
  return crv_hostname_get_re(buf, len, 0);
}
int crv_hostname_get_re1(char *buf, size_t *len) {
  return crv_hostname_get_re(buf, len, 1);
}

// In a router virtual chassis with a master or backup role the peer's name is formed directly. The
// other path first requires the other engine to be present.
int crv_hostname_get_peer_re(char *buf, size_t *len) {
  if (nmchassis_is_mc_router_virtual_chassis() &&
      (nmchassis_is_re_protocol_master() || nmchassis_is_re_protocol_backup()))
    return crv_hostname_form_vc_peer_re(buf, len);
  return crv_hostname_get_ore(buf, len);
}

} // extern "C"
