// Stand-in routing-socket kernel. It speaks the data-socket bytes of the real
// protocol (raw 24-byte headers, enveloped messages, sequence numbers, the
// version vector) and has knobs for the faults a client must survive.
//
// Session: the protocol core, one per client connection.
// Attach: in-process backend; while alive, rts_sys_socket() gives one end of
//   a socketpair whose other end the session serves, synchronously on write.
// Server: out-of-process backend (the rtsock-sim tool), listening on an
//   AF_UNIX SEQPACKET path; clients reach it through RTSOCK_SIM_SOCKET.
#ifndef QUARN_RTSOCK_SIM_H
#define QUARN_RTSOCK_SIM_H

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <quarn/rts_sys.h>

namespace rts::sim {

using Bytes = std::vector<uint8_t>;

// Wire numbers the stand-in knows on its own.
inline constexpr size_t kHdrLen = 24;     // raw header
inline constexpr size_t kVectorLen = 110; // version vector as the kernel returns it
inline constexpr uint32_t kMagicTlv = 0x5011;
inline constexpr uint32_t kMagicIdr = 0x5022;
inline constexpr uint8_t kOpClear = 6;

// The kernel's version vector: 109 types, interface version 98, then one
// version byte per type 1..108.
Bytes default_vector();

// The interface model: logical interfaces, devices and families that gets of
// kinds 6, 5 and 7 find.
struct Ifl {
  uint32_t idx = 0;
  std::string dev; // device name
  uint32_t unit = 0;
  uint8_t lr = 0;
  uint32_t snmp = 0, uidx = 0, flags = 0;
  uint16_t subset = 0;
};
struct Ifd {
  uint16_t idx = 0;
  std::string name;
  uint32_t flags = 0;
};
struct Iff {
  uint32_t ifl = 0;
  uint8_t af = 0;
  uint64_t flags = 0;
};
// A routing table: what a get of kind 1 by name (and family) or index finds.
struct Rtb {
  std::string name; // e.g. "blue", "lr1/blue", "lr1/default"
  uint8_t af = 0;   // the routing socket's numbering (2, 28, 7)
  uint16_t tid = 0;
  uint8_t lrid = 0;
};
// "IDX:DEV:UNIT[:lr=N][:snmp=N][:uidx=N][:subset=N][:flags=N]",
// "IDX:NAME[:flags=N]", "IFL:AF[:flags=N]"; false on bad text.
bool parse_ifl(const std::string &s, Ifl *out);
bool parse_ifd(const std::string &s, Ifd *out);
bool parse_iff(const std::string &s, Iff *out);
// "NAME:AF:TID:LRID"; false on bad text.
bool parse_rtb(const std::string &s, Rtb *out);

struct Config {
  Bytes vector = default_vector(); // answer of option 5 (its length is the reply length)
  int reply_seq_delta = 0;         // added to the request's seq in raw replies
  bool no_reply = false;           // take messages, answer none
  long short_write = -1;           // >= 0: take only this many bytes of each message
  int write_errno = 0;             // refuse every message with this errno
  int version_errno = 0;           // fail option 5 with this errno
  int setopt_errno = 0;            // fail every route-level set option with this errno
  uint32_t reply_size = 0;         // > 0: raw replies grown or cut to this length
  int64_t reply_msglen = -1;       // >= 0: rtsh_msglen written into raw replies
  std::string dump_path;           // every message taken is appended here
  // Enveloped requests with op 4 or 5 are answered with themselves: as sent
  // (kSame), or re-encoded in IDR or TLV (kind 0 without info elements).
  enum Dialect { kSame, kIdr, kTlv } reply_dialect = kSame;
  long bulk_refuse = -1;     // in bulk mode: refuse the K-th enveloped message (from 0)
  int bulk_refuse_errno = 0; // ... with this errno
  uint32_t pack_replies = 1; // replies of one write per packet
  uint32_t dump_enveloped = 0, dump_raw = 0; // interface dump: N kind-0 or raw type-6 messages
  Bytes dump_bytes;                          // interface dump: these bytes first, as given
  // TCP-level options: arrival interface index by local address text of an
  // accepted connection, and options failed with an errno.
  std::map<std::string, uint32_t> arrival;
  std::map<int, int> tcp_opt_errno;
  // With any interface configured, gets of kinds 5, 6 and 7 are answered from
  // the model (in reply_dialect; kSame: the request's) or not at all, and the
  // dump of selector 1 or 2 lists the devices or logical interfaces.
  std::vector<Ifl> ifls;
  std::vector<Ifd> ifds;
  std::vector<Iff> iffs;
  std::vector<Rtb> rtbs; // gets of kind 1; an unknown table gets no reply
  int unsolicited = -1;  // >= 0: a message of this kind is queued before each reply
};

// The TCP-level options of the device's kernel (RTS_TCP_REC_IFL,
// RTS_TCP_RCV_IFL), answered for a socket the client passes: a listener
// marked with 256 makes its accepted connections answer 128 with the index
// mapped to their local address. Process-wide, unlike a Session.
class TcpOptions {
public:
  int setopt(const Config &cfg, int fd, int opt, const uint8_t *val, uint32_t len); // 0 or errno
  int getopt(const Config &cfg, int fd, int opt, uint8_t *val, uint32_t *len);      // 0 or errno

private:
  bool accepted_by_marked(int fd) const;
  std::set<uint64_t> marked_; // socket inodes
};

struct Result {
  ssize_t accepted = 0; // bytes taken, or -1 with err
  int err = 0;
  std::vector<Bytes> replies;
};

class Session {
public:
  explicit Session(Config c = Config{});

  Config cfg;
  // What the client did.
  int sender_id = -1;
  uint32_t snd_min_elapse = 0, rcv_min_elapse = 0, sync_mode = 0;
  std::vector<Bytes> requests;                     // messages taken
  std::vector<std::array<uint8_t, 12>> kbt_writes; // "debug.enable_kbt" records
  std::vector<std::pair<int, Bytes>> options_set;  // every route-level set
  uint32_t bulk_result[2] = {0, 0};                // option 25: errno, position
  long bulk_seen = 0;                              // enveloped messages taken in bulk mode

  // Tried before the built-in answers; returns true when it has answered
  // (replies may stay empty).
  std::function<bool(Session &, const Bytes &msg, std::vector<Bytes> &replies)> handler;

  Result on_message(const uint8_t *msg, size_t len);
  int setopt(int opt, const void *val, uint32_t len); // 0 or errno
  int getopt(int opt, void *val, uint32_t *len);      // 0 or errno
  int sysctl_set(const std::string &name, const void *val, size_t len);
  // buf NULL: *len gets the size. 0 or errno.
  int sysctl_get(const std::string &name, void *buf, size_t *len);
  // The interface dump as configured.
  Bytes dump() const;
  // The answer to one enveloped message (none unless its op is 4 or 5).
  std::vector<Bytes> envelope_replies(const Bytes &msg) const;

  // The model's answer to an interface get; false when the model does not
  // apply (no interface configured, another kind, not a get).
  bool interface_replies(const Bytes &msg, std::vector<Bytes> &out) const;
  // A message of `kind` with seq 0, as cfg.unsolicited queues it.
  Bytes unsolicited_message(uint32_t kind, bool tlv) const;
  // The model's interfaces of a dump selector as IDR messages.
  Bytes interface_dump(uint32_t what) const;

  // The built-in answer to a raw request: its fixed part, with the same
  // type, op and seq (plus the delta); none for a clear.
  std::vector<Bytes> default_replies(const Bytes &msg) const;

private:
  Result on_bulk(const uint8_t *msg, size_t len);
};

// A raw message: header fields filled in, the rest zero.
Bytes raw_message(uint8_t type, uint8_t op, uint32_t seq, uint32_t msglen, uint16_t hdrlen = 24,
                  uint8_t version = 0);

class Attach {
public:
  explicit Attach(Session &s);
  ~Attach();
  Attach(const Attach &) = delete;
  Attach &operator=(const Attach &) = delete;

  Session &session;
  // Queues a message on the client's socket as if the kernel sent it
  // (fd -1: the latest socket). Returns 0 or errno.
  int inject(const Bytes &msg, int client_fd = -1);
  int last_fd() const { return last_fd_; }
  size_t open_sockets() const { return peers_.size(); }

private:
  static int open_cb(void *);
  static void release_cb(void *, int);
  static int setopt_cb(void *, int, int, const void *, uint32_t);
  static int getopt_cb(void *, int, int, void *, uint32_t *);
  static ssize_t write_cb(void *, int, const void *, size_t);
  static int sysctl_cb(void *, int, const char *, const void *, size_t);
  static int sysctl_get_cb(void *, int, const char *, void *, size_t *);
  rts_sys_backend be_{};
  const rts_sys_backend *prev_ = nullptr;
  std::map<int, int> peers_; // client fd -> stand-in end
  int last_fd_ = -1;
};

// Out-of-process form. start() binds the path (mode 0600; a stale socket is
// replaced, anything else at the path is refused); run() serves until a byte
// arrives on stop_fd; the destructor closes everything and removes the path.
class Server {
public:
  explicit Server(Config c);
  ~Server();
  int start(const std::string &path, std::string *err); // 0 or errno
  int run(int stop_fd);                                 // 0 or errno
  size_t clients() const { return conns_.size(); }
  // Called for the session of each new client, e.g. to install a handler.
  std::function<void(Session &)> on_session;

private:
  struct Conn;
  void drop(int ctl);
  void on_ctl(Conn &c);
  void on_data(Conn &c);
  Config cfg_;
  TcpOptions tcp_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int lfd_ = -1;
  std::map<int, std::unique_ptr<Conn>> conns_; // by control fd
};

} // namespace rts::sim

#endif
