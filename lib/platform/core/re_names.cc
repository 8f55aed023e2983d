/*
 * Turns a selector into the host names of the engines or members it picks, for the local chassis,
 * its LCCs, the RSD and PSD domains and virtual chassis members. List functions wrap the caller's
 * array in a List and pass it to a helper, which reads sysctl bitmaps or chassis state, decides
 * which engines qualify and adds their names; the return value is the number added. Helpers share
 * one List, so the array bound covers their combined output. The bitmaps are read afresh on each
 * call, so two calls can disagree. Functions taking a request map its numeric type to one of these
 * lists.
 */
#include "quarn/re_names.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plat_internal.h"
#include "quarn/crv_hostname.h"
#include "quarn/mchassis.h"
#include "quarn/mcontrol.h"
#include "quarn/nmchassis.h"
#include "quarn/product.h"
#include "re_select.h"

using quarn::plat::IdSet;
using quarn::plat::local_rules;
using quarn::plat::sysctl_int;

namespace {

int pid() {
  return quarn::plat::running_product_id();
}

// Appends names to a caller array, never past RE_NAMES_MAX entries.
struct List {
  // May be null: add and append then do nothing, so n stays 0 and the list functions report no
  // names.
  re_name_t *names;
  int n = 0;
  explicit List(re_name_t *a) : names(a) {}
  // Drops the name silently when the array is null or full, and cuts a name longer than
  // RE_NAME_SIZE - 1 characters so that the terminator fits.
  void add(const char *name) {
    if (!names || n >= RE_NAMES_MAX) return;
    size_t k = strnlen(name, RE_NAME_SIZE - 1);
    memcpy(names[n], name, k);
    names[n++][k] = '\0';
  }
  // Runs a writer of the in-out-length kind and keeps its name when formed.
  template <typename F> void form(F f) {
    // ERANGE counts as formed, with b taken to hold the name cut to fit. errno is looked at only
    // after a nonzero return, since a successful call need not touch it.
    char b[RE_NAME_SIZE];
    size_t len = sizeof b;
    if (f(b, &len) == 0 || errno == ERANGE) add(b);
  }
  // Appends what a C list function writes (it starts at the next entry).
  template <typename F> void append(F f) {
    if (!names || n >= RE_NAMES_MAX) return;
    // The function is given a full-size scratch array because it knows nothing of the entries
    // already in names. A negative result, as some list functions return on failure, runs the loop
    // zero times and appends nothing.
    re_name_t tmp[RE_NAMES_MAX];
    int k = f(tmp);
    for (int i = 0; i < k && i < RE_NAMES_MAX; i++)
      add(tmp[i]);
  }
};

// Which of engines 0 and 1 a selector picks from presence and mastership.
void pick(unsigned sel, bool p0, bool p1, bool m0, bool m1, bool out[2]) {
  // Clearing both first means an unknown selector picks nothing, and the single-engine cases need
  // to set only their own entry.
  out[0] = out[1] = false;
  switch (sel) {
  case RE_SEL_MASTERS_OR_ALL:
    // With no master on either engine, the present ones are taken instead. For presence 1,1 and
    // mastership 0,0 both are picked; with mastership 0,1 the case falls through and only engine 1
    // is.
    if (!m0 && !m1) {
      out[0] = p0, out[1] = p1;
      break;
    }
    [[fallthrough]];
  case RE_SEL_MASTERS:
    // The master bits alone decide here; presence is not consulted.
    out[0] = m0, out[1] = m1;
    break;
  case RE_SEL_BACKUPS:
    // A backup is a present engine that is not master, so when neither engine is master both
    // present ones count as backups.
    out[0] = p0 && !m0, out[1] = p1 && !m1;
    break;
  case RE_SEL_ALL:
    out[0] = p0, out[1] = p1;
    break;
  case RE_SEL_RE0:
    out[0] = p0;
    break;
  case RE_SEL_RE1:
    out[1] = p1;
    break;
  default:
    break;
  }
}

// The length check rejects a sysctl of another width. Members ignores the result and relies on its
// fields having been set to zero beforehand.
bool read_u32(const char *name, uint32_t *v) {
  size_t len = sizeof *v;
  return sysctlbyname(name, v, &len, nullptr, 0) == 0 && len == sizeof *v;
}
// Reads two words at once, one per engine: psd_list uses v[0] for engine 0 and v[1] for engine 1.
bool read_pair(const char *name, uint32_t v[2]) {
  size_t len = 2 * sizeof *v;
  return sysctlbyname(name, v, &len, nullptr, 0) == 0 && len == 2 * sizeof *v;
}

// Engines of chassis bit c in the presence and master sets.
struct Bits {
  uint32_t present = 0, master = 0;
  // Stays false unless both bitmaps were read; callers must test it before using engines().
  bool ok = false;
  Bits() {
    ok = read_u32("net.tnp.re_presence_bitmap", &present) &&
         read_u32("net.tnp.re_master_bitmap", &master);
  }
  void engines(unsigned c, unsigned sel, bool out[2]) const {
    // One word holds both engines: bit c is engine 0 and bit c + 16 is engine 1, so chassis 3 uses
    // bits 3 and 19. The mask keeps the shift count below 32, beyond which the shift is undefined.
    unsigned b0 = c & 31, b1 = (c + 16) & 31;
    pick(sel, present >> b0 & 1, present >> b1 & 1, master >> b0 & 1, master >> b1 & 1, out);
  }
};

// Products for which local_list uses the virtual chassis forms instead of the plain or
// chassis-numbered ones.
const IdSet kVcFormProducts = {{81, 81},   {83, 84},   {93, 94},   {96, 96},
                               {134, 136}, {157, 158}, {160, 160}, {162, 166},
                               {168, 169}, {175, 176}, {178, 178}, {203, 204}};
// Products whose members get a single plain member name whatever the selector, with no name per
// engine.
const IdSet kEngineTypeProducts = {{81, 81},   {83, 83},   {93, 94},
                                   {134, 135}, {162, 164}, {176, 176}}; // B
// Products for which all_members falls back to the plain member name; the others get a master or
// backup name there.
const IdSet kMemberFormProducts = {{35, 46},   {75, 78},   {84, 84},   {87, 87},   {91, 91},
                                   {96, 96},   {100, 101}, {107, 107}, {109, 109}, {111, 117},
                                   {119, 119}, {125, 126}, {136, 136}, {142, 148}, {157, 160},
                                   {165, 166}, {168, 169}, {175, 175}, {178, 178}, {203, 204}};
// Union of kEngineTypeProducts and kMemberFormProducts, the sets for which all_members can emit
// the plain member form. The remote list finds the local member by comparing names, so an id added
// to either set belongs here too, or the local member would stay in the list.
const IdSet kRemoteMemberForm = {
    {35, 46},   {75, 78},   {81, 81},   {83, 84},   {87, 87},   {91, 91},   {93, 94},   {96, 96},
    {100, 101}, {107, 107}, {109, 109}, {111, 117}, {119, 119}, {125, 126}, {134, 136}, {142, 148},
    {157, 160}, {162, 166}, {168, 169}, {175, 176}, {178, 178}, {203, 204}};

void domain_name(List &l, int psd, int n) {
  char b[RE_NAME_SIZE];
  // 0 stands for the RSD, which is unambiguous because psd_list accepts PSD ids from 1 up. With n
  // = 1, psd 0 gives bsys-re1 and psd 2 gives gnf2-re1.
  if (psd == 0)
    mchassis_rsd_hostname_form_re(b, sizeof b, n);
  else
    mchassis_psd_hostname_form_re(b, sizeof b, psd, n);
  l.add(b);
}

void one_lcc(List &l, int lcc, unsigned sel) {
  int st[2];
  mchassis_lcc_get_re_state(lcc, &st[0], &st[1]);
  // State is queried by LCC slot number, but the host name carries the cid, so the number must be
  // translated before forming names.
  unsigned cid = mchassis_lcc_slot_num_to_lcc_cid(lcc);
  for (unsigned e = 0; e < 2; e++) {
    // State 2 is matched as master, 3 as backup, and any nonzero state as present. With states 2,3
    // selector 1 takes engine 0, selector 2 engine 1, selector 3 both and selector 5 engine 1.
    // Selector 0 acts like 1 here, without the fallback to all present engines that pick() has.
    bool take = (sel <= 1 && st[e] == 2) || (sel == 2 && st[e] == 3) || (sel == 3 && st[e]) ||
                (sel == 4 + e && st[e]);
    if (take)
      l.form([&](char *b, size_t *n) { return crv_hostname_form_chassis_re(b, n, cid, e); });
  }
}

void local_list(List &l, unsigned sel) {
  int s = mchassis_get_re_slot();
  // Tested before the slot check, because an LCC names its engines by state and does not need the
  // local slot.
  if (mchassis_is_lcc()) return one_lcc(l, mchassis_get_lcc_number(), sel);
  if (s < 0) return;
  if (mchassis_is_rsd() || mchassis_is_psd()) {
    int psd = mchassis_is_rsd() ? 0 : mchassis_get_local_psd_id();
    int other = s == 0 ? 1 : 0;
    // The three writers passed name this engine, the other engine, and an engine given by number;
    // local_rules chooses among them by selector.
    local_rules(
        l, sel, s, [&](List &o) { domain_name(o, psd, s); },
        [&](List &o) { domain_name(o, psd, other); },
        [&](List &o, int n) { domain_name(o, psd, n); });
    return;
  }
  // These products do not go through local_rules: the selector is decoded below, since master and
  // backup have name forms of their own.
  if (kVcFormProducts.has(pid())) {
    unsigned m = (unsigned)mchassis_get_local_member_id();
    unsigned us = (unsigned)s;
    auto re = [&](List &o) {
      o.form([&](char *b, size_t *n) { return crv_hostname_form_virtual_chassis_re(b, n, us, m); });
    };
    auto ore = [&](List &o) {
      o.form(
          [&](char *b, size_t *n) { return crv_hostname_form_virtual_chassis_ore(b, n, us, m); });
    };
    bool other = mchassis_other_re_present();
    // Master and backup are role names built from the member id alone, so neither slot nor
    // presence is checked for them.
    if (sel <= 1)
      l.form([&](char *b, size_t *n) {
        return crv_hostname_form_virtual_chassis_member_master(b, n, m);
      });
    else if (sel == 2)
      l.form([&](char *b, size_t *n) {
        return crv_hostname_form_virtual_chassis_member_backup(b, n, m);
      });
    else if (sel == 3) {
      // This engine is added without a check; the other one only when it is present.
      re(l);
      if (other) ore(l);
    } else if (sel == 4 || sel == 5) {
      // Selector 4 means engine 0 and 5 means engine 1. On slot 1, selector 5 gives this engine's
      // name, while selector 4 gives the other engine's, and only if it is present.
      if ((unsigned)(s & 1) == sel - 4)
        re(l);
      else if (other)
        ore(l);
    }
    return;
  }
  // Only the low 8 bits of the cid go into the name.
  unsigned cid = tnp_get_cid() & 0xff;
  unsigned us = (unsigned)s;
  local_rules(
      l, sel, s,
      [&](List &o) { o.form([&](char *b, size_t *n) { return crv_hostname_form_re(b, n, us); }); },
      [&](List &o) { o.form([&](char *b, size_t *n) { return crv_hostname_form_ore(b, n, us); }); },
      [&](List &o, int e) {
        o.form([&](char *b, size_t *n) {
          return e == 0 ? crv_hostname_form_chassis_re0(b, n, cid)
                        : crv_hostname_form_chassis_re1(b, n, cid);
        });
      });
}

void lcc_list(List &l, unsigned sel) {
  Bits bits;
  // Without both bitmaps nothing can be said about presence or mastership, so the list stays
  // empty, as it does on a single chassis.
  if (!bits.ok || mchassis_is_single()) return;
  // Both ends of the cid range are included. Names come out by ascending cid, engine 0 before
  // engine 1.
  for (unsigned c = mchassis_lcc_cid_min(); c <= mchassis_lcc_cid_max(); c++) {
    bool e[2];
    bits.engines(c, sel, e);
    if (e[0]) l.form([&](char *b, size_t *n) { return crv_hostname_form_chassis_re0(b, n, c); });
    if (e[1]) l.form([&](char *b, size_t *n) { return crv_hostname_form_chassis_re1(b, n, c); });
  }
}

void rsd_list(List &l, unsigned sel) {
  // On the RSD itself its engines are the local ones, so the local rules apply instead of the
  // bitmaps.
  if (mchassis_is_rsd()) return local_list(l, sel);
  // A PSD lists the RSD only when its own id is configured as a GNF.
  if (mchassis_is_psd() && !nmchassis_is_gnf_configured(mchassis_get_local_psd_id())) return;
  Bits bits;
  if (!bits.ok) return;
  bool e[2];
  // The RSD is looked up as chassis 0, that is bits 0 and 16 of the bitmaps.
  bits.engines(0, sel, e);
  for (int n = 0; n < 2; n++)
    if (e[n]) domain_name(l, 0, n);
}

void psd_list(List &l, int psd, unsigned sel) {
  // The range check also bounds the shifts below, so it has to come before the bitmaps are used.
  if (psd < 1 || psd > 10 || !nmchassis_is_gnf_configured(psd)) return;
  // Unlike Bits, these sets use one word per engine, with the PSD id as bit number: PSD 3 is bit 3
  // of present[0] for engine 0 and of present[1] for engine 1.
  uint32_t present[2], master[2];
  if (!read_pair("net.tnp.psd_re_presence_bitmap", present) ||
      !read_pair("net.tnp.psd_re_master_bitmap", master))
    return;
  bool e[2];
  pick(sel, present[0] >> psd & 1, present[1] >> psd & 1, master[0] >> psd & 1,
       master[1] >> psd & 1, e);
  for (int n = 0; n < 2; n++)
    if (e[n]) domain_name(l, psd, n);
}

void all_psd_list(List &l, unsigned sel) {
  // Covers the whole id range psd_list accepts; ids that are not configured add nothing.
  for (int p = 1; p <= 10; p++)
    psd_list(l, p, sel);
}

// Members.
struct Members {
  // Number of member ids in use, 10 or 32; it bounds has(), the loops over members and the size of
  // the modes read.
  int count = 10;
  uint32_t present = 0;
  uint32_t modes[32] = {};
  uint32_t re_present = 0;
  Members() {
    // This flag chooses the member count and both sysctl names together, so they must stay in
    // step.
    bool large = quarn::plat::sysctl_int_or("hw.vc.enabled_large", 0) == 1;
    count = large ? 32 : 10;
    // A failed read leaves present at zero, so has() is false for every member and the lists come
    // out empty.
    read_u32(large ? "hw.vc.member_presence_bitmap_large" : "hw.vc.member_presence_bitmap",
             &present);
    // Four bytes per member: 40 for 10 members, 128 for 32, which is exactly the size of modes.
    size_t len = (size_t)count * 4;
    if (sysctlbyname(large ? "hw.vc.member_modes_large" : "hw.vc.member_modes", modes, &len,
                     nullptr, 0) != 0)
      memset(modes, 0, sizeof modes);
    read_u32("net.tnp.re_presence_bitmap", &re_present);
  }
  // The range test comes first so that the shift never sees a negative count or one of 32 or more.
  bool has(int m) const { return m >= 0 && m < count && (present >> m & 1); }
  // Same layout as Bits: member 2 has engine 0 at bit 2 and engine 1 at bit 18.
  bool engine(int m, int e) const { return re_present >> ((m + 16 * e) & 31) & 1; }
};

// Callers pass slot 0 for the kinds that name a member or a role; a real slot is passed only with
// CRV_VC_MEMBER_RE.
void vc_form(List &l, unsigned kind, unsigned slot, unsigned m) {
  l.form([&](char *b, size_t *n) { return _crv_hostname_virtual_chassis(b, n, slot, m, kind); });
}

void vc_engines(List &l, const Members &ms, int m, bool want0, bool want1) {
  // Wanted engines are still filtered by presence, so one member can add zero, one or two names.
  if (want0 && ms.engine(m, 0)) vc_form(l, CRV_VC_MEMBER_RE, 0, (unsigned)m);
  if (want1 && ms.engine(m, 1)) vc_form(l, CRV_VC_MEMBER_RE, 1, (unsigned)m);
}

void all_members(List &l, unsigned sel) {
  Members ms;
  int p = pid();
  bool fpcs = mchassis_are_vc_members_fpcs();
  bool mc_router = nmchassis_is_mc_router_virtual_chassis();
  for (int m = 0; m < ms.count; m++) {
    if (!ms.has(m)) continue;
    unsigned um = (unsigned)m;
    // Checked before anything else, so the selector has no effect for these products.
    if (kEngineTypeProducts.has(p)) {
      vc_form(l, CRV_VC_MEMBER, 0, um);
      continue;
    }
    // Names per engine are considered only when members are not FPCs and this one is not an
    // external RE; the rest drop to the fallback at the end of the loop.
    if (!fpcs && !mchassis_vc_member_is_external_re(m)) {
      if (ms.count == 10 && mc_router) {
        // Selectors 0 and 1 give the master name and 2 the backup name. For the rest, 3 wants both
        // engines, 4 only engine 0 and 5 only engine 1; a higher selector adds nothing for the
        // member.
        if (sel <= 1)
          vc_form(l, CRV_VC_MEMBER_MASTER, 0, um);
        else if (sel == 2)
          vc_form(l, CRV_VC_MEMBER_BACKUP, 0, um);
        else if (sel <= 5)
          vc_engines(l, ms, m, sel != 5, sel != 4);
        continue;
      }
      // Other selectors leave this block and get one name per member from the fallback below.
      if (sel == 3) {
        vc_engines(l, ms, m, true, true);
        continue;
      }
    }
    // One name per member: the backup form for selector 2 and the master form for any other,
    // unless the product uses the plain member form.
    if (!kMemberFormProducts.has(p))
      vc_form(l, sel == 2 ? CRV_VC_MEMBER_BACKUP : CRV_VC_MEMBER_MASTER, 0, um);
    else
      vc_form(l, CRV_VC_MEMBER, 0, um);
  }
}

void set_empty(char *buf) {
  if (buf) buf[0] = '\0';
}

} // namespace

extern "C" {

// Domain forms.
int mchassis_rsd_hostname_form_re(char *buf, size_t size, int slot) {
  if (!buf) return -1;
  // Slot -1 asks for the role name, bsys-master; slot 1 gives bsys-re1.
  int n = slot == -1 ? snprintf(buf, size, "%s-%s", "bsys", "master")
                     : snprintf(buf, size, "%s-%s%d", "bsys", "re", slot);
  // A name that does not fit is reported as -1, though a nonzero size still leaves the cut,
  // terminated text in buf.
  return n >= 0 && (size_t)n < size ? 0 : -1;
}
int mchassis_rsd_hostname_form_ore(char *buf, size_t size, int slot) {
  // The caller passes its own slot and gets the opposite engine, so only 0 and 1 make sense; the
  // -1 master value is refused.
  if (!buf || (slot != 0 && slot != 1)) return -1;
  return mchassis_rsd_hostname_form_re(buf, size, slot == 0 ? 1 : 0);
}
int mchassis_psd_hostname_form_re(char *buf, size_t size, int psd, int slot) {
  if (!buf) return -1;
  // PSD 3 gives gnf3-master for slot -1 and gnf3-re0 for slot 0.
  int n = slot == -1 ? snprintf(buf, size, "%s%d-%s", "gnf", psd, "master")
                     : snprintf(buf, size, "%s%d-%s%d", "gnf", psd, "re", slot);
  return n >= 0 && (size_t)n < size ? 0 : -1;
}
int mchassis_psd_hostname_form_ore(char *buf, size_t size, int psd, int slot) {
  if (!buf || (slot != 0 && slot != 1)) return -1;
  return mchassis_psd_hostname_form_re(buf, size, psd, slot == 0 ? 1 : 0);
}
int nmchassis_ui_rsd_hostname_form_re(char *buf, size_t size, int slot) {
  return mchassis_rsd_hostname_form_re(buf, size, slot);
}
int nmchassis_ui_rsd_hostname_form_ore(char *buf, size_t size, int slot) {
  return mchassis_rsd_hostname_form_ore(buf, size, slot);
}
int nmchassis_ui_psd_hostname_form_re(char *buf, size_t size, int psd, int slot) {
  return mchassis_psd_hostname_form_re(buf, size, psd, slot);
}
int nmchassis_ui_psd_hostname_form_ore(char *buf, size_t size, int psd, int slot) {
  return mchassis_psd_hostname_form_ore(buf, size, psd, slot);
}

int mchassis_get_local_chassis_re(re_name_t *names, unsigned int sel) {
  List l(names);
  local_list(l, sel);
  return l.n;
}

int mchassis_get_lcc_re(re_name_t *names, unsigned int sel) {
  List l(names);
  lcc_list(l, sel);
  return l.n;
}
int nmchassis_ui_get_all_lcc_re_name(re_name_t *names, unsigned int sel) {
  return mchassis_get_lcc_re(names, sel);
}
int mchassis_get_lcc_re_masters(re_name_t *names) {
  return names ? mchassis_get_lcc_re(names, RE_SEL_MASTERS) : 0;
}
int mchassis_get_lcc_re_backups(re_name_t *names) {
  return names ? mchassis_get_lcc_re(names, RE_SEL_BACKUPS) : 0;
}
int mchassis_get_all_lcc_res(re_name_t *names, int masters) {
  return names ? mchassis_get_lcc_re(names, masters ? RE_SEL_MASTERS : RE_SEL_BACKUPS) : 0;
}

// Names one engine of an LCC, by role when neither engine is asked for and by number otherwise.
// buf must hold RE_NAME_SIZE bytes. When no engine fits, or the name cannot be formed, buf is
// emptied and null is returned.
char *mchassis_get_lcc_name_re(char *buf, int lcc, int backup, int want_re0, int want_re1) {
  if (!buf) return nullptr;
  int st[2];
  mchassis_lcc_get_re_state(lcc, &st[0], &st[1]);
  int slot = -1;
  if (!want_re0 && !want_re1) {
    int want = backup ? 3 : 2;
    // Engine 1 is looked at first, so it wins if both engines report the wanted state.
    slot = st[1] == want ? 1 : st[0] == want ? 0 : -1;
  } else if (want_re1 && st[1]) {
    // Engine 1 also wins when both are asked for; if its state is 0 the next branch can still
    // choose engine 0.
    slot = 1;
  } else if (want_re0 && st[0]) {
    slot = 0;
  }
  size_t len = RE_NAME_SIZE;
  // Any nonzero result is a failure here, including a name cut short, which List::form would have
  // kept.
  if (slot < 0 || crv_hostname_form_chassis_re(buf, &len, mchassis_lcc_slot_num_to_lcc_cid(lcc),
                                               (unsigned)slot) != 0) {
    set_empty(buf);
    return nullptr;
  }
  return buf;
}
char *mchassis_get_lcc_name(char *buf, int lcc, int backup) {
  return mchassis_get_lcc_name_re(buf, lcc, backup, 0, 0);
}

int mchassis_other_lcc_re_is_offline(void) {
  if (!mchassis_is_lcc()) return 0;
  int st[2];
  mchassis_lcc_get_re_state(mchassis_get_lcc_number(), &st[0], &st[1]);
  int s = mchassis_get_re_slot();
  // Keeps the index into st within its two entries; an unknown slot is answered as not offline.
  if (s < 0 || s > 1) return 0;
  return st[s == 0 ? 1 : 0] == 0;
}

int mchassis_get_rsd_re(re_name_t *names, unsigned int sel) {
  List l(names);
  rsd_list(l, sel);
  return l.n;
}
int nmchassis_ui_get_rsd_re(re_name_t *names, unsigned int sel) {
  return mchassis_get_rsd_re(names, sel);
}
int mchassis_get_psd_name_request(re_name_t *names, int psd, unsigned int sel) {
  List l(names);
  psd_list(l, psd, sel);
  return l.n;
}
int nmchassis_ui_get_psd_name_request(re_name_t *names, int psd, unsigned int sel) {
  return mchassis_get_psd_name_request(names, psd, sel);
}
int mchassis_get_psd_re(re_name_t *names, unsigned int sel) {
  List l(names);
  if (mchassis_is_rsd())
    all_psd_list(l, sel);
  else if (mchassis_is_psd())
    l.append([&](re_name_t *t) { return nmchassis_ui_get_local_chassis_re_name(t, sel); });
  return l.n;
}
int nmchassis_ui_get_psd_re(re_name_t *names, unsigned int sel) {
  return mchassis_get_psd_re(names, sel);
}
int nmchassis_ui_get_all_secondary_chassis_re_names(re_name_t *names, unsigned int sel) {
  // -1 tells a caller that this is not an RSD, as distinct from 0 for an RSD with no matching PSD
  // engines.
  return mchassis_is_rsd() ? nmchassis_ui_get_psd_re(names, sel) : -1;
}

int mchassis_get_all_re(re_name_t *names, unsigned int sel) {
  List l(names);
  // An LCC gets no names here; its own engines are available through
  // mchassis_get_local_chassis_re.
  if (mchassis_is_lcc()) return 0;
  local_list(l, sel);
  // Local names come first, then those of the other side: a PSD adds the RSD, an RSD adds its
  // PSDs, and any other chassis adds its LCCs.
  if (mchassis_is_psd())
    rsd_list(l, sel);
  else if (mchassis_is_rsd())
    all_psd_list(l, sel);
  else
    lcc_list(l, sel);
  return l.n;
}

// Members.
int mchassis_vc_member_is_present(int member) {
  return Members().has(member);
}
int nmchassis_ui_vc_member_is_present(int member) {
  return nmchassis_is_virtual_chassis() && mchassis_vc_member_is_present(member);
}
char *mchassis_get_vc_member_name(char *buf, int member) {
  if (!buf) return nullptr;
  size_t len = RE_NAME_SIZE;
  // A cut name is kept and other failures empty the buffer. buf is returned either way, so null
  // means only that buf was null.
  if (crv_hostname_form_virtual_chassis_member(buf, &len, (unsigned)member) != 0 && errno != ERANGE)
    set_empty(buf);
  return buf;
}

int mchassis_get_vc_member_names(re_name_t *names, int member, unsigned int sel) {
  List l(names);
  Members ms;
  if (!ms.has(member)) return 0;
  if (!mchassis_are_vc_members_fpcs() && !mchassis_vc_member_is_external_re(member) &&
      !kEngineTypeProducts.has(pid()) && (nmchassis_is_mc_router_virtual_chassis() || sel == 3)) {
    // On a multichassis router selectors 0, 1 and 2 want neither engine and so yield 0 names; 3
    // wants both, 4 engine 0 and 5 engine 1.
    vc_engines(l, ms, member, sel == 3 || sel == 4, sel == 3 || sel == 5);
    return l.n;
  }
  char b[RE_NAME_SIZE];
  l.add(mchassis_get_vc_member_name(b, member));
  return l.n;
}

int mchassis_get_all_vc_members(re_name_t *names, unsigned int sel) {
  List l(names);
  all_members(l, sel);
  return l.n;
}

int mchassis_get_all_vc_linecard_members(re_name_t *names, unsigned int sel) {
  List l(names);
  Members ms;
  for (int m = 0; m < ms.count; m++) {
    // Mode 3 marks the members listed here. If the modes could not be read they are all zero, and
    // the list is empty.
    if (!ms.has(m) || ms.modes[m] != 3) continue;
    if (sel == 3)
      vc_engines(l, ms, m, true, true);
    else
      vc_form(l, CRV_VC_MEMBER, 0, (unsigned)m);
  }
  return l.n;
}

int mchassis_get_all_vc_lcc_members(re_name_t *names, int masters) {
  List l(names);
  Members ms;
  for (int m = 0; m < ms.count; m++)
    if (ms.has(m) && !mchassis_vc_member_is_external_re(m))
      vc_form(l, masters ? CRV_VC_MEMBER_MASTER : CRV_VC_MEMBER_BACKUP, 0, (unsigned)m);
  return l.n;
}

int mchassis_get_all_remote_vc_members(re_name_t *names, unsigned int sel) {
  if (!names) return 0;
  int p = pid();
  int id;
  if (mchassis_is_virtual_chassis() || kEngineTypeProducts.has(p)) {
    // Without the local member id there is nothing to take out of the full list, so no names are
    // returned.
    if (!sysctl_int("hw.vc.member_id", &id)) return 0;
  } else {
    id = (int)nmchassis_get_vc_member_id();
  }
  List l(names);
  all_members(l, sel);
  char own[RE_NAME_SIZE] = {};
  size_t len = sizeof own;
  unsigned um = (unsigned)id;
  // own has to be spelled the way all_members spelled the local member, because the entry is found
  // by comparing text; a change to the forms there needs one here.
  if (kRemoteMemberForm.has(p))
    crv_hostname_form_virtual_chassis_member(own, &len, um);
  else if (nmchassis_is_mc_router_virtual_chassis() && sel == 3)
    crv_hostname_form_virtual_chassis_member_re(own, &len, (unsigned)mchassis_get_re_slot(), um);
  else if (sel == 2)
    crv_hostname_form_virtual_chassis_member_backup(own, &len, um);
  else
    crv_hostname_form_virtual_chassis_member_master(own, &len, um);
  // Only an entry that is there is removed, so the count stays true.
  for (int i = 0; i < l.n; i++) {
    if (strncmp(names[i], own, RE_NAME_SIZE) != 0) continue;
    // Closes the gap so that entries stay contiguous: with 4 names and a match at index 1, two
    // entries move down. A match on the last entry moves nothing.
    memmove(names[i], names[i + 1], (size_t)(l.n - i - 1) * RE_NAME_SIZE);
    memset(names[l.n - 1], 0, RE_NAME_SIZE);
    return l.n - 1;
  }
  return l.n;
}

char *nmchassis_ui_get_vc_member_name(char *buf, int logical_id) {
  if (!buf) return nullptr;
  if (mchassis_is_virtual_chassis()) return mchassis_get_vc_member_name(buf, logical_id);
  // The capability record is set up on first use and may still be null afterwards, hence the
  // second test.
  if (!nmchassis_cap_p) nmchassis_setup_capabilities();
  if (!nmchassis_cap_p) return nullptr;
  size_t len = RE_NAME_SIZE;
  unsigned cid = nmchassis_logical_id_to_chassis_id((unsigned)logical_id);
  uint32_t role;
  // The record is a byte array, so the field is copied out rather than read through a cast
  // pointer, which might be misaligned.
  memcpy(&role, nmchassis_cap_p->bytes + NMCAPS_CHASSIS_ROLE, sizeof role);
  if (ncrv_hostname_form_chassis_master(buf, &len, cid, role,
                                        (unsigned)nmchassis_get_protocol_group()) != 0)
    return nullptr;
  return buf;
}

char *nmchassis_get_vc_member_name_re(char *buf, int member, int want_re0, int want_re1) {
  if (!want_re0 && !want_re1) return nmchassis_ui_get_vc_member_name(buf, member);
  if (!buf) return nullptr;
  size_t len = RE_NAME_SIZE;
  // Engine 0 wins when both are wanted, the reverse of mchassis_get_lcc_name_re.
  crv_hostname_form_virtual_chassis_member_re(buf, &len, want_re0 ? 0 : 1, (unsigned)member);
  return buf;
}

int nmchassis_ui_get_all_vc_members(re_name_t *names) {
  if (!nmchassis_is_virtual_chassis()) return 0;
  // Selector 1 asks for one master name per member, 3 for the present engines of each member.
  return mchassis_get_all_vc_members(names, nmchassis_is_mc_router_virtual_chassis() ? 1 : 3);
}
int nmchassis_ui_get_all_remote_vc_members(re_name_t *names, int chassis) {
  if (!nmchassis_is_virtual_chassis()) return 0;
  unsigned sel = 3;
  // The chassis argument matters only on a multichassis router, where 33 keeps selector 3 and any
  // other value narrows it to 1.
  if (nmchassis_is_mc_router_virtual_chassis()) sel = chassis == 33 ? 3 : 1;
  return mchassis_get_all_remote_vc_members(names, sel);
}
int nmchassis_ui_get_all_remote_vc_backup_member_res(re_name_t *names) {
  if (!nmchassis_is_virtual_chassis()) return 0;
  return mchassis_get_all_remote_vc_members(names, 2);
}

const char *nmchassis_ui_get_local_node_virt_name(void) {
  // Any slot value other than 1 counts as server0; the peer function mirrors this rule, so for a
  // given slot the two names differ.
  return nmchassis_get_node_virt_slot() == 1 ? "server1" : "server0";
}
const char *nmchassis_ui_get_peer_node_virt_name(void) {
  return nmchassis_get_node_virt_slot() == 1 ? "server0" : "server1";
}

// Requests.
int mchassis_get_re_names_from_args(re_name_t *names, const re_name_request_t *req) {
  if (!req) return 0;
  switch (req->type) {
  case 1:
    return mchassis_get_all_re(names, req->selector);
  case 2:
    return mchassis_get_lcc_re(names, req->selector);
  case 3: {
    List l(names);
    // Here the request's number is the LCC number; the other types in this switch ignore it.
    one_lcc(l, req->number, req->selector);
    return l.n;
  }
  case 4:
    return mchassis_get_local_chassis_re(names, req->selector);
  default:
    return 0;
  }
}

int mchassis_get_system_domain_re_names_from_args(re_name_t *names, const re_name_request_t *req) {
  if (!req) return 0;
  switch (req->type) {
  case 5:
    return mchassis_get_rsd_re(names, req->selector);
  case 6:
    return mchassis_get_psd_re(names, req->selector);
  case 7:
    return mchassis_get_psd_name_request(names, req->number, req->selector);
  case 8:
    return mchassis_get_all_re(names, req->selector);
  default:
    return 0;
  }
}

int mchassis_get_vc_member_names_from_args(re_name_t *names, const re_name_request_t *req) {
  if (!req) return 0;
  // Types are numbered separately from the engine requests: 1 means all members here but all
  // engines in mchassis_get_re_names_from_args.
  switch (req->type) {
  case 1:
    return mchassis_get_all_vc_members(names, req->selector);
  case 2:
    return mchassis_get_vc_member_names(names, req->number, req->selector);
  case 3:
    return mchassis_get_all_vc_linecard_members(names, req->selector);
  default:
    return 0;
  }
}

} // extern "C"
