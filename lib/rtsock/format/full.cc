// Long-form renderers of the statistics and interface-device messages.
#include "fmt_view.h"

#include <quarn/rts_format.h>
#include <quarn/rts_format_full.h>
#include <quarn/rts_idl_gen.h>

#include <cinttypes>
#include <cstring>

namespace {

constexpr const char kTooSmall[] = "output full buffer too small for format!\n";

// Reports a text that did not fit and returns -1, so that a renderer can end with it directly.
// What was already written stays in the caller's buffer.
int too_small(rtslib_cookie *h) {
  rtslib_err(h, RTSLIB_WARNING, "%s", kTooSmall);
  return -1;
}

const char *kind_name(uint8_t k) {
  static const char *const kNames[] = {"Total ops", "Failed ops", "Vetoed ops", "Locked ops"};
  return k < 4 ? kNames[k] : "Unknown ops";
}

// The first address of a list: its byte 0 is its length, bounded by the
// bytes the record holds.
const char *sockaddr_text(char *text, const sockaddr_idl *a, uint32_t count, uint8_t flag) {
  uint32_t len = 0;
  const uint8_t *b = nullptr;
  // The order of the tests matters: the list pointer and the count come before the first entry is
  // read. An entry without bytes leaves b null and is treated like a missing one.
  if (a && count && a[0].sa && a[0].sa_len) {
    b = a[0].sa;
    // A record of 4 bytes whose first byte says 200 is read as 4 bytes long.
    len = b[0] < a[0].sa_len ? b[0] : a[0].sa_len;
  }
  static const uint8_t kNone[1] = {0};
  // The formatter still gets a valid pointer when there is no address, together with length 0.
  return rtslib_format_sockaddr(text, b ? b : kNone, len, flag);
}

} // namespace

extern "C" {

// Renders a raw statistics message. buf must hold RTSLIB_FMT_FULL_LEN bytes, as no size is passed.
// The result is 0 both for a table and for nothing to print; -1 means a null argument or a text
// that did not fit.
int rtslib_rtsm_format_full_output(rtslib_cookie *h, char *buf, const void *msg) {
  if (!buf || !msg) return -1;
  quarn::rtsfmt::View m = quarn::rtsfmt::msg_view(msg);
  // Returns before the first append, so buf keeps whatever the caller had in it.
  if (!m.get<uint16_t>(24)) return 0;
  char *cur = buf;
  int32_t rem = RTSLIB_FMT_FULL_LEN;
  uint8_t of = m.get<uint8_t>(23);
  // The column titles go out before the counters are looked at. A message of this kind with all
  // counters at zero therefore yields the title line alone.
  if (of == 1) {
    // The precisions cap every column, so the line has 1 + 10 + 2 + 6 * 10 = 73 characters and
    // fits.
    char title[128];
    snprintf(title, sizeof title, "\n%-10.10s:: %9.9s %9.9s %9.9s %9.9s %9.9s %9.9s",
             kind_name(m.get<uint8_t>(22)), "sndpkts", "sndbytes", "sndmaxpkt", "rcvpkts",
             "rcvbytes", "rcvmaxpkt");
    rtslib_fill_format_buf(&cur, &rem, "%s", title);
    if (!cur) return too_small(h);
  }
  uint32_t blk = m.get<uint16_t>(20);
  // The block holds 40-byte records indexed by operation, and record 0 is not read. With the block
  // at 32, operation 2 starts at 32 + 80 = 112.
  auto rec = [&](unsigned op, uint32_t off) { return blk + 40 * op + off; };
  uint64_t sum = 0;
  for (unsigned op = 1; op <= 9; op++)
    sum += m.get<uint64_t>(rec(op, 16)) + m.get<uint64_t>(rec(op, 8));
  // Just packet counts decide whether there is a table; byte counts without packets leave it out,
  // heading included.
  if (!sum) return 0;
  rtslib_fill_format_buf(&cur, &rem, "\n%10.10s:: \n", rtslib_format_rtm_type(of));
  if (!cur) return too_small(h);
  for (unsigned op = 1; op <= 9; op++) {
    uint64_t sp = m.get<uint64_t>(rec(op, 16)), rp = m.get<uint64_t>(rec(op, 8));
    if (!sp && !rp) continue;
    // The maximum packet sizes are u32.
    rtslib_fill_format_buf(
        &cur, &rem, "%10.10s %9" PRIu64 " %9" PRIu64 " %9u %9" PRIu64 " %9" PRIu64 " %9u\n",
        rtslib_format_op(op), sp, m.get<uint64_t>(rec(op, 32)), m.get<uint32_t>(rec(op, 4)), rp,
        m.get<uint64_t>(rec(op, 24)), m.get<uint32_t>(rec(op, 0)));
    if (!cur) return too_small(h);
  }
  return 0;
}

// Unlike the statistics renderer this one takes a decoded record, not raw bytes. buf must again
// hold RTSLIB_FMT_FULL_LEN bytes.
int rtslib_ifdm_format_full_output(rtslib_cookie *h, char *buf, uint32_t mode, const void *msg) {
  if (!buf || !msg) return -1;
  const auto *d = static_cast<const ifdev_msg *>(msg);
  uint8_t flag = uint8_t(mode & RTSLIB_FMT_MODE_NO_INET);
  // Three separate buffers, because all three texts are used by the one append further down.
  char addr[RTSLIB_FMT_TEXT_LEN], haddr[RTSLIB_FMT_TEXT_LEN], alt[RTSLIB_FMT_TEXT_LEN];
  sockaddr_text(addr, d->addr, d->addr_count, flag);
  sockaddr_text(haddr, d->haddr, d->haddr_count, flag);
  sockaddr_text(alt, d->altaddr, d->altaddr_count, flag);
  // The name may lack a terminator, so its length is the smaller of name_len and the first zero
  // byte. A null name becomes an empty text of length 0.
  int nlen = d->name ? int(strnlen(reinterpret_cast<const char *>(d->name), d->name_len)) : 0;
  const char *name = d->name ? reinterpret_cast<const char *>(d->name) : "";
  const rts_hdr &hd = d->header;
  char *cur = buf;
  int32_t rem = RTSLIB_FMT_FULL_LEN;
  rtslib_fill_format_buf(
      &cur, &rem,
      "%s\nifdm_msglen:\t\t0x%x\nifdm_version:\t\t0x%x\nifdm_type:\t\t0x%x\nifdm_seq:\t\t0x%x\n"
      "ifdm_op:\t\t0x%x\nifdm_id:\t\t0x%x\nifdm_index:\t\t0x%x\nifdm_devflags:\t\t0x%x\n"
      "ifdm_flags:\t\t0x%x\nifdm_generation:\t0x%x\niifdm_snmp_id:\t\t0x%x\n"
      "ifdm_dinfotype:\t\t0x%x\nname: %.*s\naddr: %s\nhaddr: %s\naltaddr: %s\n"
      "ifdm_media_present:\t\t0x%x\nrtsh_info_len:\t\t0x%x\n",
      rtslib_format_rtm_type(hd.rtsh_type), hd.rtsh_msglen, hd.rtsh_version, hd.rtsh_type,
      hd.rtsh_seq, hd.rtsh_op, hd.rtsh_id, d->ifdm_index, d->ifdm_devflags, d->ifdm_flags,
      d->ifdm_generation, d->ifdm_snmp_id.value, d->ifdm_dinfotype, nlen, name, addr, haddr, alt,
      d->media_count, hd.rtsh_info_len);
  if (!cur) return too_small(h);
  return 0;
}

} // extern "C"
