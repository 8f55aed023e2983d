// Shared pieces of platq: commands, argument parsing.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platq {

using Args = std::vector<std::string>;
struct Cmd {
  int arity;
  std::function<std::string(const Args &)> fn;
  // Per-call flags: name -> takes a value. Given flags follow the
  // positional arguments of every call of the group.
  std::map<std::string, bool> flags = {};
};

struct BadArg {
  std::string text;
};

inline long long num(const std::string &s) {
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(s.c_str(), &end, 0);
  if (s.empty() || *end || errno) {
    // Accept unsigned 32-bit values written in hex or decimal as well.
    unsigned long long u = strtoull(s.c_str(), &end, 0);
    if (s.empty() || *end) throw BadArg{s};
    return (long long)u;
  }
  return v;
}
inline int I(const std::string &s) {
  return (int)num(s);
}
inline uint32_t U(const std::string &s) {
  return (uint32_t)num(s);
}

// The value of a flag among a call's arguments (after the positional ones).
inline const std::string *flag(const Args &a, size_t from, const std::string &name) {
  for (size_t i = from; i < a.size(); i++)
    if (a[i] == name) return i + 1 < a.size() ? &a[i + 1] : &a[i];
  return nullptr;
}

void add_identity_commands(std::map<std::string, Cmd> &m);
bool load_kushmem(const std::string &path);
void set_counter(uint32_t value);

} // namespace platq
