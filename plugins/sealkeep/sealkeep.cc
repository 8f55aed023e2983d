// libsealkeep: the file plug-in of the master-password file.
#include "quarn/ffp.h"
#include "quarn/product.h"

namespace {

constexpr char kFile[] = "/config/unrd-master-password.txt";

// Platforms whose master-password file is not copied to the other engine.
bool skips_synchronize() {
  const product_info_t *row = product_infop ? product_infop : product_info_data();
  return row && (row->product_id == 10 || row->product_id == 49);
}

} // namespace

extern "C" void ffp_get_version(int *major, int *minor) {
  if (major) *major = 28;
  if (minor) *minor = 1;
}

extern "C" int ffp_process(int op, void *arg) {
  switch (op) {
  case FFP_OP_ACTIVATE:
    return ffp_generic_activate(kFile, arg);
  case FFP_OP_SYNCHRONIZE:
    return skips_synchronize() ? 0 : ffp_generic_synchronize(kFile, arg);
  case FFP_OP_CLEANUP:
    return ffp_generic_cleanup(kFile, arg);
  default:
    return 0;
  }
}
