// Checks the engine against the layouts the generator derived (and the
// descriptions state): the IDR and TLV sizes of a zeroed record, and the IDR
// offset of every scalar, bit-field and fixed array.
#include <quarn/rts_idl_test_gen.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int check_type(const idl_type *t, int *offsets) {
  int bad = 0;
  std::vector<uint8_t> rec(t->size), out;
  uint32_t idr = idl_idr_encode(t, rec.data(), nullptr, 0);
  uint32_t tlv = idl_tlv_encode(t, rec.data(), nullptr, nullptr, 0);
  if (idr != t->idr_size) {
    fprintf(stderr, "%s: engine IDR size %u, layout %u\n", t->name, idr, t->idr_size);
    bad++;
  }
  if (tlv != t->tlv_full) {
    fprintf(stderr, "%s: engine TLV size %u, layout %u\n", t->name, tlv, t->tlv_full);
    bad++;
  }
  if (t->is_union || !t->idr) return bad; // offsets exist in the positional form
  // the zeroed encoding is not all zero where a union's member is empty but has a size
  std::vector<uint8_t> zenc(idr);
  idl_idr_encode(t, rec.data(), zenc.data(), idr);
  for (uint32_t i = 0; i < t->nfields; i++) {
    const idl_field &f = t->fields[i];
    if (f.kind != IDL_K_SCALAR && f.kind != IDL_K_BITS && f.kind != IDL_K_ARRAY) continue;
    std::fill(rec.begin(), rec.end(), 0);
    std::vector<uint8_t> want;
    if (f.kind == IDL_K_BITS) {
      idl_bits_set(rec.data(), f.off, f.n, 0xFFFFFFFFu);
      uint64_t v = f.n == 32 ? 0xFFFFFFFFu : (1u << f.n) - 1;
      want.resize(f.width);
      memcpy(want.data(), &v, f.width);
    } else {
      uint64_t n = f.kind == IDL_K_ARRAY ? uint64_t(f.n) * f.width : f.width;
      memset(rec.data() + f.off, 0xFF, n);
      want.assign(n, 0xFF);
    }
    out.assign(idr, 0xAA);
    idl_idr_encode(t, rec.data(), out.data(), uint32_t(out.size()));
    bool ok = f.idr_off + want.size() <= out.size() &&
              memcmp(out.data() + f.idr_off, want.data(), want.size()) == 0;
    for (size_t k = 0; ok && k < out.size(); k++)
      if ((k < f.idr_off || k >= f.idr_off + want.size()) && out[k] != zenc[k]) ok = false;
    if (!ok) {
      fprintf(stderr, "%s.%s: engine does not place the field at IDR offset %u\n", t->name, f.name,
              f.idr_off);
      bad++;
    }
    (*offsets)++;
  }
  return bad;
}

} // namespace

int main() {
  int bad = 0, offsets = 0;
  size_t total = 0;
  for (auto reg : {rts_idl_types, rts_idl_test_types}) {
    size_t n;
    const idl_type *const *types = reg(&n);
    for (size_t i = 0; i < n; i++)
      bad += check_type(types[i], &offsets);
    total += n;
  }
  printf("idl-layout-check: %zu types, %d field offsets, %d mismatches\n", total, offsets, bad);
  return bad ? 1 : 0;
}
