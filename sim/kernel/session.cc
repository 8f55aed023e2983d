// Protocol core of the stand-in kernel.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarn/rtsock_sim.h"
#include "sim_wire.h"

namespace rts::sim {

using namespace wire;

namespace {
// Version byte per message type 1..108 ('0' stands for no version).
constexpr char kTypeVersions[] = "bhhejkfe0m"
                                 "cccdcdccee"
                                 "eeecdcqcdb"
                                 "bbcbcbcbbc"
                                 "cceccdcccc"
                                 "eefcbidedd"
                                 "dddddddcdd"
                                 "bieeeeecbc"
                                 "bbcbbibbbc"
                                 "00bbbbcbcb"
                                 "bcc00000";
// default_vector() indexes the table with t - 1 for types 1 to 108; sizeof also counts the closing
// NUL, hence the - 1.
static_assert(sizeof kTypeVersions - 1 == 108);

// Appends on a best-effort basis: an empty path turns dumping off, and errors are dropped so that
// they never change the answer to the client. The loop carries on after partial writes and
// interrupted calls.
void append_file(const std::string &path, const uint8_t *p, size_t n) {
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    n -= (size_t)w;
  }
  close(fd);
}
} // namespace

// Byte 0 is the type count and type t sits at index t + 1. Type 9, for example, has '0' in the
// table, so v[10] becomes 0.
Bytes default_vector() {
  Bytes v(kVectorLen, 0);
  v[0] = 109;
  v[1] = 'b';
  for (size_t t = 1; t <= 108; t++)
    v[t + 1] = kTypeVersions[t - 1] == '0' ? 0 : kTypeVersions[t - 1];
  return v;
}

// The buffer is never shorter than the header, yet the length field takes msglen as given, so a
// small msglen yields a message that understates its size. The first four bytes stay zero, which
// is how default_replies() tells a raw message from an enveloped one.
Bytes raw_message(uint8_t type, uint8_t op, uint32_t seq, uint32_t msglen, uint16_t hdrlen,
                  uint8_t version) {
  Bytes m(msglen < kHdrLen ? kHdrLen : msglen, 0);
  m[4] = version;
  m[5] = type;
  m[6] = op;
  put32(&m[8], msglen);
  put32(&m[12], seq);
  put16(&m[20], hdrlen);
  return m;
}

namespace wire {
// The common header of a kind-0 body, written here byte by byte (not through
// the codec, so that the client's encodings are checked by another reader):
// TLV tag, IDR offset and width of each scalar field.
struct HdrField {
  uint32_t tag, off, width;
};
// The fields cover bytes 0 to 22 of the image. Byte 23 is padding and bytes 24 to 27 hold the info
// count, which has no entry here, so header_tlv() does not carry it.
constexpr HdrField kHdr[] = {{1, 0, 4}, {2, 4, 1},  {3, 5, 1},  {4, 6, 1},  {5, 7, 1},
                             {6, 8, 4}, {7, 12, 4}, {8, 16, 4}, {9, 20, 2}, {10, 22, 1}};

// The length field holds n without the padding: a 1-byte value takes 8 + 4 = 12 bytes but states
// length 1. v must not point into out, because the resize may move its storage.
void put_item(Bytes &out, uint32_t tag, const uint8_t *v, uint32_t n) {
  size_t at = out.size();
  out.resize(at + 8 + ((n + 3) & ~3u), 0);
  put32(&out[at], tag);
  put32(&out[at + 4], n);
  if (n) memcpy(&out[at + 8], v, n);
}

// The header's IDR image (28 bytes) out of an enveloped message; false when
// the message is not one this reader understands.
bool header_idr(const Bytes &m, uint8_t *hdr, bool *has_info) {
  *has_info = false;
  if (m.size() < 12) return false;
  uint32_t blen = get32(&m[4]);
  // Subtracting from the size, known to be at least 12 here, cannot wrap, whereas adding 12 to a
  // huge blen could. Bytes beyond the body are tolerated.
  if (blen > m.size() - 12) return false;
  const uint8_t *body = m.data() + 12;
  // Fields absent from a TLV header then read as zero.
  memset(hdr, 0, kIdrHdr);
  if (get32(m.data()) == kMagicIdr) {
    if (blen < kIdrHdr) return false;
    memcpy(hdr, body, kIdrHdr);
    *has_info = get32(body + 24) != 0;
    return true;
  }
  const uint8_t *h = nullptr;
  uint32_t hl = 0;
  if (!each_item(body, blen,
                 [&](uint32_t tag, const uint8_t *v, uint32_t l) {
                   // The first item with tag 1 is the header; later ones are ignored.
                   if (tag == 1 && !h) h = v, hl = l;
                 }) ||
      !h)
    return false;
  // Unknown tags are skipped. A short value leaves the rest of its field zero and a long one is
  // cut to the field's width, so it cannot spill into the next field. On false, hdr may be partly
  // filled and must not be used.
  return each_item(h, hl, [&](uint32_t tag, const uint8_t *v, uint32_t l) {
    if (tag == kTagInfo) *has_info = true;
    for (auto &f : kHdr)
      if (f.tag == tag) memcpy(hdr + f.off, v, l < f.width ? l : f.width);
  });
}

// The length field counts the body alone: a 28-byte body gives a 40-byte message with 28 at offset
// 4.
Bytes envelope(uint32_t magic, uint32_t kind, const Bytes &body) {
  Bytes m(12 + body.size());
  put32(&m[0], magic);
  put32(&m[4], (uint32_t)body.size());
  put32(&m[8], kind);
  if (!body.empty()) memcpy(&m[12], body.data(), body.size());
  return m;
}

Bytes kind0_idr(const uint8_t *hdr) {
  return envelope(kMagicIdr, 0, Bytes(hdr, hdr + kIdrHdr));
}

Bytes header_tlv(const uint8_t *hdr) {
  Bytes items;
  for (auto &f : kHdr)
    put_item(items, f.tag, hdr + f.off, f.width);
  return items;
}

// The ten header fields take 12 bytes each with padding, 120 in all; wrapped as one item they make
// a 128-byte body and a 140-byte message.
Bytes kind0_tlv(const uint8_t *hdr) {
  Bytes items = header_tlv(hdr);
  Bytes body;
  put_item(body, 1, items.data(), (uint32_t)items.size());
  return envelope(kMagicTlv, 0, body);
}
} // namespace wire

Session::Session(Config c) : cfg(std::move(c)) {}

// Answers an enveloped get by echoing it, or by rebuilding it in the other dialect. An unreadable
// message, or an op other than 4 and 5, yields no reply.
std::vector<Bytes> Session::envelope_replies(const Bytes &msg) const {
  std::vector<Bytes> out;
  uint8_t hdr[kIdrHdr];
  bool info;
  if (!header_idr(msg, hdr, &info)) return out;
  uint8_t op = hdr[6];
  if (op != 4 && op != 5) return out;
  uint32_t kind = get32(&msg[8]);
  bool idr = get32(msg.data()) == kMagicIdr;
  // The kind0 builders know only the header, so converting another kind or a message with info
  // would lose content; those are echoed as they came.
  bool convert =
      kind == 0 && !info &&
      ((cfg.reply_dialect == Config::kIdr && !idr) || (cfg.reply_dialect == Config::kTlv && idr));
  if (!convert)
    out.push_back(msg);
  else
    out.push_back(idr ? kind0_tlv(hdr) : kind0_idr(hdr));
  return out;
}

Bytes Session::dump() const {
  Bytes d = cfg.dump_bytes;
  for (uint32_t i = 0; i < cfg.dump_enveloped; i++) {
    uint8_t hdr[kIdrHdr] = {};
    put32(hdr + 12, i + 1); // seq: tells the messages apart
    Bytes m = kind0_idr(hdr);
    d.insert(d.end(), m.begin(), m.end());
  }
  for (uint32_t i = 0; i < cfg.dump_raw; i++) {
    Bytes m = raw_message(6, 0, i + 1, (uint32_t)kHdrLen);
    d.insert(d.end(), m.begin(), m.end());
  }
  return d;
}

// With a null buf this is a size query answered through *len. If the buffer is too small, ENOMEM
// is returned with nothing copied and *len unchanged.
int Session::sysctl_get(const std::string &name, void *buf, size_t *len) {
  if (name.compare(0, strlen(RTS_SYSCTL_IFDUMP_PREFIX), RTS_SYSCTL_IFDUMP_PREFIX) != 0)
    return ENOENT;
  Bytes d = dump();
  Bytes i = interface_dump((uint32_t)atoi(name.c_str() + strlen(RTS_SYSCTL_IFDUMP_PREFIX)));
  d.insert(d.end(), i.begin(), i.end());
  if (!buf) {
    *len = d.size();
    return 0;
  }
  if (*len < d.size()) return ENOMEM;
  if (!d.empty()) memcpy(buf, d.data(), d.size());
  *len = d.size();
  return 0;
}

std::vector<Bytes> Session::default_replies(const Bytes &msg) const {
  std::vector<Bytes> out;
  if (msg.size() < kHdrLen || get32(msg.data()) != 0) return out; // enveloped: no built-in
  if (msg[6] == kOpClear) return out;
  // The echo ends at the smallest of the stated header length, the stated message length and the
  // bytes received, but never below kHdrLen, which the first check showed to be present. An
  // 84-byte request with header length 72 gives 72.
  size_t n = get16(&msg[20]);
  size_t ml = get32(&msg[8]);
  if (ml < n) n = ml;
  if (msg.size() < n) n = msg.size();
  if (n < kHdrLen) n = kHdrLen;
  Bytes r(msg.begin(), msg.begin() + n);
  r[7] = 0;
  put32(&r[8], (uint32_t)n);
  put32(&r[12], get32(&msg[12]) + (uint32_t)cfg.reply_seq_delta);
  put32(&r[16], sender_id < 0 ? 0 : (uint32_t)sender_id);
  // Cuts or zero-fills the whole reply and keeps its length field in step, if the field still
  // fits.
  if (cfg.reply_size > 0) {
    r.resize(cfg.reply_size, 0);
    if (r.size() >= 12) put32(&r[8], cfg.reply_size);
  }
  // Comes last and changes only the field, so the stated length can be made to disagree with the
  // real size.
  if (cfg.reply_msglen >= 0 && r.size() >= 12) put32(&r[8], (uint32_t)cfg.reply_msglen);
  out.push_back(std::move(r));
  return out;
}

Result Session::on_message(const uint8_t *msg, size_t len) {
  Result res;
  // Fails before anything is stored: a refused write appears neither in the dump nor in requests.
  if (cfg.write_errno) {
    res.accepted = -1;
    res.err = cfg.write_errno;
    bulk_result[0] = (uint32_t)cfg.write_errno; // the batch's first message
    bulk_result[1] = 0;
    return res;
  }
  bool env = len >= 4 && (get32(msg) == kMagicTlv || get32(msg) == kMagicIdr);
  if (env && (sync_mode & 1)) return on_bulk(msg, len);
  size_t take = len;
  // A short write records only the part taken and gets no reply.
  if (cfg.short_write >= 0 && (size_t)cfg.short_write < len) take = (size_t)cfg.short_write;
  res.accepted = (ssize_t)take;
  Bytes m(msg, msg + take);
  append_file(cfg.dump_path, m.data(), m.size());
  requests.push_back(m);
  if (cfg.no_reply || take < len) return res;
  // The session handler goes first, then interface_replies(), then the built-in echo. When the
  // handler returns true its replies stand as they are, without the unsolicited message.
  if (handler && handler(*this, m, res.replies)) return res;
  if (!(env && interface_replies(m, res.replies)))
    res.replies = env ? envelope_replies(m) : default_replies(m);
  // Goes ahead of the real reply and in its dialect, so the client has to read past it. A request
  // without a reply brings none.
  if (cfg.unsolicited >= 0 && !res.replies.empty()) {
    bool tlv = get32(res.replies[0].data()) == kMagicTlv;
    res.replies.insert(res.replies.begin(), unsolicited_message((uint32_t)cfg.unsolicited, tlv));
  }
  return res;
}

// Bulk mode: the write carries envelopes back to back. Each is taken in turn
// until the one to refuse, whose errno and position option 25 then tells;
// the replies of the messages taken are queued, cfg.pack_replies per packet.
Result Session::on_bulk(const uint8_t *msg, size_t len) {
  Result res;
  std::vector<Bytes> replies;
  size_t at = 0;
  uint32_t pos = 0;
  bulk_result[0] = bulk_result[1] = 0;
  while (at < len) {
    size_t n = len - at;
    if (n >= 12) {
      // The 64-bit sum keeps a body length near the 32-bit limit from wrapping. If the envelope
      // claims more than is left, or fewer than 12 bytes remain, the rest counts as one message,
      // so the loop always moves on.
      uint64_t t = (uint64_t)get32(msg + at + 4) + 12;
      if (t <= n) n = (size_t)t;
    }
    // bulk_seen counts over all bulk writes of the session, while pos restarts with each write.
    // Counting the refused message as well means a resend is not refused again.
    if (bulk_seen == cfg.bulk_refuse) {
      bulk_seen++;
      bulk_result[0] = (uint32_t)cfg.bulk_refuse_errno;
      bulk_result[1] = pos;
      res.accepted = -1;
      res.err = cfg.bulk_refuse_errno ? cfg.bulk_refuse_errno : EINVAL;
      // Messages before the refused one stay recorded, and their replies are still packed below
      // even though the write as a whole fails.
      break;
    }
    bulk_seen++;
    Bytes m(msg + at, msg + at + n);
    append_file(cfg.dump_path, m.data(), m.size());
    requests.push_back(m);
    if (!cfg.no_reply && !(handler && handler(*this, m, replies)) && !interface_replies(m, replies))
      for (auto &r : envelope_replies(m))
        replies.push_back(std::move(r));
    at += n;
    pos++;
  }
  if (res.accepted == 0 && !res.err) res.accepted = (ssize_t)len;
  // Zero counts as 1, since a step of 0 would never end the loop. Five replies with pack_replies 2
  // go out as packets of 2, 2 and 1.
  uint32_t per = cfg.pack_replies ? cfg.pack_replies : 1;
  for (size_t i = 0; i < replies.size(); i += per) {
    Bytes p;
    for (size_t j = i; j < replies.size() && j < i + per; j++)
      p.insert(p.end(), replies[j].begin(), replies[j].end());
    res.replies.push_back(std::move(p));
  }
  return res;
}

// Returns the errno value itself, 0 for success. Only accepted options reach options_set.
int Session::setopt(int opt, const void *val, uint32_t len) {
  if (cfg.setopt_errno) return cfg.setopt_errno;
  const uint8_t *p = static_cast<const uint8_t *>(val);
  Bytes v(p, p + len);
  uint32_t u = 0;
  switch (opt) {
  case RTS_OPT_SENDER_ID:
    if (len != 1) return EINVAL;
    sender_id = p[0];
    break;
  case RTS_OPT_SND_MIN_ELAPSE:
  case RTS_OPT_RCV_MIN_ELAPSE:
  case RTS_OPT_SYNC_MODE:
    if (len != 4) return EINVAL;
    memcpy(&u, p, 4);
    (opt == RTS_OPT_SND_MIN_ELAPSE   ? snd_min_elapse
     : opt == RTS_OPT_RCV_MIN_ELAPSE ? rcv_min_elapse
                                     : sync_mode) = u;
    break;
  default:
    return ENOPROTOOPT;
  }
  options_set.emplace_back(opt, std::move(v));
  return 0;
}

int Session::getopt(int opt, void *val, uint32_t *len) {
  if (opt == RTS_OPT_VERSION) {
    if (cfg.version_errno) return cfg.version_errno;
    // A short buffer gets a truncated vector, and *len then tells how much was copied; the bulk
    // result below demands its full 8 bytes instead.
    uint32_t n = cfg.vector.size() < *len ? (uint32_t)cfg.vector.size() : *len;
    memcpy(val, cfg.vector.data(), n);
    *len = n;
    return 0;
  }
  if (opt == RTS_OPT_BULK_RESULT) {
    if (*len < 8) return EINVAL;
    // Errno and position as last set by a bulk write or a write_errno failure; an ordinary
    // successful write leaves them untouched.
    memcpy(val, bulk_result, 8);
    *len = 8;
    return 0;
  }
  return ENOPROTOOPT;
}

int Session::sysctl_set(const std::string &name, const void *val, size_t len) {
  if (name != RTS_SYSCTL_KBT) return ENOENT;
  // The copy below takes 12 bytes whatever len says, so the exact length has to be settled first.
  if (len != RTS_KBT_REC_LEN) return EINVAL;
  std::array<uint8_t, 12> r;
  memcpy(r.data(), val, 12);
  kbt_writes.push_back(r);
  return 0;
}

} // namespace rts::sim
