// libzo style table: the style of a handle, styles by name, and zo_attr.
#include "zo_private.h"

#include <cstring>

// Indexed by style number.
const zo_style_ops_t *const zo_style_table[zo_style_count] = {
    &zo_style_text, &zo_style_xml,      &zo_style_json,
    &zo_style_html, &zo_style_sdparams, &zo_style_encoder,
};

// Members not named here are null or zero, so under this table zo_attr_hv finds no zso_attr and
// returns 0.
const zo_style_ops_t zo_style_unknown = {.zso_name = "unknown",
                                         .zso_caps = ZSC_MARK_LISTS | ZSC_XML_WARNINGS};

// The range check keeps a style number past the end from indexing the table.
const char *zo_style_name(unsigned style) {
  return style < zo_style_count ? zo_style_table[style]->zso_name : "unknown";
}

// The name need not be NUL-terminated: lengths are compared first, so memcmp reads exactly len
// bytes and "xm" does not match "xml". No match gives -1.
int zo_style_by_name(const char *name, size_t len) {
  for (unsigned i = 0; i < zo_style_count; i++)
    if (strlen(zo_style_table[i]->zso_name) == len &&
        memcmp(zo_style_table[i]->zso_name, name, len) == 0)
      return static_cast<int>(i);
  return -1;
}

extern "C" {

// A style without zso_attr, or a null name or format, makes this a no-op returning 0. The caller
// keeps ownership of ap and ends it, as both wrappers below do.
int zo_attr_hv(zo_handle_t *h, const char *name, const char *fmt, va_list ap) {
  h = zo_resolve(h);
  const zo_style_ops_t *ops = zo_style_ops(h);
  if (!ops->zso_attr || !name || !fmt) return 0;
  return ops->zso_attr(h, name, fmt, ap);
}

int zo_attr_h(zo_handle_t *h, const char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = zo_attr_hv(h, name, fmt, ap);
  va_end(ap);
  return rc;
}

int zo_attr(const char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = zo_attr_hv(nullptr, name, fmt, ap);
  va_end(ap);
  return rc;
}

} // extern "C"
