// libzo sdparams style: values as NAME="VALUE" parameters of a structured-data element.
#include "zo_private.h"

namespace {

void zo_sdparams_value(zo_handle_t *h, const char *name, size_t nlen, std::string_view,
                       std::string_view ef, uint32_t flags) {
  zo_put_escaped(h, ZO_ESC_SDPARAMS, name, nlen);
  zo_put(h, "=\"");
  zo_render(h, ef, flags);
  zo_put(h, "\" ");
}

} // namespace

const zo_style_ops_t zo_style_sdparams = {
    .zso_name = "sdparams",
    .zso_structured = true,
    .zso_caps = ZSC_MARK_LISTS,
    .zso_escape = ZO_ESC_SDPARAMS,
    .zso_value = zo_sdparams_value,
    .zso_content = zo_content_structured,
};
