// Fuzz target: a database file as `scriptrun -D` reads it. The set-up opens
// the private copy; the walk of the commit run builds the configuration from
// the callbacks; complete copies, parents and the container test follow.
// Input: the file's bytes. The writer leaves zeros behind the objects up to
// the size the control block holds, so the seeds stop at the objects and the
// file is made as long as that size (at most 4 MiB) again.
#include <fcntl.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "direct_access.h"
#include "quarn/dbm.h"
#include "xml_hooks.h"

namespace {

constexpr uint32_t kMaxFile = 4u << 20;

struct World {
  std::string path;
  World() {
    char tmpl[] = "/tmp/direct-fuzz-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir) abort();
    path = std::string(dir) + "/fuzz.db";
    // Error reports go to standard output: not the fuzzer's.
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) abort();
    close(null);
  }
  ~World() {
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
  bool write(const uint8_t *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = size == 0 || ::write(fd, data, size) == (ssize_t)size;
    uint32_t want = 0;
    if (size >= DM_OFF_SIZE + 4) memcpy(&want, data + DM_OFF_SIZE, 4);
    if (ok && want > size && want <= kMaxFile) ok = ftruncate(fd, want) == 0;
    return close(fd) == 0 && ok;
  }
};

// Each child of node, its complete copy, its parent and whether it is a
// container, one level deep.
void visit(xmlNodePtr node) {
  for (xmlNodePtr k = cs_get_child_node(node); k;) {
    cs_is_node_container(k);
    cs_delete_all_nodes(cs_get_all_nodes(k));
    cs_delete_node(cs_get_parent_node(k));
    xmlNodePtr next = cs_get_next_node(k);
    cs_delete_node(k);
    k = next;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World world;
  if (!world.write(data, size)) return 0;
  void *ctx = cs_direct_access_init(world.path.c_str());
  if (ctx) {
    static const char in[] = "<commit-script-input><configuration/></commit-script-input>";
    xmlDocPtr doc = xmlReadMemory(in, sizeof in - 1, "in.xml", nullptr, XML_PARSE_NONET);
    cfg_hooks_materialize(doc);
    xmlFreeDoc(doc);
    if (xmlNodePtr top = cs_get_first_node()) {
      cs_delete_all_nodes(cs_get_all_nodes(top));
      visit(top);
      cs_delete_node(top);
    }
  }
  cs_direct_access_final(ctx);
  return 0;
}
