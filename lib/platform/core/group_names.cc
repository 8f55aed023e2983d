/*
 * Decides whether group names such as re0, lcc2-re1, member3 or member3-re0 apply to a given
 * chassis, member and routing-engine slot, and builds related node and host names. Matching is
 * layered: a number parser feeds two name checkers, thin wrappers add a prefix, a validator or a
 * platform test, and mchassis_match_chassis picks a branch by the shape of the name. In the
 * checkers -1 stands for any number or slot. Nothing is cached here, so answers follow the
 * platform queries made during the call.
 */
#include "quarn/group_names.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "plat_internal.h"
#include "quarn/crv_hostname.h"
#include "quarn/crv_sysctl.h"
#include "quarn/mchassis.h"
#include "quarn/nmchassis.h"
#include "quarn/product.h"
#include "quarn/str.h"

namespace {

// A decimal number of at least one digit; advances p. Values beyond the
// int range read as INT32_MAX + 1, which every check refuses.
bool digits(const char *&p, long *out) {
  if (*p < '0' || *p > '9') return false;
  // Past the int range v stops growing while p still runs over the remaining digits, so the
  // caller's look at the next character stays right. Eleven nines hold v at 9999999999 after ten
  // digits and come out as 2147483648.
  long v = 0;
  for (; *p >= '0' && *p <= '9'; p++)
    v = v > 0x7fffffff ? v : v * 10 + (*p - '0');
  *out = v > 0x7fffffff ? 0x80000000L : v;
  return true;
}

// Name shapes, whatever the numbers: re{0,1}, lcc{N}-re{S}, member{N},
// member{N}-re{S}.
bool lcc_shape(const char *g) {
  // With no validator lcc99-re1 passes whether or not slot 99 exists. The prefix ignores case, the
  // re part does not.
  return mchassis_group_name_check(g, -1, -1, "lcc", nullptr);
}
bool mc_member_shape(const char *g) {
  return mchassis_group_name_check(g, -1, -1, "member", nullptr);
}
bool member_shape(const char *g) {
  // Unlike the two shapes above, the number is still limited to 63: member64 has no shape here,
  // while member64-re0 does.
  return vchassis_member_group_name_check(g, -1);
}

int mc_member_valid(int n) {
  // The bounds are chassis ids, so the logical id from the name is translated before the
  // comparison.
  unsigned cid = nmchassis_logical_id_to_chassis_id((unsigned)n);
  return cid >= mchassis_lcc_cid_min() && cid <= mchassis_lcc_cid_max();
}

} // namespace

extern "C" {

int mchassis_re_group_name_check(const char *name, int re) {
  if (!name) return 0;
  return (strcmp(name, "re0") == 0 && (re == 0 || re == -1)) ||
         (strcmp(name, "re1") == 0 && (re == 1 || re == -1));
}
int mchassis_is_valid_re_group_name(const char *name) {
  return mchassis_re_group_name_check(name, -1);
}

// For lcc2-re1 with number 2 and re 1, v becomes 2, p stops at the dash and the remaining re1 is
// compared exactly, so trailing text is refused.
int mchassis_group_name_check(const char *name, int number, int re, const char *prefix,
                              mchassis_group_validator_t validator) {
  if (!name || !prefix) return 0;
  size_t n = strlen(prefix);
  if (strncasecmp(name, prefix, n) != 0) return 0;
  const char *p = name + n;
  long v;
  if (!digits(p, &v) || v > 0x7fffffff) return 0;
  if (validator && !validator((int)v)) return 0;
  if (number != -1 && v != number) return 0;
  if (*p++ != '-') return 0;
  return mchassis_re_group_name_check(p, re);
}

int mchassis_lcc_group_name_check(const char *name, int lcc, int re) {
  return mchassis_group_name_check(name, lcc, re, "lcc", mchassis_lcc_slot_num_is_valid);
}
int mchassis_is_valid_lcc_group_name(const char *name) {
  return mchassis_lcc_group_name_check(name, -1, -1);
}

int vchassis_member_group_name_check(const char *name, int member) {
  if (!name) return 0;
  const char *p = name;
  if (strncmp(p, "member", 6) != 0) return 0;
  p += 6;
  long v;
  if (!digits(p, &v) || *p || v > 63) return 0;
  // Printing the number back refuses leading zeros: member07 gives 7, which prints as member7 and
  // differs. With v at most 63 the text needs no more than 9 bytes.
  char canon[16];
  snprintf(canon, sizeof canon, "member%ld", v);
  if (strcmp(canon, name) != 0) return 0;
  return member == -1 || v == member;
}
int vchassis_is_valid_member_group_name(const char *name) {
  return nmchassis_is_virtual_chassis() && vchassis_member_group_name_check(name, -1);
}

int vchassis_mc_vc_member_group_name_check(const char *name, int member, int re) {
  return mchassis_group_name_check(name, member, re, "member", mc_member_valid);
}
int vchassis_is_valid_mc_vc_member_group_name(const char *name) {
  return vchassis_mc_vc_member_group_name_check(name, -1, -1);
}

int mchassis_node_virt_group_name_check(const char *name) {
  if (!name) return 0;
  // Names other than these two are not tied to a node and match everywhere. If the local name is
  // unknown, neither of the two matches.
  if (strcmp(name, "server0") != 0 && strcmp(name, "server1") != 0) return 1;
  const char *local = nmchassis_ui_get_local_node_virt_name();
  return local && strcmp(name, local) == 0;
}

int vchassis_get_re_group_name_from_vc_member_group_name(const char *name, char *buf, size_t size) {
  if (!name || !buf || size < 1 || !vchassis_is_valid_mc_vc_member_group_name(name)) return 0;
  const char *dash = strchr(name, '-');
  // The check above guarantees re0 or re1 after the dash, so what is not re0 is re1. The result
  // needs 4 bytes; a smaller buffer gets a cut name and the answer 0.
  const char *re = dash && strcmp(dash + 1, "re0") == 0 ? "re0" : "re1";
  return snprintf(buf, size, "%s", re) < (int)size;
}

// The caller's buffer must hold RE_NAME_SIZE bytes, since no size is passed in.
int mchassis_cluster_node_name(char *buf) {
  return snprintf_safe(buf, RE_NAME_SIZE, "%s%d", "node", mchassis_cluster_node_id());
}
int mchassis_cluster_node_name_by_id(char *buf, int id) {
  return snprintf_safe(buf, RE_NAME_SIZE, "%s%d", "node", id);
}

int mchassis_cluster_re_names(re_name_t *names, int max, int exclude_self) {
  if (!names) return 0;
  mcluster_context_t ctx;
  mchassis_get_mcluster_context(&ctx);
  int n = max < ctx.nodes ? max : ctx.nodes;
  if (n > RE_NAMES_MAX) n = RE_NAMES_MAX;
  int self = mchassis_cluster_node_id(), k = 0;
  // Names are packed, so an index in names is not a node id: with 3 nodes, max 3, presence bits
  // 101 and self 0 excluded, names[0] is node2 and the result is 1.
  for (int i = 0; i < n && i < 32; i++) {
    if (exclude_self && i == self) continue;
    if (ctx.node_presence >> i & 1) snprintf(names[k++], RE_NAME_SIZE, "%s%d", "node", i);
  }
  return k;
}

int mchassis_ui_file_get_tnp_name(const char *name, char *buf, size_t size) {
  if (!name) return 0;
  crv_hostname_tokens_t t = {};
  if (crv_hostname_tokenize(name, &t, 1) == 0) {
    bool named =
        t.is_lcc || t.is_scc || t.re_slot >= 0 || t.is_bsys || t.is_gnf || t.is_fpc || t.is_vc;
    if (!named) return 0;
    if (buf && size) snprintf(buf, size, "%s", name);
    return 1;
  }
  if (mchassis_is_single()) return 0;
  const char *p;
  long v;
  bool ok = false;
  if (strcmp(name, "bsys") == 0 || strcmp(name, "scc") == 0) {
    ok = true;
  } else if (strncmp(name, "gnf", 3) == 0) {
    p = name + 3;
    ok = digits(p, &v) && !*p && v >= 1 && v <= 10;
  } else if (strncmp(name, "lcc", 3) == 0) {
    p = name + 3;
    ok = digits(p, &v) && !*p && v <= 0x7fffffff && mchassis_lcc_slot_num_is_valid((int)v);
  }
  if (!ok) return 0;
  // Bare chassis names get a suffix, lcc2 becoming lcc2-master, while names that parsed above were
  // copied unchanged. The answer is 1 even without a buffer or when the text is cut.
  if (buf && size) snprintf(buf, size, "%s-master", name);
  return 1;
}

// The first shape that fits decides, and a refusal there is final; later branches are not tried.
int mchassis_match_chassis(const char *group, int chassis, int slot) {
  if (!group) return 0;
  bool switch_or_single = mchassis_is_switch_chassis() || mchassis_is_single_by_cid();
  if (mchassis_is_valid_re_group_name(group))
    return switch_or_single && mchassis_re_group_name_check(group, slot) &&
           !nmchassis_is_virtual_chassis();
  // Group numbers run one below chassis ids here: chassis 3 matches lcc2.
  if (lcc_shape(group))
    return mchassis_is_lcc() && mchassis_lcc_group_name_check(group, chassis - 1, slot);
  if (mc_member_shape(group))
    return vchassis_mc_vc_member_group_name_check(
        group, (int)(nmchassis_chassis_id_to_logical_id((unsigned)chassis & 0xff)), slot);
  if (member_shape(group)) {
    int member;
    // Under this same condition mchassis_set_ui_chassis_id fills its chassis value from the member
    // id, and here chassis is compared as a member number.
    if (nmchassis_is_mc_switch_virtual_chassis() && nmchassis_is_lcc())
      member = chassis;
    else
      member = crv_sysctl_tissu_in_progress() ? nmchassis_get_local_member_id() : slot;
    return switch_or_single && vchassis_member_group_name_check(group, member);
  }
  if (!nmchassis_is_node_virt_platform()) return 1;
  return mchassis_node_virt_group_name_check(group);
}

// The member argument has two roles: it is the member number for member3, but the slot for
// member3-re0, where the number is compared with the logical id of chassis_id.
int mchassis_is_member(const char *name, int chassis_id, int member) {
  if (!name || !*name) return 1;
  if (member_shape(name))
    return (mchassis_is_switch_chassis() || mchassis_is_single_by_cid()) &&
           vchassis_member_group_name_check(name, member);
  if (mc_member_shape(name))
    return vchassis_mc_vc_member_group_name_check(
        name, (int)nmchassis_chassis_id_to_logical_id((unsigned)chassis_id & 0xff), member);
  return 0;
}

// Read buf only after a 1: it then holds a name such as lcc1-re0 on an lcc and an empty string
// otherwise. The sfc branch uses it as scratch space and leaves text behind on a mismatch.
int mchassis_is_chassis(const char *name, const char *re_name, int re_slot, char *buf,
                        size_t size) {
  if (!name || !buf || size == 0) return 0;
  if (mchassis_is_lcc()) {
    if (strncmp(name, "lcc", 3) != 0) return 0;
    if (re_name && *re_name)
      snprintf(buf, size, "%s-%s", name, re_name);
    else
      snprintf(buf, size, "%s-%s%d", name, "re", re_slot);
    return 1;
  }
  if (mchassis_is_scc()) {
    if (strcmp(name, "scc") != 0) return 0;
    buf[0] = '\0';
    return 1;
  }
  if (nmchassis_is_sfc()) {
    snprintf(buf, size, "sfc0");
    if (strcmp(name, buf) != 0) return 0;
    buf[0] = '\0';
    return 1;
  }
  return 0;
}

// An empty name matches before buf is looked at, leaving it unwritten. On a mismatch with
// clustering enabled, buf holds this node's own name.
int mchassis_is_cluster(const char *name, char *buf, size_t size) {
  if (!name || !*name) return 1;
  if (!nmchassis_cluster_is_enabled() || !buf || size == 0) return 0;
  snprintf(buf, size, "%s%d", "node", mchassis_cluster_node_id());
  return strcmp(name, buf) == 0;
}

int mchassis_is_model(const char *name) {
  if (!name || !*name) return 1;
  const char *m = get_product_model_name();
  return m && strcmp(name, m) == 0;
}

void mchassis_set_ui_chassis_id(int *chassis, size_t size) {
  if (!chassis) return;
  if (nmchassis_is_mc_switch_virtual_chassis() && nmchassis_is_lcc()) {
    // sysctlbyname writes the length back, so it gets a local copy, capped so that the kernel
    // cannot write past the int.
    size_t n = size < sizeof *chassis ? size : sizeof *chassis;
    sysctlbyname("hw.vc.member_id", chassis, &n, nullptr, 0);
  } else if (*chassis < 0) {
    *chassis = (int)mchassis_get_chassis_id();
  }
}

} // extern "C"
