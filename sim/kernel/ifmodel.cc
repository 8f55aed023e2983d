// Interface model of the stand-in kernel: answers gets of the device (5),
// logical-interface (6) and family (7) messages. The bodies are read and
// written here from this file's own field lists (declaration order, TLV tag,
// kind), never through the client's codec.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "quarn/rtsock_sim.h"
#include "sim_wire.h"

namespace rts::sim {

using namespace wire;

namespace {

enum Kind : uint8_t {
  U8,
  U16,
  U32,
  U64,
  R32,    // record of one u32 (inner tag 1)
  PAIR,   // record of two u32 (inner tags 1, 2)
  STR,    // count word and bytes
  SEQ,    // count word and elements (the model sends none)
  FILTER, // the family's filter record: 28 words and a byte string
};

// The tag is the key in Values and in a TLV body. In an IDR body only the position in the table
// identifies a field.
struct Field {
  uint32_t tag;
  Kind kind;
};

// Fields after the common header, in declaration order.
constexpr Field kIfdev[] = {{2, U64},  {3, U16},  {4, U16},  {5, U32},  {6, U16},  {7, PAIR},
                            {8, PAIR}, {9, U32},  {10, U8},  {11, U16}, {12, U16}, {13, U32},
                            {14, R32}, {15, U8},  {16, STR}, {17, SEQ}, {18, SEQ}, {19, SEQ},
                            {20, SEQ}, {21, U16}, {22, U32}, {23, U32}, {24, U32}, {25, U64}};
// The order is not that of the tags: 38 follows 4, and 33 comes before 32. Sorting the list would
// shift every later field of an IDR body.
constexpr Field kIfl[] = {{2, U64},  {3, U32},  {4, U16},  {38, U16},  {5, R32},   {6, U32},
                          {7, U16},  {8, R32},  {9, U32},  {10, PAIR}, {11, PAIR}, {12, U32},
                          {13, U32}, {14, STR}, {15, SEQ}, {16, STR},  {17, U8},   {18, U16},
                          {19, U64}, {20, STR}, {21, U8},  {22, U8},   {23, U32},  {24, U32},
                          {26, R32}, {27, U16}, {28, U64}, {29, U32},  {30, U32},  {31, U16},
                          {33, U16}, {32, SEQ}, {34, U16}, {37, U16},  {39, U64}};
// Tags have a meaning only within their own table: 6 is a U64 here but a U16 for devices.
constexpr Field kIff[] = {
    {2, U64},     {3, U32},  {4, U16},  {31, U16}, {5, R32},  {6, U64},  {21, U8},  {7, U32},
    {23, U32},    {25, U32}, {8, U32},  {9, U32},  {10, U16}, {11, U16}, {12, U8},  {13, STR},
    {14, FILTER}, {15, SEQ}, {16, U8},  {17, U64}, {18, U8},  {19, U32}, {20, U64}, {22, U16},
    {24, U16},    {26, U32}, {27, U32}, {28, U32}, {29, U32}, {30, U32}, {32, U64}};

struct Layout {
  const Field *f;
  size_t n;
};

// On an unknown kind *l is left unset, so the result must be checked unless the kind is known to
// be 5, 6 or 7.
bool layout_of(uint32_t kind, Layout *l) {
  switch (kind) {
  case 5:
    *l = {kIfdev, sizeof kIfdev / sizeof *kIfdev};
    return true;
  case 6:
    *l = {kIfl, sizeof kIfl / sizeof *kIfl};
    return true;
  case 7:
    *l = {kIff, sizeof kIff / sizeof *kIff};
    return true;
  default:
    return false;
  }
}

// Bytes a fixed-size value takes in an IDR body. Strings, sequences and filters are handled before
// this is asked.
uint32_t width(Kind k) {
  switch (k) {
  case U8:
    return 1;
  case U16:
    return 2;
  case U64:
    return 8;
  case PAIR:
    return 8;
  default:
    return 4;
  }
}

// A U64 is aligned to 4 bytes, not 8, so it may start at offset 36.
uint32_t align(Kind k) {
  return k == U8 ? 1 : k == U16 ? 2 : 4;
}

// Field values by tag: scalars little-endian, records as their words, strings as bytes.
using Values = std::map<uint32_t, Bytes>;

constexpr uint32_t kFilterWords = 28;

// Reads the body fields of an IDR body after a header without info elements.
bool parse_idr(const Layout &l, const uint8_t *b, size_t n, Values *v) {
  // Offsets count from the start of the body, and alignment is relative to that point too.
  size_t at = kIdrHdr;
  for (size_t i = 0; i < l.n; i++) {
    Kind k = l.f[i].kind;
    // From offset 45 a U16 moves to 46 and a U32 to 48, while a U8 stays at 45.
    at = (at + align(k) - 1) & ~(size_t)(align(k) - 1);
    if (k == STR || k == SEQ || k == FILTER) {
      // The words of the filter are stepped over unread; only the string behind them is kept.
      if (k == FILTER) at += kFilterWords * 4;
      if (at + 4 > n) return false;
      uint32_t c = get32(b + at);
      at += 4;
      if (k == SEQ) {
        // Without the size of the elements the next field cannot be found, so a filled sequence
        // fails the whole body.
        if (c) return false; // elements: not read by the model
        continue;
      }
      // The count is compared with what is left, not added to the offset, so a huge count cannot
      // wrap around.
      if (c > n - at) return false;
      (*v)[l.f[i].tag] = Bytes(b + at, b + at + c);
      at += c;
      if (k == FILTER) at = (at + 3) & ~(size_t)3;
      continue;
    }
    uint32_t w = width(k);
    if (at + w > n) return false;
    (*v)[l.f[i].tag] = Bytes(b + at, b + at + w);
    at += w;
  }
  return true;
}

// Reads the items of a TLV body; records give their inner words in tag order.
bool parse_tlv(const Layout &l, const uint8_t *b, size_t n, Values *v) {
  // Items may come in any order. Unknown tags are passed over, and a later item with the same tag
  // overwrites the earlier one.
  return each_item(b, n, [&](uint32_t tag, const uint8_t *val, uint32_t len) {
    for (size_t i = 0; i < l.n; i++) {
      if (l.f[i].tag != tag) continue;
      Kind k = l.f[i].kind;
      if (k == R32 || k == PAIR) {
        // Starts as zeros, so a missing inner item reads as 0. In a PAIR, inner tag 2 fills bytes
        // 4 to 7, and tag 3 is ignored because 12 exceeds the 8 bytes.
        Bytes words(width(k), 0);
        each_item(val, len, [&](uint32_t t, const uint8_t *iv, uint32_t il) {
          if (t >= 1 && t * 4 <= words.size() && il <= 4) memcpy(&words[(t - 1) * 4], iv, il);
        });
        (*v)[tag] = words;
      } else if (k != SEQ && k != FILTER) {
        (*v)[tag] = Bytes(val, val + len);
      }
    }
  });
}

// The counterpart of parse_idr, and both must pad alike. A field without a value is still written,
// as zeros or a zero count, because leaving it out would move all that follow.
Bytes encode_idr(const Layout &l, const uint8_t *hdr, const Values &v) {
  Bytes b(hdr, hdr + kIdrHdr);
  put32(&b[24], 0); // no info elements
  for (size_t i = 0; i < l.n; i++) {
    Kind k = l.f[i].kind;
    b.resize((b.size() + align(k) - 1) & ~(size_t)(align(k) - 1), 0);
    auto it = v.find(l.f[i].tag);
    if (k == STR || k == SEQ || k == FILTER) {
      if (k == FILTER) b.resize(b.size() + kFilterWords * 4, 0);
      uint32_t c = (k != SEQ && it != v.end()) ? (uint32_t)it->second.size() : 0;
      size_t at = b.size();
      b.resize(at + 4 + c, 0);
      put32(&b[at], c);
      if (c) memcpy(&b[at + 4], it->second.data(), c);
      if (k == FILTER) b.resize((b.size() + 3) & ~(size_t)3, 0);
      continue;
    }
    // A value shorter than the field keeps zeros in its upper bytes, and a longer one is cut.
    size_t at = b.size();
    b.resize(at + width(k), 0);
    if (it != v.end())
      memcpy(&b[at], it->second.data(), std::min<size_t>(width(k), it->second.size()));
  }
  b.resize((b.size() + 3) & ~(size_t)3, 0);
  return b;
}

// Fields without a value are left out here, since the tag identifies each item. The header travels
// as item 1, ahead of the fields.
Bytes encode_tlv(const Layout &l, const uint8_t *hdr, const Values &v) {
  Bytes body;
  Bytes h = header_tlv(hdr);
  put_item(body, 1, h.data(), (uint32_t)h.size());
  for (size_t i = 0; i < l.n; i++) {
    auto it = v.find(l.f[i].tag);
    if (it == v.end()) continue;
    Kind k = l.f[i].kind;
    if (k == R32 || k == PAIR) {
      Bytes inner;
      // The word at offset 0 gets inner tag 1 and the one at offset 4 gets tag 2, so the value
      // must be a whole number of 4-byte words.
      for (uint32_t w = 0; w * 4 < it->second.size(); w++)
        put_item(inner, w + 1, &it->second[w * 4], 4);
      put_item(body, l.f[i].tag, inner.data(), (uint32_t)inner.size());
    } else {
      put_item(body, l.f[i].tag, it->second.data(), (uint32_t)it->second.size());
    }
  }
  return body;
}

// Copies the bytes as the host holds them, so the little-endian rule of Values depends on a
// little-endian host. T must have the width of the field's kind.
template <class T> Bytes le(T x) {
  Bytes b(sizeof x);
  memcpy(b.data(), &x, sizeof x);
  return b;
}

// A missing field reads as 0, the same as a field sent as 0. The lookups below use this to mean
// that a key was not given.
template <class T> T value(const Values &v, uint32_t tag) {
  T x = 0;
  auto it = v.find(tag);
  if (it != v.end()) memcpy(&x, it->second.data(), std::min(sizeof x, it->second.size()));
  return x;
}

// Stops at the first zero byte, so a terminator sent with the name does not disturb comparisons.
std::string text(const Values &v, uint32_t tag) {
  auto it = v.find(tag);
  if (it == v.end()) return "";
  std::string s(it->second.begin(), it->second.end());
  return s.substr(0, s.find('\0'));
}

// The terminator is part of the counted length: a name of 4 characters takes 5 bytes.
Bytes cstr(const std::string &s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// "KEY=N" options after the fixed parts of a model argument.
bool options(const std::vector<std::string> &parts, size_t from,
             const std::map<std::string, uint64_t *> &keys) {
  // A repeated key keeps its last value. On failure earlier keys may already have been stored, so
  // callers fill their result only after success.
  for (size_t i = from; i < parts.size(); i++) {
    size_t eq = parts[i].find('=');
    if (eq == std::string::npos) return false;
    auto it = keys.find(parts[i].substr(0, eq));
    if (it == keys.end()) return false;
    const char *s = parts[i].c_str() + eq + 1;
    char *end;
    errno = 0;
    unsigned long long n = strtoull(s, &end, 0);
    // strtoull accepts a minus sign and wraps the number round, so a leading one is refused here,
    // as are an empty number and trailing characters.
    if (errno || !*s || *end || *s == '-') return false;
    *it->second = n;
  }
  return true;
}

// Empty parts are kept: "1::2" gives three parts, and an empty string gives one. The result
// therefore has at least one element.
std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t c = s.find(':', at);
    out.push_back(s.substr(at, c == std::string::npos ? std::string::npos : c - at));
    if (c == std::string::npos) return out;
    at = c + 1;
  }
}

// Base 0 accepts decimal, 0x and leading-zero octal forms.
bool number(const std::string &s, uint64_t max, uint64_t *out) {
  char *end;
  errno = 0;
  unsigned long long n = strtoull(s.c_str(), &end, 0);
  if (errno || s.empty() || *end || s[0] == '-' || n > max) return false;
  *out = n;
  return true;
}

} // namespace

// Takes "IDX:DEV:UNIT" and then options, as in "70:ge0:5:snmp=512:lr=1". The part count is tested
// first, which makes the indexing after it valid. Options are read as 64-bit numbers, so they are
// checked against their field widths before the narrowing casts. *out is untouched on failure.
bool parse_ifl(const std::string &s, Ifl *out) {
  auto p = split(s);
  uint64_t idx, unit, lr = 0, snmp = 0, uidx = 0, subset = 0, flags = 0;
  if (p.size() < 3 || !number(p[0], 0xffffffffu, &idx) || p[1].empty() ||
      !number(p[2], 0xffffffffu, &unit) ||
      !options(p, 3,
               {{"lr", &lr},
                {"snmp", &snmp},
                {"uidx", &uidx},
                {"subset", &subset},
                {"flags", &flags}}) ||
      lr > 0xff || snmp > 0xffffffffu || uidx > 0xffffffffu || subset > 0xffff ||
      flags > 0xffffffffu)
    return false;
  *out = Ifl{(uint32_t)idx,  p[1],           (uint32_t)unit,  (uint8_t)lr,
             (uint32_t)snmp, (uint32_t)uidx, (uint32_t)flags, (uint16_t)subset};
  return true;
}

// The index is limited to 16 bits because the device message carries it in a U16.
bool parse_ifd(const std::string &s, Ifd *out) {
  auto p = split(s);
  uint64_t idx, flags = 0;
  if (p.size() < 2 || !number(p[0], 0xffff, &idx) || p[1].empty() ||
      !options(p, 2, {{"flags", &flags}}) || flags > 0xffffffffu)
    return false;
  *out = Ifd{(uint16_t)idx, p[1], (uint32_t)flags};
  return true;
}

// The parts are a logical-interface index and a family number. The flags fill a 64-bit field, so
// they need no upper limit.
bool parse_iff(const std::string &s, Iff *out) {
  auto p = split(s);
  uint64_t ifl, af, flags = 0;
  if (p.size() < 2 || !number(p[0], 0xffffffffu, &ifl) || !number(p[1], 0xff, &af) ||
      !options(p, 2, {{"flags", &flags}}))
    return false;
  *out = Iff{(uint32_t)ifl, (uint8_t)af, flags};
  return true;
}

namespace {

// The keys are tags of kIfl, and each value must have the width of its kind there. The device name
// is resolved to its index; a name not among ifds gives 0.
Values ifl_values(const Ifl &l, const std::vector<Ifd> &ifds) {
  Values v;
  uint16_t dev = 0;
  for (auto &d : ifds)
    if (d.name == l.dev) dev = d.idx;
  v[3] = le<uint32_t>(l.unit);
  v[4] = le<uint16_t>(dev);
  v[5] = le<uint32_t>(l.idx);
  v[6] = le<uint32_t>(l.flags);
  v[8] = le<uint32_t>(l.snmp);
  v[14] = cstr(l.dev);
  v[22] = le<uint8_t>(l.lr);
  v[26] = le<uint32_t>(l.uidx);
  v[31] = le<uint16_t>(l.subset);
  return v;
}

} // namespace

// False means the message is not for this model; true means it has been dealt with, even if
// nothing was added to out. A well-formed get for an unknown interface ends in true with no reply.
bool Session::interface_replies(const Bytes &msg, std::vector<Bytes> &out) const {
  if (cfg.ifls.empty() && cfg.ifds.empty() && cfg.iffs.empty()) return false;
  if (msg.size() < 12) return false;
  uint32_t magic = get32(msg.data()), kind = get32(&msg[8]);
  Layout l;
  if (!layout_of(kind, &l)) return false;
  uint8_t hdr[kIdrHdr];
  bool info;
  if (!header_idr(msg, hdr, &info) || hdr[6] != 4) return false;
  // A get that cannot be read finds nothing: no reply, as for an unknown interface.
  const uint8_t *body = msg.data() + 12;
  size_t blen = get32(&msg[4]);
  Values req;
  bool tlv = magic == kMagicTlv;
  // Info elements would push the fields away from their expected offsets, so such a request counts
  // as unreadable.
  if (info || !(tlv ? parse_tlv(l, body, blen, &req) : parse_idr(l, body, blen, &req))) return true;

  Values rep;
  if (kind == 6) {
    uint32_t idx = value<uint32_t>(req, 5), snmp = value<uint32_t>(req, 8);
    uint32_t unit = value<uint32_t>(req, 3);
    uint16_t dev = value<uint16_t>(req, 4);
    std::string name = text(req, 14);
    for (auto &i : cfg.ifls) {
      // The first key given decides alone, in the order index, SNMP index, name, device index; a
      // wrong index is not rescued by a right name. By name, device ge0 with unit 5 is found
      // either as "ge0" and unit 5 or as "ge0.5" and unit 0.
      bool hit = idx    ? i.idx == idx
                 : snmp ? i.snmp == snmp
                 : !name.empty()
                     ? (i.dev == name && i.unit == unit) ||
                           (unit == 0 && name == i.dev + "." + std::to_string(i.unit))
                     : dev && i.unit == unit && ifl_values(i, cfg.ifds)[4] == le<uint16_t>(dev);
      if (hit) {
        rep = ifl_values(i, cfg.ifds);
        break;
      }
    }
  } else if (kind == 5) {
    uint16_t idx = value<uint16_t>(req, 3);
    uint32_t snmp = value<uint32_t>(req, 14);
    std::string name = text(req, 16);
    for (auto &d : cfg.ifds) {
      // This condition is true for entries to pass over. A device's SNMP index is its own index
      // here, and a request with no key matches none.
      if (idx ? d.idx != idx : !name.empty() ? d.name != name : snmp == 0 || snmp != d.idx)
        continue;
      rep[3] = le<uint16_t>(d.idx);
      rep[5] = le<uint32_t>(d.flags);
      rep[14] = le<uint32_t>(d.idx);
      rep[16] = cstr(d.name);
      break;
    }
  } else {
    uint32_t ifl = value<uint32_t>(req, 5), unit = value<uint32_t>(req, 3);
    uint8_t af = value<uint8_t>(req, 12);
    std::string name = text(req, 13);
    // Without an index, the name and unit are resolved to one first. If that fails, ifl stays 0
    // and can only match an entry stored with 0.
    if (!ifl && !name.empty())
      for (auto &i : cfg.ifls)
        if (i.dev == name && i.unit == unit) ifl = i.idx;
    for (auto &f : cfg.iffs) {
      if (f.ifl != ifl || f.af != af) continue;
      rep[5] = le<uint32_t>(f.ifl);
      rep[6] = le<uint64_t>(f.flags);
      rep[12] = le<uint8_t>(f.af);
      // Unit and name come from the logical interface. If it is not configured they stay unset,
      // and the family is still reported.
      for (auto &i : cfg.ifls)
        if (i.idx == f.ifl) rep[3] = le<uint32_t>(i.unit), rep[13] = cstr(i.dev);
      break;
    }
  }
  if (rep.empty()) return true; // unknown interface: no reply
  // A configured dialect overrides the request's own; kSame answers in the encoding the request
  // used.
  bool as_tlv = cfg.reply_dialect == Config::kTlv || (cfg.reply_dialect == Config::kSame && tlv);
  // The rest of the request's header goes back unchanged.
  hdr[7] = 0;
  put32(hdr + 16, sender_id < 0 ? 0 : (uint32_t)sender_id);
  out.push_back(envelope(as_tlv ? kMagicTlv : kMagicIdr, kind,
                         as_tlv ? encode_tlv(l, hdr, rep) : encode_idr(l, hdr, rep)));
  return true;
}

Bytes Session::unsolicited_message(uint32_t kind, bool tlv) const {
  uint8_t hdr[kIdrHdr] = {};
  hdr[5] = (uint8_t)kind;
  Layout l;
  // A kind without a field list is sent as a bare header, in IDR form even if tlv is set. Known
  // kinds have all fields zero in IDR form and only the header item in TLV form.
  if (!layout_of(kind, &l)) return envelope(kMagicIdr, kind, Bytes(hdr, hdr + kIdrHdr));
  Values none;
  return envelope(tlv ? kMagicTlv : kMagicIdr, kind,
                  tlv ? encode_tlv(l, hdr, none) : encode_idr(l, hdr, none));
}

// Messages are joined end to end, in IDR form whatever dialect is configured. A value of 2 lists
// logical interfaces and 1 lists devices; others give an empty result.
Bytes Session::interface_dump(uint32_t what) const {
  Bytes d;
  auto add = [&](uint32_t kind, const Values &v) {
    uint8_t hdr[kIdrHdr] = {};
    hdr[5] = (uint8_t)kind;
    Layout l;
    // The result needs no check, because only kinds 5 and 6 are passed in.
    layout_of(kind, &l);
    Bytes m = envelope(kMagicIdr, kind, encode_idr(l, hdr, v));
    d.insert(d.end(), m.begin(), m.end());
  };
  if (what == 2)
    for (auto &i : cfg.ifls)
      add(6, ifl_values(i, cfg.ifds));
  if (what == 1)
    for (auto &f : cfg.ifds) {
      Values v;
      v[3] = le<uint16_t>(f.idx);
      v[5] = le<uint32_t>(f.flags);
      v[16] = cstr(f.name);
      add(5, v);
    }
  return d;
}

} // namespace rts::sim
