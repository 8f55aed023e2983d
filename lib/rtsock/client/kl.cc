// Kernel-layout conversion driven by the codec's descriptors.
#include "kl.h"

#include <cstring>

namespace rtslib {

namespace {

// Walks a record's field descriptors to find where the 32-bit kernel places each field, then
// copies the fields to the offsets the host record uses. layout() and field_layout() call each
// other to size nested records, while convert() repeats the same offset arithmetic as it copies. A
// record is checked as a whole before the first byte is converted, so one that cannot be placed
// leaves the host record untouched.
constexpr int kMaxDepth = IDL_MAX_DEPTH;
constexpr uint32_t kPtr = 4; // a kernel pointer

uint32_t up(uint32_t n, uint32_t a) {
  return (n + a - 1) / a * a;
}

// Kernel size and alignment of one field.
bool field_layout(const idl_field &f, uint32_t *size, uint32_t *align, int depth);

bool layout(const idl_type *t, uint32_t *size, uint32_t *align, int depth) {
  // The depth bound ends the mutual recursion for descriptors that nest too deeply or refer to
  // themselves.
  if (!t || t->is_union || t->codec || depth > kMaxDepth) return false;
  uint32_t at = 0, al = 1;
  for (uint32_t i = 0; i < t->nfields; i++) {
    uint32_t s, a;
    if (!field_layout(t->fields[i], &s, &a, depth)) return false;
    // Padding goes before the field: a 1-byte field followed by an 8-byte one puts the latter at
    // 4, and the record takes 12 bytes.
    at = up(at, a) + s;
    if (a > al) al = a;
  }
  *size = up(at, al);
  *align = al;
  return true;
}

bool field_layout(const idl_field &f, uint32_t *size, uint32_t *align, int depth) {
  uint32_t w = f.width ? f.width : 1;
  switch (f.kind) {
  case IDL_K_SCALAR:
    *size = w;
    *align = w > 4 ? 4 : w;
    return true;
  case IDL_K_ARRAY:
    *size = w * f.n;
    *align = w > 4 ? 4 : w;
    return true;
  case IDL_K_REC:
  case IDL_K_RECARR: {
    uint32_t s, a;
    if (!layout(f.sub, &s, &a, depth + 1)) return false;
    *size = f.kind == IDL_K_REC ? s : s * f.n;
    *align = a;
    return true;
  }
  case IDL_K_PTR:
    *size = kPtr;
    *align = 4;
    return true;
  case IDL_K_STRING:
  case IDL_K_SEQ:
  case IDL_K_PSEQ:
  case IDL_K_USEQ:
  case IDL_K_PACKED:
    *size = kPtr + 4; // the pointer and its length or count word
    *align = 4;
    return true;
  default:
    return false;
  }
}

bool convert(const idl_type *t, const uint8_t *kl, uint8_t *host, int depth) {
  uint32_t at = 0;
  for (uint32_t i = 0; i < t->nfields; i++) {
    const idl_field &f = t->fields[i];
    uint32_t s, a;
    if (!field_layout(f, &s, &a, depth)) return false;
    at = up(at, a);
    switch (f.kind) {
    case IDL_K_SCALAR:
    case IDL_K_ARRAY:
      memcpy(host + f.off, kl + at, s); // both little-endian
      break;
    case IDL_K_REC:
      if (!convert(f.sub, kl + at, host + f.off, depth + 1)) return false;
      break;
    case IDL_K_RECARR: {
      // Kernel and host elements may differ in size, so each side advances by its own stride.
      uint32_t es = s / f.n;
      for (uint32_t e = 0; e < f.n; e++)
        if (!convert(f.sub, kl + at + e * es, host + f.off + e * f.sub->size, depth + 1))
          return false;
      break;
    }
    default:
      break; // kernel addresses: the host record keeps NULL and 0
    }
    // Skipped pointer fields still take up room in the kernel block.
    at += s;
  }
  return true;
}

} // namespace

bool kl_layout(const idl_type *t, uint32_t *size, uint32_t *align) {
  return layout(t, size, align, 0);
}

bool kl_to_host(const idl_type *t, const uint8_t *kl, void *host) {
  uint32_t s, a;
  if (!layout(t, &s, &a, 0)) return false;
  return convert(t, kl, static_cast<uint8_t *>(host), 0);
}

} // namespace rtslib
