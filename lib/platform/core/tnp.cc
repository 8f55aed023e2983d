/*
 * Reads the chassis id and the PSD id through sysctls, caches both, and packs them into tnp
 * addresses. The top byte of an address holds the chassis id, bits 8 to 12 the PSD id and the low
 * six bits the node. tnp_addr_set_cid uses both cached getters, while the other address functions
 * only move bits.
 */
#include "quarn/tnp.h"

#include <cerrno>
#include <syslog.h>

#include "plat_internal.h"
#include "quarn/plat_syslog.h"
#include "quarn/test_reset.h"

namespace {
bool cid_read = false;
unsigned cid_cache = 0;
bool psd_read = false;
unsigned psd_cache = 0;

void reset() {
  cid_read = psd_read = false;
  cid_cache = psd_cache = 0;
}
QUARN_TEST_RESET(reset);
} // namespace

extern "C" unsigned int tnp_get_cid(void) {
  if (!cid_read) {
    // Set before the read, so a failure also counts and later calls return 0 without another
    // sysctl.
    cid_read = true;
    int v;
    if (quarn::plat::sysctl_int("net.tnp.tnp_chassis_id", &v)) {
      cid_cache = v == TNP_CID_PSD ? 0 : (unsigned)v & 0xff;
    } else {
      int err = errno;
      plat_syslog(LOG_WARNING, "%s: error (%d)", "tnp_get_cid", err);
      errno = err;
      cid_cache = 0;
    }
  }
  return cid_cache;
}

extern "C" unsigned int tnp_get_psdid(void) {
  if (!psd_read) {
    int v;
    if (!quarn::plat::sysctl_int("hw.re.sd_psd_id", &v)) {
      int err = errno;
      plat_syslog(LOG_WARNING, "%s: error (%d)", "tnp_get_psdid", err);
      errno = err;
      return 0;
    }
    // Set only after a success, so a failed read is tried again on the next call.
    psd_read = true;
    psd_cache = (unsigned)v & 0xff;
  }
  return psd_cache;
}

extern "C" unsigned int tnp_addr_get_cid(tnp_addr_t addr) {
  return addr >> 24;
}

extern "C" unsigned int tnp_addr_get_node(tnp_addr_t addr) {
  return addr & 0x3f;
}

extern "C" tnp_addr_t tnp_addr_set_user_cid(tnp_addr_t addr, unsigned int cid) {
  return (tnp_addr_t)(cid & 0xff) << 24 | (addr & 0x3f);
}

extern "C" tnp_addr_t tnp_addr_set_cid(tnp_addr_t a) {
  unsigned c = tnp_get_cid() & 0xff;
  unsigned p = tnp_get_psdid() & 0xff;
  tnp_addr_t b = (a & 0x00ff1f3fu) | (tnp_addr_t)(c & 0x3f) << 24;
  // A PSD id of 1 to 10 replaces the chassis id: ids 2 and 4 turn 0x00000005 into 0x3e000405.
  if (p < 1 || p > 10) return b;
  unsigned given_cid = a >> 24 & 0x3f;
  unsigned given_psd = a >> 8 & 0x1f;
  if ((given_cid == TNP_CID_PSD || given_cid == 31) && given_psd != 0)
    plat_syslog(LOG_WARNING, "%s: Overwriting PSD ID %d passed by user", "tnp_addr_set_cid",
                (int)given_psd);
  return (tnp_addr_t)TNP_CID_PSD << 24 | (tnp_addr_t)(p & 0x1f) << 8 | (b & 0x00ff003fu);
}
