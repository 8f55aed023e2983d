// The argument words and result slots of the plug-in hooks.
#ifndef QUARN_HOOK_WORDS_H
#define QUARN_HOOK_WORDS_H

#include <cstdint>

namespace hookw {
inline const char *text(uintptr_t w) {
  return reinterpret_cast<const char *>(w);
}
inline int num(uintptr_t w) {
  return static_cast<int>(w);
}
// An int result as a word (sign-extended, so -1 stays -1).
inline uintptr_t word(int v) {
  return static_cast<uintptr_t>(static_cast<intptr_t>(v));
}
} // namespace hookw

#endif
