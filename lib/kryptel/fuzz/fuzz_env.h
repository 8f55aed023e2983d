// The setting the key-file fuzz targets share: a private test root with the
// TPM stand-in at the library's path, a fixed bind key and a bound master
// encryption key "fuzz-mek", and the host's password routines.
#pragma once

#include <cstddef>
#include <string>

namespace kryptel_fuzz {

constexpr char kMek[] = "fuzz-mek";

// Made once per process: the test root.
const std::string &root();
// Writes a file below the root (its bytes as given); false when it cannot.
bool put(const std::string &rel, const void *data, size_t size);
// Puts the bound key back at mek.bin (after an input replaced it).
void restore_mek();
// True when text holds a "$"-delimited field that the decoder would take as
// an iteration count above 2,000: such an input is skipped, since a count up
// to the decoder's bound is slow without being any different.
bool slow_count(const char *text, size_t size);

} // namespace kryptel_fuzz
