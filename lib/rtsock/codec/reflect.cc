// Field access by path over the codec descriptors.
#include <quarn/idl_reflect.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace quarn::idl {
namespace {

// Reads and writes record fields at run time through the descriptor tables, so one walker serves
// every type. set_value and set_mask split a path into segments and follow them down recursively,
// one descriptor level at a time; format and fill visit the fields of a type in table order
// instead. Records are plain memory addressed by byte offsets, with sequence counts kept through
// idl_count_get and idl_count_set. Order matters to callers: a union's discriminant must be set
// before its member's fields, and sequence values before masks on their elements. Setters use
// malloc, realloc and free directly, so a record they modify must hold only blocks from that
// family.
uint8_t *at(void *b, uint64_t off) {
  return static_cast<uint8_t *>(b) + off;
}
const uint8_t *at(const void *b, uint64_t off) {
  return static_cast<const uint8_t *>(b) + off;
}
// Pointers are copied out with memcpy because the record is addressed as raw bytes; this avoids
// any alignment or aliasing assumption about the slot. get_ptr(storage, 0) is the idiom for a slot
// that is itself the pointer.
void *get_ptr(const void *b, uint64_t off) {
  void *p;
  memcpy(&p, at(b, off), sizeof p);
  return p;
}
void put_ptr(void *b, uint64_t off, const void *p) {
  memcpy(at(b, off), &p, sizeof p);
}
uint32_t get_u32(const void *b, uint64_t off) {
  uint32_t v;
  memcpy(&v, at(b, off), 4);
  return v;
}
void put_u32(void *b, uint64_t off, uint32_t v) {
  memcpy(at(b, off), &v, 4);
}
// Copies w bytes into the low end of a zeroed 64-bit value, which gives the right number on a
// little-endian host only. The setters rely on the same layout when they memcpy the first w bytes
// of a uint64_t. w must not exceed 8.
uint64_t get_w(const void *p, unsigned w) {
  uint64_t v = 0;
  memcpy(&v, p, w);
  return v;
}

const idl_field *find_field(const idl_type *t, std::string_view name) {
  for (uint32_t i = 0; i < t->nfields; i++)
    if (name == t->fields[i].name) return &t->fields[i];
  return nullptr;
}
// Returns null for a discriminant the table does not list. Callers treat that as an unknown
// member, not as corruption: the setter refuses, while the formatter and the mask walk stop there.
const idl_member *find_member(const idl_type *u, uint32_t disc) {
  for (uint32_t i = 0; i < u->nmembers; i++)
    if (u->members[i].disc == disc) return &u->members[i];
  return nullptr;
}

// Converts with base 0, so 0x selects hex and a leading 0 octal, and rejects trailing characters
// and out-of-range numbers. A negative result is cut to its field width: "-1" with width 2 yields
// 0xFFFF, ready for a 2-byte memcpy.
bool parse_int(std::string_view s, bool is_signed, unsigned width, uint64_t *out) {
  std::string str(s);
  if (str.empty()) return false;
  char *end = nullptr;
  errno = 0;
  if (str[0] == '-') {
    if (!is_signed) return false;
    long long v = strtoll(str.c_str(), &end, 0);
    if (*end || errno) return false;
    // The lower bound for the width: one byte gives -(1 << 7), so -128 passes and -129 fails.
    // Width 8 is left out because strtoll has already checked that range through errno, and the
    // shift in the masking step would be 64 bits, which is undefined.
    if (width < 8 && v < -(1LL << (width * 8 - 1))) return false;
    *out = uint64_t(v);
    if (width < 8) *out &= (uint64_t(1) << (width * 8)) - 1;
    return true;
  }
  unsigned long long v = strtoull(str.c_str(), &end, 0);
  if (*end || errno) return false;
  // Whatever remains above the field's bits means it does not fit: 256 >> 8 is 1 for a one-byte
  // field, while 255 >> 8 is 0.
  if (width < 8 && v >> (width * 8)) return false;
  *out = v;
  return true;
}

// This local version is the one the field setters below call, since it hides the public function
// of the same name inside this namespace. It removes ':' and blanks first, then converts two
// digits at a time. Bytes converted before a bad pair stay in out, so callers pass a fresh vector
// and drop it on failure.
bool parse_hex(std::string_view s, std::vector<uint8_t> *out) {
  std::string h;
  for (char c : s)
    if (c != ':' && c != ' ') h += c;
  if (h.size() % 2) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    char b[3] = {h[i], h[i + 1], 0};
    char *end;
    unsigned long v = strtoul(b, &end, 16);
    if (*end) return false;
    out->push_back(uint8_t(v));
  }
  return true;
}

// An empty string is a valid list of no elements, which is how "name=" empties a scalar list.
// Elements are unsigned and each must fit width; an empty element, as in "1,,2", fails in
// parse_int.
bool parse_list(std::string_view s, unsigned width, std::vector<uint64_t> *out) {
  while (!s.empty()) {
    size_t c = s.find(',');
    uint64_t v;
    if (!parse_int(s.substr(0, c), false, width, &v)) return false;
    out->push_back(v);
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return true;
}

// One path segment: name, optional [index].
struct Seg {
  std::string_view name;
  // -1 says the segment had no brackets; split_path refuses negative indexes, so the two cannot be
  // confused.
  long index = -1;
};
// Cuts at each dot, then takes an optional index off the end of the piece. "a.b[2].c" becomes a
// with index -1, b with index 2 and c with index -1. The names view the caller's path, so that
// text must outlive the segments.
bool split_path(std::string_view path, std::vector<Seg> *out) {
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view s = path.substr(0, dot);
    Seg seg;
    size_t br = s.find('[');
    if (br != std::string_view::npos) {
      if (s.back() != ']') return false;
      std::string idx(s.substr(br + 1, s.size() - br - 2));
      char *end;
      seg.index = strtol(idx.c_str(), &end, 10);
      // The upper limit keeps a mistyped index from growing a sequence to an enormous allocation,
      // and lets the index fit a uint32_t later.
      if (idx.empty() || *end || seg.index < 0 || seg.index > 100000) return false;
      s = s.substr(0, br);
    }
    seg.name = s;
    if (s.empty()) return false;
    out->push_back(seg);
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return !out->empty();
}

// Bytes one array slot takes, not the size of the record it leads to: a PSEQ stores pointers, USEQ
// and PACKED store scalars of the field's width, and other kinds store whole records inline.
uint32_t elem_size(const idl_field &f) {
  if (f.kind == IDL_K_PSEQ) return sizeof(void *);
  if (f.kind == IDL_K_USEQ || f.kind == IDL_K_PACKED) return f.width;
  return f.sub->size;
}

// Grows a sequence to n elements (zero-filled).
void grow(const idl_field &f, void *rec, uint32_t n) {
  // The block may move in realloc, so an element address taken before this call must be fetched
  // again from the record. A null array makes realloc act as malloc.
  uint32_t have = idl_count_get(rec, &f);
  void *arr = get_ptr(rec, f.off);
  if (n <= have && arr) return;
  size_t es = elem_size(f);
  void *na = realloc(arr, n * es);
  // Only the new tail is cleared: going from 1 to 3 elements of 8 bytes zeroes 16 bytes from
  // offset 8. PSEQ depends on this, because a zeroed slot is a NULL element that gets its record
  // later.
  memset(at(na, have * es), 0, (n - have) * es);
  put_ptr(rec, f.off, na);
  idl_count_set(rec, &f, n);
}

bool set_rec(const idl_type *t, void *rec, const std::vector<Seg> &p, size_t i,
             std::string_view value, std::string *err);

// Handles a path segment that lands on a union. The segment is either the discriminant's name or
// already belongs to the selected member, because a union adds no level of its own to the path.
bool set_union(const idl_type *u, void *rec, const std::vector<Seg> &p, size_t i,
               std::string_view value, std::string *err) {
  if (p[i].name == u->disc_name) {
    uint64_t v;
    if (i + 1 != p.size() || !parse_int(value, false, 4, &v)) {
      *err = "bad discriminant";
      return false;
    }
    memcpy(at(rec, u->disc_off), &v, 4);
    return true;
  }
  // The discriminant stored in the record picks the member type, so fields of a member cannot be
  // resolved until it has been set.
  const idl_member *m = find_member(u, get_u32(rec, u->disc_off));
  if (!m) {
    *err = std::string("set ") + u->disc_name + " to a known member first";
    return false;
  }
  void *storage = at(rec, u->member_off);
  if (m->form == IDL_M_SCALAR32 || m->form == IDL_M_SCALAR16) {
    uint64_t v;
    // The width also bounds the value, so a 16-bit member refuses 65536 instead of storing its low
    // half.
    unsigned w = m->form == IDL_M_SCALAR32 ? 4 : 2;
    if ((p[i].name != "value" && p[i].name != "scalar") || i + 1 != p.size() ||
        !parse_int(value, false, w, &v)) {
      *err = "a scalar member takes scalar=N";
      return false;
    }
    memcpy(storage, &v, w);
    return true;
  }
  // the storage's own name may lead the member's path: `body.hdr.x`, or
  // `body=zero` for a zeroed member
  bool named = u->member_name && p[i].name == u->member_name;
  if (named && i + 1 == p.size() && value != "zero") {
    *err = std::string(u->member_name) + " takes only the value zero";
    return false;
  }
  if (m->form == IDL_M_POINTER) {
    // Allocates only when the slot is NULL, so successive paths into the same member fill one
    // block instead of replacing it.
    if (!get_ptr(storage, 0)) put_ptr(storage, 0, calloc(1, m->type->size));
    storage = get_ptr(storage, 0);
  }
  // The storage name is consumed without descending; the next segment is then looked up in the
  // member's type. When it was the last segment, the value was already checked to be "zero" and
  // nothing more is written.
  if (named) {
    if (i + 1 == p.size()) return true;
    i++;
  }
  return set_rec(m->type, storage, p, i, value, err);
}

// Applies segment i of the path to one record and recurses with i + 1 for nested kinds. Parent
// pointers and sequence elements are created on the way down, so an error further along the path
// still leaves them in the record, where free_built can find them.
bool set_rec(const idl_type *t, void *rec, const std::vector<Seg> &p, size_t i,
             std::string_view value, std::string *err) {
  if (t->is_union) return set_union(t, rec, p, i, value, err);
  const idl_field *fp = find_field(t, p[i].name);
  if (!fp) {
    *err = std::string("no field ") + std::string(p[i].name) + " in " + t->name;
    return false;
  }
  const idl_field &f = *fp;
  bool last = i + 1 == p.size();
  long idx = p[i].index;
  bool indexed = f.kind == IDL_K_RECARR || f.kind == IDL_K_BLOBARR || f.kind == IDL_K_SEQ ||
                 f.kind == IDL_K_PSEQ;
  // An index must be given exactly for the array and sequence kinds. Scalar lists (USEQ, PACKED)
  // and scalar arrays are set whole from one value, so they take none.
  if ((idx >= 0) != indexed) {
    *err = std::string(f.name) + (indexed ? " needs an [index]" : " takes no index");
    return false;
  }
  bool nested = indexed || f.kind == IDL_K_REC || f.kind == IDL_K_PTR || f.kind == IDL_K_UNION ||
                f.kind == IDL_K_BLOB;
  // A nested field must have a segment after it and a leaf must not. This check is also what makes
  // the i + 1 passed to the recursive calls a valid position in p.
  if (nested == last) {
    *err = std::string(f.name) + (nested ? " needs a field after it" : " has no fields");
    return false;
  }
  switch (f.kind) {
  case IDL_K_SCALAR:
  case IDL_K_WRAP:
  case IDL_K_BITS: {
    uint64_t v;
    // Bit fields are parsed as 32-bit numbers and then checked against their own n bits: with n =
    // 3, 7 is accepted and 8 is refused because 8 >> 3 is not zero.
    unsigned w = f.kind == IDL_K_BITS ? 4 : f.width;
    if (!parse_int(value, f.flags & IDL_F_SIGNED, w, &v) ||
        (f.kind == IDL_K_BITS && f.n < 32 && v >> f.n)) {
      *err = std::string("bad value for ") + f.name;
      return false;
    }
    if (f.kind == IDL_K_BITS)
      idl_bits_set(static_cast<uint8_t *>(rec), f.off, f.n, uint32_t(v));
    else
      memcpy(at(rec, f.off), &v, f.width);
    return true;
  }
  case IDL_K_EMPTY: // nothing in memory: its mask bit says it is there
    if (value == "present") return true;
    *err = std::string(f.name) + " takes only \"present\"";
    return false;
  case IDL_K_OPT: { // a value allocates the pointee; "null" clears it
    // The old pointee goes before the new value is parsed, so a bad value leaves the field absent,
    // not at its former value.
    free(get_ptr(rec, f.off));
    put_ptr(rec, f.off, nullptr);
    if (value == "null") return true;
    uint64_t v;
    if (!parse_int(value, false, f.width, &v)) {
      *err = std::string("bad value for ") + f.name;
      return false;
    }
    void *p = malloc(f.width);
    memcpy(p, &v, f.width);
    put_ptr(rec, f.off, p);
    return true;
  }
  case IDL_K_ARRAY: {
    if (f.width == 1) {
      std::vector<uint8_t> b;
      if (!parse_hex(value, &b) || b.size() > f.n) {
        *err = std::string("bad bytes for ") + f.name;
        return false;
      }
      // Clearing comes after parsing, so a bad value keeps the old bytes. A shorter input fills
      // the front and leaves the rest zero: "0a0b" in a 4-byte field gives 0a 0b 00 00.
      memset(at(rec, f.off), 0, f.n);
      if (!b.empty()) memcpy(at(rec, f.off), b.data(), b.size()); // "name=": all zero
      return true;
    }
    std::vector<uint64_t> l;
    if (!parse_list(value, f.width, &l) || l.size() > f.n) {
      *err = std::string("bad list for ") + f.name;
      return false;
    }
    memset(at(rec, f.off), 0, uint64_t(f.n) * f.width);
    for (size_t k = 0; k < l.size(); k++)
      memcpy(at(rec, f.off + k * f.width), &l[k], f.width);
    return true;
  }
  case IDL_K_STRING: {
    std::vector<uint8_t> b;
    if (!parse_hex(value, &b)) {
      *err = std::string("bad bytes for ") + f.name;
      return false;
    }
    // Fields with this flag have a 16-bit length, so a longer string is refused here before its
    // count could be cut short.
    if ((f.flags & IDL_F_LEN16) && b.size() > 0xFFFF) {
      *err = std::string("more than 65535 bytes for ") + f.name;
      return false;
    }
    free(get_ptr(rec, f.off));
    void *p = nullptr;
    if (!b.empty()) {
      p = malloc(b.size());
      memcpy(p, b.data(), b.size());
    }
    // An empty string is stored as NULL with count 0; pointer and count are updated together so
    // the old length never describes the new block.
    put_ptr(rec, f.off, p);
    idl_count_set(rec, &f, uint32_t(b.size()));
    return true;
  }
  case IDL_K_USEQ:
  case IDL_K_PACKED: {
    std::vector<uint64_t> l;
    if (!parse_list(value, f.width, &l)) {
      *err = std::string("bad list for ") + f.name;
      return false;
    }
    free(get_ptr(rec, f.off));
    put_ptr(rec, f.off, nullptr);
    // The count must drop to 0 along with the pointer, since grow reads it to decide how much is
    // already there. The list replaces the old contents; it is not appended.
    idl_count_set(rec, &f, 0);
    if (!l.empty()) grow(f, rec, uint32_t(l.size()));
    for (size_t k = 0; k < l.size(); k++)
      memcpy(at(get_ptr(rec, f.off), k * f.width), &l[k], f.width);
    return true;
  }
  case IDL_K_REC:
  case IDL_K_UNION:
  case IDL_K_BLOB:
    return set_rec(f.sub, at(rec, f.off), p, i + 1, value, err);
  case IDL_K_PTR:
    if (!get_ptr(rec, f.off)) put_ptr(rec, f.off, calloc(1, f.sub->size));
    return set_rec(f.sub, get_ptr(rec, f.off), p, i + 1, value, err);
  case IDL_K_RECARR:
  case IDL_K_BLOBARR:
    // These arrays live inside the record and have a fixed element count, so unlike sequences they
    // cannot grow to the index.
    if (uint32_t(idx) >= f.n) {
      *err = std::string(f.name) + " has " + std::to_string(f.n) + " elements";
      return false;
    }
    return set_rec(f.sub, at(rec, f.off + idx * f.sub->size), p, i + 1, value, err);
  case IDL_K_SEQ:
  case IDL_K_PSEQ: {
    // Setting [2] on an empty sequence makes three elements. In a SEQ, elements 0 and 1 are zeroed
    // records; in a PSEQ they stay NULL pointers, and only the addressed one is allocated below.
    if (uint32_t(idx) >= idl_count_get(rec, &f) || !get_ptr(rec, f.off))
      grow(f, rec, uint32_t(idx) + 1);
    void *e = at(get_ptr(rec, f.off), uint64_t(idx) * elem_size(f));
    if (f.kind == IDL_K_PSEQ) {
      if (!get_ptr(e, 0)) put_ptr(e, 0, calloc(1, f.sub->size));
      e = get_ptr(e, 0);
    }
    return set_rec(f.sub, e, p, i + 1, value, err);
  }
  }
  return false;
}

// Walks mask and record side by side, since the record supplies the discriminants, counts and
// pointers that decide the mask's layout. Bits are set on the way down, so a path that fails late
// leaves the bits of its earlier segments set.
bool mask_rec(const idl_type *t, const void *rec, void *mask, const std::vector<Seg> &p, size_t i,
              std::string *err) {
  if (i == p.size()) return true;
  if (t->is_union) {
    const idl_member *m = find_member(t, get_u32(rec, t->disc_off));
    if (!m) return true;
    if (m->form == IDL_M_INLINE) return mask_rec(m->type, at(rec, t->member_off), mask, p, i, err);
    if (m->form == IDL_M_POINTER) {
      // A pointer member has its mask in a separate block, whose address sits at the start of the
      // union's mask; it is allocated on first use.
      if (!get_ptr(mask, 0)) put_ptr(mask, 0, calloc(1, m->type->mask_size));
      return mask_rec(m->type, get_ptr(at(rec, t->member_off), 0), get_ptr(mask, 0), p, i, err);
    }
    // A scalar member has no fields to select, so bit 0 of the union's mask word stands for the
    // whole value.
    put_u32(mask, 0, 1);
    return true;
  }
  const idl_field *fp = find_field(t, p[i].name);
  if (!fp) {
    *err = std::string("no field ") + std::string(p[i].name) + " in " + t->name;
    return false;
  }
  const idl_field &f = *fp;
  // The field's own bit is set at every level passed through, because format skips a nested record
  // whose parent bit is clear.
  put_u32(mask, f.mw_off, get_u32(mask, f.mw_off) | (1u << f.mbit));
  if (i + 1 == p.size() && p[i].index < 0) return true;
  switch (f.kind) {
  case IDL_K_BLOB:
  case IDL_K_BLOBARR: // a blob has no mask of its own: its bit selects all of it
    return true;
  case IDL_K_WRAP: // `field.value`: the inner bit of its own word
    if (i + 2 != p.size() || p[i + 1].name != "value" || p[i + 1].index >= 0) break;
    put_u32(mask, f.msub_off, 1);
    return true;
  case IDL_K_REC:
  case IDL_K_UNION:
    return mask_rec(f.sub, at(rec, f.off), at(mask, f.msub_off), p, i + 1, err);
  case IDL_K_PTR:
    // With no pointee in the record there is nothing to descend into; the field's own bit is the
    // whole result, and the remaining segments go unchecked.
    if (!get_ptr(rec, f.off)) return true;
    return mask_rec(f.sub, get_ptr(rec, f.off), at(mask, f.msub_off), p, i + 1, err);
  case IDL_K_RECARR:
    if (p[i].index < 0 || uint32_t(p[i].index) >= f.n) break;
    return mask_rec(f.sub, at(rec, f.off + p[i].index * f.sub->size),
                    at(mask, f.msub_off + p[i].index * f.sub->mask_size), p, i + 1, err);
  case IDL_K_SEQ:
  case IDL_K_PSEQ:
  case IDL_K_USEQ: {
    uint32_t n = idl_count_get(rec, &f);
    uint32_t ems = f.kind == IDL_K_USEQ ? 4 : f.sub->mask_size;
    if (p[i].index < 0 || uint32_t(p[i].index) >= n) break;
    // The block holds n masks for the count at this moment and is not resized later, so a sequence
    // must have its final length before element paths are set. USEQ uses one 32-bit word per
    // element, with bit 0 as its presence.
    if (!get_ptr(mask, f.msub_off)) put_ptr(mask, f.msub_off, calloc(n, ems));
    void *em = at(get_ptr(mask, f.msub_off), uint64_t(p[i].index) * ems);
    if (f.kind == IDL_K_USEQ) {
      put_u32(em, 0, 1);
      return true;
    }
    void *e = at(get_ptr(rec, f.off), uint64_t(p[i].index) * elem_size(f));
    if (f.kind == IDL_K_PSEQ) e = get_ptr(e, 0);
    if (!e) return true;
    return mask_rec(f.sub, e, em, p, i + 1, err);
  }
  default:
    break;
  }
  *err = std::string("bad mask path at ") + f.name;
  return false;
}

bool is_zero(const void *p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++)
    if (static_cast<const uint8_t *>(p)[i]) return false;
  return true;
}

std::string hexbytes(const uint8_t *p, uint64_t n, const char *sep) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (uint64_t i = 0; i < n; i++) {
    if (i && sep) s += sep;
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// A negative number held in w bytes is widened before printing: 0xFF with w = 1 has bit 7 set, so
// all higher bits are filled and it prints as -1. Width 8 needs no widening.
std::string num(uint64_t v, unsigned w, bool is_signed) {
  if (is_signed && w < 8 && (v >> (w * 8 - 1)) & 1) v |= ~((uint64_t(1) << (w * 8)) - 1);
  return is_signed ? std::to_string(int64_t(v)) : std::to_string(v);
}

// Appends one "path=value" item per printed leaf, with pre carrying the path so far, such as
// "a.b[2].". A null mask means there is no presence information, and zero fields are then left
// out; passing null for a child switches to that rule for its subtree.
void fmt(const idl_type *t, const void *rec, const void *mask, const std::string &pre,
         std::string *out) {
  auto emit = [&](const std::string &name, const std::string &v) {
    if (!out->empty()) *out += ' ';
    *out += pre + name + "=" + v;
  };
  if (t->is_union) {
    uint32_t disc = get_u32(rec, t->disc_off);
    emit(t->disc_name, std::to_string(disc));
    const idl_member *m = find_member(t, disc);
    const void *storage = at(rec, t->member_off);
    bool envelope = t->magic_tlv || t->magic_idr;
    // For these two union types an unknown discriminant or a missing body is printed as NULL, so
    // the output shows the absence. Other unions print just the discriminant.
    if (envelope && (!m || !get_ptr(storage, 0))) {
      emit(t->member_name ? t->member_name : "body", "NULL");
      return;
    }
    if (!m) return;
    if (m->form == IDL_M_SCALAR32 || m->form == IDL_M_SCALAR16) {
      if (!mask || (get_u32(mask, 0) & 1))
        emit("scalar", std::to_string(get_w(storage, m->form == IDL_M_SCALAR32 ? 4 : 2)));
    } else if (m->form == IDL_M_INLINE) {
      fmt(m->type, storage, mask, pre, out);
    } else if (const void *p = get_ptr(storage, 0)) {
      // If the union is marked but no member mask was allocated, the member is printed by the
      // non-zero rule.
      fmt(m->type, p, mask ? get_ptr(mask, 0) : nullptr, pre, out);
    }
    return;
  }
  for (uint32_t i = 0; i < t->nfields; i++) {
    const idl_field &f = t->fields[i];
    // The presence test comes first for every kind, so a clear bit hides the entire subtree
    // whatever the nested masks say.
    if (mask && !((get_u32(mask, f.mw_off) >> f.mbit) & 1)) continue;
    const void *sm = mask ? at(mask, f.msub_off) : nullptr;
    std::string name = f.name;
    switch (f.kind) {
    case IDL_K_SCALAR:
    case IDL_K_WRAP: {
      uint64_t v = get_w(at(rec, f.off), f.width);
      if (mask || v) emit(name, num(v, f.width, f.flags & IDL_F_SIGNED));
      break;
    }
    case IDL_K_BITS: {
      uint32_t v = idl_bits_get(static_cast<const uint8_t *>(rec), f.off, f.n);
      if (mask || v) emit(name, std::to_string(v));
      break;
    }
    case IDL_K_OPT:
      if (const void *p = get_ptr(rec, f.off)) emit(name, std::to_string(get_w(p, f.width)));
      break;
    case IDL_K_EMPTY: // its bit is all there is
      // Without a mask nothing can tell whether the field is there, so it is not printed.
      if (mask) emit(name, "present");
      break;
    case IDL_K_ARRAY: {
      const uint8_t *p = at(rec, f.off);
      if (!mask && is_zero(p, uint64_t(f.n) * f.width)) break;
      if (f.width == 1) {
        emit(name, hexbytes(p, f.n, ":"));
      } else {
        std::string s;
        for (uint32_t k = 0; k < f.n; k++)
          s += (k ? "," : "") + std::to_string(get_w(p + k * f.width, f.width));
        emit(name, s);
      }
      break;
    }
    case IDL_K_STRING: {
      const uint8_t *p = static_cast<const uint8_t *>(get_ptr(rec, f.off));
      uint32_t n = idl_count_get(rec, &f);
      // With the bit set, an empty string still prints as "name=", a form set_value accepts back.
      if (mask || (p && n)) emit(name, p ? hexbytes(p, n, nullptr) : "");
      break;
    }
    case IDL_K_USEQ:
    case IDL_K_PACKED: {
      const uint8_t *p = static_cast<const uint8_t *>(get_ptr(rec, f.off));
      // A NULL array counts as empty whatever the stored count says, so the loop cannot read
      // through it.
      uint32_t n = p ? idl_count_get(rec, &f) : 0;
      if (!mask && !n) break;
      std::string s;
      for (uint32_t k = 0; k < n; k++)
        s += (k ? "," : "") + std::to_string(get_w(p + k * f.width, f.width));
      emit(name, s);
      break;
    }
    case IDL_K_REC:
    case IDL_K_UNION:
      fmt(f.sub, at(rec, f.off), sm, pre + name + ".", out);
      break;
    case IDL_K_BLOB:
      // Blobs have no mask of their own, so once their bit is set they are printed by the non-zero
      // rule.
      fmt(f.sub, at(rec, f.off), nullptr, pre + name + ".", out);
      break;
    case IDL_K_BLOBARR:
      for (uint32_t k = 0; k < f.n; k++)
        fmt(f.sub, at(rec, f.off + k * f.sub->size), nullptr,
            pre + name + "[" + std::to_string(k) + "].", out);
      break;
    case IDL_K_PTR:
      if (const void *p = get_ptr(rec, f.off)) fmt(f.sub, p, sm, pre + name + ".", out);
      break;
    case IDL_K_RECARR:
      for (uint32_t k = 0; k < f.n; k++)
        fmt(f.sub, at(rec, f.off + k * f.sub->size),
            mask ? at(mask, f.msub_off + k * f.sub->mask_size) : nullptr,
            pre + name + "[" + std::to_string(k) + "].", out);
      break;
    case IDL_K_SEQ:
    case IDL_K_PSEQ: {
      const uint8_t *arr = static_cast<const uint8_t *>(get_ptr(rec, f.off));
      uint32_t n = arr ? idl_count_get(rec, &f) : 0;
      const uint8_t *em = mask ? static_cast<const uint8_t *>(get_ptr(mask, f.msub_off)) : nullptr;
      for (uint32_t k = 0; k < n; k++) {
        const void *e = arr + uint64_t(k) * elem_size(f);
        if (f.kind == IDL_K_PSEQ) e = get_ptr(e, 0);
        if (!e) continue;
        size_t before = out->size();
        fmt(f.sub, e, em ? em + uint64_t(k) * f.sub->mask_size : nullptr,
            pre + name + "[" + std::to_string(k) + "].", out);
        // An element that printed nothing still gets "{}", so that all-zero elements remain
        // visible in the output. NULL elements of a PSEQ were skipped above and leave only a gap
        // in the indexes.
        if (out->size() == before) emit(name + "[" + std::to_string(k) + "]", "{}");
      }
      break;
    }
    }
  }
}

void fill_rec(const idl_type *t, void *rec, std::mt19937_64 &rng, idl_alloc_fn alloc, void *ctx,
              int depth);

// Asks for at least one byte, so a zero-sized type still gets a real block, and clears it so that
// nested pointers start as NULL. Returns NULL when alloc fails.
void *take(uint64_t n, idl_alloc_fn alloc, void *ctx) {
  void *p = alloc(uint32_t(n ? n : 1), ctx);
  if (p) memset(p, 0, n ? n : 1);
  return p;
}

// Zeroes the record and then fills it field by field. A failed allocation leaves that field NULL,
// with count 0 for a sequence, and filling goes on, so the result can still be walked. The content
// depends on the order of draws from rng: adding or moving one changes what a seed produces. depth
// stops types that refer to themselves from recursing without end.
void fill_rec(const idl_type *t, void *rec, std::mt19937_64 &rng, idl_alloc_fn alloc, void *ctx,
              int depth) {
  memset(rec, 0, t->size);
  if (t->is_union) {
    uint32_t disc = 0xFFFF0000u + uint32_t(rng() % 16); // unknown
    // About one union in eight keeps the unknown discriminant, which leaves its member storage
    // zero; the others pick evenly among the table's entries.
    if (t->nmembers && rng() % 8) disc = t->members[rng() % t->nmembers].disc;
    memcpy(at(rec, t->disc_off), &disc, 4);
    const idl_member *m = find_member(t, disc);
    void *storage = at(rec, t->member_off);
    if (!m) return;
    if (m->form == IDL_M_SCALAR32 || m->form == IDL_M_SCALAR16) {
      uint64_t v = rng();
      memcpy(storage, &v, m->form == IDL_M_SCALAR32 ? 4 : 2);
    } else if (m->form == IDL_M_INLINE) {
      fill_rec(m->type, storage, rng, alloc, ctx, depth + 1);
    } else if (depth < 4) {
      void *p = take(m->type->size, alloc, ctx);
      if (!p) return;
      put_ptr(storage, 0, p);
      fill_rec(m->type, p, rng, alloc, ctx, depth + 1);
    } else { // a NULL member does not round-trip (it decodes as a zeroed one): go unknown
      disc = 0xFFFF0000u + uint32_t(rng() % 16);
      memcpy(at(rec, t->disc_off), &disc, 4);
    }
    return;
  }
  for (uint32_t i = 0; i < t->nfields; i++) {
    const idl_field &f = t->fields[i];
    switch (f.kind) {
    case IDL_K_SCALAR:
    case IDL_K_WRAP: {
      // The random shift spreads the magnitudes: a shift of 60 leaves a value of 0 to 15, while a
      // shift of 0 leaves all 64 bits. Only the field's width is then stored.
      uint64_t v = rng() >> (rng() % 64);
      memcpy(at(rec, f.off), &v, f.width);
      break;
    }
    case IDL_K_BITS:
      idl_bits_set(static_cast<uint8_t *>(rec), f.off, f.n, uint32_t(rng()));
      break;
    case IDL_K_OPT:
      if (rng() % 2) {
        uint64_t v = rng();
        void *p = take(f.width, alloc, ctx);
        if (!p) break;
        memcpy(p, &v, f.width);
        put_ptr(rec, f.off, p);
      }
      break;
    case IDL_K_ARRAY:
      for (uint64_t k = 0; k < uint64_t(f.n) * f.width; k++)
        *at(rec, f.off + k) = uint8_t(rng());
      break;
    case IDL_K_STRING:
    case IDL_K_PACKED:
    case IDL_K_USEQ: {
      uint32_t n = uint32_t(rng() % (f.kind == IDL_K_STRING ? 6 : 4));
      // Strings are counted in bytes, so their width is not used; three elements of width 4 take
      // 12 bytes.
      uint64_t bytes = uint64_t(n) * (f.kind == IDL_K_STRING ? 1 : f.width);
      if (!n) break;
      uint8_t *p = static_cast<uint8_t *>(take(bytes, alloc, ctx));
      if (!p) break;
      for (uint64_t k = 0; k < bytes; k++)
        p[k] = uint8_t(rng());
      put_ptr(rec, f.off, p);
      idl_count_set(rec, &f, n);
      break;
    }
    case IDL_K_REC:
    case IDL_K_UNION:
    case IDL_K_BLOB:
      fill_rec(f.sub, at(rec, f.off), rng, alloc, ctx, depth + 1);
      break;
    case IDL_K_PTR:
      if (depth < 4 && rng() % 4) {
        void *p = take(f.sub->size, alloc, ctx);
        if (!p) break;
        // The block is linked into the record before it is filled, so whatever is allocated below
        // it can be reached for release even if a later allocation fails.
        put_ptr(rec, f.off, p);
        fill_rec(f.sub, p, rng, alloc, ctx, depth + 1);
      }
      break;
    case IDL_K_RECARR:
    case IDL_K_BLOBARR:
      for (uint32_t k = 0; k < f.n; k++)
        fill_rec(f.sub, at(rec, f.off + k * f.sub->size), rng, alloc, ctx, depth + 1);
      break;
    case IDL_K_SEQ:
    case IDL_K_PSEQ: {
      // From depth 4 on, sequences stay empty; together with the same limit on pointers this
      // bounds the size of the record.
      uint32_t n = depth < 4 ? uint32_t(rng() % 4) : 0;
      if (!n) break;
      uint8_t *arr = static_cast<uint8_t *>(take(uint64_t(n) * elem_size(f), alloc, ctx));
      if (!arr) break;
      put_ptr(rec, f.off, arr);
      idl_count_set(rec, &f, n);
      for (uint32_t k = 0; k < n; k++) {
        void *e = arr + uint64_t(k) * elem_size(f);
        if (f.kind == IDL_K_PSEQ) {
          void *p = take(f.sub->size, alloc, ctx);
          // The slot stays NULL because take cleared the array; the count still includes it, so
          // readers must expect NULL elements in a PSEQ.
          if (!p) continue;
          put_ptr(e, 0, p);
          e = p;
        }
        fill_rec(f.sub, e, rng, alloc, ctx, depth + 1);
      }
      break;
    }
    }
  }
}

} // namespace

const idl_type *find_type(const idl_type *const *types, size_t n, std::string_view name) {
  for (size_t i = 0; i < n; i++)
    if (name == types[i]->name) return types[i];
  return nullptr;
}

// Parses the whole path before touching the record, so a malformed path changes nothing. err is
// written only on failure and must not be null.
bool set_value(const idl_type *t, void *rec, std::string_view path, std::string_view value,
               std::string *err) {
  std::vector<Seg> p;
  if (!split_path(path, &p)) {
    *err = "bad path " + std::string(path);
    return false;
  }
  return set_rec(t, rec, p, 0, value, err);
}

bool set_mask(const idl_type *t, const void *rec, void *mask, std::string_view path,
              std::string *err) {
  std::vector<Seg> p;
  if (!split_path(path, &p)) {
    *err = "bad path " + std::string(path);
    return false;
  }
  return mask_rec(t, rec, mask, p, 0, err);
}

bool parse_hex(std::string_view in, std::vector<uint8_t> *out) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  // hi holds the first digit of a pair, or -1 between pairs. Separators do not reset it, so "a:b"
  // gives the single byte 0xab.
  int hi = -1;
  for (char c : in) {
    if (c == ' ' || c == ':' || c == '\n' || c == '\t') continue;
    int d = digit(c);
    if (d < 0) return false;
    if (hi < 0) {
      hi = d;
    } else {
      out->push_back(uint8_t(hi << 4 | d));
      hi = -1;
    }
  }
  // A digit still waiting for its partner means an odd count. Bytes completed before a failure
  // remain in out.
  return hi < 0;
}

// Hands the walk to the codec's own release function, with plain free to match the allocations
// made by set_value and set_mask.
void free_built(const idl_type *t, void *rec, void *mask) {
  idl_tlv_release(
      t, rec, mask, [](void *p, void *) { free(p); }, nullptr);
}

std::string format(const idl_type *t, const void *rec, const void *mask) {
  std::string out;
  fmt(t, rec, mask, "", &out);
  return out;
}

void fill(const idl_type *t, void *rec, std::mt19937_64 &rng, idl_alloc_fn alloc, void *ctx) {
  fill_rec(t, rec, rng, alloc, ctx, 0);
}

// Numbers start at 0, so fail_at = 2 fails the third call. The failed call is counted too, so the
// calls after it succeed again and a sweep can move fail_at through every allocation in turn.
void *Heap::alloc_cb(uint32_t size, void *ctx) {
  Heap *h = static_cast<Heap *>(ctx);
  if (h->fail_at >= 0 && int64_t(h->allocs) == h->fail_at) {
    h->allocs++;
    return nullptr;
  }
  h->allocs++;
  void *p = malloc(size ? size : 1);
  if (p) h->live.insert(p);
  return p;
}

// A pointer that is not live, such as one freed twice, NULL, or a block from elsewhere, is counted
// in bad_frees and not passed to free, so a test can report it and carry on. frees counts these
// calls as well.
void Heap::free_cb(void *p, void *ctx) {
  Heap *h = static_cast<Heap *>(ctx);
  h->frees++;
  if (!h->live.erase(p)) {
    h->bad_frees++;
    return;
  }
  free(p);
}

// Releases whatever was not given back, so records built from this heap must not be used after it
// is gone. A leak check has to look at live before this runs.
Heap::~Heap() {
  for (void *p : live)
    free(p);
}

} // namespace quarn::idl
