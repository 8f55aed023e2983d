// Name lists and forms from the chassis capability record.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plat_internal.h"
#include "quarn/crv_hostname.h"
#include "quarn/mchassis.h"
#include "quarn/mcontrol.h"
#include "quarn/nmchassis.h"
#include "quarn/re_names.h"
#include "re_select.h"

using quarn::plat::num3;

namespace {

// Lets an error path set errno and return -1 in one statement.
int fail(int err) {
  errno = err;
  return -1;
}

// The record, read at first use; NULL without one.
const nmchassis_caps_t *record() {
  // While the record is still null, each call tries the setup again.
  if (!nmchassis_cap_p) nmchassis_setup_capabilities();
  return nmchassis_cap_p;
}

// Dereferences the record without a check, so record() must have returned non-null first.
unsigned caps_u32(int off) {
  uint32_t v;
  memcpy(&v, nmchassis_cap_p->bytes + off, sizeof v);
  return v;
}

struct Caps {
  // The values _ncrv_hostname needs to name a chassis. Brace initialisers depend on this order.
  unsigned chassis, role, group;
};

// The record's identity of the local chassis, as the lists name it.
Caps local_caps() {
  Caps c{nmchassis_get_local_chassis_id(), caps_u32(NMCAPS_CHASSIS_ROLE),
         caps_u32(NMCAPS_PROTOCOL_GROUP)};
  // RSD and PSD override the record: in group 4, role 6 produces the bsys prefix and any other
  // role gnf with the chassis number. The PSD id therefore has to replace the chassis id; for the
  // RSD the id is not used in the name.
  if (nmchassis_is_rsd()) {
    c.group = 4, c.role = 6;
  } else if (nmchassis_is_psd()) {
    c.group = 4, c.role = 4;
    c.chassis = (unsigned)nmchassis_get_local_psd_id();
  }
  return c;
}

int add(re_name_t *names, int n, const Caps &c, unsigned slot, unsigned kind) {
  if (n >= RE_NAMES_MAX) return n;
  size_t len = RE_NAME_SIZE;
  int rc = _ncrv_hostname(names[n], &len, slot, c.chassis, c.role, c.group, kind);
  // On failure n is unchanged, so the next name reuses the entry. A name cut by ERANGE is kept, as
  // buf then holds its terminated beginning.
  return rc == 0 || errno == ERANGE ? n + 1 : n;
}

// The local-engine selector rules over record forms.
int local_from(re_name_t *names, unsigned sel, const Caps &c) {
  int s = mchassis_get_re_slot();
  // Only slots 0 and 1 can be named or flipped to the other engine; anything else gives an empty
  // list.
  if (s < 0 || s > 1) return 0;
  struct Sink {
    re_name_t *names;
    int n;
  } out{names, 0};
  unsigned us = (unsigned)s;
  // The writer for the other engine passes this engine's slot as well; CRV_KIND_ORE makes
  // _ncrv_hostname flip it.
  quarn::plat::local_rules(
      out, sel, s, [&](Sink &o) { o.n = add(o.names, o.n, c, us, CRV_KIND_RE); },
      [&](Sink &o) { o.n = add(o.names, o.n, c, us, CRV_KIND_ORE); },
      [&](Sink &o, int e) { o.n = add(o.names, o.n, c, (unsigned)e, CRV_KIND_RE); });
  return out.n;
}

} // namespace

extern "C" {

// Joins prefix, number, separator, suffix and digits: group 1, role 3, chassis 2, slot 0 gives
// lcc2-re0. On entry *len is the size of buf; once a name has been composed it becomes the size
// needed, terminator included. Failures return -1 with errno set.
int _ncrv_hostname(char *buf, size_t *len, unsigned int slot, unsigned int chassis,
                   unsigned int role, unsigned int group, unsigned int kind) {
  if (!buf || !len || *len == 0) return fail(EINVAL);
  const char *prefix = "", *sep = "", *suffix = "";
  char number[4] = "", digits[4] = "";
  if (kind != CRV_KIND_MASTER) {
    if (slot > 1) return fail(EINVAL);
    suffix = "re";
    // For the other engine the slot is flipped, so slot 0 yields digit 1.
    num3(digits, kind == CRV_KIND_ORE ? (slot == 0 ? 1 : 0) : slot);
  }
  bool has_suffix = kind != CRV_KIND_MASTER;
  switch (group) {
  case 0:
    if (role == 5) {
      if (kind == CRV_KIND_MASTER) break;
      suffix = "fpc";
      long long fpc = slot;
      if (kind == CRV_KIND_ORE) {
        // An FPC has no 0/1 peer to flip to, so the other one's slot number is read from the
        // system.
        int v;
        if (!quarn::plat::sysctl_int("hw.ore.slotid", &v)) return fail(EINVAL);
        fpc = v;
      }
      if (!num3(digits, fpc)) return fail(ENOMEM);
    } else if (role != 0) {
      return fail(EINVAL);
    }
    break;
  case 1:
  case 2:
  case 6:
    // Role 1 is accepted only in group 1 and role 2 only in groups 2 and 6, while role 3 is valid
    // in all three.
    if (group == 1 && role == 1) {
      prefix = "scc", sep = "-";
    } else if (role == 3) {
      prefix = "lcc", sep = "-";
      if (!num3(number, chassis)) return fail(ENOMEM);
    } else if (group != 1 && role == 2) {
      prefix = "sfc", sep = "-";
      if (!num3(number, chassis)) return fail(ENOMEM);
    } else {
      return fail(EINVAL);
    }
    break;
  case 3:
    // This group names the node and not an engine, so the suffix set above is cleared: chassis 5
    // gives node5.
    suffix = "", digits[0] = '\0';
    if (kind == CRV_KIND_ORE) {
      prefix = "unknown";
    } else {
      prefix = "node";
      if (!num3(number, chassis)) return fail(ENOMEM);
    }
    break;
  case 4:
    sep = "-";
    if (role == 6) {
      prefix = "bsys";
    } else {
      // PSD ids run from 1 to 10, so the number always fits and the num3 result below needs no
      // check.
      if (chassis < 1 || chassis > 10) return fail(EINVAL);
      prefix = "gnf";
      num3(number, chassis);
    }
    break;
  case 5:
    // Chassis ids are turned into logical member ids, giving member3-re0, or member3 for the
    // master kind. The other engine on a multichassis router gets no prefix, just a name such as
    // re1.
    if (!(nmchassis_is_mc_router_virtual_chassis() && kind == CRV_KIND_ORE)) {
      prefix = "member";
      num3(number, nmchassis_chassis_id_to_logical_id(chassis) & 0xff);
      if (has_suffix) sep = "-";
    }
    break;
  case 7:
    break;
  default:
    return fail(EINVAL);
  }
  char name[64];
  // The name is composed in a local buffer first, so its full length is known even when the
  // caller's buffer is too small.
  int n = snprintf(name, sizeof name, "%s%s%s%s%s", prefix, number, sep, suffix, digits);
  size_t size = *len;
  snprintf(buf, size, "%s", name);
  *len = (size_t)n + 1;
  // The terminator needs a byte too: lcc2-re0 has 8 characters, so a size of 8 leaves lcc2-re in
  // buf, sets *len to 9 and fails with ERANGE.
  if (size <= (size_t)n) return fail(ERANGE);
  return 0;
}

int ncrv_hostname_form_chassis_re(char *buf, size_t *len, unsigned int slot, unsigned int chassis,
                                  unsigned int role, unsigned int group) {
  return _ncrv_hostname(buf, len, slot, chassis, role, group, CRV_KIND_RE);
}
int ncrv_hostname_form_chassis_ore(char *buf, size_t *len, unsigned int slot, unsigned int chassis,
                                   unsigned int role, unsigned int group) {
  return _ncrv_hostname(buf, len, slot, chassis, role, group, CRV_KIND_ORE);
}
int ncrv_hostname_form_chassis_master(char *buf, size_t *len, unsigned int chassis,
                                      unsigned int role, unsigned int group) {
  // The slot is a placeholder, as the master kind does not use it.
  return _ncrv_hostname(buf, len, 0, chassis, role, group, CRV_KIND_MASTER);
}

int nmchassis_ui_get_local_chassis_re_name(re_name_t *names, unsigned int sel) {
  // Calling record() here is what allows local_caps to read the record. The -1 separates having no
  // record or array from an empty list, which is 0.
  if (!record() || !names) return fail(EOPNOTSUPP);
  return local_from(names, sel, local_caps());
}

int nmchassis_ui_get_all_sfc_re_name(re_name_t *names, unsigned int sel) {
  if (!record() || !names) return 0;
  // The identity is fixed, not read from the record, which only has to exist. Role 2 with chassis
  // 0 gives names such as sfc0-re1 in either group.
  Caps c{0, 2, nmchassis_is_vkr_sfc() ? 6u : 2u};
  return local_from(names, sel, c);
}

int nmchassis_ui_get_local_chassis_name(char *buf) {
  if (!record() || !buf) return fail(EOPNOTSUPP);
  Caps c = local_caps();
  int s = mchassis_get_re_slot();
  size_t len = RE_NAME_SIZE;
  // An unknown, negative slot is named as slot 0. buf must hold RE_NAME_SIZE bytes.
  return _ncrv_hostname(buf, &len, s < 0 ? 0 : (unsigned)s, c.chassis, c.role, c.group,
                        CRV_KIND_RE);
}

} // extern "C"

namespace {

// Appends what a list function writes to names[n..]; the new count.
template <typename F> int cat(re_name_t *names, int n, F f) {
  // A full array returns its count without calling f, and a negative count becomes 0.
  if (n < 0 || n >= RE_NAMES_MAX) return n < 0 ? 0 : n;
  re_name_t tmp[RE_NAMES_MAX];
  // If f fails with -1 the loop does not run and n is returned unchanged, so callers of cat never
  // pass a negative count on.
  int k = f(tmp);
  for (int i = 0; i < k && n < RE_NAMES_MAX; i++, n++)
    memcpy(names[n], tmp[i], RE_NAME_SIZE);
  return n;
}

int one_lcc(re_name_t *names, int lcc, unsigned sel) {
  // Goes through a type 3 request because the helper that does the work is local to its own source
  // file. The number field is 8 bits wide, so only the low 8 bits of lcc are kept.
  re_name_request_t r = {3, (uint8_t)lcc, sel};
  return mchassis_get_re_names_from_args(names, &r);
}

} // namespace

extern "C" {

int nmchassis_ui_get_re_names_from_args(re_name_t *names, const re_name_request_t *req) {
  if (!names || !req) return 0;
  unsigned sel = req->selector;
  // On a multichassis router, types 1 and 4 both give only the local names from the capability
  // record; going through cat turns its -1 into 0.
  bool mc_router = nmchassis_is_mc_router_virtual_chassis();
  switch (req->type) {
  case 1:
    return mc_router
               ? cat(names, 0,
                     [&](re_name_t *t) { return nmchassis_ui_get_local_chassis_re_name(t, sel); })
               : mchassis_get_all_re(names, sel);
  case 2:
    return mchassis_get_lcc_re(names, sel);
  case 3:
    return one_lcc(names, req->number, sel);
  case 4:
    return mc_router
               ? cat(names, 0,
                     [&](re_name_t *t) { return nmchassis_ui_get_local_chassis_re_name(t, sel); })
               : mchassis_get_local_chassis_re(names, sel);
  case 11:
    return nmchassis_is_virtual_chassis() ? mchassis_get_all_vc_members(names, sel) : 0;
  case 12:
    return nmchassis_is_virtual_chassis() ? mchassis_get_vc_member_names(names, req->number, sel)
                                          : 0;
  default:
    return 0;
  }
}

int nmchassis_ui_get_quillon_re_names_from_args(re_name_t *names, const re_name_request_t *req) {
  if (!names || !req) return 0;
  unsigned sel = req->selector;
  auto local = [&](re_name_t *t) {
    int n = nmchassis_ui_get_local_chassis_re_name(t, sel);
    // Falls back to the names built without the record only on failure; an empty result of 0
    // stands.
    return n < 0 ? mchassis_get_local_chassis_re(t, sel) : n;
  };
  auto lccs = [&](re_name_t *t) { return mchassis_get_lcc_re(t, sel); };
  auto sfc = [&](re_name_t *t) { return nmchassis_ui_get_all_sfc_re_name(t, sel); };
  switch (req->type) {
  case 1:
    if (nmchassis_is_lcc()) return 0;
    // The inner cat runs first, so SFC names precede LCC names and have first claim on the space.
    if (nmchassis_is_sfc()) return cat(names, cat(names, 0, sfc), lccs);
    if (mchassis_is_virtual_chassis()) return mcontrol_re_is_master() ? cat(names, 0, local) : 0;
    if (nmchassis_is_mc_virtual_chassis()) {
      // Two separate conditions: the local names need this engine to be master, the LCC names need
      // it to be protocol master, so either part can appear alone.
      int n = mcontrol_re_is_master() ? cat(names, 0, local) : 0;
      return nmchassis_is_re_protocol_master() ? cat(names, n, lccs) : n;
    }
    return cat(names, cat(names, 0, local), lccs); // switch-card chassis and the rest
  case 2:
    return mchassis_get_lcc_re(names, sel);
  case 3:
    return one_lcc(names, req->number, sel);
  case 4:
    return cat(names, 0, local);
  case 9:
  case 10:
    return cat(names, 0, sfc);
  default:
    return 0;
  }
}

int nmchassis_ui_get_system_domain_re_names_from_args(re_name_t *names,
                                                      const re_name_request_t *req) {
  if (!names || !req) return 0;
  unsigned sel = req->selector;
  switch (req->type) {
  case 5:
    return mchassis_get_rsd_re(names, sel);
  case 6:
    return mchassis_get_psd_re(names, sel);
  case 7:
    return mchassis_get_psd_name_request(names, req->number, sel);
  case 8: {
    // Local names come first, then the other side of the domain: an RSD adds the PSDs and a PSD
    // adds the RSD.
    int n = cat(names, 0, [&](re_name_t *t) { return mchassis_get_local_chassis_re(t, sel); });
    if (mchassis_is_rsd())
      return cat(names, n, [&](re_name_t *t) { return mchassis_get_psd_re(t, sel); });
    if (mchassis_is_psd())
      return cat(names, n, [&](re_name_t *t) { return mchassis_get_rsd_re(t, sel); });
    return n;
  }
  default:
    return 0;
  }
}

int nmchassis_ui_get_vc_member_names_from_args(re_name_t *names, const re_name_request_t *req) {
  if (!names || !req) return 0;
  if (mchassis_is_virtual_chassis()) return mchassis_get_vc_member_names_from_args(names, req);
  if (req->type == 1) return nmchassis_ui_get_all_vc_members(names);
  // Only names[0] is written, so the count is 1 or 0.
  if (req->type == 2) return nmchassis_ui_get_vc_member_name(names[0], req->number) ? 1 : 0;
  return 0;
}

int nmchassis_ui_get_re_names_from_args_by_group_type(re_name_t *names,
                                                      const re_name_request_t *req) {
  // record() has to succeed before caps_u32 reads the fields below.
  if (!names || !req || !record()) return 0;
  unsigned group = caps_u32(NMCAPS_PROTOCOL_GROUP), role = caps_u32(NMCAPS_CHASSIS_ROLE);
  auto local = [&](re_name_t *t) {
    return nmchassis_ui_get_local_chassis_re_name(t, req->selector);
  };
  switch (group) {
  case 0:
    return role == 0 ? cat(names, 0, local) : 0;
  case 2:
  case 6:
    return nmchassis_ui_get_quillon_re_names_from_args(names, req);
  case 4:
    return nmchassis_ui_get_system_domain_re_names_from_args(names, req);
  case 5: {
    // All members; the request's own selector is passed on.
    re_name_request_t r = {1, req->number, req->selector};
    return nmchassis_ui_get_vc_member_names_from_args(names, &r);
  }
  case 7:
    return cat(names, 0, local);
  default:
    return 0;
  }
}

int nmchassis_ui_get_primary_chassis_re_name(char *buf, unsigned int sel) {
  if (!buf) return -1;
  re_name_t names[RE_NAMES_MAX];
  int n;
  bool sfc_master =
      nmchassis_is_vkr_lcc() ||
      (nmchassis_is_quillon() && (!mchassis_is_system_domain() || nmchassis_is_lcc()));
  if (sfc_master)
    n = nmchassis_ui_get_all_sfc_re_name(names, RE_SEL_MASTERS);
  else if (mchassis_is_system_domain())
    n = mchassis_get_rsd_re(names, sel);
  else
    return -1;
  // The caller wants one unambiguous name, so no match and two matches, for instance one per
  // engine, both fail and leave buf untouched.
  if (n != 1) return -1;
  memcpy(buf, names[0], RE_NAME_SIZE);
  return 0;
}

} // extern "C"
