/* The generated header and the exported functions used from C, beside the
 * system headers whose names the codec types avoid. */
#include <net/ethernet.h>
#include <quarn/rts_idl_gen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

static void *take(uint32_t size, void *ctx) {
  ++*(int *)ctx;
  return malloc(size);
}
static void give(void *p, void *ctx) {
  --*(int *)ctx;
  free(p);
}

int main(void) {
  static const uint8_t want[] = {0x18, 0, 0, 0, 3, 0, 0, 0, 0x0a, 1, 2, 0};
  uint8_t addr[] = {0x0a, 1, 2}, buf[12];
  prefix p = {24, addr, 3}, d;
  int live = 0;
  if (idr_encode_prefix_0(&p, buf, sizeof buf) != 12 || memcmp(buf, want, 12) != 0) return 1;
  if (idr_decode_prefix_0(&d, buf, 12, take, &live) != 12 || d.addr_len != 3 || live != 1) return 2;
  idr_release_prefix_0(&d, give, &live);
  if (live != 0) return 3;
  if (tlv_rtti_sizeof_prefix_0 != sizeof(prefix) ||
      tlv_rtti_sizeof_map_prefix_0 != sizeof(prefix_mask))
    return 4;
  idl_ether_addr e = {{1, 2, 3, 4, 5, 6}};
  if (tlv_encode_ether_addr_0(&e, NULL, NULL, 0) != 16) return 5;
  /* records that own nothing decode without an allocator */
  static const uint8_t pair[] = {7, 9, 0, 0};
  cos_src_fpc_pfe sp;
  if (idr_decode_cos_src_fpc_pfe_0(&sp, pair, 4) != 4 || sp.fpc != 7 || sp.pfe != 9) return 6;
  cos_src_fpc_pfe_mask spm;
  uint8_t item[12];
  if (tlv_encode_cos_src_fpc_pfe_0(&sp, NULL, item, sizeof item) != 24 ||
      tlv_decode_cos_src_fpc_pfe_0(&sp, &spm, item, sizeof item) != 12 || spm.w0 != 1)
    return 7;
  printf("c api: ok\n");
  return 0;
}
