/*
 * Answers questions about the chassis, its slots and its roles, mostly from one process-wide copy
 * of a record that the kernel exports through a sysctl. Readers reach the copy through lazy(),
 * which loads it once, or through fresh(), which reloads it at each call; when no record can be
 * read they fall back to fixed defaults. Setters edit the copy, and
 * nmchassis_update_capabilities() sends a record to the kernel and reads it back. The system
 * domain calls prefer the record and otherwise ask the mchassis functions. The guest network calls
 * use their own sysctls, and the last group works on key=value and hosts files.
 */
#include "quarn/nmchassis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "plat_internal.h"
#include "quarn/mchassis.h"
#include "quarn/mcontrol.h"
#include "quarn/plat_path.h"
#include "quarn/product.h"
#include "quarn/test_reset.h"

using quarn::plat::sysctl_int;
using quarn::plat::sysctl_int_or;

nmchassis_caps_t nmchassis_caps;
// Null means that no record has been loaded yet. It is set by the first successful load or by the
// default setup, and lazy() decides on it whether to ask the kernel.
nmchassis_caps_t *nmchassis_cap_p = nullptr;

namespace {

constexpr const char kCapsSysctl[] = "hw.re.cvhost_capabilities_update";

// Clearing the pointer as well as the bytes makes the next lazy() load the record again.
void reset() {
  memset(&nmchassis_caps, 0, sizeof nmchassis_caps);
  nmchassis_cap_p = nullptr;
}
QUARN_TEST_RESET(reset);

// The record is a byte array, so fields are copied out rather than read through a cast pointer,
// which could be misaligned. Values are in host byte order.
uint32_t u32(const nmchassis_caps_t *c, size_t off) {
  uint32_t v;
  memcpy(&v, c->bytes + off, sizeof v);
  return v;
}
void put_u32(nmchassis_caps_t *c, size_t off, uint32_t v) {
  memcpy(c->bytes + off, &v, sizeof v);
}
uint64_t u64(const nmchassis_caps_t *c, size_t off) {
  uint64_t v;
  memcpy(&v, c->bytes + off, sizeof v);
  return v;
}

// Lazy: the copy, set up from the kernel when there is none yet.
const nmchassis_caps_t *lazy() {
  // A failed load leaves the pointer null, so the caller gets null and the next call tries again.
  if (!nmchassis_cap_p) nmchassis_setup_capabilities();
  return nmchassis_cap_p;
}
// Fresh: the kernel's record at every call.
const nmchassis_caps_t *fresh() {
  // Returns null when the reload fails, even if an older copy is still held. A successful reload
  // overwrites the shared copy, including edits that were not yet sent to the kernel.
  return nmchassis_setup_capabilities() == 0 ? nmchassis_cap_p : nullptr;
}

// A missing record gives 0 here and in the helpers below, so a caller that must tell "no record"
// from a stored 0 has to test the pointer itself.
int group(const nmchassis_caps_t *c) {
  return c ? (int)u32(c, NMCAPS_PROTOCOL_GROUP) : 0;
}
int role(const nmchassis_caps_t *c) {
  return c ? (int)u32(c, NMCAPS_CHASSIS_ROLE) : 0;
}
int subgroup(const nmchassis_caps_t *c) {
  if (!c) return 0;
  uint32_t f = u32(c, NMCAPS_FLAGS);
  // Subgroup 2 wins if both flags are set.
  return f & NMCAPS_FLAG_SUBGROUP2 ? 2 : f & NMCAPS_FLAG_SUBGROUP1 ? 1 : 0;
}
bool sd_valid(const nmchassis_caps_t *c) {
  // The system domain fields mean something only while this flag is set; otherwise callers use the
  // mchassis functions instead.
  return c && (u32(c, NMCAPS_SD_FLAGS) & NMCAPS_SD_VALID);
}
int proto_mode(const nmchassis_caps_t *c) {
  return c ? c->bytes[NMCAPS_RE_PROTOCOL_MODE] : 0;
}

// Slots per chassis of a record; 0 when it has no chassis.
unsigned per_chassis(const nmchassis_caps_t *c) {
  // The caller must pass a record, not null. The division drops a remainder: 16 slots on 2 chassis
  // give 8 each.
  uint32_t n = u32(c, NMCAPS_NUM_CHASSIS);
  return n ? u32(c, NMCAPS_FPC_SLOTS) / n : 0;
}

// Setters call this first, so that changing one field keeps the kernel's values in the others.
int ensure_record() {
  if (nmchassis_cap_p) return 0;
  return nmchassis_setup_capabilities();
}

bool write_u64(const char *name, uint64_t v) {
  // The value travels as two 32-bit words, low word first: 0x100000002 becomes {2, 1}.
  uint32_t w[2] = {(uint32_t)v, (uint32_t)(v >> 32)};
  return sysctlbyname(name, nullptr, nullptr, w, sizeof w) == 0;
}
bool read_u64(const char *name, uint64_t *v) {
  uint32_t w[2] = {0, 0};
  size_t len = sizeof w;
  // An answer of another length counts as a failure, and the caller's value is then left
  // untouched.
  if (sysctlbyname(name, w, &len, nullptr, 0) != 0 || len != sizeof w) return false;
  *v = (uint64_t)w[1] << 32 | w[0];
  return true;
}
bool read_u32(const char *name, uint32_t *v) {
  uint32_t w = 0;
  size_t len = sizeof w;
  if (sysctlbyname(name, &w, &len, nullptr, 0) != 0 || len != sizeof w) return false;
  *v = w;
  return true;
}
bool gnf_ok(int id) {
  return id >= 1 && id <= 10;
}

} // namespace

// Record management.
extern "C" int nmchassis_setup_capabilities(void) {
  // Reading into a local buffer keeps the current copy whole if the call fails. Zeroing it first
  // means that a shorter answer leaves zeros in the rest, not leftovers.
  nmchassis_caps_t buf;
  memset(&buf, 0, sizeof buf);
  size_t len = sizeof buf.bytes;
  int rc = sysctlbyname(kCapsSysctl, buf.bytes, &len, nullptr, 0);
  if (rc != 0) return rc;
  nmchassis_caps = buf;
  if (!nmchassis_cap_p) nmchassis_cap_p = &nmchassis_caps;
  return 0;
}
// The defaults describe one chassis with no FPC slots, so the slot mapping functions return -1
// until a real record arrives.
extern "C" void nmchassis_default_capabilities_setup(void) {
  memset(&nmchassis_caps, 0, sizeof nmchassis_caps);
  put_u32(&nmchassis_caps, NMCAPS_NUM_CHASSIS, 1);
  nmchassis_cap_p = &nmchassis_caps;
}
extern "C" int nmchassis_update_capabilities(const nmchassis_caps_t *caps) {
  // A null argument skips the write and just reloads the kernel's record.
  if (caps) {
    int rc = sysctlbyname(kCapsSysctl, nullptr, nullptr, caps->bytes, sizeof caps->bytes);
    if (rc != 0) {
      // After a failed write the copy falls back to the defaults, while errno still tells the
      // caller why the write failed.
      int err = errno;
      nmchassis_default_capabilities_setup();
      errno = err;
      return rc;
    }
  }
  return nmchassis_setup_capabilities();
}
extern "C" int nmchassis_set_vc_member_id(int member_id) {
  int rc = ensure_record();
  if (rc != 0) return rc;
  // Member ids start at 0 and chassis ids at 1, so member 0 is stored as chassis 1.
  put_u32(&nmchassis_caps, NMCAPS_LOCAL_CHASSIS_ID, (uint32_t)(member_id + 1));
  // The update may overwrite nmchassis_caps while it works, so it is given a separate copy.
  nmchassis_caps_t copy = nmchassis_caps;
  return nmchassis_update_capabilities(&copy);
}
// Changes the copy in memory only. The value reaches the kernel when a record is passed to
// nmchassis_update_capabilities(), and a reload before that discards it.
extern "C" int nmchassis_set_protocol_group(int g) {
  int rc = ensure_record();
  if (rc != 0) return rc;
  if (g < 0 || g > 7) return -1;
  put_u32(&nmchassis_caps, NMCAPS_PROTOCOL_GROUP, (uint32_t)g);
  return 0;
}
extern "C" int nmchassis_set_protocol_subgroup(int sg) {
  int rc = ensure_record();
  if (rc != 0) return rc;
  if (sg < 0 || sg > 7) return -1;
  // Both flags are cleared first so that at most one is set afterwards. Values 0 and 3 to 7 are
  // accepted but set neither, and read back as subgroup 0.
  uint32_t f = u32(&nmchassis_caps, NMCAPS_FLAGS) &
               ~(uint32_t)(NMCAPS_FLAG_SUBGROUP1 | NMCAPS_FLAG_SUBGROUP2);
  if (sg == 1) f |= NMCAPS_FLAG_SUBGROUP1;
  if (sg == 2) f |= NMCAPS_FLAG_SUBGROUP2;
  put_u32(&nmchassis_caps, NMCAPS_FLAGS, f);
  return 0;
}

// Record readers.
extern "C" int nmchassis_get_protocol_group(void) {
  return group(lazy());
}
extern "C" int nmchassis_get_protocol_subgroup(void) {
  return subgroup(lazy());
}
extern "C" int nmchassis_is_mc_virtual_chassis(void) {
  return group(lazy()) == NMCHASSIS_GROUP_MC_VC;
}
extern "C" int nmchassis_is_mc_switch_virtual_chassis(void) {
  const nmchassis_caps_t *c = lazy();
  return group(c) == NMCHASSIS_GROUP_MC_VC && subgroup(c) == 1;
}
extern "C" int nmchassis_is_mc_router_virtual_chassis(void) {
  const nmchassis_caps_t *c = lazy();
  return group(c) == NMCHASSIS_GROUP_MC_VC && subgroup(c) == 2;
}
extern "C" int nmchassis_is_mc_switch_vc(void) {
  return nmchassis_is_mc_switch_virtual_chassis();
}
extern "C" int nmchassis_is_mc_router_vc(void) {
  return nmchassis_is_mc_router_virtual_chassis();
}
// Looks at the copy as it stands and does not load one, so the answer is 0 until another call has
// done so.
extern "C" int nmchassis_is_protocol_group1(void) {
  return group(nmchassis_cap_p) == 1;
}
extern "C" int nmchassis_cluster_is_enabled(void) {
  return group(lazy()) == NMCHASSIS_GROUP_CLUSTER;
}
extern "C" int nmchassis_is_quillon(void) {
  return group(lazy()) == NMCHASSIS_GROUP_QUILLON;
}
extern "C" int nmchassis_is_vkr(void) {
  return group(lazy()) == NMCHASSIS_GROUP_VKR;
}
extern "C" int nmchassis_is_vkr_sfc(void) {
  const nmchassis_caps_t *c = lazy();
  return group(c) == NMCHASSIS_GROUP_VKR && role(c) == NMCHASSIS_ROLE_SFC;
}
extern "C" int nmchassis_is_vkr_lcc(void) {
  const nmchassis_caps_t *c = lazy();
  return group(c) == NMCHASSIS_GROUP_VKR && role(c) == NMCHASSIS_ROLE_LCC;
}
extern "C" int nmchassis_is_lcc_mc_group_none(void) {
  const nmchassis_caps_t *c = lazy();
  // The pointer is tested because group() also answers 0 when there is no record.
  return c && group(c) == NMCHASSIS_GROUP_NONE && role(c) == NMCHASSIS_ROLE_LCC;
}
extern "C" int nmchassis_is_lcc(void) {
  return role(lazy()) == NMCHASSIS_ROLE_LCC;
}
extern "C" int nmchassis_is_sfc(void) {
  return role(lazy()) == NMCHASSIS_ROLE_SFC;
}
extern "C" int nmchassis_is_scc(void) {
  return role(nmchassis_cap_p) == NMCHASSIS_ROLE_SCC;
}
extern "C" int nmchassis_is_switch_chassis(void) {
  return nmchassis_is_scc() || nmchassis_is_sfc();
}
extern "C" int nmchassis_is_re_protocol_blank(void) {
  const nmchassis_caps_t *c = fresh();
  // Without the pointer test a failed read would look like mode 0 and be reported as blank.
  return c && proto_mode(c) == 0;
}
extern "C" int nmchassis_is_re_protocol_master(void) {
  return proto_mode(fresh()) == 1;
}
extern "C" int nmchassis_is_re_protocol_backup(void) {
  return proto_mode(fresh()) == 2;
}
extern "C" int nmchassis_is_re_protocol_lcc(void) {
  return proto_mode(fresh()) == 3;
}
// Returns 0 both for a blank mode and for a failed read.
extern "C" int nmchassis_get_re_protocol_mode(void) {
  return proto_mode(fresh());
}
// The buffer's size is not passed, so the caller must provide at least 8 bytes, enough for
// "unknown" and its terminator.
extern "C" int nmchassis_re_protocol_mode_name(int mode, char *buf) {
  static const char *const names[] = {"blank", "master", "backup", "lcc"};
  if (!buf) return 0;
  strcpy(buf, mode >= 0 && mode <= 3 ? names[mode] : "unknown");
  return 1;
}
extern "C" int nmchassis_is_ch_pwr_overshoot(void) {
  const nmchassis_caps_t *c = fresh();
  return c ? (int)u32(c, NMCAPS_PWR_OVERSHOOT) : 0;
}
extern "C" int nmchassis_get_max_chassis(void) {
  const nmchassis_caps_t *c = fresh();
  return c ? (int)u32(c, NMCAPS_NUM_CHASSIS) : 0;
}
extern "C" unsigned int nmchassis_get_router_max_fpc_slots(void) {
  const nmchassis_caps_t *c = lazy();
  return c ? u32(c, NMCAPS_FPC_SLOTS) : 8;
}
extern "C" unsigned int nmchassis_get_max_fpc_slot(void) {
  const nmchassis_caps_t *c = lazy();
  return c ? u32(c, NMCAPS_MAX_FPC_SLOT) : 8;
}
extern "C" unsigned int nmchassis_get_max_lcc(void) {
  const nmchassis_caps_t *c = lazy();
  return c ? u32(c, NMCAPS_NUM_CHASSIS) : 4;
}
extern "C" unsigned int nmchassis_get_max_dest(void) {
  const nmchassis_caps_t *c = lazy();
  return c ? u32(c, NMCAPS_MAX_DEST) : 64;
}
extern "C" unsigned int nmchassis_get_max_chassis_id(void) {
  const nmchassis_caps_t *c = lazy();
  // The id is that of the last chassis in a consecutive range: first id 1 with 4 chassis gives 4.
  return c ? u32(c, NMCAPS_FIRST_CHASSIS_ID) + u32(c, NMCAPS_NUM_CHASSIS) - 1 : 0;
}
extern "C" unsigned int nmchassis_get_max_logical_fpc_slots_per_chassis(void) {
  const nmchassis_caps_t *c = lazy();
  return c ? per_chassis(c) : 8;
}
extern "C" unsigned int nmchassis_get_max_global_fpc_slot(void) {
  const nmchassis_caps_t *c = lazy();
  return c ? per_chassis(c) : 0;
}
extern "C" unsigned int nmchassis_get_local_chassis_id(void) {
  const nmchassis_caps_t *c = lazy();
  return c ? u32(c, NMCAPS_LOCAL_CHASSIS_ID) : 0;
}
extern "C" unsigned int nmchassis_get_local_chassis_slot_number(void) {
  unsigned id = nmchassis_get_local_chassis_id();
  // Id 0 means that no chassis id is known. It maps to slot 0, as id 1 does, instead of wrapping
  // around to a huge unsigned number.
  return id ? id - 1 : 0;
}
extern "C" unsigned int nmchassis_get_vc_member_id(void) {
  const nmchassis_caps_t *c = lazy();
  // The id is cut to one byte before the conversion, so chassis 1 gives member 0 and a stored id
  // of 0 gives 255.
  return c ? nmchassis_chassis_id_to_logical_id(u32(c, NMCAPS_LOCAL_CHASSIS_ID) & 0xff) : 62;
}
extern "C" uint64_t nmchassis_get_chassis_presence_mask(void) {
  const nmchassis_caps_t *c = lazy();
  // Without a record just bit 0 is reported as present.
  return c ? u64(c, NMCAPS_PRESENCE_MASK) : 1;
}
extern "C" unsigned int nmchassis_get_cluster_id(void) {
  const nmchassis_caps_t *c = lazy();
  return c ? c->bytes[NMCAPS_CLUSTER_ID] : 0;
}
extern "C" unsigned int nmchassis_get_ext_cluster_id(void) {
  const nmchassis_caps_t *c = lazy();
  return c ? c->bytes[NMCAPS_EXT_CLUSTER_ID] : 0;
}
extern "C" const char *nmchassis_get_cluster_tnp_name(int node) {
  if (group(lazy()) != NMCHASSIS_GROUP_CLUSTER) return nullptr;
  // Nodes are numbered from 1 here but named from 0. Other numbers, and a chassis that is not in a
  // cluster, give null.
  return node == 1 ? "node0" : node == 2 ? "node1" : nullptr;
}

// Chassis ids and TNP addresses.
extern "C" unsigned int nmchassis_logical_id_to_chassis_id(unsigned int id) {
  return (id + 1) & 0xff;
}
extern "C" unsigned int nmchassis_chassis_id_to_logical_id(unsigned int id) {
  return (id - 1) & 0xff;
}
extern "C" tnp_addr_t nmchassis_make_chassis_tnp_addr(unsigned int cid, unsigned int node) {
  // The address packs the chassis id into bits 24 to 29, the cluster id into bits 20 to 23 and the
  // node into the low 6 bits. Chassis 2, cluster 1 and node 5 give 0x02100005. Larger inputs are
  // cut by the masks, not rejected.
  return (tnp_addr_t)(cid & 0x3f) << 24 | (tnp_addr_t)(nmchassis_get_cluster_id() & 0xf) << 20 |
         (node & 0x3f);
}
extern "C" tnp_addr_t nmchassis_make_primary_tnp_addr(unsigned int node) {
  return nmchassis_make_chassis_tnp_addr(15, node);
}
extern "C" tnp_addr_t nmchassis_make_local_tnp_addr(unsigned int node) {
  return nmchassis_make_chassis_tnp_addr(nmchassis_get_local_chassis_id(), node);
}

// FPC slot numbering. A record without chassis or slots maps nothing (-1).
extern "C" int nmchassis_global_fpc_slot_to_chassis_id(int slot) {
  const nmchassis_caps_t *c = lazy();
  if (!c) return 0;
  unsigned per = per_chassis(c);
  // The test for per == 0 must come before the division below. With 16 slots on 2 chassis, slot 9
  // lies on chassis slot 9 / 8 = 1, which is chassis id 2.
  if (slot < 0 || (unsigned)slot >= u32(c, NMCAPS_FPC_SLOTS) || per == 0) return -1;
  return (int)nmchassis_logical_id_to_chassis_id((unsigned)slot / per);
}
extern "C" int nmchassis_global_fpc_slot_to_chassis_slot(int slot) {
  const nmchassis_caps_t *c = lazy();
  if (!c) return 0;
  unsigned per = per_chassis(c);
  if (slot < 0 || (unsigned)slot >= u32(c, NMCAPS_FPC_SLOTS) || per == 0) return -1;
  return (int)((unsigned)slot / per);
}
extern "C" int nmchassis_global_fpc_slot_to_local_fpc_slot(int slot) {
  const nmchassis_caps_t *c = lazy();
  // Without a record the numbering is that of a single chassis with 8 slots, where global and
  // local slots are the same.
  if (!c) return slot >= 0 && slot < 8 ? slot : -1;
  unsigned per = per_chassis(c);
  if (slot < 0 || (unsigned)slot >= u32(c, NMCAPS_FPC_SLOTS) || per == 0) return -1;
  // The remainder is the slot within its chassis: 9 % 8 = 1.
  return (int)((unsigned)slot % per);
}
// The return value reports only whether both output pointers were given. A slot that maps nowhere
// still returns 0 and leaves -1 in the outputs, so callers have to check those.
extern "C" int nmchassis_global_fpc_slot_to_chassis_info(int slot, int *chassis_slot,
                                                         int *local_slot) {
  if (!chassis_slot || !local_slot) return -1;
  *chassis_slot = nmchassis_global_fpc_slot_to_chassis_slot(slot);
  *local_slot = nmchassis_global_fpc_slot_to_local_fpc_slot(slot);
  return 0;
}
extern "C" int nmchassis_is_local_fpc_slot(int slot) {
  if (!lazy()) return slot >= 0 && slot < 8;
  int cs = nmchassis_global_fpc_slot_to_chassis_slot(slot);
  if (cs == -1) return 0;
  // With 8 slots per chassis and local chassis id 2, slot 9 is local, since both sides come to 1.
  return (unsigned)cs == nmchassis_get_local_chassis_slot_number();
}
extern "C" int nmchassis_local_fpc_slot_to_global_fpc_slot(int local_slot, int chassis_slot) {
  const nmchassis_caps_t *c = lazy();
  if (!c) return local_slot;
  // Reverses the two mappings above: chassis slot 1 and local slot 1 give 8 * 1 + 1 = 9. Neither
  // argument is checked for range.
  return (int)per_chassis(c) * chassis_slot + local_slot;
}
extern "C" int nmchassis_is_chassis_slot_number_valid(int kind, int number) {
  return kind != 2 || number == 0;
}
extern "C" unsigned int nmchassis_chassis_slot_number_to_chassis_id(int kind, int number) {
  // Kind 2 has a single valid number, 0, which gives id 34. The validity check also passes other
  // kinds, so the kind has to be tested here as well.
  if (kind == 2 && nmchassis_is_chassis_slot_number_valid(kind, number))
    return (unsigned)number + 34;
  return MCHASSIS_CID_NONE;
}

// System domains, topology and roles.
extern "C" int nmchassis_get_sd_mode(void) {
  const nmchassis_caps_t *c = fresh();
  return sd_valid(c) ? (int)u32(c, NMCAPS_SD_MODE) : mchassis_sd_get_mode_sysctl();
}
extern "C" int nmchassis_is_system_domain(void) {
  const nmchassis_caps_t *c = fresh();
  return sd_valid(c) ? u32(c, NMCAPS_SD_MODE) != 0 : mchassis_is_system_domain();
}
extern "C" int nmchassis_is_rsd(void) {
  const nmchassis_caps_t *c = fresh();
  return sd_valid(c) ? u32(c, NMCAPS_SD_MODE) == 2 : mchassis_is_rsd();
}
extern "C" int nmchassis_is_psd(void) {
  const nmchassis_caps_t *c = lazy();
  return sd_valid(c) ? u32(c, NMCAPS_SD_MODE) == 1 : mchassis_is_psd();
}
extern "C" int nmchassis_get_local_psd_id(void) {
  const nmchassis_caps_t *c = lazy();
  if (!sd_valid(c)) return mchassis_get_local_psd_id();
  // In a valid record whose mode is not 1 the stored id is ignored and 255 is returned.
  return u32(c, NMCAPS_SD_MODE) != 1 ? 255 : (int)u32(c, NMCAPS_LOCAL_PSD_ID);
}
extern "C" int nmchassis_rsd_is_present(void) {
  // An RSD counts itself as present. Elsewhere the bitmap is consulted only on a PSD that is not
  // an SCE, and bit 0 or bit 16 is enough.
  if (nmchassis_is_rsd()) return 1;
  if (!mchassis_is_psd() || mchassis_is_sce()) return 0;
  uint32_t bm;
  if (!read_u32("net.tnp.re_presence_bitmap", &bm)) return 0;
  return (bm & 0x10001) != 0;
}
extern "C" int nmchassis_psd_is_present(int psd) {
  if (nmchassis_is_rsd()) {
    uint32_t w[2];
    size_t len = sizeof w;
    // The range check comes first because psd is used as a shift count on 32-bit words below. The
    // domain is present if its bit is set in either word.
    if (psd < 0 || psd > 31 ||
        sysctlbyname("net.tnp.psd_re_presence_bitmap", w, &len, nullptr, 0) != 0 || len != sizeof w)
      return 0;
    return (w[0] >> psd & 1) || (w[1] >> psd & 1);
  }
  // nmchassis_is_rsd() above has just tried to reload the record, so this lazy check and the id
  // lookup normally see the same new copy.
  if (nmchassis_is_psd()) return psd == nmchassis_get_local_psd_id();
  return 0;
}
extern "C" int nmchassis_ui_is_primary_chassis(void) {
  return nmchassis_is_rsd();
}
extern "C" int nmchassis_ui_is_secondary_chassis(void) {
  return !nmchassis_is_sce() && nmchassis_is_psd();
}
extern "C" unsigned int nmchassis_get_chassis_id(void) {
  return tnp_get_cid() & 0xff;
}
extern "C" int nmchassis_is_single_by_cid(void) {
  return nmchassis_get_chassis_id() == 0;
}
extern "C" int nmchassis_is_sce(void) {
  return quarn::plat::running_product_id() == 63;
}
extern "C" int nmchassis_is_single(void) {
  // Membership in a system domain rules out "single" whatever the chassis id is, except on an SCE,
  // where the id alone decides.
  if (nmchassis_is_system_domain() && !nmchassis_is_sce()) return 0;
  return nmchassis_is_single_by_cid();
}
extern "C" int nmchassis_is_rsd_or_standalone_chassis(void) {
  return nmchassis_is_single() || nmchassis_is_rsd();
}
extern "C" int nmchassis_is_rsd_or_standalone_chassis_or_psd(void) {
  return nmchassis_is_single() || nmchassis_is_rsd() || nmchassis_is_psd();
}
extern "C" int nmchassis_is_virtual_chassis(void) {
  return mchassis_is_virtual_chassis() || nmchassis_is_mc_virtual_chassis();
}
// The mchassis kind of virtual chassis is asked first, and the multichassis record matters only
// when that says no. -1 means that neither applies.
extern "C" int nmchassis_get_local_member_id(void) {
  if (mchassis_is_virtual_chassis()) return mchassis_get_local_member_id();
  if (nmchassis_is_mc_virtual_chassis()) return (int)(nmchassis_get_vc_member_id() & 0xff);
  return -1;
}
extern "C" int nmchassis_is_vc_master(void) {
  if (mchassis_is_virtual_chassis()) return mchassis_is_vc_master();
  if (nmchassis_is_mc_virtual_chassis()) return nmchassis_is_re_protocol_master();
  return 0;
}
extern "C" int nmchassis_is_vc_backup(void) {
  // In this kind a member that is not master counts as backup. In the record based kind just
  // protocol mode 2 does, so a blank or lcc member is neither.
  if (mchassis_is_virtual_chassis()) return !mchassis_is_vc_master();
  if (nmchassis_is_mc_virtual_chassis()) return nmchassis_is_re_protocol_backup();
  return 0;
}
extern "C" int nmchassis_is_generic_protocol_master(void) {
  // In a virtual chassis or a cluster the role is taken from the record's protocol mode. Elsewhere
  // it is the mastership of the local routing engine.
  if (nmchassis_is_mc_virtual_chassis() || nmchassis_cluster_is_enabled())
    return nmchassis_is_re_protocol_master();
  return mcontrol_re_is_master();
}
extern "C" int nmchassis_is_generic_protocol_backup(void) {
  if (nmchassis_is_mc_virtual_chassis() || nmchassis_cluster_is_enabled())
    return nmchassis_is_re_protocol_backup();
  return mcontrol_re_is_backup();
}
// Unlike the generic variant this leaves clusters out, so a cluster node is judged by its local
// mastership.
extern "C" int nmchassis_is_vc_or_single_re_protocol_master(void) {
  return nmchassis_is_mc_virtual_chassis() ? nmchassis_is_re_protocol_master()
                                           : mcontrol_re_is_master();
}
extern "C" int nmchassis_is_vc_or_single_re_protocol_backup(void) {
  return nmchassis_is_mc_virtual_chassis() ? nmchassis_is_re_protocol_backup()
                                           : mcontrol_re_is_backup();
}
extern "C" int nmchassis_ui_is_switch_chassis_master(void) {
  // Testing for "not backup" means that an unreadable mastership, for which the backup check is
  // false, still counts as master.
  return mchassis_is_switch_chassis() && !mcontrol_re_is_backup();
}
extern "C" int nmchassis_ui_lcc_is_present(int slot) {
  return mchassis_lcc_is_present(slot);
}
extern "C" int nmchassis_is_single_member_vc(void) {
  uint32_t bm;
  int large;
  if (sysctl_int("hw.vc.enabled_large", &large) && large == 1) {
    // An unreadable bitmap is taken as a single member, and so is one with no bits set. 0x5 has
    // two bits and gives 0.
    if (!read_u32("hw.vc.member_presence_bitmap_large", &bm)) return 1;
    return __builtin_popcount(bm) <= 1;
  }
  if (!read_u32("hw.vc.member_presence_bitmap", &bm)) return 1;
  return __builtin_popcount(bm) <= 1;
}
extern "C" int nmchassis_get_sd_root_domain_id(void) {
  return sysctl_int_or("hw.re.sd_root_domain_id", 0);
}
extern "C" int nmchassis_is_tissu_enabled(void) {
  return sysctl_int_or("hw.re.tissu", 0) != 0;
}

// Guest network functions.
extern "C" int nmchassis_set_gnf_af_capable_fpc_mask(uint32_t low, uint32_t high) {
  // The guest network setters return 1 on success and 0 on failure, the opposite of the record
  // setters above.
  return write_u64("net.af_capable_fpc_mask", (uint64_t)high << 32 | low);
}
extern "C" int nmchassis_set_gnf_af_capable_fpc_slot(int slot, int on) {
  if (slot < 0 || slot > 63) return 0;
  uint64_t mask;
  if (!read_u64("net.af_capable_fpc_mask", &mask)) return 0;
  // The one must be 64 bits wide, because slots 32 to 63 would overflow the shift of a plain int.
  uint64_t bit = uint64_t{1} << slot;
  mask = on ? (mask | bit) : (mask & ~bit);
  return write_u64("net.af_capable_fpc_mask", mask);
}
extern "C" int nmchassis_set_gnf_fpc_mask(int gnf_id, uint32_t low, uint32_t high) {
  if (!gnf_ok(gnf_id)) return 0;
  uint64_t mask = (uint64_t)high << 32 | low;
  // The id goes into the bits above bit 0, bit 0 is set to 1, and the slot mask starts at bit 8,
  // which leaves room for slots 0 to 55. Id 3 with mask 0x5 is written as 0x507.
  return write_u64("hw.re.gnf_fpc_mask", mask << 8 | (uint64_t)gnf_id << 1 | 1);
}
extern "C" int nmchassis_get_gnf_fpc_mask(int gnf_id, uint32_t mask[2]) {
  if (!gnf_ok(gnf_id) || !mask) return 0;
  // The request has the same layout as in the setter but with bit 0 clear and no mask, so id 3 is
  // sent as 6. One sysctl call carries the request in and the answer out.
  uint32_t req[2] = {(uint32_t)gnf_id << 1, 0};
  uint32_t ans[2] = {0, 0};
  size_t len = sizeof ans;
  if (sysctlbyname("hw.re.gnf_fpc_mask", ans, &len, req, sizeof req) != 0) return 0;
  mask[0] = ans[0];
  mask[1] = ans[1];
  return 1;
}
extern "C" int nmchassis_get_bsys_fpc_gnf_id(int slot, uint8_t *gnf_id) {
  if (!gnf_id) return 0;
  // The slot is passed as the new value of the same call that returns the id. On failure *gnf_id
  // keeps its old content.
  uint32_t req = (uint32_t)slot, ans = 0;
  size_t len = sizeof ans;
  if (sysctlbyname("hw.re.bsys_fpc_gnf_id", &ans, &len, &req, sizeof req) != 0) return 0;
  *gnf_id = (uint8_t)ans;
  return 1;
}
extern "C" int nmchassis_set_gnf_config_mask(uint32_t mask) {
  return sysctlbyname("hw.re.gnf_config_mask", nullptr, nullptr, &mask, sizeof mask) == 0;
}
extern "C" int nmchassis_set_gnf_config_status(int gnf_id, int configured) {
  if (!gnf_ok(gnf_id)) return 0;
  uint32_t mask;
  if (!read_u32("hw.re.gnf_config_mask", &mask)) return 0;
  // The id itself is the bit number, so id 3 is 0x8 and bit 0 stays unused. The rest of the mask
  // is kept, and if it cannot be read nothing is written.
  mask = configured ? (mask | 1u << gnf_id) : (mask & ~(1u << gnf_id));
  return nmchassis_set_gnf_config_mask(mask);
}
extern "C" int nmchassis_is_gnf_configured(int gnf_id) {
  if (!gnf_ok(gnf_id)) return 0;
  uint32_t mask;
  if (!read_u32("hw.re.gnf_config_mask", &mask)) return 0;
  return mask >> gnf_id & 1;
}

// Device-manager files.
extern "C" int nmchassis_get_platform_attr(const char *path, const char *key, char *buf,
                                           size_t size) {
  if (!path || !key || !buf || size == 0) return -1;
  FILE *f = fopen(path, "re");
  if (!f) return -1;
  // One byte more than the field width in the scan, for the terminator.
  char word[1025];
  int rc = -1;
  size_t klen = strlen(key);
  // The file is read as words separated by white space, so a value ends at its first blank. The
  // first matching key wins.
  while (fscanf(f, "%1024s", word) == 1) {
    char *eq = strchr(word, '=');
    if (!eq) continue;
    // Comparing the length as well keeps a key from matching a longer or shorter one with the same
    // beginning. The split is at the first '=', so a value may contain more of them.
    if ((size_t)(eq - word) == klen && memcmp(word, key, klen) == 0) {
      // A value that does not fit is cut to the buffer size and still reported as found.
      snprintf(buf, size, "%s", eq + 1);
      rc = 0;
      break;
    }
  }
  fclose(f);
  return rc;
}

extern "C" int nmchassis_write_platform_attr(const char *path, const char *key, const char *value) {
  if (!path || !key || !value) return -1;
  // The lock is a file of its own because rename() puts a new file in place of path, and a lock on
  // the old one would no longer hold back later writers. It is left in place afterwards.
  std::string lock_path = std::string(path) + ".lck";
  std::string new_path = std::string(path) + "+";
  int lfd = open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lfd < 0) return -1;
  if (flock(lfd, LOCK_EX) != 0) {
    close(lfd);
    return -1;
  }
  int rc = -1;
  int nfd = open(new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // Once fdopen() succeeds the stream owns the descriptor and fclose() closes it; if it fails, the
  // descriptor has to be closed by hand.
  FILE *out = nfd >= 0 ? fdopen(nfd, "w") : nullptr;
  if (!out) {
    if (nfd >= 0) close(nfd);
  } else {
    // The new setting goes first and the kept lines follow, so a changed key moves to the top of
    // the file.
    bool ok = fprintf(out, "%s=%s\n", key, value) >= 0;
    size_t klen = strlen(key);
    // A file that cannot be opened is no error here: the result then holds just the new setting.
    if (FILE *in = fopen(path, "re")) {
      char *line = nullptr;
      size_t cap = 0;
      ssize_t n;
      while (ok && (n = getline(&line, &cap, in)) > 0) {
        char *eq = strchr(line, '=');
        // Lines without '=' are not carried over into the new file.
        if (!eq) continue;
        // Old settings of this key are skipped, duplicates included, so it appears once in the
        // result.
        if ((size_t)(eq - line) == klen && memcmp(line, key, klen) == 0) continue;
        // A last line without a newline gets one, so that the result ends in a complete line.
        ok = fputs(line, out) >= 0 && (line[n - 1] == '\n' || fputc('\n', out) != EOF);
      }
      free(line);
      fclose(in);
    }
    // ok stands last so that the flush and sync run even after an earlier error. The sync comes
    // before the rename, so the data is on its way to disk before the new file takes over the
    // name.
    ok = fflush(out) == 0 && fsync(fileno(out)) == 0 && ok;
    ok = fclose(out) == 0 && ok;
    // A new file that could not be written in full never replaces the old one.
    if (ok)
      rc = rename(new_path.c_str(), path);
    else
      unlink(new_path.c_str());
  }
  // The lock is held until after the rename, so the next writer starts from the finished file.
  flock(lfd, LOCK_UN);
  close(lfd);
  return rc == 0 ? 0 : -1;
}

extern "C" int nmchassis_is_node_virt_platform(void) {
  char buf[256];
  if (nmchassis_get_platform_attr(plat_path(NMCHASSIS_CVDM_ATTR_FILE), "platform_type", buf,
                                  sizeof buf) != 0)
    return 0;
  return strcmp(buf, "NODE_VIRTUALIZATION") == 0;
}

extern "C" int nmchassis_get_node_virt_slot(void) {
  // Three bytes leave room for two characters. With two bytes a value such as "12" would be cut to
  // "1" and pass for a valid slot.
  char buf[3];
  if (nmchassis_get_platform_attr(plat_path(NMCHASSIS_CVDM_INTF_FILE), "server", buf, sizeof buf) !=
      0)
    return -1;
  if (strcmp(buf, "0") == 0) return 0;
  if (strcmp(buf, "1") == 0) return 1;
  return -1;
}

extern "C" int nmchassis_get_hosts_address(const char *path, const char *name, char *buf,
                                           size_t size) {
  if (!path || !name || !buf || size == 0) return -1;
  FILE *f = fopen(path, "re");
  if (!f) return -1;
  char line[1024];
  // The address is copied because the line buffer it points into is overwritten by the next read.
  std::string prefix_hit;
  bool have_prefix = false, exact = false;
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '#') continue;
    char *addr = line;
    // Fields are separated by spaces, with the address first. Only the first host name after it is
    // looked at.
    char *p = strchr(line, ' ');
    if (!p || p == addr) continue;
    *p++ = '\0';
    while (*p == ' ')
      p++;
    char *host = p;
    while (*p && *p != ' ')
      p++;
    *p = '\0';
    size_t hl = strlen(host);
    if (hl && host[hl - 1] == '\n') host[--hl] = '\0';
    // An empty host name names nothing; an exact name beats a prefix.
    if (hl == 0 || strncmp(name, host, hl) != 0) continue;
    if (name[hl] == '\0') {
      snprintf(buf, size, "%s", addr);
      exact = true;
      break;
    }
    if (!have_prefix) {
      prefix_hit = addr;
      have_prefix = true;
    }
  }
  fclose(f);
  if (exact) return 0;
  if (!have_prefix) return -1;
  snprintf(buf, size, "%s", prefix_hit.c_str());
  return 0;
}

extern "C" uint32_t nmchassis_get_node_virt_address(const char *name, char *buf, size_t size) {
  // The buffer gets a readable default at once, so it is filled on the failure paths too.
  if (buf && size) snprintf(buf, size, "%s", "0.0.0.0");
  if (!name) return 0;
  char key[512];
  snprintf(key, sizeof key, "%s_address", name);
  char text[32];
  // The hosts file is searched only when the interface file has no entry for the key. An entry
  // that is found but does not parse as an address ends in failure without trying the hosts file.
  if (nmchassis_get_platform_attr(plat_path(NMCHASSIS_CVDM_INTF_FILE), key, text, sizeof text) !=
          0 &&
      nmchassis_get_hosts_address(plat_path(NMCHASSIS_HOSTS_FILE), name, text, sizeof text) != 0)
    return 0;
  struct in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1 || a.s_addr == 0) return 0;
  if (buf && size) snprintf(buf, size, "%s", text);
  return a.s_addr;
}
