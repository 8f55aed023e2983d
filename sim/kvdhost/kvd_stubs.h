// Stand-in of the management daemon's side of libsecacts: the functions
// and data its handlers call, with a record of each call.
#pragma once

#include <string>
#include <vector>

#include "quarn/secacts.h"

namespace kvdhost {

// The evaluation context the host passes to a handler.
struct Context {
  std::string path;     // configuration path, e.g. "security ipsec proposal p1"
  std::string input;    // the user's input
  std::string siblings; // names of present siblings, comma-separated
};

struct Settings {
  bool zeno = false;
  int lseries = 0;
  int product_id = -1; // -1: no product row
  int keyxd_result = 11, x509_result = 12, interface_result = 13;
};
Settings &settings();

// "function arg1 arg2 ..." for every call since the last clear.
std::vector<std::string> &calls();
// Applies the settings (the product row) and clears the record.
void apply();

// The host functions that table entries without a handler name.
extern const char *const kHostActionNames[14];

} // namespace kvdhost
