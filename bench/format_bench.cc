// format-bench: rtslib_format_output of 100,000 decoded messages against a
// plain hex dump of their wire bytes (one snprintf per byte), best of five.
#include <quarn/idl_reflect.h>
#include <quarn/rts_format.h>
#include <quarn/rts_idl_gen.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// With six kinds taken in turn, the first four occur 16,667 times and the last two 16,666 times.
constexpr int kMessages = 100000;

// One message in the two forms being compared: the hex dump reads wire and the formatter reads
// rec. The 64-bit elements give the record eight-byte alignment, which a byte vector's type would
// not ask for.
struct Msg {
  std::vector<uint8_t> wire;
  std::vector<uint64_t> rec; // decoded record, or the raw message itself
};

// Discards error reports, so that writing them out does not become part of the formatting time.
void quiet(rtslib_cookie *, void *, uint32_t, const char *) {}

// The wire form of a record filled by field paths.
std::vector<uint8_t> encode(const idl_type *t,
                            const std::vector<std::pair<std::string, std::string>> &vals) {
  // The division rounds down and the added two words make up for it: a 20-byte type gets 4 words,
  // or 32 bytes. The zero fill defines every field that the caller does not name.
  std::vector<uint64_t> rec(t->size / 8 + 2, 0);
  std::string err;
  for (auto &[p, v] : vals)
    if (!quarn::idl::set_value(t, rec.data(), p, v, &err)) {
      fprintf(stderr, "format-bench: %s\n", err.c_str());
      exit(1);
    }
  // The first pass has no buffer and returns the length needed; the second writes into a vector of
  // exactly that size.
  std::vector<uint8_t> out(idl_idr_encode(t, rec.data(), nullptr, 0));
  idl_idr_encode(t, rec.data(), out.data(), uint32_t(out.size()));
  // The record is released only after the second pass has read it, and out holds its own bytes.
  quarn::idl::free_built(t, rec.data(), nullptr);
  return out;
}

// Returns the shortest of five runs in nanoseconds, for the whole call of f and not per message.
// The minimum is used because interruptions can only lengthen a run. Since f runs five times, its
// side effects add up five times.
template <typename F> double best_of_five(F f) {
  double best = 1e300;
  for (int r = 0; r < 5; r++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    if (ns < best) best = ns;
  }
  return best;
}

} // namespace

// Builds one wire sample of each kind, spreads them over the message array and decodes every
// message before the clock starts. The two timed loops then walk the same messages in the same
// order.
int main() {
  size_t n;
  const idl_type *const *types = rts_idl_types(&n);
  // An unknown name ends the program here, because a null type in Kind means a raw message and
  // would send the sample down the wrong path.
  auto type = [&](const char *name) {
    const idl_type *t = quarn::idl::find_type(types, n, name);
    if (!t) {
      fprintf(stderr, "format-bench: no type %s\n", name);
      exit(1);
    }
    return t;
  };
  struct Kind {
    const idl_type *t; // null: a raw message
    std::vector<uint8_t> wire;
  };
  std::vector<Kind> kinds;
  kinds.push_back({type("vlan_msg"), encode(type("vlan_msg"), {{"header.rtsh_type", "84"},
                                                               {"header.rtsh_op", "1"},
                                                               {"inst", "3"},
                                                               {"index", "17"},
                                                               {"tag", "100"},
                                                               {"hw_token", "4242"}})});
  kinds.push_back({type("rt_msg"), encode(type("rt_msg"), {{"hdr.rtsh_type", "2"},
                                                           {"hdr.rtsh_op", "1"},
                                                           {"af", "2"},
                                                           {"nh", "2"},
                                                           {"tid", "5"},
                                                           {"prefix.plen", "24"},
                                                           {"prefix.addr", "0a0b0c00"},
                                                           {"nhidx.value", "1234"}})});
  // Slots 0 and 2 are set and slot 1 stays zero, so the count of 3 spans a gap.
  kinds.push_back({type("rnh_msg"), encode(type("rnh_msg"), {{"header.rtsh_type", "10"},
                                                             {"header.rtsh_op", "1"},
                                                             {"af", "2"},
                                                             {"type", "23"},
                                                             {"flags", "5"},
                                                             {"idx.value", "1234"},
                                                             {"tid", "5"},
                                                             {"mcrt[0].value", "77"},
                                                             {"mcrt[2].value", "78"},
                                                             {"mcrt_count", "3"}})});
  kinds.push_back({type("notify_msg"), encode(type("notify_msg"), {{"hdr.rtsh_type", "98"},
                                                                   {"type_index.type", "3"}})});
  kinds.push_back({type("pic_msg"), encode(type("pic_msg"), {{"hdr.rtsh_type", "68"},
                                                             {"hdr.rtsh_seq", "9"},
                                                             {"pic_idx", "18"},
                                                             {"id", "52"},
                                                             {"flags", "5"}})});
  { // rtsock statistics, a raw message: ten records of counters
    // The size is a 32-byte start plus ten records of 40 bytes, 432 in all.
    std::vector<uint8_t> raw(432, 0);
    raw[5] = 26;
    uint32_t total = 432;
    memcpy(&raw[8], &total, 4);
    raw[20] = 32;
    raw[23] = 2;
    raw[24] = 1;
    // Record 0 stays zero. For op 9 the writes fall at offsets 400 and 408 with the values 9 and
    // 18, inside the last record, which ends at 432.
    for (int op = 1; op <= 9; op++)
      raw[32 + 40 * op + 8] = uint8_t(op), raw[32 + 40 * op + 16] = uint8_t(2 * op);
    kinds.push_back({nullptr, raw});
  }
  std::vector<Msg> msgs(kMessages);
  // One heap for each kind receives the nested data of all its messages. The vector gets its full
  // size before decoding, so the addresses passed as callback context stay valid, and it must
  // outlive both timed loops because the records point into it.
  std::vector<quarn::idl::Heap> heaps(kinds.size());
  // Taking the kinds in turn puts a different kind next to each message, so neither loop runs over
  // long stretches of one layout.
  for (int i = 0; i < kMessages; i++) {
    const Kind &k = kinds[size_t(i) % kinds.size()];
    Msg &m = msgs[size_t(i)];
    m.wire = k.wire;
    if (!k.t) {
      // A raw message has no descriptor to decode with, so its bytes are copied as they are. 432
      // bytes give 55 words, one more than needed.
      m.rec.assign(k.wire.size() / 8 + 1, 0);
      memcpy(m.rec.data(), k.wire.data(), k.wire.size());
      continue;
    }
    m.rec.assign(k.t->size / 8 + 2, 0);
    // Every message is decoded separately and so has its own record and nested data, instead of
    // sharing one per kind.
    if (idl_idr_decode(k.t, m.rec.data(), m.wire.data(), uint32_t(m.wire.size()),
                       quarn::idl::Heap::alloc_cb, &heaps[size_t(i) % kinds.size()]) < 0) {
      fprintf(stderr, "format-bench: decoding %s failed\n", k.t->name);
      return 1;
    }
  }
  rtslib_cookie *h = rtslib_cookie_create();
  h->err_cb = quiet;
  static char buf[2048];
  // Collects something from each output so that the compiler cannot drop the timed work as unused.
  size_t sink = 0;
  double fmt = best_of_five([&] {
    for (Msg &m : msgs)
      sink += size_t(rtslib_format_output(h, buf, sizeof buf, 4, m.rec.data())) + size_t(buf[40]);
  });
  double hex = best_of_five([&] {
    for (Msg &m : msgs) {
      char *p = buf;
      size_t room = sizeof buf;
      // Each byte takes three characters, so the buffer has room for 682 bytes; the 432-byte raw
      // message needs 1,296 characters and fits.
      for (uint8_t b : m.wire) {
        int w = snprintf(p, room, "%02x ", b);
        // snprintf returns the length it wanted to write, so a result not below room means the
        // text was cut, and the dump stops before p passes the end.
        if (w < 0 || size_t(w) >= room) break;
        p += w, room -= size_t(w);
      }
      sink += size_t(buf[40]);
    }
  });
  // The byte count printed adds up one sample of each of the six kinds, not all the messages.
  printf("kinds: vlan route next-hop notification pic rtsock-stats (%zu wire bytes per round)\n",
         [&] {
           size_t s = 0;
           for (auto &k : kinds)
             s += k.wire.size();
           return s;
         }());
  // Both times cover all 100,000 messages, so 50,000,000 ns would be 500 ns per message. A ratio
  // above 1 means that formatting took longer than the hex dump.
  printf("messages=%d format_ns=%.0f hexdump_ns=%.0f ratio=%.2f\n", kMessages, fmt, hex, fmt / hex);
  printf("ratio: format-output ours=%.0fns hexdump=%.0fns ratio=%.2f\n", fmt, hex, fmt / hex);
  rtslib_cookie_destroy(h);
  // Making the exit status depend on sink keeps its sum, and with it the loops' results, in use.
  return sink == 1 ? 1 : 0;
}
