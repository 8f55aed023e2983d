// Fuzz target: what a Python script's child writes on its standard output
// (or on the runner's channel), taken apart by the relay: pieces between
// NUL marks, the start mark, answer marks, pieces past the piece bound.
// Input: a selector byte (bit 0: without the results element, bit 1:
// answers taken, bits 2-7: the chunk size the bytes are fed in), then the
// bytes. What comes out where no answer can be must be well-formed content
// of the results, whatever went in.
#include <libxml/parser.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "python_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  bool element = !(data[0] & 1), answers = (data[0] & 2) != 0;
  size_t chunk = size_t(data[0] >> 2) * 97 + 1;
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  if (!out) return 0;
  {
    PyRelay relay(out, element, answers);
    relay.set_refused([](void *, const char *, size_t) {}, nullptr);
    const char *p = reinterpret_cast<const char *>(data + 1);
    for (size_t left = size - 1; left > 0;) {
      size_t n = std::min(chunk, left);
      relay.feed(p, n);
      p += n;
      left -= n;
    }
    relay.finish();
  }
  fclose(out);
  if (!answers || element) {
    std::string doc = "<op-script-results>" + std::string(buf, len) + "</op-script-results>";
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    xmlDocPtr d = xmlCtxtReadMemory(ctxt, doc.data(), int(doc.size()), "r.xml", nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                        XML_PARSE_HUGE);
    bool ok = d && ctxt->nsWellFormed;
    if (d) xmlFreeDoc(d);
    xmlFreeParserCtxt(ctxt);
    if (!ok) abort();
  }
  free(buf);
  return 0;
}
