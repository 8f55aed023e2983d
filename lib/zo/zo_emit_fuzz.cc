// libzo under hostile format strings: every style renders without a fault, each conversion
// reads only an argument that was passed, and XML output is a well-formed document whatever
// the names, literal text and contents hold.
#include "zo_test_util.h"

#include <libxml/parser.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Conversions the driver can feed: its arguments are all strings, and a pointer-sized slot
// serves the integer conversions and c as well. The scan is the renderer's: from a "%" up to
// the first conversion character; an input with any other conversion is left out.
bool zo_fuzz_usable(const std::string &f) {
  // At most as many arguments as it is given: a field takes its "a" content and its format's
  // (a default "%s" included), each "%" one and each "*" one.
  size_t most = 0;
  for (char c : f)
    most += c == '{' ? 2 : (c == '%' || c == '*') ? 1 : 0;
  if (most > 64) return false;
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] != '%') continue;
    if (i + 1 < f.size() && f[i + 1] == '%') {
      i++;
      continue;
    }
    bool wide = false;
    size_t j = i + 1;
    while (j < f.size() && !strchr("diouxXDOUeEfFgGaAcCsSpm", f[j])) {
      wide = wide || f[j] == 'l';
      j++;
    }
    if (j >= f.size()) return true; // a missing conversion is a warning, not a read
    if (!strchr("diouxXDOUcsp", f[j]) || (wide && (f[j] == 's' || f[j] == 'c'))) return false;
    i = j;
  }
  return true;
}

#define ZO_S10 s, s, s, s, s, s, s, s, s, s

std::string zo_fuzz_render(zo_style_t style, zo_flags_t flags, const std::string &fmt) {
  static const char *const s = "v<&>\"'\\%s\xff]";
  std::string out;
  zo_handle_t *h = zo_test_handle(style, flags, &out);
  zo_open_container_h(h, "r");
  zo_emit_h(h, fmt.c_str(), ZO_S10, ZO_S10, ZO_S10, ZO_S10, ZO_S10, ZO_S10, s, s, s, s);
  zo_finish_h(h);
  zo_destroy(h);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  std::string fmt(reinterpret_cast<const char *>(data), size);
  if (fmt.find('\0') != std::string::npos || !zo_fuzz_usable(fmt)) return 0;
  for (zo_style_t st : {ZO_STYLE_TEXT, ZO_STYLE_JSON, ZO_STYLE_SDPARAMS})
    zo_fuzz_render(st, ZOF_PRETTY | ZOF_XPATH, fmt);
  // XML, and HTML inside one element, are well-formed documents.
  for (const std::string &doc :
       {zo_fuzz_render(ZO_STYLE_XML, ZOF_KEYS | ZOF_UNITS, fmt),
        "<html>" + zo_fuzz_render(ZO_STYLE_HTML, ZOF_XPATH | ZOF_UNITS | ZOF_KEYS, fmt) +
            "</html>"}) {
    xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "zo.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!d) abort();
    xmlFreeDoc(d);
  }
  return 0;
}
