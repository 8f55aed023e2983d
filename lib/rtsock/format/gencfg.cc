// The body of generic-configuration messages (type 72): the first line and
// the payload renderer chosen by the major type.
#include "fmt_internal.h"
#include "gencfg_decode.h"

#include <quarn/rts_format_gencfg.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quarn::rtsfmt {
namespace {

idl_alloc_fn g_alloc = nullptr;
idl_free_fn g_free = nullptr;

// Appends through the formatter's primitive; once a text does not fit the
// cursor is NULL and every later append is dropped.
struct Out {
  char **cur;
  int32_t *rem;
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
};

void Out::add(const char *fmt, ...) {
  if (!*cur) return;
  va_list ap;
  va_start(ap, fmt);
  char text[1024];
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (size_t(n) < sizeof text) {
    rtslib_fill_format_buf(cur, rem, "%s", text);
    return;
  }
  // longer than the staging text: format again straight into the buffer
  std::string big(size_t(n) + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  rtslib_fill_format_buf(cur, rem, "%s", big.c_str());
}

using Render = void (*)(Out &, const gencfg_msg *);

// ---- 2: USP objects ----

void render_usp(Out &o, const gencfg_msg *m) {
  if (m->minor_type > 147) {
    o.add(" kernel id=%d", int(m->kid));
    return;
  }
  const char *name = rtslib_gencfg_format_usptype(m->minor_type);
  char text[RTSLIB_GENCFG_USP_TEXT_LEN] = "";
  rtslib_gencfg_format_usptype_blobinfo(m->minor_type, m, text);
  o.add(" Type %s %s", name ? name : "(null)", text);
}

// Families rendered in their own units.
void render_cos(Out &o, const gencfg_msg *m) {
  rtslib_gencfg_format_cos(m, o.cur, o.rem);
}
void render_dfw(Out &o, const gencfg_msg *m) {
  rtslib_gencfg_format_dfw(m, o.cur, o.rem);
}
void render_macsec(Out &o, const gencfg_msg *m) {
  rtslib_gencfg_format_macsec(m, o.cur, o.rem);
}
void render_dhcp(Out &o, const gencfg_msg *m) {
  rtslib_gencfg_format_dhcp(m, o.cur, o.rem);
}
void render_payloads(Out &o, const gencfg_msg *m) {
  gencfg_payload_render(m, o.cur, o.rem);
}

struct Major {
  uint16_t major;
  Render render;
};
constexpr Major kMajors[] = {
    {2, render_usp},       {8, render_cos},       {10, render_payloads}, {15, render_dfw},
    {26, render_payloads}, {57, render_macsec},   {59, render_dhcp},     {67, render_payloads},
    {70, render_payloads}, {76, render_payloads}, {90, render_payloads},
};

} // namespace

void gencfg_set_allocator(idl_alloc_fn alloc, idl_free_fn fr) {
  g_alloc = alloc && fr ? alloc : nullptr;
  g_free = alloc && fr ? fr : nullptr;
}

void *gencfg_alloc(uint32_t size) {
  return g_alloc ? g_alloc(size, nullptr) : malloc(size ? size : 1);
}

void gencfg_free(void *p) {
  if (g_free)
    g_free(p, nullptr);
  else
    free(p);
}

} // namespace quarn::rtsfmt

extern "C" void rtslib_format_gencfg_blob(const void *msg, char **cursor, int32_t *remaining) {
  using namespace quarn::rtsfmt;
  if (!msg || !cursor || !remaining) return;
  auto *m = static_cast<const gencfg_msg *>(msg);
  Out o{cursor, remaining};
  o.add("major type=\"%s\" minor type=%u seq %d kid=%d",
        rtslib_gencfg_format_majortype(m->major_type), m->minor_type, int(m->hdr.rtsh_seq),
        int(m->kid));
  if (!m->blob || !m->blob_len || m->major_type > 90) return;
  for (const Major &r : kMajors)
    if (r.major == m->major_type) {
      r.render(o, m);
      return;
    }
}
