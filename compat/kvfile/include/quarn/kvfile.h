/* Reader of `name = VALUE` table files (the shims' tables: a fixed file, or
 * a test's). Blank lines and lines starting with '#' are skipped; names and
 * values are trimmed. */
#ifndef QUARN_KVFILE_H
#define QUARN_KVFILE_H

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace quarn {

using kvfile_entry_fn = std::function<bool(std::string_view name, std::string_view value)>;
using kvfile_bad_fn = std::function<void(const std::string &line)>;

/* Calls entry for each line; a line without '=', with an empty name or that
 * entry refuses goes to bad (when given) as read. Returns the number of such
 * lines, or -1 when the file cannot be read. */
int kvfile_read(const char *path, const kvfile_entry_fn &entry, const kvfile_bad_fn &bad = {});
/* The same over an open stream, read to its end (the caller closes it). */
int kvfile_read(FILE *f, const kvfile_entry_fn &entry, const kvfile_bad_fn &bad = {});
/* The same over a stand-in's table: the file a seam names (given), else the
 * fixed path, opened as plat_fopen_fixed opens them (quarn/plat_fixed.h).
 * -1 when there is none to read; a given file that cannot be opened is
 * reported as "<what>: <given>: cannot read" on standard error. */
int kvfile_read_fixed(const char *fixed, const char *given, const char *what,
                      const kvfile_entry_fn &entry, const kvfile_bad_fn &bad = {});

} // namespace quarn

#endif
