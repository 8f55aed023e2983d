// Fuzz target: what the kernel hands back many messages at a time, through
// the client's own calls against the in-process stand-in kernel. Byte 0
// chooses the road: the interface dump (the bytes are the sysctl's answer)
// split by rtslib_msg_list_fillin and read by if_nameindex and by index, or
// the replies of a bulk vector write (the bytes are one packet of packed
// replies) split by the bulk reader; byte 1 shapes the vector.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <quarn/rts_sys.h>
#include <quarn/rtslib_idl.h>
#include <quarn/rtslib_if.h>
#include <quarn/rtsock_sim.h>

namespace {

void quiet(rtslib_cookie *, void *, uint32_t, const char *) {}

struct World {
  rts::sim::Session session;
  rts::sim::Attach attach{session};
  rtslib_cookie *bulk = nullptr;
  const uint8_t *reply = nullptr; // the packet the next bulk write is answered with
  size_t reply_len = 0;
  World() {
    setenv("QUARN_SYSLOG_FILE", "/dev/null", 1); // the lookups' reports
    session.cfg.pack_replies = 64;
    session.handler = [this](rts::sim::Session &, const rts::sim::Bytes &,
                             std::vector<rts::sim::Bytes> &out) {
      if (reply) out.emplace_back(reply, reply + reply_len);
      reply = nullptr;
      return true;
    };
    rtslib_cookie *c = rtslib_cookie_create();
    if (!c) abort();
    c->err_cb = quiet;
    bulk = rtslib_set_defaults(c, 3);
    if (!bulk || rtslib_set_sync_mode(bulk, RTS_SYNC_BULK_ENABLE) != 0) abort();
  }
};

void dump(World &w, const uint8_t *data, size_t size) {
  w.session.cfg.dump_bytes.assign(data, data + size);
  if (struct if_nameindex *l = rtslib_if_nameindex()) {
    for (struct if_nameindex *p = l; p->if_name; p++)
      (void)strlen(p->if_name);
    if_freenameindex(l);
  }
  // The list itself, every item reached through the accessor.
  rtslib_msg_list *l = nullptr;
  if (rtslib_ifxm_get_all(w.bulk, &l, 2) == 0) {
    for (int32_t i = -1; i <= l->count; i++)
      (void)rtslib_msg_list_get_by_index(l, i);
    rtslib_msg_list_free(w.bulk, l);
  }
}

void bulk(World &w, uint8_t mode, uint8_t shape, const uint8_t *data, size_t size) {
  // Up to eight kind-0 requests (bits 0-2); the first and those the bits 3-7
  // pick ask for a reply; with bit 1 of byte 0 a mask array takes the masks
  // of TLV replies.
  int n = 1 + (shape & 7);
  std::vector<rts_base> msgs((size_t)n);
  std::vector<rtslib_bulk_iov> iov((size_t)n);
  for (int i = 0; i < n; i++) {
    msgs[(size_t)i] = rts_base{};
    msgs[(size_t)i].hdr.rtsh_op = RTM_OP_GET;
    msgs[(size_t)i].hdr.rtsh_seq = (uint32_t)i;
    iov[(size_t)i].msg = &msgs[(size_t)i];
    bool ask = i == 0 || ((shape >> (3 + i % 5)) & 1);
    iov[(size_t)i].reply = ask ? &iov[(size_t)i].reply : nullptr;
  }
  std::vector<void *> masks((size_t)n, nullptr);
  w.reply = data;
  w.reply_len = size;
  rtslib_msg_writev_idl(w.bulk, n, iov.data(), (mode & 2) ? masks.data() : nullptr);
  w.reply = nullptr;
  for (auto &e : iov)
    if (e.reply && e.reply != &e.reply) rtslib_msg_idl_release(w.bulk, e.reply);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *w = new World();
  if (size < 2 || size > 60000) return 0; // one packet of the stand-in's socket
  if (data[0] & 1)
    bulk(*w, data[0], data[1], data + 2, size - 2);
  else
    dump(*w, data + 1, size - 1);
  // Nothing left queued or recorded for the next input.
  w->session.requests.clear();
  char drain[65536];
  while (rts_sys_read(w->bulk->fd, drain, sizeof drain) > 0) {
  }
  return 0;
}
