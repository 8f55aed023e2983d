// Renders fuzz input twice: as a raw kernel message and, decoded in IDR
// form as the type its first byte picks, as a decoded record.
#include "fmt_internal.h"

#include <quarn/idl_reflect.h>
#include <quarn/rts_format.h>
#include <quarn/rts_idl_gen.h>

#include <cstring>
#include <vector>

namespace {
int no_resolve(const uint8_t *, char *, uint32_t) {
  return -1;
}
void quiet(rtslib_cookie *, void *, uint32_t, const char *) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *const kTypes[] = {
      "rtb_msg",    "rt_msg",   "dfw_msg",       "ifdest_msg",    "ifvc_msg",       "ntbl_msg",
      "sample_msg", "ifvp_msg", "stp_msg",       "vlan_msg",      "mesh_group_msg", "analyzer_msg",
      "bd_msg",     "ifbd_msg", "fc_fabric_msg", "pktinject_msg", "ifdev_msg",      "ifl_msg",
      "iff_msg",    "ifa_msg",  "gencfg_msg",    "rnh_msg",       "rnhc_msg",       "res_msg_zeno"};
  static rtslib_cookie *h = [] {
    rtslib_format_set_resolver(no_resolve);
    rtslib_cookie *c = rtslib_cookie_create();
    c->err_cb = quiet;
    return c;
  }();
  if (size < 1) return 0;
  char text[512];
  std::vector<uint8_t> raw(data + 1, data + size);
  if (raw.size() >= RTSLIB_HDR_LEN) {
    uint32_t total;
    memcpy(&total, raw.data() + 8, 4);
    if (total > raw.size()) { // the caller's message holds its total length
      total = uint32_t(raw.size());
      memcpy(raw.data() + 8, &total, 4);
    }
    // raw bodies only: the other types are decoded records
    static const uint8_t kRaw[] = {0,  16, 20, 26, 31, 32, 34, 36, 37, 38,
                                   39, 41, 43, 47, 53, 71, 85, 103};
    raw[5] = kRaw[raw[5] % sizeof kRaw];
    rtslib_format_output(h, text, uint32_t(data[0]) * 2 + 1, 4, raw.data());
  }
  size_t n;
  const idl_type *const *types = rts_idl_types(&n);
  const idl_type *t =
      quarn::idl::find_type(types, n, kTypes[data[0] % (sizeof kTypes / sizeof *kTypes)]);
  if (!t || !t->idr) return 0;
  std::vector<uint64_t> rec(t->size / 8 + 2, 0);
  quarn::idl::Heap heap;
  int32_t r = idl_decode(t->idr, t, rec.data(), nullptr, data + 1, uint32_t(size - 1),
                         quarn::idl::Heap::alloc_cb, &heap);
  if (r >= 0) { // the header names the message type the record serves
    uint8_t *hdr = reinterpret_cast<uint8_t *>(rec.data());
    const char *want;
    bool ok = true;
    if (quarn::rtsfmt::body_kind(hdr[RTSH_OFF_TYPE], &want) != quarn::rtsfmt::BodyKind::none &&
        (!want || strcmp(want, t->name) != 0)) {
      ok = false; // a record is rendered only as a type it serves
      for (unsigned mt = 0; mt < 256 && !ok; mt++)
        if (quarn::rtsfmt::body_kind(uint8_t(mt), &want) == quarn::rtsfmt::BodyKind::record &&
            strcmp(want, t->name) == 0) {
          hdr[RTSH_OFF_TYPE] = uint8_t(mt);
          ok = true;
        }
    }
    if (ok) rtslib_format_output(h, text, sizeof text, 4, rec.data());
  }
  idl_release(t->idr, t, rec.data(), nullptr, quarn::idl::Heap::free_cb, &heap);
  return 0;
}
