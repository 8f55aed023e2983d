// Protocol core of the stand-in kernel.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quarn/rtsock_sim.h"

namespace rts::sim {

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
static_assert(sizeof kTypeVersions - 1 == 108);

uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void put32(uint8_t *p, uint32_t v) {
  memcpy(p, &v, 4);
}
uint16_t get16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
void put16(uint8_t *p, uint16_t v) {
  memcpy(p, &v, 2);
}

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

Bytes default_vector() {
  Bytes v(kVectorLen, 0);
  v[0] = 109;
  v[1] = 'b';
  for (size_t t = 1; t <= 108; t++)
    v[t + 1] = kTypeVersions[t - 1] == '0' ? 0 : kTypeVersions[t - 1];
  return v;
}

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

Session::Session(Config c) : cfg(std::move(c)) {}

std::vector<Bytes> Session::default_replies(const Bytes &msg) const {
  std::vector<Bytes> out;
  if (msg.size() < kHdrLen || get32(msg.data()) != 0) return out; // enveloped: no built-in
  if (msg[6] == kOpClear) return out;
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
  if (cfg.reply_size > 0) {
    r.resize(cfg.reply_size, 0);
    if (r.size() >= 12) put32(&r[8], cfg.reply_size);
  }
  if (cfg.reply_msglen >= 0 && r.size() >= 12) put32(&r[8], (uint32_t)cfg.reply_msglen);
  out.push_back(std::move(r));
  return out;
}

Result Session::on_message(const uint8_t *msg, size_t len) {
  Result res;
  if (cfg.write_errno) {
    res.accepted = -1;
    res.err = cfg.write_errno;
    return res;
  }
  size_t take = len;
  if (cfg.short_write >= 0 && (size_t)cfg.short_write < len) take = (size_t)cfg.short_write;
  res.accepted = (ssize_t)take;
  Bytes m(msg, msg + take);
  append_file(cfg.dump_path, m.data(), m.size());
  requests.push_back(m);
  if (cfg.no_reply || take < len) return res;
  if (handler && handler(*this, m, res.replies)) return res;
  res.replies = default_replies(m);
  return res;
}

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
    uint32_t n = cfg.vector.size() < *len ? (uint32_t)cfg.vector.size() : *len;
    memcpy(val, cfg.vector.data(), n);
    *len = n;
    return 0;
  }
  if (opt == RTS_OPT_BULK_RESULT) {
    if (*len < 8) return EINVAL;
    memset(val, 0, 8);
    *len = 8;
    return 0;
  }
  return ENOPROTOOPT;
}

int Session::sysctl_set(const std::string &name, const void *val, size_t len) {
  if (name != RTS_SYSCTL_KBT) return ENOENT;
  if (len != RTS_KBT_REC_LEN) return EINVAL;
  std::array<uint8_t, 12> r;
  memcpy(r.data(), val, 12);
  kbt_writes.push_back(r);
  return 0;
}

} // namespace rts::sim
