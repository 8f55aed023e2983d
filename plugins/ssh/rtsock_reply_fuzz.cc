// Fuzz target: single routing-socket replies, as each lookup of the client
// and of the routing-instance functions reads and decodes its own, against
// the in-process stand-in kernel. Byte 0 picks the lookup (low four bits) and
// the dialect the kernel answers in (bits 4 and 5); the rest is laid over the
// kernel's own answer by XOR (a zero keeps a byte, bytes past its end are
// added), so the reply keeps the kind and sequence its request expects while
// the fuzzer changes what it carries. An empty rest is the answer as it is.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <quarn/rts_sys.h>
#include <quarn/rtslib.h>
#include <quarn/rtslib_idl.h>
#include <quarn/rtslib_if.h>
#include <quarn/rtsock_sim.h>
#include <quarn/vrfshim.h>

namespace {

void quiet(rtslib_cookie *, void *, uint32_t, const char *) {}

struct World {
  rts::sim::Session session;
  rts::sim::Attach attach{session};
  const uint8_t *over = nullptr; // laid over the next answer
  size_t over_len = 0;
  bool inner = false;
  World() {
    setenv("QUARN_SYSLOG_FILE", "/dev/null", 1); // the lookups' reports
    rtslib_set_default_err_cb(quiet, nullptr);
    const char *ifls[] = {"70:dev7:0:snmp=700", "71:dev7:1:lr=1:uidx=70", "72:dev8:0:flags=1"};
    for (const char *t : ifls) {
      rts::sim::Ifl l;
      if (rts::sim::parse_ifl(t, &l)) session.cfg.ifls.push_back(l);
    }
    rts::sim::Ifd d;
    if (rts::sim::parse_ifd("7:dev7", &d)) session.cfg.ifds.push_back(d);
    const char *iffs[] = {"70:2", "70:28", "71:2:flags=536870912"};
    for (const char *t : iffs) {
      rts::sim::Iff f;
      if (rts::sim::parse_iff(t, &f)) session.cfg.iffs.push_back(f);
    }
    const char *rtbs[] = {"default:2:0:0", "blue:2:5:0", "blue:28:6:0", "lr1/default:2:7:1",
                          "lr1/blue:2:8:1"};
    for (const char *t : rtbs) {
      rts::sim::Rtb r;
      if (rts::sim::parse_rtb(t, &r)) session.cfg.rtbs.push_back(r);
    }
    session.handler = [this](rts::sim::Session &s, const rts::sim::Bytes &msg,
                             std::vector<rts::sim::Bytes> &out) {
      if (inner) return false;
      inner = true;
      rts::sim::Result r = s.on_message(msg.data(), msg.size());
      inner = false;
      out = r.replies;
      if (over_len && out.empty()) out.emplace_back();
      if (over_len) {
        rts::sim::Bytes &b = out.front();
        for (size_t i = 0; i < over_len; i++) {
          if (i < b.size())
            b[i] ^= over[i];
          else
            b.push_back(over[i]);
        }
      }
      over_len = 0;
      return true;
    };
  }
};

void lookup(unsigned which, rtslib_cookie *h) {
  void *reply = nullptr;
  uint32_t len = 0;
  switch (which) {
  case 0: {
    ifl_msg *m = nullptr;
    if (rtslib_iflm_get_by_index(h, 70, RTM_OP_GET, &m, nullptr) == 0) rtslib_msg_idl_release(h, m);
    break;
  }
  case 1: {
    ifl_msg *m = nullptr;
    if (rtslib_iflm_get_by_name(h, "dev7", 1, RTM_OP_GET, &m, nullptr) == 0)
      rtslib_msg_idl_release(h, m);
    break;
  }
  case 2: {
    ifdev_msg *m = nullptr;
    if (rtslib_ifdm_get_by_index(h, 7, RTM_OP_GET, &m, nullptr) == 0) rtslib_msg_idl_release(h, m);
    break;
  }
  case 3: {
    iff_msg *m = nullptr;
    if (rtslib_iffm_get_by_index(h, 70, 2, RTM_OP_GET, &m, &len) == 0) rtslib_msg_idl_release(h, m);
    break;
  }
  case 4: {
    uint32_t donor = 0;
    (void)rtslib_unnum_get_donor_ifl_idx(h, 71, 2, &donor);
    break;
  }
  case 5:
    if (rtslib_rtbm_get_by_name(h, 2, "blue", &reply, nullptr) == 0 && reply)
      rtslib_msg_idl_release(h, reply);
    break;
  case 6:
    if (rtslib_rtbm_get_by_index(h, 28, 6, RTM_OP_GET, &reply, nullptr) == 0 && reply)
      rtslib_msg_idl_release(h, reply);
    break;
  case 7:
    (void)vrf_getindexbyvrfname("blue", "lr1", AF_INET);
    break;
  case 8: {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
      (void)vrf_setsocketbyvrfname(s, "blue", nullptr);
      (void)vrf_setsocketbylrname(s, "lr1");
      rts_sys_close(s);
    }
    break;
  }
  case 9: { // a raw get and its reply through the bounded and the long reader
    rts::sim::Bytes q = rts::sim::raw_message(RTM_TYPE_IFLOGICAL, RTM_OP_GET, 1, 24);
    uint8_t buf[RTSLIB_READ_BUF_LEN];
    if (rtslib_write(h, q.data(), (uint32_t)q.size()) >= 0) {
      len = sizeof buf;
      (void)rtslib_msg_read(h, buf, &len);
    }
    break;
  }
  case 10: {
    rts::sim::Bytes q = rts::sim::raw_message(RTM_TYPE_IFLOGICAL, RTM_OP_GET, 2, 24);
    if (rtslib_write(h, q.data(), (uint32_t)q.size()) >= 0) {
      (void)rtslib_long_msg_read(h, &reply, &len);
      if (reply) rtslib_msg_free(h, reply); // handed out with a sequence mismatch too
    }
    break;
  }
  default: {
    char name[64];
    (void)rtslib_if_indextoname(70, name);
    (void)rtslib_if_nametoindex("dev7.1");
    break;
  }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *w = new World();
  if (size < 1 || size > RTSLIB_READ_BUF_LEN + 1) return 0; // one reply past the bounded read
  static const rts::sim::Config::Dialect dialects[] = {
      rts::sim::Config::kSame, rts::sim::Config::kIdr, rts::sim::Config::kTlv,
      rts::sim::Config::kSame};
  w->session.cfg.reply_dialect = dialects[(data[0] >> 4) & 3];
  w->over = data + 1;
  w->over_len = size - 1;
  rtslib_cookie *h = rtslib_open(3);
  if (h) {
    lookup(data[0] & 15, h);
    rtslib_close(h);
  }
  w->over_len = 0;
  w->session.requests.clear();
  return 0;
}
