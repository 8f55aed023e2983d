/* Registry of per-process caches, so tests can start clean. Modules with a
 * fill-once cache register a reset function; quarn_test_reset_all() runs
 * them all (test builds only; a no-op otherwise). */
#ifndef QUARN_TEST_RESET_H
#define QUARN_TEST_RESET_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*quarn_reset_fn)(void);

void quarn_test_register_reset(quarn_reset_fn fn);
void quarn_test_reset_all(void);

#ifdef __cplusplus
}
/* Registers fn at static-initialisation time: QUARN_TEST_RESET(my_reset); */
#define QUARN_TEST_RESET_CAT2(a, b) a##b
#define QUARN_TEST_RESET_CAT(a, b) QUARN_TEST_RESET_CAT2(a, b)
#define QUARN_TEST_RESET(fn)                                                                       \
  static const int QUARN_TEST_RESET_CAT(quarn_reset_reg_, __LINE__) =                              \
      (quarn_test_register_reset(fn), 0)
#else
#define QUARN_TEST_RESET(fn)                                                                       \
  __attribute__((constructor)) static void quarn_reset_reg_##fn(void) {                            \
    quarn_test_register_reset(fn);                                                                 \
  }
#endif
#endif
