/*
 * Wraps kernel sysctl values in small C functions and answers a few product questions from them.
 * Most simple getters and setters are stamped out from macro lists and end in read_int,
 * write_checked or get_name, which hold the shared rules. Failure is reported in different ways:
 * plain getters give 0, the cvsr calls return an errno value, and name getters return -1 with
 * errno set. Slot, interface names, units and the L2 answer are kept in file-level variables
 * without locking, and reset() puts them back for tests.
 */
#include "quarn/crv_sysctl.h"

#include <cerrno>
#include <cstring>

#include "plat_internal.h"
#include "quarn/mchassis.h"
#include "quarn/product.h"
#include "quarn/test_reset.h"

using quarn::plat::IdSet;
using quarn::plat::sysctl_int;

namespace {

// How a getter turns the integer into its answer: as it is, or as a yes/no test for 1 or 2, for 1,
// or for 2.
enum class Reading { VALUE, IN12, IS1, IS2 };
// What get_name does when the caller's buffer is too small: leave it untouched and succeed, store
// a shortened name, or fail with ERANGE.
enum class Small { KEEP, CUT, REFUSE };

// An unreadable value gives 0, so callers cannot tell it from a real 0. A stored 3 also gives 0
// under IN12, IS1 and IS2, but 3 under VALUE.
int read_int(const char *name, Reading how) {
  int v = 0;
  if (!sysctl_int(name, &v)) return 0;
  switch (how) {
  case Reading::IN12:
    return v == 1 || v == 2;
  case Reading::IS1:
    return v == 1;
  case Reading::IS2:
    return v == 2;
  case Reading::VALUE:
    break;
  }
  return v;
}

// Has two kinds of failure: EINVAL as the return value when the range check refuses, with no
// kernel call made, and -1 with errno when the write fails. Taking long long keeps an unsigned
// argument made from -1 as 4294967295, so an upper limit catches it.
int write_checked(const char *name, long long value, long long lo, long long hi) {
  if (value < lo || value > hi) return EINVAL;
  int32_t v = (int32_t)value;
  return sysctlbyname(name, nullptr, nullptr, &v, sizeof v);
}

// A fill-once copy of an interface name as the kernel reported it.
struct NameCache {
  bool filled = false;
  char name[CRV_SYSCTL_IFNAME_MAX] = {};
  // Length as the kernel gave it, which includes the NUL for a string value.
  size_t len = 0;
};

// One cache per named getter, then the control-plane pair.
#define CRV_IFNAME_SLOT(fn, name, how) slot_##fn,
// The list gives each named getter its index, so slot_cplane equals their count and the array
// needs two more places for the pair.
enum { CRV_SYSCTL_IFNAMES(CRV_IFNAME_SLOT) slot_cplane };
NameCache name_caches[slot_cplane + 2];

// Fills the cache on first success and serves later calls from it; a failed read leaves it
// unfilled, so the next call tries again. The full length goes to *len before the size policy is
// applied, so the caller learns the needed size even when nothing is copied or ERANGE is returned.
int get_name(NameCache &c, const char *sysctl, Small how, char *buf, size_t *len) {
  if (!buf || !len || *len == 0) {
    errno = EINVAL;
    return -1;
  }
  if (!c.filled) {
    memset(c.name, 0, sizeof c.name);
    size_t n = sizeof c.name;
    if (sysctlbyname(sysctl, c.name, &n, nullptr, 0) != 0) return -1;
    c.name[sizeof c.name - 1] = '\0';
    c.len = n;
    c.filled = true;
  }
  // The capacity must be saved here because the next line overwrites it.
  size_t size = *len;
  *len = c.len;
  switch (how) {
  case Small::KEEP:
    if (c.len <= size) memcpy(buf, c.name, c.len);
    return 0;
  case Small::CUT:
    if (c.len != 0) {
      size_t n = strnlen(c.name, sizeof c.name);
      // Leaves room for the NUL: em0x0 in a 4-byte buffer becomes em0.
      if (n >= size) n = size - 1;
      memcpy(buf, c.name, n);
      buf[n] = '\0';
    }
    return 0;
  case Small::REFUSE:
    if (size < c.len) {
      errno = ERANGE;
      return -1;
    }
    memcpy(buf, c.name, c.len);
    return 0;
  }
  return 0;
}

// Here and in l2ng, -1 means not known yet; a vpls_mode of 0 likewise means read again.
int re_slot = -1;
bool units_filled = false;
unsigned units[3]; // global, iri2, local
int l2ng = -1;
int vpls_mode = 0;

void reset() {
  re_slot = -1;
  units_filled = false;
  l2ng = -1;
  vpls_mode = 0;
  for (auto &c : name_caches)
    c = NameCache{};
}
QUARN_TEST_RESET(reset);

// Pairs are inclusive ranges of product ids: {35, 46} holds both 35 and 46, but not 47.
const IdSet kMgmtIfProducts = {
    {35, 46},   {75, 78},   {80, 81},   {83, 84},   {87, 87},   {91, 91},   {93, 93},   {96, 96},
    {100, 101}, {107, 107}, {109, 109}, {111, 117}, {119, 119}, {125, 126}, {134, 136}, {142, 148},
    {157, 160}, {162, 166}, {168, 168}, {175, 176}, {178, 178}, {203, 204}};
const IdSet kL2ngProducts = {{34, 34},   {47, 47},   {50, 51},   {84, 84},   {86, 86},   {96, 97},
                             {127, 127}, {136, 136}, {140, 151}, {157, 160}, {165, 168}, {172, 175},
                             {177, 178}, {200, 201}, {203, 214}, {221, 226}, {229, 230}};

// Gives 0 when there is no product row; neither product set contains 0.
int product_id() {
  product_info_t *row = product_infop ? product_infop : product_info_data();
  return row ? row->product_id : 0;
}

} // namespace

extern "C" {

#define CRV_DEF_GET(fn, name, how)                                                                 \
  int fn(void) {                                                                                   \
    return read_int(name, Reading::how);                                                           \
  }
CRV_SYSCTL_GETTERS(CRV_DEF_GET)

#define CRV_DEF_SET(fn, type, name, lo, hi)                                                        \
  int fn(type value) {                                                                             \
    return write_checked(name, (long long)value, lo, hi);                                          \
  }
CRV_SYSCTL_SETTERS(CRV_DEF_SET)

#define CRV_DEF_CVSR(get, set, name)                                                               \
  int get(unsigned int *out) {                                                                     \
    if (out) *out = 0;                                                                             \
    size_t n = sizeof *out;                                                                        \
    return sysctlbyname(name, out, out ? &n : nullptr, nullptr, 0) == 0 ? 0 : errno;               \
  }                                                                                                \
  int set(unsigned int value) {                                                                    \
    return sysctlbyname(name, nullptr, nullptr, &value, sizeof value) == 0 ? 0 : errno;            \
  }
CRV_SYSCTL_CVSR_VALUES(CRV_DEF_CVSR)

#define CRV_DEF_IFNAME(fn, name, how)                                                              \
  int fn(char *buf, size_t *len) {                                                                 \
    return get_name(name_caches[slot_##fn], name, Small::how, buf, len);                           \
  }
CRV_SYSCTL_IFNAMES(CRV_DEF_IFNAME)

int crv_sysctl_get_re_cplane_ifd_name(char *buf, size_t *len, unsigned int which) {
  static const char *const names[2] = {"hw.re.to_pfe_ifd_name", "hw.re.to_ore_ifd_name"};
  if (which > 1) {
    errno = EINVAL;
    return -1;
  }
  return get_name(name_caches[slot_cplane + which], names[which], Small::REFUSE, buf, len);
}

int crv_sysctl_gnf(void) {
  return mchassis_is_psd() ? 1 : 0;
}

// Keeps only a valid slot. A failed read or a negative value gives -1 and is tried again on the
// next call.
int crv_sysctl_get_re_slotid(void) {
  if (re_slot >= 0) return re_slot;
  int v;
  if (!sysctl_int("hw.re.slotid", &v) || v < 0) return -1;
  return re_slot = v;
}

int crv_sysctl_get_vc_member_id(void) {
  int v;
  return sysctl_int("hw.vc.member_id", &v) && v >= 0 ? v : -1;
}

int crv_sysctl_get_virt_cplane_if_units(unsigned int *local, unsigned int *iri2,
                                        unsigned int *global) {
  if (!units_filled) {
    static const char *const names[3] = {"hw.re.virt_bme_ifd_global_unit",
                                         "hw.re.virt_bme_ifd_iri2_unit",
                                         "hw.re.virt_bme_ifd_local_unit"};
    // Reads into a local array first, so a failure on the second or third value leaves nothing
    // half filled.
    unsigned v[3];
    for (int i = 0; i < 3; i++) {
      size_t n = sizeof v[i];
      if (sysctlbyname(names[i], &v[i], &n, nullptr, 0) != 0) return -1;
    }
    memcpy(units, v, sizeof units);
    units_filled = true;
  }
  if (global) *global = units[0];
  if (iri2) *iri2 = units[1];
  if (local) *local = units[2];
  return 0;
}

// The first three answers all come from the third word: 3 gives gt0 and gt1 but not eq2. On
// failure the outputs are not touched.
int crv_sysctl_cvsr_auto_ka_status_get(int *gt0, int *gt1, int *eq2, int *word1, int *word0) {
  int32_t w[3];
  size_t n = sizeof w;
  if (sysctlbyname("net.cvsr.auto_merge_status", w, &n, nullptr, 0) != 0) return errno;
  if (gt0) *gt0 = w[2] > 0;
  if (gt1) *gt1 = w[2] > 1;
  if (eq2) *eq2 = w[2] == 2;
  if (word1) *word1 = w[1];
  if (word0) *word0 = w[0];
  return 0;
}

// Builds a fixed record: payload from byte 0, its length at 100 and the protocol at 104, both low
// byte first, and the name from 106. Unused bytes stay 0. Lengths are checked before any copying,
// which keeps the parts from running into each other.
int crv_sysctl_cvsr_ka_fmt(const char *name, size_t name_len, int16_t protocol, const void *payload,
                           size_t payload_len) {
  if (name_len > CRV_SYSCTL_KA_NAME_MAX || payload_len > CRV_SYSCTL_KA_PAYLOAD_MAX) return EINVAL;
  uint8_t rec[CRV_SYSCTL_KA_RECORD_SIZE] = {};
  // A length of -1 tells that there is no payload, for a null pointer and for a zero length alike.
  int32_t plen = -1;
  if (payload && payload_len) {
    memcpy(rec, payload, payload_len);
    plen = (int32_t)payload_len;
  }
  for (int i = 0; i < 4; i++)
    rec[100 + i] = (uint8_t)((uint32_t)plen >> (8 * i));
  rec[104] = (uint8_t)protocol;
  rec[105] = (uint8_t)((uint16_t)protocol >> 8);
  if (name) memcpy(rec + 106, name, strnlen(name, name_len));
  return sysctlbyname("net.cvsr.cvsm_reg_proto_ka", nullptr, nullptr, rec, sizeof rec) == 0 ? 0
                                                                                            : errno;
}

int crv_sysctl_set_live_core(const char *name) {
  if (!name || name[0] == '0') return EINVAL;
  return sysctlbyname("kern.live_core_dump", nullptr, nullptr, name, strlen(name));
}

int crv_chassis_is_zyk_modular(void) {
  if (product_id() != 169) return 0;
  uint8_t v = 0;
  return product_hwattr_get("platform.is_modular_chassis", &v, 1) == 0 ? v : 0;
}

int crv_is_ifname_mgmt_intf(const char *ifname) {
  int p = product_id();
  if (p == 0 || !ifname) return 0;
  bool fetch = kMgmtIfProducts.has(p) || (p == 169 && zyk_sub_model_is_switching());
  if (!fetch) return 0;
  char name[CRV_SYSCTL_IFNAME_MAX];
  size_t len = sizeof name;
  // A length above the buffer means the getter may have copied nothing, so name must not be read
  // then.
  if (crv_sysctl_get_re_mgmt_if_name(name, &len) != 0 || len < 2 || len > sizeof name) return 0;
  // The length includes the NUL, which makes this a whole-name match: fxp0 does not match fxp0.0.
  return strncmp(ifname, name, len) == 0;
}

// The answer depends on the product and is kept in l2ng, except for 184, which keeps its bridge
// mode instead. A failed attribute read on 169 returns -1 and leaves l2ng unset, so it is retried.
int crv_l2ng_capable(void) {
  if (l2ng >= 0) return l2ng;
  int p = product_id();
  if (p == 21 || p == 33 || p == 48) {
    int v = 0;
    l2ng = sysctl_int("hw.chassis.network_services_lan", &v) && v == 1;
  } else if (p == 169) {
    int32_t v = -1;
    int rc = product_hwattr_get("global.is_l2ng_product", &v, sizeof v);
    if (errno == ENOENT)
      l2ng = 1;
    else if (rc == 0)
      l2ng = v;
    else
      return -1;
  } else if (kL2ngProducts.has(p)) {
    l2ng = 1;
  } else if (p == 184) {
    // Mode 0 is read again on each call; once nonzero, the mode stays for good.
    if (vpls_mode == 0)
      vpls_mode = quarn::plat::sysctl_int_or("net.vpls.vpls_pfe_l2_bridge_mode", 0);
    return vpls_mode == 1;
  } else {
    l2ng = 0;
  }
  return l2ng;
}

} // extern "C"
