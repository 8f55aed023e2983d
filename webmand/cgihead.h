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

// The failure text of a head with a bad status.
inline constexpr char kBadStatus[] = "Bad CGI status"; // one address in every unit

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
  // The answer's status (the status line's, then each "Status" field's in
  // turn), 0 when the head names none. A status that is not three digits
  // (then the end or a blank) from 200 to 599 fails the head with 502
  // kBadStatus; badStatus holds it (at most 64 bytes).
  int code = 0;
  std::string badStatus;
  bool blank = false; // a blank line ends the block (else what there was is taken)
  // The header lines, but those of a single connection (hop by hop:
  // framing and persistence are the server's) and those whose name is not
  // a token (a NUL, a blank or a control character in it), whose names
  // are in dropped.
  std::vector<Field> fields;
  std::vector<std::string> dropped;
  size_t bodyAt = 0; // where the body starts in the output
};

// A header of a single connection that a program may not set:
// Connection, Keep-Alive, Transfer-Encoding, TE, Trailer, Upgrade and
// Proxy-*, in any case.
bool hopByHop(std::string_view name);

// A length a program may announce: 1 to 18 decimal digits; *length is set
// then.
bool validLength(std::string_view value, long long *length);

// A status a program may answer with: "NNN" or "NNN text", NNN from 200 to
// 599; *code is set then.
bool validStatus(std::string_view value, int *code);

// `ended`: the program's output is closed (nothing more will come).
Head parse(std::string_view out, bool ended);

} // namespace cgihead

#endif
