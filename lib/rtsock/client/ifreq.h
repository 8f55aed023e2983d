// Shared pieces of the interface requests: request blocks, name copies and
// the read that matches a reply to its request.
#ifndef QUARN_RTSLIB_IFREQ_H
#define QUARN_RTSLIB_IFREQ_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <quarn/rtslib_idl.h>
#include <quarn/rtslib_if.h>

namespace rtslib {

inline uint32_t round4(uint32_t n) {
  return (n + 3u) & ~3u;
}
inline uint8_t *align_up(uint8_t *p, size_t a) {
  return reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(p) + a - 1) &
                                     ~(uintptr_t)(a - 1));
}

// A zeroed request block: the record at its start, the cursor after it.
struct ReqBlock {
  uint8_t *base = nullptr;
  uint8_t *cursor = nullptr;
  uint8_t *end = nullptr;
};
// Takes a block for a record of `size` bytes; false without memory.
bool req_block(rtslib_cookie *h, size_t size, ReqBlock *b);

// Copies at most `max` characters of name and a NUL at the cursor; *dst and
// *len (characters copied + 1) describe the copy. The cursor moves past the
// room the name takes: its whole length + 1, capped at max + 1, rounded to 4.
void copy_name(ReqBlock *b, const char *name, size_t max, uint8_t **dst, uint32_t *len);

// A lookup by name takes the name whole: false when it is longer than `max`
// characters, which a copy would cut to the name of another object.
inline bool name_fits(const char *name, size_t max) {
  return !name || strnlen(name, max + 1) <= max;
}

// One sockaddr_idl element for the socket address `sa` (its first byte is its
// length; at most `bound` bytes are copied right after the element). A NULL
// address or one whose length byte is 0 gives none.
void place_addr(ReqBlock *b, const void *sa, uint32_t bound, sockaddr_idl **field, uint32_t *count);

// Fills the common header of a request.
void fill_hdr(rts_hdr *hd, uint8_t type, uint8_t op, uint32_t seq, uint32_t msglen,
              uint16_t hdrlen);

// Fills the 24-byte header of a raw request (the library's version of the
// type, the rest of the header 0).
void fill_raw_hdr(uint8_t *m, uint8_t type, uint8_t op, uint32_t seq, uint32_t msglen,
                  uint16_t hdrlen);

// Reads until the enveloped reply of `kind` carrying `seq` arrives; other
// messages (raw ones, other kinds, other seqs) are passed over, at most
// RTSLIB_REPLY_SKIP_MAX of them. EAGAIN when it has not arrived.
int read_reply(rtslib_cookie *h, uint32_t kind, uint32_t seq, void **msg, void **mask);

// Sends the request built in b (IDR), frees the block and reads its reply.
int get_exchange(rtslib_cookie *h, ReqBlock *b, uint32_t kind, uint32_t seq, void **msg,
                 void **mask);

// Whether a list holds decoded (or added) records of message type `type`.
// Raw items are the kernel's own structures and never pass for records.
bool list_holds(const rtslib_msg_list *l, uint8_t type);
// Item i of such a list, or NULL.
void *list_record(const rtslib_msg_list *l, uint32_t i, uint8_t type);

// The if_nameindex array of a list of logical-interface records.
struct if_nameindex *nameindex_of(const rtslib_msg_list *l);

// Writes a raw request of len bytes, frees it and reads the answer into a new
// buffer (*reply, the caller's).
int raw_exchange(rtslib_cookie *h, void *req, uint32_t len, void **reply);

} // namespace rtslib
#endif
