/* Loaded into a program, appends the program's pid to the file
 * $SEAMS_MARKER: the sign that the program took a library from a place its
 * caller chose. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void mark(void) {
  const char *path = getenv("SEAMS_MARKER");
  FILE *f = path ? fopen(path, "a") : NULL;
  if (!f) return;
  fprintf(f, "%d\n", (int)getpid());
  fclose(f);
}

/* What libkryptel looks up first in a TPM library. */
int Crvn_TPM_IsTPM_Enabled(unsigned long arg) {
  (void)arg;
  return 1;
}
