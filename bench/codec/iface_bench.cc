// The ATM virtual-circuit message (kind 27) and the bridge-domain message
// (kind 90), enveloped, every field set, in TLV32 and IDR, beside memcpy of the
// same bytes and protobuf on the mirrors of iface.proto. One walk fills the
// codec record (through its descriptor) and the protobuf message (through
// reflection) with the same values, field n of a record being field number n of
// its mirror, and fails when the two shapes differ. Sequences get kSeq
// elements, strings kString bytes. The headers of kinds 27 and 90 have no info
// elements; the third message is a header (kind 0) whose info list holds the
// eight interface info members of kInfos.
#include "envelope_bench.h"
#include "iface.pb.h"

#include <quarn/rts_idl_gen.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace pb = ifacebench;
namespace gp = google::protobuf;

constexpr unsigned kSeq = 4;
constexpr unsigned kString = 16;

[[noreturn]] void fail(const char *what, const char *where = "") {
  std::fprintf(stderr, "iface_bench: %s %s\n", what, where);
  std::exit(1);
}

// The info list of the third message: info type and member type.
struct InfoRow {
  uint32_t type;
  const idl_type *member;
};
const InfoRow kInfos[] = {
    {309, &idl_type_if_opcode},
    {394, &idl_type_fpc_ifl_account},
    {245, &idl_type_dfw_apply_info},
    {343, &idl_type_ifl_svcs_lb_info},
    {293, &idl_type_if_mpls_max_labels_info},
    {383, &idl_type_if_lsi_options},
    {161, &idl_type_ifftlv_viff_max_learn},
    {249, &idl_type_ifftlv_dyn_prof_sess_id},
};

struct Filler {
  uint64_t s = 0x9e3779b97f4a7c15ull;
  unsigned leaves = 0;
  const InfoRow *infos = nullptr; // for a list of info union elements
  size_t ninfos = 0;

  uint64_t next(unsigned width) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    uint64_t v = width >= 8 ? s : (s >> 32) & ((uint64_t(1) << (8 * width)) - 1);
    return v ? v : 1;
  }
  void *block(size_t n) {
    void *p = std::calloc(n ? n : 1, 1);
    if (!p) fail("out of memory");
    return p;
  }
  void bytes(uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
      p[i] = uint8_t(next(1)) | 1;
  }

  void record(const idl_type *t, uint8_t *rec, gp::Message *m) {
    const gp::Descriptor *d = m->GetDescriptor();
    const gp::Reflection *r = m->GetReflection();
    unsigned mirrored = 0;
    for (uint32_t i = 0; i < t->nfields; i++) {
      const idl_field &f = t->fields[i];
      const gp::FieldDescriptor *fd = d->FindFieldByNumber(int(i + 1));
      if (f.kind == IDL_K_PSEQ && f.sub->is_union && !infos) { // an empty info list
        if (!fd) fail("mirror lacks", f.name);
        mirrored++;
        continue;
      }
      if (!fd) fail("mirror lacks", f.name);
      mirrored++;
      uint8_t *at = rec + f.off;
      switch (f.kind) {
      case IDL_K_SCALAR: {
        uint64_t v = next(f.width);
        std::memcpy(at, &v, f.width); // little-endian host
        if (fd->cpp_type() == gp::FieldDescriptor::CPPTYPE_UINT64)
          r->SetUInt64(m, fd, v);
        else if (fd->cpp_type() == gp::FieldDescriptor::CPPTYPE_UINT32 && f.width <= 4)
          r->SetUInt32(m, fd, uint32_t(v));
        else
          fail("mirror type differs for", f.name);
        leaves++;
        break;
      }
      case IDL_K_ARRAY:
      case IDL_K_STRING: {
        uint32_t n = f.kind == IDL_K_ARRAY ? f.n * f.width : kString;
        uint8_t *p = at;
        if (f.kind == IDL_K_STRING) {
          p = static_cast<uint8_t *>(block(n));
          std::memcpy(at, &p, sizeof p);
          std::memcpy(rec + f.cnt_off, &n, 4);
        }
        bytes(p, n);
        if (fd->type() != gp::FieldDescriptor::TYPE_BYTES) fail("mirror type differs for", f.name);
        r->SetString(m, fd, std::string(reinterpret_cast<char *>(p), n));
        leaves++;
        break;
      }
      case IDL_K_REC:
        record(f.sub, at, r->MutableMessage(m, fd));
        break;
      case IDL_K_PSEQ: {
        uint32_t n = f.sub->is_union ? uint32_t(ninfos) : kSeq;
        auto **p = static_cast<uint8_t **>(block(n * sizeof(void *)));
        std::memcpy(at, &p, sizeof p);
        std::memcpy(rec + f.cnt_off, &n, 4);
        for (uint32_t k = 0; k < n; k++) {
          p[k] = static_cast<uint8_t *>(block(f.sub->size));
          gp::Message *el = r->AddMessage(m, fd);
          if (!f.sub->is_union) {
            record(f.sub, p[k], el);
            continue;
          }
          const InfoRow &row = infos[k]; // type and member, as the union holds them
          std::memcpy(p[k] + f.sub->disc_off, &row.type, 4);
          const gp::FieldDescriptor *tf = el->GetDescriptor()->FindFieldByNumber(1);
          const gp::FieldDescriptor *mf = el->GetDescriptor()->FindFieldByName(row.member->name);
          if (!tf || !mf) fail("mirror lacks a member field for", row.member->name);
          el->GetReflection()->SetUInt32(el, tf, row.type);
          record(row.member, p[k] + f.sub->member_off, el->GetReflection()->MutableMessage(el, mf));
        }
        break;
      }
      case IDL_K_SEQ:
      case IDL_K_PACKED: {
        uint32_t n = kSeq;
        size_t el = f.kind == IDL_K_SEQ ? f.sub->size : f.width;
        uint8_t *p = static_cast<uint8_t *>(block(n * el));
        std::memcpy(at, &p, sizeof p);
        std::memcpy(rec + f.cnt_off, &n, 4);
        for (uint32_t k = 0; k < n; k++) {
          if (f.kind == IDL_K_SEQ) {
            record(f.sub, p + k * el, r->AddMessage(m, fd));
            continue;
          }
          if (f.width != 8 || fd->cpp_type() != gp::FieldDescriptor::CPPTYPE_UINT64)
            fail("mirror type differs for", f.name);
          uint64_t v = next(8);
          std::memcpy(p + k * el, &v, 8);
          r->AddUInt64(m, fd, v);
          leaves++;
        }
        break;
      }
      default:
        fail("no filler for the kind of", f.name);
      }
    }
    if (int(mirrored) != d->field_count()) fail("mirror has more fields than", t->name);
  }
};

struct Case {
  const char *name;
  uint32_t kind;
  const idl_type *type;
  rts_msg env{};
  pb::Envelope proto;
};

Case g_cases[] = {{"ifvc", 27, &idl_type_ifvc_msg},
                  {"ifbd", 90, &idl_type_ifbd_msg},
                  {"ifinfo", 0, &idl_type_rts_base}};

void prepare(Case &c, std::string &context) {
  Filler fill;
  void *body = fill.block(c.type->size);
  gp::Message *pm;
  if (c.kind == 27)
    pm = c.proto.mutable_ifvc();
  else if (c.kind == 90)
    pm = c.proto.mutable_ifbd();
  else {
    pm = c.proto.mutable_base();
    fill.infos = kInfos;
    fill.ninfos = sizeof kInfos / sizeof kInfos[0];
  }
  c.proto.set_kind(c.kind);
  fill.record(c.type, static_cast<uint8_t *>(body), pm);
  c.env.kind = c.kind;
  c.env.body = body;
  envbench::add(c.name, &c.env, &c.proto, [](const void *) { return true; });
  char line[96];
  std::snprintf(line, sizeof line, "%s%s: %u leaves", context.empty() ? "" : "; ", c.name,
                fill.leaves);
  context += line;
}

} // namespace

void iface_bench_prepare() {
  std::string context;
  for (Case &c : g_cases)
    prepare(c, context);
  benchmark::AddCustomContext("iface", context);
}
