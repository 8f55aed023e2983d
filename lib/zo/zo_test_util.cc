/*
 * Drives a handle from a short text script and collects what it writes in a string, so that a test
 * can compare the two. zo_test_handle creates the handle and makes the caller's string its output;
 * the string must outlive the handle, which keeps its address. zo_test_run then cuts the script at
 * semicolons and turns each command into one library call. State such as open levels stays in the
 * handle, so a script can be continued by a further call.
 */
#include "zo_test_util.h"

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {
int zo_test_write(void *opaque, const char *text) {
  static_cast<std::string *>(opaque)->append(text);
  return static_cast<int>(strlen(text));
}
} // namespace

zo_handle_t *zo_test_handle(zo_style_t style, zo_flags_t flags, std::string *out) {
  zo_handle_t *h = zo_create(style, flags | ZOF_NO_ENV);
  zo_set_writer(h, out, zo_test_write, nullptr, nullptr);
  return h;
}

int zo_test_run(zo_handle_t *h, const std::string &script) {
  std::istringstream cmds(script);
  std::string line;
  int rc = 0;
  while (std::getline(cmds, line, ';')) {
    // Words are split at white space, so names and values can contain neither spaces nor
    // semicolons.
    std::istringstream words(line);
    std::string op;
    std::vector<std::string> a;
    // An empty command, as after a final ";", is skipped and leaves the previous result in place.
    if (!(words >> op)) continue;
    for (std::string w; words >> w;)
      a.push_back(w);
    // A missing argument is passed on as null, which is how "cc" closes a container without naming
    // it. For "attr" a missing value throws instead, through at().
    const char *a0 = a.empty() ? nullptr : a[0].c_str();
    if (op == "oc")
      rc = zo_open_container_h(h, a0);
    else if (op == "ocd")
      rc = zo_open_container_hd(h, a0);
    else if (op == "cc")
      rc = zo_close_container_h(h, a0);
    else if (op == "ol")
      rc = zo_open_list_h(h, a0);
    else if (op == "cl")
      rc = zo_close_list_h(h, a0);
    else if (op == "oi")
      rc = zo_open_instance_h(h, a0);
    else if (op == "ci")
      rc = zo_close_instance_h(h, a0);
    else if (op == "om")
      rc = zo_open_marker_h(h, a0);
    else if (op == "cm")
      rc = zo_close_marker_h(h, a0);
    else if (op == "attr")
      rc = zo_attr_h(h, a0, "%s", a.at(1).c_str());
    else if (op == "version")
      zo_set_version_h(h, a0), rc = 0;
    else if (op == "depth")
      rc = zo_set_depth(h, atoi(a0));
    else if (op == "ell")
      rc = zo_transition(h, 0, a0, ZSS_EMIT_LEAF_LIST);
    else if (op == "emit")
      rc = zo_transition(h, 0, a0, ZSS_EMIT);
    else if (op == "val")
      rc = zo_value_transition(h, a0, a0 ? strlen(a0) : 0, 0);
    else if (op == "key")
      rc = zo_value_transition(h, a0, a0 ? strlen(a0) : 0, ZO_VALUE_KEY);
    else if (op == "leaf")
      rc = zo_value_transition(h, a0, a0 ? strlen(a0) : 0, ZO_VALUE_LEAF_LIST);
    else if (op == "oll")
      rc = zo_transition(h, 0, a0, ZSS_OPEN_LEAF_LIST);
    else if (op == "cll")
      rc = zo_transition(h, 0, a0, ZSS_CLOSE_LEAF_LIST);
    else if (op == "finish")
      rc = zo_finish_h(h);
    else if (op == "flush")
      rc = zo_flush_h(h);
    else
      throw std::invalid_argument("unknown test command " + op);
  }
  // Results of earlier commands are overwritten, so a test that cares about one must end its
  // script there.
  return rc;
}
