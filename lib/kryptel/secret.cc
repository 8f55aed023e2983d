// Secret buffers, the no-unlink record and the test hooks.
#include <cstdlib>

#include "kryptel_internal.h"
#include "quarn/kryptel.h"
#include "quarn/plat_path.h"

namespace kryptel {
namespace {
void *(*g_alloc)(size_t) = nullptr;
void (*g_free)(void *, size_t) = nullptr;
int g_nounlink = 0;
} // namespace

void wipe(void *p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

SecretBuf::SecretBuf(size_t n) : p_(nullptr), n_(n) {
  p_ = static_cast<char *>(g_alloc ? g_alloc(n) : malloc(n));
  if (p_) memset(p_, 0, n);
}

SecretBuf::~SecretBuf() {
  if (!p_) return;
  kryptel::wipe(p_, n_);
  if (g_free)
    g_free(p_, n_);
  else
    free(p_);
}

void SecretBuf::wipe() {
  kryptel::wipe(p_, n_);
}

const char *committed_password_path() {
  return plat_path(KRYPTEL_PASSWORD_FILE);
}
const char *mek_path() {
  return plat_path(KRYPTEL_MEK_FILE);
}
const char *mek_old_path() {
  return plat_path(KRYPTEL_MEK_OLD_FILE);
}
const char *bind_key_path() {
  return plat_path(KRYPTEL_BIND_KEY_FILE);
}

// Linux has no no-unlink file flag; an immutable flag would stop the later
// rewrite by rollback_mek. The call is counted so that tests can see it.
void set_nounlink(int, const char *) {
  g_nounlink++;
}

} // namespace kryptel

#ifdef QUARN_TEST_HOOKS
extern "C" void kryptel_ut_set_allocator(kryptel_alloc_fn alloc, kryptel_free_fn release) {
  kryptel::g_alloc = alloc;
  kryptel::g_free = release;
}
extern "C" int kryptel_ut_nounlink_calls(void) {
  return kryptel::g_nounlink;
}
extern "C" void kryptel_ut_reset(void) {
  kryptel::g_nounlink = 0;
  kryptel::reset_form_state();
  kryptel::reset_tpm_state();
}
#endif
