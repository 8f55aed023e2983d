// Attribute-name lists of the libraries' events. Row 0 and the last row are
// empty; row i names the attributes of event i in format order.
#include "quarn/logging.h"

namespace {
using L = const char *const[];
// Stands for an event without attributes. It is a real list whose first entry is the terminator,
// so a reader can walk a row without first testing the row pointer for null.
L none = {nullptr};
// Lists named for their content are shared by several rows, so editing one changes each event that
// points to it. Every list needs its closing nullptr, since no length is stored.
L fn_msg = {"function-name", "error-message", nullptr};
L msg = {"error-message", nullptr};
L file_exp_recv = {"filename", "expected-value", "received-value", nullptr};
L file_reason = {"filename", "reason", nullptr};
L file_only = {"filename", nullptr};
L cmd_msg = {"command", "error-message", nullptr};
L pid_ret = {"pid", "return-value", "core-dump-status", "command", nullptr};
L data = {"data", nullptr};

// The lists from here on each serve one row, and the digit in the name is that row's index: m13,
// for example, is row 13 of the memory table.
L m1 = {"filename", "address", "size", "reason", nullptr};
L m3 = {"filename", "requested-size", "reason", nullptr};
L m4 = {"requested-size", "old-size", "count", "system-pagesize", "filename", nullptr};
L m13 = {"address", nullptr};
L m17 = {"database-memory-size", "database-memory-top", "size", nullptr};
L s6 = {"operation", "error-message", nullptr};
L f3 = {"source-filename", "destination-filename", nullptr};
L f4 = {"pathname", "error-message", nullptr};
L f5 = {"pathname", nullptr};
// Differs from pid_ret only in its second name, a signal in place of a return value.
L p7 = {"pid", "signal-name", "core-dump-status", "command", nullptr};
L h1 = {"function-name", "chassis-id", nullptr};
L h2 = {"function-name", "routing-engine-slot", nullptr};
L t1 = {"filename", "program-name", "error-message", nullptr};
} // namespace

extern "C" {
// Position is the event number, so inserting or removing a row shifts the events after it. The
// explicit size rejects surplus rows at compile time, but a missing one would leave a null pointer
// at the end. The extern declarations in the header give these const arrays external linkage.
const char *const *const errmsg_memory_tags[20] = {none,
                                                   m1,
                                                   file_exp_recv,
                                                   m3,
                                                   m4,
                                                   file_reason,
                                                   file_exp_recv,
                                                   file_exp_recv,
                                                   file_exp_recv,
                                                   file_exp_recv,
                                                   file_exp_recv,
                                                   file_only,
                                                   file_exp_recv,
                                                   m13,
                                                   file_only,
                                                   file_reason,
                                                   file_only,
                                                   m17,
                                                   file_reason,
                                                   none};
// Rows 1 to 3 name a function, row 6 names an operation, and rows 4, 5 and 7 carry the message
// alone.
const char *const *const errmsg_quarn_management_socket_tags[9] = {
    none, fn_msg, fn_msg, fn_msg, msg, msg, s6, msg, none};
const char *const *const errmsg_quarn_fileio_tags[8] = {none, cmd_msg, cmd_msg, f3,
                                                        f4,   f5,      data,    none};
// Rows 1 and 8 report a return value, row 7 a signal, and rows 2 to 6 a command with its error.
const char *const *const errmsg_quarn_process_tags[12] = {
    none, pid_ret, cmd_msg, cmd_msg, cmd_msg, cmd_msg, cmd_msg, p7, pid_ret, msg, msg, none};
const char *const *const errmsg_quarn_hostname_tags[4] = {none, h1, h2, none};
const char *const *const errmsg_quarn_log_trace_tags[3] = {none, t1, none};
const char *const *const errmsg_quarn_xmlutil_tags[3] = {none, data, none};
}
