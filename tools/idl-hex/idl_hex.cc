// idl-hex: encode, decode and size any described type from a shell.
//
//   idl-hex encode --type T --dialect D [--mask PATH,...] [--buflen N] path=value ...
//   idl-hex decode --type T --dialect D [--no-mask] [--no-alloc] [--allocs] HEX...
//     (an envelope type without --dialect is read in the dialect its magic names;
//     --no-alloc decodes without an allocator, --allocs prints the allocator's
//     counts after the release)
//   idl-hex convert --type T --from D1 --to D2 [--no-mask] HEX...
//     decodes in D1 (TLV: filling a mask unless --no-mask) and encodes in D2
//     (TLV: with the mask the decoding filled, or none); prints the hex or result=-N
//   D: tlv or idr (the type's own TLV or positional form), or tlv32, tlv16, tlv32n, blob
//
// A truncated encoding (--buflen) prints unwritten bytes as ".." and then size=N.
//   idl-hex size   --type T [--dialect D]
//   idl-hex list
//   idl-hex infotable [--summary]   the info types and the form of their members
//   idl-hex af encode|decode N...   the address-family maps
//   idl-hex tags --type T [--dialect tlv] [--mask PATH,...] path=value ...
//     the top-level tags of the TLV encoding, in order
#include <quarn/idl_reflect.h>
#include <quarn/rts_af.h>
#include <quarn/rts_idl_test_gen.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
  fprintf(stderr,
          "usage: idl-hex encode --type T --dialect D [--mask PATH,...] [--buflen N] "
          "path=value ...\n"
          "       idl-hex decode --type T --dialect D [--no-mask] [--no-alloc] [--allocs] HEX\n"
          "       idl-hex convert --type T --from D --to D [--no-mask] HEX\n"
          "       idl-hex size --type T [--dialect D]\n"
          "  D: tlv|idr (the type's own forms), tlv32|tlv16|tlv32n|blob\n"
          "       idl-hex list\n"
          "       idl-hex infotable [--summary]\n"
          "       idl-hex af encode|decode N...\n"
          "       idl-hex tags --type T [--dialect tlv] [--mask PATH,...] path=value ...\n");
  return 2;
}

const char *form_name(uint8_t form) {
  switch (form) {
  case IDL_M_INLINE:
    return "inline";
  case IDL_M_POINTER:
    return "pointer";
  default:
    return "scalar";
  }
}

// The info union's table as described; members of families not built yet are
// marked, the codec treats them as unknown.
int infotable(const idl_type *u, bool summary) {
  unsigned counts[4] = {0, 0, 0, 0};
  for (uint32_t i = 0; i < u->nrows; i++) {
    const idl_row &r = u->rows[i];
    counts[r.form == IDL_M_INLINE ? 0 : r.form == IDL_M_POINTER ? 1 : 2]++;
    if (!summary)
      printf("0x%08x %s %s%s\n", r.disc, r.type_name, form_name(r.form), r.built ? "" : " absent");
  }
  if (!summary) return 0;
  printf("%u types: %u inline, %u pointer, %u scalar\n", u->nrows, counts[0], counts[1], counts[2]);
  for (uint32_t i = 0; i < u->nrows; i++)
    if (u->rows[i].form == IDL_M_POINTER)
      printf("pointer 0x%08x %s\n", u->rows[i].disc, u->rows[i].type_name);
  return 0;
}

using quarn::idl::parse_hex;

std::string join(const std::vector<std::string> &args) {
  std::string all;
  for (auto &a : args)
    all += a;
  return all;
}

std::string hexline(const std::vector<uint8_t> &b) {
  std::string line;
  char x[4];
  for (size_t k = 0; k < b.size(); k++) {
    snprintf(x, sizeof x, "%02x", b[k]);
    line += (k ? " " : "") + std::string(x);
  }
  return line;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1], type, dialect, masks, from, to;
  long buflen = -1;
  bool no_mask = false, summary = false, tags_only = false, no_alloc = false, allocs = false;
  std::vector<std::string> args;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&](std::string *dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    if (a == "--type") {
      if (!val(&type)) return usage();
    } else if (a == "--dialect") {
      if (!val(&dialect)) return usage();
    } else if (a == "--mask") {
      if (!val(&masks)) return usage();
    } else if (a == "--buflen") {
      std::string v;
      if (!val(&v)) return usage();
      buflen = strtol(v.c_str(), nullptr, 0);
      if (buflen < 0) return usage();
    } else if (a == "--from") {
      if (!val(&from)) return usage();
    } else if (a == "--to") {
      if (!val(&to)) return usage();
    } else if (a == "--no-mask") {
      no_mask = true;
    } else if (a == "--no-alloc") {
      no_alloc = true;
    } else if (a == "--allocs") {
      allocs = true;
    } else if (a == "--summary") {
      summary = true;
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      args.push_back(a);
    }
  }
  if (cmd == "af") {
    if (args.size() < 2 || (args[0] != "encode" && args[0] != "decode") || !type.empty())
      return usage();
    uint32_t (*fn)(uint32_t) = args[0] == "encode" ? rts_encode_af : rts_decode_af;
    std::string line;
    for (size_t k = 1; k < args.size(); k++) {
      char *end;
      unsigned long v = strtoul(args[k].c_str(), &end, 0);
      if (*end || args[k].empty()) return usage();
      line += (k > 1 ? " " : "") + std::to_string(fn(uint32_t(v)));
    }
    printf("%s\n", line.c_str());
    return 0;
  }
  size_t n;
  const idl_type *const *types = rts_idl_types(&n);
  if (cmd == "list") {
    for (size_t i = 0; i < n; i++)
      printf("%s\n", types[i]->name);
    return 0;
  }
  if (cmd == "infotable") {
    const idl_type *u = quarn::idl::find_type(types, n, "rts_msg_info");
    if (!args.empty() || !type.empty() || !u) return usage();
    return infotable(u, summary);
  }
  if (summary) return usage();
  const idl_type *t = quarn::idl::find_type(types, n, type);
  if (!t) { // the test-only types (the payload dialects' rules among them)
    size_t nt;
    const idl_type *const *test_types = rts_idl_test_types(&nt);
    t = quarn::idl::find_type(test_types, nt, type);
  }
  if (!t) {
    fprintf(stderr, "idl-hex: unknown type \"%s\"\n", type.c_str());
    return 2;
  }
  std::vector<uint8_t> rec(t->size), mask(t->mask_size);
  if (cmd == "size") {
    if (!args.empty()) return usage();
    if (!dialect.empty()) { // one dialect by name
      const idl_dialect *all[] = {&idl_dialect_tlv32, &idl_dialect_idr, &idl_dialect_tlv16,
                                  &idl_dialect_tlv32n, &idl_dialect_blob};
      for (const idl_dialect *x : all)
        if (dialect == x->name) {
          printf("%s=%u\n", x->name, idl_encode(x, t, rec.data(), nullptr, nullptr, 0));
          return 0;
        }
      return usage();
    }
    if (t->tlv == &idl_dialect_tlv32 && t->idr == &idl_dialect_idr) {
      printf("tlv=%u idr=%u\n", idl_tlv_encode(t, rec.data(), nullptr, nullptr, 0),
             idl_idr_encode(t, rec.data(), nullptr, 0));
      return 0;
    }
    std::string line; // the forms the type has, by dialect
    for (const idl_dialect *x : {t->tlv, t->idr})
      if (x)
        line += (line.empty() ? "" : " ") + std::string(x->name) + "=" +
                std::to_string(idl_encode(x, t, rec.data(), nullptr, nullptr, 0));
    printf("%s\n", line.c_str());
    return 0;
  }
  bool envelope = t->magic_tlv != 0;
  if (cmd == "tags") {
    if (dialect.empty()) dialect = "tlv";
    if (dialect != "tlv" && dialect != "tlv32" && dialect != "tlv16" && dialect != "tlv32n")
      return usage();
    cmd = "encode";
    tags_only = true;
  }
  if (dialect.empty() && envelope && cmd == "decode") {
    // a message tells its dialect by its magic, as the client reads it
    std::vector<uint8_t> head;
    if (parse_hex(join(args), &head) && head.size() >= 4)
      dialect = (head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24) == t->magic_idr
                    ? "idr"
                    : "tlv";
    else
      dialect = "tlv";
  }
  // tlv, idr: the type's own forms; or a dialect by name
  auto dialect_of = [&](const std::string &name, const idl_dialect **out) {
    *out = name == "tlv"      ? t->tlv
           : name == "idr"    ? t->idr
           : name == "tlv32"  ? &idl_dialect_tlv32
           : name == "tlv16"  ? &idl_dialect_tlv16
           : name == "tlv32n" ? &idl_dialect_tlv32n
           : name == "blob"   ? &idl_dialect_blob
                              : nullptr;
    if (*out) return 0;
    if (name == "tlv" || name == "idr") {
      fprintf(stderr, "idl-hex: %s has no %s form\n", t->name, name.c_str());
      return 2;
    }
    return usage();
  };
  if (cmd == "convert") {
    const idl_dialect *d1, *d2;
    if (from.empty() || to.empty() || !dialect.empty() || args.empty()) return usage();
    if (int rc = dialect_of(from, &d1)) return rc;
    if (int rc = dialect_of(to, &d2)) return rc;
    std::vector<uint8_t> in;
    if (!parse_hex(join(args), &in)) {
      fprintf(stderr, "idl-hex: bad hex input\n");
      return 2;
    }
    quarn::idl::Heap heap;
    void *m = d1->tlv && !no_mask ? mask.data() : nullptr;
    int32_t r = idl_decode(d1, t, rec.data(), m, in.data(), uint32_t(in.size()),
                           quarn::idl::Heap::alloc_cb, &heap);
    if (r >= 0) {
      const void *em = d2->tlv ? m : nullptr;
      std::vector<uint8_t> out(idl_encode(d2, t, rec.data(), em, nullptr, 0));
      idl_encode(d2, t, rec.data(), em, out.data(), uint32_t(out.size()));
      printf("%s\n", hexline(out).c_str());
    } else {
      printf("result=%d\n", r);
    }
    idl_release(d1, t, rec.data(), m, quarn::idl::Heap::free_cb, &heap);
    return r < 0 ? 1 : 0;
  }
  if (!from.empty() || !to.empty()) return usage();
  const idl_dialect *d;
  if (int rc = dialect_of(dialect, &d)) return rc;
  bool tlv = d->tlv;
  std::string err;
  if (cmd == "encode") {
    struct Built { // what the path values allocated, freed on every way out
      const idl_type *t;
      void *rec, *mask;
      ~Built() { quarn::idl::free_built(t, rec, mask); }
    } built{t, rec.data(), mask.data()};
    for (auto &a : args) {
      size_t eq = a.find('=');
      if (eq == std::string::npos) return usage();
      if (!quarn::idl::set_value(t, rec.data(), a.substr(0, eq), a.substr(eq + 1), &err)) {
        fprintf(stderr, "idl-hex: %s\n", err.c_str());
        return 2;
      }
    }
    const void *m = nullptr;
    if (!masks.empty()) {
      if (!tlv) {
        fprintf(stderr, "idl-hex: a positional dialect has no masks\n");
        return 2;
      }
      size_t pos = 0;
      while (pos <= masks.size()) {
        size_t c = masks.find(',', pos);
        std::string p = masks.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
        if (!p.empty() && p != "none" &&
            !quarn::idl::set_mask(t, rec.data(), mask.data(), p, &err)) {
          fprintf(stderr, "idl-hex: %s\n", err.c_str());
          return 2;
        }
        if (c == std::string::npos) break;
        pos = c + 1;
      }
      m = mask.data();
    }
    uint32_t need = idl_encode(d, t, rec.data(), m, nullptr, 0);
    uint32_t room = buflen >= 0 ? uint32_t(buflen) : need;
    // encode twice over different fills: bytes that differ were not written
    std::vector<uint8_t> out(room + 16, 0xEE), out2(room + 16, 0x11);
    uint32_t got = idl_encode(d, t, rec.data(), m, out.data(), room);
    idl_encode(d, t, rec.data(), m, out2.data(), room);
    for (size_t k = room; k < out.size(); k++)
      if (out[k] != 0xEE || out2[k] != 0x11) {
        fprintf(stderr, "idl-hex: encoder wrote past the buffer\n");
        return 1;
      }
    if (got != need) {
      fprintf(stderr, "idl-hex: size query %u differs from encoding %u\n", need, got);
      return 1;
    }
    std::string line;
    if (tags_only) { // walk the items of the top level
      unsigned w = d->hdr_width;
      auto word = [&](uint32_t at) {
        uint32_t v = 0;
        for (unsigned b = 0; b < w; b++)
          v |= uint32_t(out[at + b]) << (8 * (d->big_endian ? w - 1 - b : b));
        return v;
      };
      for (uint64_t at = 0; at + 2 * w <= got;) {
        line += (at ? " " : "") + std::to_string(word(uint32_t(at)));
        at += 2 * w + ((uint64_t(word(uint32_t(at + w))) + 3) & ~uint64_t(3));
      }
      printf("%s\n", line.c_str());
      return 0;
    }
    for (uint32_t k = 0; k < room && k < got; k++) {
      char b[4];
      snprintf(b, sizeof b, "%02x", out[k]);
      line += (k ? " " : "") + std::string(out[k] == out2[k] ? b : "..");
    }
    printf("%s\n", line.c_str());
    if (buflen >= 0) printf("size=%u\n", got);
    return 0;
  }
  if (cmd == "decode") {
    if (args.empty()) return usage();
    std::vector<uint8_t> in;
    if (!parse_hex(join(args), &in)) {
      fprintf(stderr, "idl-hex: bad hex input\n");
      return 2;
    }
    quarn::idl::Heap heap;
    void *m = tlv && !no_mask ? mask.data() : nullptr;
    int32_t r = idl_decode(d, t, rec.data(), m, in.data(), uint32_t(in.size()),
                           no_alloc ? nullptr : quarn::idl::Heap::alloc_cb, &heap);
    if (r < 0) {
      printf("result=%d\n", r);
    } else {
      std::string s = quarn::idl::format(t, rec.data(), m);
      if (envelope) // a whole message: its length first, then its header and body
        printf("consumed=%d%s%s\n", r, s.empty() ? "" : " ", s.c_str());
      else
        printf("%s%sconsumed=%d\n", s.c_str(), s.empty() ? "" : " ", r);
    }
    idl_release(d, t, rec.data(), m, quarn::idl::Heap::free_cb, &heap);
    if (allocs)
      printf("allocs=%llu frees=%llu\n", static_cast<unsigned long long>(heap.allocs),
             static_cast<unsigned long long>(heap.frees));
    return r < 0 ? 1 : 0;
  }
  return usage();
}
