/*
 * Classifies TNP addresses by the chassis and domain encoded in them, builds this engine's own
 * address and reports on the other engine. Restriction depends on the local chassis role: 1 is
 * restricted, 0 is not, and -1 means a null or non-TNP address. The peer checks say yes at once in
 * a cluster or multichassis virtual chassis; otherwise they read hw.ore values, where a failed
 * read means no.
 */
#include "quarn/re_peer.h"

#include <cstring>

#include "plat_internal.h"
#include "quarn/mchassis.h"
#include "quarn/nmchassis.h"
#include "quarn/plat_const.h"

using quarn::plat::sysctl_int;
using quarn::plat::sysctl_int_or;

namespace {

bool is_domain_addr(tnp_addr_t a) {
  unsigned cid = tnp_addr_get_cid(a) & 0x3f; // bits 24-29
  return cid == 62 || cid == 31;
}
unsigned psd_of(tnp_addr_t a) {
  return a >> 8 & 0x1f;
}

} // namespace

extern "C" int mchassis_is_tnp_restricted(const struct sockaddr *peer) {
  if (!peer) return -1;
  const unsigned char *b = reinterpret_cast<const unsigned char *>(peer);
  if (b[1] != QUARN_AF_TNP) return -1;
  tnp_addr_t a;
  memcpy(&a, b + 4, sizeof a);
  // Domain 0 and domains above 10 are not restricted in this branch.
  if (mchassis_is_rsd() || (mchassis_is_lcc() && mchassis_is_system_domain()))
    return is_domain_addr(a) && psd_of(a) >= 1 && psd_of(a) <= 10;
  if (mchassis_is_psd()) {
    static const unsigned kRePeers[] = {0, 1, 2, 3, 4, 16, 34};
    // Nodes 4 and 5 are the engines in slots 0 and 1; other nodes of a listed chassis fall
    // through.
    for (unsigned cid : kRePeers)
      if (a == (cid << 24 | 4) || a == (cid << 24 | 5)) return 1;
    if (is_domain_addr(a)) return psd_of(a) != (unsigned)mchassis_get_local_psd_id();
    return 0;
  }
  return 0;
}

extern "C" int tnp_addr_is_lcc_cid(tnp_addr_t addr) {
  unsigned cid = tnp_addr_get_cid(addr);
  return cid >= mchassis_lcc_cid_min() && cid <= mchassis_lcc_cid_max();
}

extern "C" tnp_addr_t mchassis_get_re_tnp_addr(void) {
  if (mchassis_is_system_domain()) return (tnp_addr_t)sysctl_int_or("net.tnp.tnp_local_addr", 0);
  int slot = mchassis_get_re_slot();
  if (slot < 0) return 0;
  // Slot 1 on chassis 2 gives 0x02000005.
  return tnp_addr_set_user_cid(slot == 0 ? 4 : 5, mchassis_get_chassis_id() & 0xff);
}

extern "C" tnp_addr_t nmchassis_get_local_re_tnp_addr(void) {
  return nmchassis_cluster_is_enabled() ? nmchassis_make_local_tnp_addr(1)
                                        : mchassis_get_re_tnp_addr();
}

extern "C" int other_re_alive(void) {
  int v;
  return sysctl_int("hw.ore.alive", &v) && v != 0;
}
extern "C" int other_re_present(void) {
  int v;
  return sysctl_int("hw.ore.present", &v) && v != 0;
}
extern "C" int peer_re_alive(void) {
  return nmchassis_cluster_is_enabled() || nmchassis_is_mc_virtual_chassis() || other_re_alive();
}
extern "C" int peer_re_present(void) {
  return nmchassis_cluster_is_enabled() || nmchassis_is_mc_virtual_chassis() || other_re_present();
}
