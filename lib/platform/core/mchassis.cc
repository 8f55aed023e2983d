/*
 * Turns kernel values, the running product number and the node-virtualisation record into chassis
 * ids, slot numbers and yes-or-no answers. Chassis id 0 means a single chassis, and the LCC
 * numbering rests on that test: ids count from 1 and slots from 0, so conversions shift by one and
 * then check the range. FPC mappings divide a global slot by the slots per LCC, or per node when a
 * cluster is in force. Some values are cached in variables of this file, with a marker for "not
 * read yet"; others are read again at each call, so they follow changes in the kernel.
 */
#include "quarn/mchassis.h"

#include <cerrno>
#include <cstring>

#include "plat_internal.h"
#include "quarn/hwattr.h"
#include "quarn/mcontrol.h"
#include "quarn/nmchassis.h"
#include "quarn/product.h"
#include "quarn/test_reset.h"

using quarn::plat::sysctl_int;
using quarn::plat::sysctl_int_or;

// When set, its answer replaces the whole calculation in mchassis_get_max_fpc_slots_per_lcc,
// including the test of the chassis kind. Null selects the calculation.
unsigned int (*mchassis_get_max_fpc_slots_per_lcc_hook)(void) = nullptr;
int mchassis_vdcf_root_bsd = 0;

namespace {

int lcc_slots = -1;        // read until a read succeeds
unsigned mc_fpc_slots = 0; // kept once non-zero
int vm_mode = -1;
int ore_slot = -1, re_slot = -1;
// The first two cache the same sysctl, hw.vc.enabled, for two different functions, so each holds
// the value from its own first read.
int vc_enabled = -1, vc_enabled_mixed = -1, mixed_mode = -1;

// A cache added above needs its marker restored here too, otherwise it would carry its value
// across a reset.
void reset() {
  lcc_slots = -1;
  mc_fpc_slots = 0;
  vm_mode = -1;
  ore_slot = re_slot = -1;
  vc_enabled = vc_enabled_mixed = mixed_mode = -1;
  mchassis_get_max_fpc_slots_per_lcc_hook = nullptr;
  mchassis_vdcf_root_bsd = 0;
}
QUARN_TEST_RESET(reset);

int pid() {
  return quarn::plat::running_product_id();
}

bool read_u32(const char *name, uint32_t *out) {
  uint32_t v = 0;
  size_t len = sizeof v;
  // A value of another width is refused, because a shorter one would fill only part of v. The
  // caller's variable is written only on success.
  if (sysctlbyname(name, &v, &len, nullptr, 0) != 0 || len != sizeof v) return false;
  *out = v;
  return true;
}

int lcc_count() {
  return mchassis_get_router_max_lcc_slots();
}

} // namespace

extern "C" int mchassis_get_mcluster_context(mcluster_context_t *ctx) {
  memset(ctx, 0, sizeof *ctx);
  // Starts as zeros, so a kernel record shorter than 14 bytes is accepted and its absent tail
  // reads as 0.
  uint8_t raw[MCHASSIS_MCLUSTER_CONTEXT_SIZE] = {};
  size_t len = sizeof raw;
  if (sysctlbyname("hw.re.mcluster_context", raw, &len, nullptr, 0) != 0) {
    ctx->nodes = 1;
    // Keeps the raw copy in step with the decoded node count, which comes from byte 5.
    ctx->raw[5] = 1;
    return -1;
  }
  memcpy(ctx->raw, raw, sizeof raw);
  ctx->in_force = raw[0];
  ctx->protocol_mode = raw[2];
  ctx->primary_node = raw[3];
  ctx->nodes = raw[5];
  ctx->slots_per_node = raw[6];
  // Built byte by byte with the lowest byte first, so the result does not depend on host byte
  // order: bytes 3, 0, 0, 0 give 3. The casts keep a top byte of 0x80 or more from overflowing a
  // signed int.
  ctx->node_presence =
      (uint32_t)raw[9] | (uint32_t)raw[10] << 8 | (uint32_t)raw[11] << 16 | (uint32_t)raw[12] << 24;
  return 0;
}

// Kernel values.
extern "C" int mchassis_get_local_member_id(void) {
  return sysctl_int_or("hw.vc.member_id", -1);
}
extern "C" int mchassis_get_sd_root_domain_id(void) {
  return sysctl_int_or("hw.re.sd_root_domain_id", 0);
}
extern "C" unsigned int mchassis_vm_mode(void) {
  // The mask keeps the stored value between 0 and 255, so it can never look like the -1 marker. A
  // failed read is stored as 0 and is not tried again.
  if (vm_mode < 0) vm_mode = sysctl_int_or("hw.re.vm_mode", 0) & 0xff;
  return (unsigned)vm_mode;
}
extern "C" int mchassis_other_re_present(void) {
  return sysctl_int_or("hw.ore.present", 0) != 0;
}
extern "C" int mchassis_get_ore_slot(void) {
  // A slot found once is returned without asking about presence again, so use
  // mchassis_other_re_present to learn whether the other engine is there now.
  if (ore_slot >= 0) return ore_slot;
  if (!mchassis_other_re_present()) return -1;
  int v;
  if (!sysctl_int("hw.ore.slotid", &v) || v < 0) return -1;
  return ore_slot = v;
}
extern "C" int mchassis_get_re_slot(void) {
  if (re_slot >= 0) return re_slot;
  int v;
  // Negative values are not stored because they would read as "not cached"; the next call tries
  // again.
  if (!sysctl_int("hw.re.slotid", &v) || v < 0) return -1;
  return re_slot = v;
}
extern "C" int mchassis_get_router_max_lcc_slots(void) {
  if (lcc_slots < 0) {
    int v;
    // A failure answers 0 without caching it, so later calls retry. Until then the highest LCC
    // slot works out as -1 and no slot or chassis id is valid.
    if (!sysctl_int("hw.product.router_max_lcc_slots", &v)) return 0;
    lcc_slots = v;
  }
  return lcc_slots;
}
extern "C" unsigned int mchassis_get_router_max_fpc_slots(void) {
  // A single chassis takes the limit from its product row and never touches the cache, which
  // belongs to the multi-chassis case.
  if (mchassis_is_single()) return product_info_data()->router_fpc_slots;
  if (mc_fpc_slots) return mc_fpc_slots;
  int v;
  // The fallback of 8 is not stored, so a later successful read still takes effect.
  if (!sysctl_int("hw.product.router_max_fpc_slots", &v)) return 8;
  mc_fpc_slots = (unsigned)v;
  return (unsigned)v;
}
// The output is written only when 1 is returned; a failed read of the member limit also makes the
// answer 0.
extern "C" int mchassis_is_virtual_chassis_large(uint32_t *max_members) {
  if (!max_members) return 0;
  int v;
  if (!sysctl_int("hw.vc.enabled_large", &v) || v != 1) return 0;
  uint32_t m;
  if (!read_u32("hw.vc.max_members_large", &m)) return 0;
  *max_members = m;
  return 1;
}
extern "C" uint32_t mchassis_get_vc_member_product_model(int member) {
  uint32_t models[32];
  memset(models, 0, sizeof models);
  size_t len;
  int large;
  // The large form uses another sysctl and allows members 0 to 31, the ordinary one 0 to 9. Member
  // 10 therefore answers 0 unless the large form is on.
  if (sysctl_int("hw.vc.enabled_large", &large) && large == 1) {
    if (member < 0 || member > 31) return 0;
    len = 32 * sizeof(uint32_t);
    if (sysctlbyname("hw.vc.member_models_large", models, &len, nullptr, 0) != 0) return 0;
  } else {
    if (member < 0 || member > 9) return 0;
    len = 10 * sizeof(uint32_t);
    if (sysctlbyname("hw.vc.member_models", models, &len, nullptr, 0) != 0) return 0;
  }
  return models[member];
}
extern "C" int mchassis_vc_member_is_external_re(int member) {
  return mchassis_get_vc_member_product_model(member) == 91;
}
extern "C" int mchassis_is_zyk_vc_capable(void) {
  if (pid() != 169) return 0;
  int v;
  if (sysctl_int("hw.product.pvi.config.platform.virtual_chassis_capable", &v)) return v == 1;
  // Depends on errno still being the one left by sysctl_int, so no call may come between. A
  // missing attribute counts as capable, while any other read error counts as not capable.
  return errno == ENOENT;
}
extern "C" int mchassis_is_zyk_modular_chassis(void) {
  if (pid() != 169) return 0;
  return sysctl_int_or("hw.product.pvi.config.platform.is_modular_chassis", 0) == 1;
}

// Chassis id and LCC numbering.
extern "C" unsigned int mchassis_get_chassis_id(void) {
  return tnp_get_cid() & 0xff;
}
extern "C" int mchassis_is_single_by_cid(void) {
  return mchassis_get_chassis_id() == 0;
}
extern "C" int mchassis_is_single(void) {
  return mchassis_is_single_by_cid();
}
extern "C" int mchassis_lcc_slot_num_min(void) {
  // Minimum and maximum are both -1 on a single chassis, so a loop from one to the other would run
  // once with slot -1; check mchassis_is_single first.
  return mchassis_is_single() ? -1 : 0;
}
extern "C" int mchassis_lcc_slot_num_max(void) {
  return mchassis_is_single() ? -1 : lcc_count() - 1;
}
extern "C" int mchassis_lcc_slot_num_is_valid(int slot) {
  return !mchassis_is_single() && slot >= 0 && slot <= lcc_count() - 1;
}
extern "C" unsigned int mchassis_lcc_cid_min(void) {
  // Both chassis id bounds become 63 on a single chassis. Its own id is 0, which lies outside
  // them, so mchassis_is_lcc answers 0 without a separate test.
  return mchassis_is_single() ? MCHASSIS_CID_NONE : 1;
}
extern "C" unsigned int mchassis_lcc_cid_max(void) {
  return mchassis_is_single() ? MCHASSIS_CID_NONE : (unsigned)lcc_count() & 0xff;
}
extern "C" int mchassis_lcc_cid_is_valid(unsigned int cid) {
  return !mchassis_is_single() && cid >= 1 && (int)cid <= lcc_count();
}
extern "C" int mchassis_is_lcc(void) {
  uint8_t cid = (uint8_t)mchassis_get_chassis_id();
  return (uint8_t)mchassis_lcc_cid_min() <= cid && cid <= (uint8_t)mchassis_lcc_cid_max();
}
extern "C" int mchassis_lcc_cid_to_lcc_slot_num(unsigned int cid) {
  // Chassis id 3 gives slot 2. Id 0 gives -1, which the range check rejects.
  int slot = (int)cid - 1;
  return mchassis_lcc_slot_num_is_valid(slot) ? slot : -1;
}
extern "C" unsigned int mchassis_lcc_slot_num_to_lcc_cid(int slot) {
  // Slot 2 gives chassis id 3. Slot -1 gives id 0, which is below the lowest valid id, so the
  // answer is 63.
  unsigned cid = (unsigned)(slot + 1);
  return mchassis_lcc_cid_is_valid(cid) ? cid : MCHASSIS_CID_NONE;
}
extern "C" int mchassis_get_lcc_number(void) {
  return mchassis_lcc_cid_to_lcc_slot_num(mchassis_get_chassis_id());
}
extern "C" int mchassis_cluster_node_id(void) {
  return (int)nmchassis_get_local_chassis_id() - 1;
}
extern "C" int mchassis_cluster_primary_node_id(void) {
  mcluster_context_t ctx;
  if (mchassis_get_mcluster_context(&ctx) != 0) return -1;
  // The record stores the node id plus one, so a stored 0 gives -1, the same answer as a failed
  // read.
  return (int)ctx.primary_node - 1;
}

// Presence.
extern "C" int mchassis_lcc_is_present(int slot) {
  uint32_t bm;
  // Each LCC has two presence bits, slot + 1 for re0 and slot + 17 for re1. Slot 2 uses bits 3 and
  // 19; slot 14 reaches bit 31, which is why higher slots are refused.
  if (slot < 0 || slot > 14 || !read_u32("net.tnp.re_presence_bitmap", &bm)) return 0;
  return (bm >> (slot + 1) & 1) || (bm >> (slot + 17) & 1);
}
extern "C" int mchassis_lcc_both_res_are_present(int slot) {
  uint32_t bm;
  // The second engine's bit is 16 higher, so b may not pass 15 or the shift would leave the 32-bit
  // word.
  int b = nmchassis_is_mc_switch_virtual_chassis() ? slot : slot + 1;
  if (b < 0 || b > 15 || !read_u32("net.tnp.re_presence_bitmap", &bm)) return 0;
  return (bm >> b & 1) == (bm >> (b + 16) & 1);
}
extern "C" int mchassis_get_lcc_presence_mask(void) {
  uint32_t bm;
  // A failure returns -1, which has all bits set, so check for it before testing single bits.
  if (!read_u32("net.tnp.re_presence_bitmap", &bm)) return -1;
  int mask = 0;
  int l = lcc_count();
  // Either engine marks its LCC present. With at least two LCCs, bits 1 and 18 set in the bitmap
  // stand for slots 0 and 1 and give mask 3. The cap of 15 keeps s + 16 within the word.
  for (int s = 1; s <= l && s <= 15; s++)
    if ((bm >> s & 1) || (bm >> (s + 16) & 1)) mask |= 1 << (s - 1);
  return mask;
}
extern "C" void mchassis_lcc_get_re_state(int slot, int *re0, int *re1) {
  uint32_t pres, master;
  int s0 = 0, s1 = 0;
  if (slot >= 0 && slot <= 14 && read_u32("net.tnp.re_presence_bitmap", &pres) &&
      read_u32("net.tnp.re_master_bitmap", &master)) {
    // The master bit is tested first, so an engine with both bits set is reported as 2 and not 3.
    // If either bitmap cannot be read, both engines stay at 0.
    auto state = [&](int bit) { return (master >> bit & 1) ? 2 : (pres >> bit & 1) ? 3 : 0; };
    s0 = state(slot + 1);
    s1 = state(slot + 17);
  }
  // Either output may be null when the caller wants only one engine.
  if (re0) *re0 = s0;
  if (re1) *re1 = s1;
}
extern "C" int mchassis_reset_lcc_presence(void) {
  return quarn::plat::sysctl_set_int("hw.lcc.alive_mask", 0);
}
extern "C" int mchassis_set_lcc_presence(int present, int slot) {
  uint32_t mask;
  size_t len = sizeof mask;
  int rc = sysctlbyname("hw.lcc.alive_mask", &mask, &len, nullptr, 0);
  if (rc != 0) return rc;
  // The remainder keeps the shift below 32, beyond which it would be undefined; slots therefore
  // repeat every 32, and 33 addresses bit 1.
  uint32_t bit = 1u << ((unsigned)slot % 32);
  mask = present ? (mask | bit) : (mask & ~bit);
  // The whole mask is written back, so it must be read first to preserve the bits of the other
  // slots.
  return sysctlbyname("hw.lcc.alive_mask", nullptr, nullptr, &mask, sizeof mask);
}

// System domains.
extern "C" int mchassis_sd_get_mode_sysctl(void) {
  int line = quarn::plat::running_product_line();
  // These two product lines have no system-domain mode whatever the sysctl holds, and the PSD and
  // RSD tests inherit that.
  if (line == 10 || line == 20) return 0;
  return sysctl_int_or("hw.re.sd_mode", 0);
}
extern "C" int mchassis_is_psd(void) {
  return mchassis_sd_get_mode_sysctl() == 1;
}
extern "C" int mchassis_is_rsd(void) {
  return mchassis_sd_get_mode_sysctl() == 2;
}
extern "C" int mchassis_is_system_domain(void) {
  return mchassis_sd_get_mode_sysctl() != 0;
}
extern "C" int mchassis_is_rsd_or_standalone_chassis(void) {
  return mchassis_is_single() || mchassis_is_rsd();
}
extern "C" int mchassis_get_local_psd_id(void) {
  // 255 means no PSD id: either this is not a PSD or its id could not be read.
  if (!mchassis_is_psd()) return 255;
  return sysctl_int_or("hw.re.sd_psd_id", 255);
}
extern "C" int mchassis_psd_is_present(int psd) {
  if (mchassis_is_rsd()) {
    uint32_t words[2];
    size_t len = sizeof words;
    if (psd < 0 || psd > 31 ||
        sysctlbyname("net.tnp.psd_re_presence_bitmap", words, &len, nullptr, 0) != 0 ||
        len != sizeof words)
      return 0;
    // The PSD's bit may be set in either word, so PSD 5 is present when bit 5 of one of them is
    // set.
    return (words[0] >> psd & 1) || (words[1] >> psd & 1);
  }
  // Outside an RSD the bitmap is not consulted; a PSD reports only its own id as present.
  if (mchassis_is_psd()) return psd == mchassis_get_local_psd_id();
  return 0;
}
extern "C" int mchassis_rsd_is_present(void) {
  if (mchassis_is_rsd()) return 1;
  if (!mchassis_is_psd() || mchassis_is_sce()) return 0;
  uint32_t bm;
  if (!read_u32("net.tnp.re_presence_bitmap", &bm)) return 0;
  // Tests bits 0 and 16, the pair just below the LCC pairs, which begin at 1 and 17.
  return (bm & 0x10001) != 0;
}

// Chassis kinds.
extern "C" int mchassis_is_scc(void) {
  return pid() == 10;
}
extern "C" int mchassis_is_sce(void) {
  return pid() == 63;
}
extern "C" int mchassis_is_switch_chassis(void) {
  return nmchassis_is_sfc() || mchassis_is_scc();
}
extern "C" int mchassis_is_lcc_master(void) {
  if (mchassis_is_switch_chassis() || mchassis_is_single()) return 0;
  // Any state other than backup counts as master here, including one that is neither.
  return !mcontrol_re_is_backup();
}
extern "C" int mchassis_is_scc_or_lcc(void) {
  return mchassis_is_scc() || mchassis_is_lcc();
}
extern "C" int mchassis_get_max_sfb_slots(void) {
  int p = pid();
  return p == 137 || p == 138 || p == 215 ? 8 : 0;
}
extern "C" int mchassis_get_max_cb_slots(void) {
  switch (pid()) {
  case 21:
  case 34:
  case 45:
  case 140:
  case 151:
    return 3;
  case 217:
  case 229:
    return 1;
  default:
    return 2;
  }
}

// FPC slot numbering.
extern "C" unsigned int mchassis_get_max_fpc_slots_per_lcc(void) {
  if (mchassis_get_max_fpc_slots_per_lcc_hook) return mchassis_get_max_fpc_slots_per_lcc_hook();
  // Slots per LCC have meaning only for these chassis kinds. Others get 0 with errno EINVAL, and
  // callers must check for 0 before dividing.
  if (!mchassis_is_switch_chassis() && !mchassis_is_lcc() && !nmchassis_is_virtual_chassis()) {
    errno = EINVAL;
    return 0;
  }
  int fpcs, lccs;
  if (!sysctl_int("hw.product.router_max_fpc_slots", &fpcs) ||
      !sysctl_int("hw.product.router_max_lcc_slots", &lccs))
    return 0;
  // Guards the division below; 32 slots over 4 LCCs give 8.
  if (lccs == 0) {
    errno = EINVAL;
    return 0;
  }
  return (unsigned)fpcs / (unsigned)lccs;
}
extern "C" unsigned int mchassis_get_cid_from_fpc(int slot) {
  unsigned per = mchassis_get_max_fpc_slots_per_lcc();
  if (per == 0 || slot < 0) return MCHASSIS_CID_NONE;
  // With 8 slots per LCC, slot 17 gives 17 / 8 + 1 = 3, the chassis id of LCC slot 2.
  return (unsigned)slot / per + 1;
}
extern "C" int mchassis_scc_fpc_slot_to_lcc_fpc_slot(int slot, int *lcc, int *local_slot) {
  // Checked before anything is written, so outputs keep their old values when a slot is refused.
  if (!lcc || !local_slot || slot < 0 || (unsigned)slot >= mchassis_get_router_max_fpc_slots())
    return -1;
  unsigned per = mchassis_get_max_fpc_slots_per_lcc();
  if (per == 0) return -1;
  *lcc = (int)((unsigned)slot / per);
  *local_slot = (int)((unsigned)slot % per);
  return 0;
}
extern "C" int mchassis_lcc_fpc_slot_to_scc_fpc_slot(int lcc, int local_slot) {
  // Reverses the mapping above: with 8 slots per LCC, LCC 2 and local slot 1 give 17. The
  // arguments are not range-checked.
  return (int)mchassis_get_max_fpc_slots_per_lcc() * lcc + local_slot;
}
extern "C" int mchassis_global_fpc_slot_to_local_fpc_slot(int slot, int *chassis, int *local_slot) {
  mcluster_context_t ctx;
  // A cluster in force takes its divisor from the kernel record. With 12 slots per node, slot 15
  // is local slot 3 on node 1. An unreadable record falls through to the LCC rule.
  if (mchassis_get_mcluster_context(&ctx) == 0 && ctx.in_force) {
    if (!chassis || !local_slot || ctx.slots_per_node == 0 || slot < 0) return -1;
    *local_slot = slot % ctx.slots_per_node;
    *chassis = (uint8_t)(slot / ctx.slots_per_node);
    return 0;
  }
  return mchassis_scc_fpc_slot_to_lcc_fpc_slot(slot, chassis, local_slot);
}
extern "C" int mchassis_local_fpc_slot_to_global_fpc_slot(int chassis, int local_slot) {
  mcluster_context_t ctx;
  // Uses the same test as the opposite mapping, so both directions choose the same divisor while
  // the record is unchanged.
  if (mchassis_get_mcluster_context(&ctx) == 0 && ctx.in_force)
    return ctx.slots_per_node * chassis + local_slot;
  return mchassis_lcc_fpc_slot_to_scc_fpc_slot(chassis, local_slot);
}

// Virtual chassis.
extern "C" int mchassis_is_virtual_chassis(void) {
  if (vc_enabled < 0) vc_enabled = sysctl_int_or("hw.vc.enabled", 0);
  if (!quarn::plat::product_in_switching_set(pid())) return vc_enabled != 0;
  // Products in the switching set count as a virtual chassis even when hw.vc.enabled is 0, unless
  // they are modular or node-virtualised; then the sysctl decides.
  if (!mchassis_is_zyk_modular_chassis() && !nmchassis_is_node_virt_platform()) return 1;
  return vc_enabled != 0;
}
extern "C" int mchassis_is_virtual_chassis_mixed_mode(void) {
  // The first answer is kept, so later changes to either sysctl are not seen.
  if (mixed_mode >= 0) return mixed_mode;
  vc_enabled_mixed = sysctl_int_or("hw.vc.enabled", 0);
  int value = 0;
  if ((quarn::plat::product_in_switching_set(pid()) && !mchassis_is_zyk_modular_chassis()) ||
      vc_enabled_mixed)
    value = sysctl_int_or("hw.vc.mixed_mode", 0);
  // Only the value 1 means mixed mode; other non-zero values are stored as 0.
  mixed_mode = value == 1;
  return mixed_mode;
}
extern "C" int mchassis_is_vc_master(void) {
  return mchassis_is_virtual_chassis() && nmchassis_is_re_protocol_master();
}
extern "C" int mchassis_are_vc_members_fpcs(void) {
  int p = pid();
  if (p == 169) {
    uint8_t v = 0;
    // Reads one byte. A missing attribute answers yes, any other failure no; errno must be tested
    // before another call can change it.
    if (product_hwattr_get("global.mchassis_are_vc_mem_fpcs", &v, 1) != 0) return errno == ENOENT;
    if (v == 0) return 0;
    return !mchassis_is_zyk_modular_chassis();
  }
  // Each pair is a range with both ends included, which is why a single product number appears
  // twice.
  static const quarn::plat::IdSet fpcs{{36, 44},   {75, 78},   {84, 84},   {87, 87},   {96, 96},
                                       {100, 101}, {107, 107}, {109, 109}, {112, 117}, {119, 119},
                                       {125, 126}, {136, 136}, {142, 148}, {157, 160}, {165, 166},
                                       {168, 168}, {175, 175}, {178, 178}, {203, 204}};
  return fpcs.has(p);
}

extern "C" void set_vdcf_root_bsd(int value) {
  mchassis_vdcf_root_bsd = value;
}
extern "C" int mchassis_is_vdcf_root(void) {
  return mchassis_vdcf_root_bsd != 0;
}

extern "C" int mchassis_is_service_unit(void) {
  return 0;
}
extern "C" int mchassis_get_service_unit_id(void) {
  return -1;
}
extern "C" tnp_addr_t mchassis_service_unit0_tnp_addr(tnp_addr_t addr) {
  // Clears bits 8 to 12 and writes 1 there, leaving the rest of the address alone: 0x01000305
  // becomes 0x01000105.
  return (addr & 0xFFFFE0FFu) | 0x100u;
}
extern "C" int mchassis_get_service_unit_pfes_per_fpc(void) {
  return sysctl_int_or("hw.product.router_max_pfe_per_fpc", 4);
}
