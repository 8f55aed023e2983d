// Shared helpers of the address library.
#ifndef QUARN_ADDR_INTERNAL_H
#define QUARN_ADDR_INTERNAL_H

#include <stddef.h>

// Reports a broken invariant at the emergency priority; does not return.
[[noreturn]] void addr_insist_failed(const char *file, int line, const char *expr);

#define ADDR_INSIST(cond, file, text)                                                              \
  do {                                                                                             \
    if (!(cond)) addr_insist_failed(file, __LINE__, text);                                         \
  } while (0)

#endif
