/* Test encoder: logs every operation on standard output, one line each:
 * the operation name, then the name and the value (in double quotes) when present. */
#include <quarn/zo.h>

#include <stdio.h>

#ifndef ZO_TEST_ENC_NOSYM
static int test_encoder(zo_handle_t *h, unsigned op, const char *name, const char *value,
                        void *priv) {
  (void)h;
  (void)priv;
  fputs(zo_encoder_op_name((int)op), stdout);
  if (name) printf(" %s", name);
  if (value) printf(" \"%s\"", value);
  fputc('\n', stdout);
  fflush(stdout);
  return 0;
}

int zo_encoder_library_init(zo_encoder_init_args_t *args) {
#ifdef ZO_TEST_ENC_NOFUNC
  (void)test_encoder;
  (void)args;
#else
  if (args->zei_version != ZO_ENCODER_VERSION) return -1;
  args->zei_handler = test_encoder;
#endif
  return 0;
}
#else
int zo_test_enc_nothing_here(void) {
  return 0;
}
#endif
