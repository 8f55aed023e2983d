// Kernel-layout conversion: a record as the 32-bit kernel lays it out (C
// alignment with 64-bit words aligned 4) converted field by field into this
// host's record, from the codec's descriptors.
#ifndef QUARN_RTSLIB_KL_H
#define QUARN_RTSLIB_KL_H

#include <cstdint>

#include <quarn/idl.h>

namespace rtslib {

// Size and alignment of t in the kernel's layout; false when t holds a field
// the conversion cannot place (bit-fields, unions, payload blobs).
bool kl_layout(const idl_type *t, uint32_t *size, uint32_t *align);

// Converts the kernel block `kl` (exactly kl_layout's size) into the zeroed
// host record `host`. Pointer fields of the block (kernel addresses) become
// NULL with a count of 0. False as for kl_layout.
bool kl_to_host(const idl_type *t, const uint8_t *kl, void *host);

} // namespace rtslib
#endif
