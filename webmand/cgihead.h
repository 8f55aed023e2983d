// The head of a CGI program's output: an optional status line
// ("HTTP/1.x code text"), header lines up to the first blank line, then the
// body. Lines end in LF or CR LF. A pure function of the output read so far;
// the gateway applies what it finds.
#ifndef WEBMAND_CGIHEAD_H
#define WEBMAND_CGIHEAD_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cgihead {

// Without a complete head, output is waited for while the program's output
// is open and shorter than this; past it, what there is counts.
constexpr size_t kHeadWait = 2048;

struct Field {
  std::string name;  // as the program wrote it
  std::string value; // leading blanks and the line end removed
};

struct Head {
  enum Outcome { More, Done, Failed } outcome = More;
  // Failed: the status and text the request fails with; failConnection for
  // a header line without ":" (the connection fails).
  int failStatus = 0;
  const char *failText = nullptr;
  bool failConnection = false;
  bool statusLine = false; // the output begins with "HTTP/1."
  std::string protocol, status, reason;
  bool blank = false; // a blank line ends the block (else what there was is taken)
  std::vector<Field> fields;
  size_t bodyAt = 0; // where the body starts in the output
};

// `ended`: the program's output is closed (nothing more will come).
Head parse(std::string_view out, bool ended);

} // namespace cgihead

#endif
