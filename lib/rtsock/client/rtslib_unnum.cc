// Unnumbered-interface address tracker: per connection, the borrowers that
// follow each donor's address messages, per family, on index tables.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <quarn/itable.h>
#include <quarn/rts_sys.h>
#include <quarn/rtslib_if.h>

namespace {

// Value stored in a family table under the donor's index. Once in the table it stays there after
// its last borrower leaves, with count at 0, until the cleanup frees it.
struct Donor {
  itable32 *borrowers; // borrower index -> caller's data
  uint32_t count;
};

// State hung off h->unnum, allocated zeroed, so both tables and conn start out absent and are made
// on first use. The ev_ fields hold one saved address event; ev_addr is owned here from the save
// until the report or the cleanup frees it.
struct Tracker {
  itable32 *inet_donors, *inet6_donors;
  rtslib_unnum_cb_t callback;
  rtslib_cookie *conn;
  uint32_t ev_donor, ev_op, ev_family;
  uint8_t *ev_addr;
  uint16_t ev_dest_plen, ev_flags;
  uint8_t ev_pending;
};

constexpr uint32_t kInetLen = 4, kInet6Len = 16;

Tracker *tracker_of(rtslib_cookie *h) {
  return h ? static_cast<Tracker *>(h->unnum) : nullptr;
}

// Returns the slot, not the table, so that registration can create the table in place; nullptr
// means an unsupported family.
itable32 **family_table(Tracker *t, uint32_t family) {
  if (family == RTS_AF_INET) return &t->inet_donors;
  if (family == RTS_AF_INET6) return &t->inet6_donors;
  return nullptr;
}

void destroy_family(itable32 *donors) {
  if (!donors) return;
  uint32_t at = 0;
  const uint32_t *after = nullptr;
  // The walk resumes from the last key, not from the donor, which is already freed by then.
  while (void *v = itable32_getnext(donors, after, &at)) {
    auto *d = static_cast<Donor *>(v);
    itable32_destroy(d->borrowers);
    free(d);
    after = &at;
  }
  itable32_destroy(donors);
}

// The donor index of a type-183 element, read through the member's
// descriptor (its first field, a single 32-bit word or a record of one).
bool unnum_donor(const rts_msg_info *e, uint32_t *donor) {
  const idl_type &u = idl_type_rts_msg_info;
  const idl_member *b = u.members, *end = u.members + u.nmembers;
  // The binary search needs the members sorted by ascending disc; the check below rejects the
  // neighbour it lands on when the type is missing.
  const idl_member *m = std::lower_bound(
      b, end, RTSLIB_INFO_IFF_UNNUM, [](const idl_member &x, uint32_t d) { return x.disc < d; });
  if (m == end || m->disc != RTSLIB_INFO_IFF_UNNUM || !m->type || m->form != IDL_M_INLINE ||
      m->type->nfields == 0)
    return false;
  const idl_field &f = m->type->fields[0];
  const uint8_t *mem = reinterpret_cast<const uint8_t *>(e) + u.member_off + f.off;
  if (f.kind == IDL_K_REC && f.sub && f.sub->nfields && f.sub->fields[0].kind == IDL_K_SCALAR &&
      f.sub->fields[0].width == 4)
    mem += f.sub->fields[0].off;
  else if (!(f.kind == IDL_K_SCALAR && f.width == 4))
    return false;
  memcpy(donor, mem, 4);
  return true;
}

} // namespace

extern "C" {

// The first call creates the tracker that interest, save and report depend on; a later call only
// replaces the callback and keeps the registrations.
int rtslib_unnum_ifa_register_callback(rtslib_cookie *h, rtslib_unnum_cb_t cb) {
  if (!h || !h->async_ctx) return EINVAL;
  Tracker *t = tracker_of(h);
  if (!t) {
    t = static_cast<Tracker *>(calloc(1, sizeof(Tracker)));
    if (!t) return ENOMEM;
    h->unnum = t;
  }
  t->callback = cb;
  return 0;
}

// The tracker keeps only the data pointer and never frees it. Adding an existing pair gives EEXIST
// and leaves the old data in place.
int rtslib_unnum_ifa_register_interest(rtslib_cookie *h, uint32_t borrower, uint32_t donor,
                                       uint8_t family, uint8_t add, void *data) {
  Tracker *t = tracker_of(h);
  itable32 **fam = t ? family_table(t, family) : nullptr;
  if (!fam) return EINVAL;
  if (add && !data) return EINVAL; // a NULL entry would count as no registration
  // Opened once, by the first well-formed request, even a removal, and then kept until the
  // cleanup.
  if (!t->conn) {
    t->conn = rtslib_open(3);
    if (!t->conn) return -1;
  }
  Donor *d = *fam ? static_cast<Donor *>(itable32_lookup(*fam, &donor)) : nullptr;
  if (!add) {
    if (!d || !itable32_lookup(d->borrowers, &borrower)) return ENOENT;
    itable32_remove(d->borrowers, &borrower);
    d->count--;
    return 0;
  }
  if (d && itable32_lookup(d->borrowers, &borrower)) return EEXIST;
  if (!*fam && !(*fam = itable32_create())) return ENOMEM;
  if (!d) {
    d = static_cast<Donor *>(calloc(1, sizeof(Donor)));
    if (!d) return ENOMEM;
    d->borrowers = itable32_create();
    // Until this insert succeeds the donor is reachable only through d, so a failure has to free
    // it here.
    if (!d->borrowers || itable32_insert(*fam, d, &donor) != 0) {
      itable32_destroy(d->borrowers);
      free(d);
      return ENOMEM;
    }
  }
  if (itable32_insert(d->borrowers, data, &borrower) != 0) return ENOMEM;
  d->count++;
  return 0;
}

int rtslib_unnum_get_donor_ifl_idx(rtslib_cookie *h, uint32_t ifl_index, uint8_t family,
                                   uint32_t *donor) {
  if (!donor) return EINVAL;
  iff_msg *m = nullptr;
  int r = rtslib_iffm_get_by_index(h, ifl_index, family, RTM_OP_GET, &m, nullptr);
  if (r) return r;
  if (!m) return ENOENT;
  r = 0;
  if (!((uint32_t)m->flags & RTSLIB_IFF_UNNUMBERED)) {
    r = EINVAL;
  } else {
    for (uint32_t i = 0; i < m->header.rtsh_info_len; i++) {
      const rts_msg_info *e = m->header.rtsh_info[i];
      uint32_t d;
      // No break, so a later matching element overrides an earlier one; with none readable the
      // result is still 0 and donor is untouched.
      if (e && e->info_type == RTSLIB_INFO_IFF_UNNUM && unnum_donor(e, &d)) *donor = d;
    }
  }
  rtslib_msg_idl_release(h, m);
  return r;
}

int rtslib_unnum_ifa_save_msg(rtslib_cookie *h, const ifa_msg *msg) {
  if (!msg || (msg->af != RTS_AF_INET && msg->af != RTS_AF_INET6)) return -1;
  Tracker *t = tracker_of(h);
  if (!t) return -1;
  if (t->ev_pending) {
    rtslib_err(h, RTSLIB_WARNING,
               "Async event arrived while processing pending for a previous event\n");
    return -1;
  }
  itable32 *fam = *family_table(t, msg->af);
  Donor *d = fam ? static_cast<Donor *>(itable32_lookup(fam, &msg->idx.value)) : nullptr;
  if (!d || d->count == 0) return -1;
  // The callback reads the family's whole address: the copy has that size.
  uint32_t size = msg->af == RTS_AF_INET ? kInetLen : kInet6Len;
  auto *a = static_cast<uint8_t *>(rtslib_size_alloc(h, size));
  if (!a) return -1;
  // The smaller length wins: a 4-byte address in an inet6 message copies 4 of 16 bytes, a 20-byte
  // one copies 16.
  if (msg->local.addr) memcpy(a, msg->local.addr, std::min(msg->local.addr_len, size));
  t->ev_addr = a;
  t->ev_donor = msg->idx.value;
  t->ev_op = msg->header.rtsh_op;
  t->ev_family = msg->af;
  t->ev_dest_plen = msg->dest.plen;
  t->ev_flags = msg->flag;
  t->ev_pending = 1;
  return 0;
}

void rtslib_unnum_ifa_report(rtslib_cookie *h) {
  Tracker *t = tracker_of(h);
  if (!t || !t->ev_pending) return;
  itable32 *fam = *family_table(t, t->ev_family);
  // Looked up again because borrowers may have been removed since the save; the event is then
  // dropped without a call.
  Donor *d = fam ? static_cast<Donor *>(itable32_lookup(fam, &t->ev_donor)) : nullptr;
  if (d && d->count > 0 && t->callback) {
    uint32_t at = 0;
    const uint32_t *after = nullptr;
    while (void *data = itable32_getnext(d->borrowers, after, &at)) {
      t->callback(data, t->ev_op, t->ev_family, t->ev_addr, t->ev_dest_plen, t->ev_flags);
      after = &at;
    }
  }
  // Runs whether or not a callback was made; leaving ev_pending set would make later saves fail.
  rtslib_msg_free(h, t->ev_addr);
  t->ev_addr = nullptr;
  t->ev_pending = 0;
}

// Clearing h->unnum returns the handle to its unregistered state, so a second call returns at
// once.
void rtslib_unnum_ifa_cleanup(rtslib_cookie *h) {
  Tracker *t = tracker_of(h);
  if (!t) return;
  destroy_family(t->inet_donors);
  destroy_family(t->inet6_donors);
  rtslib_close(t->conn);
  rtslib_msg_free(h, t->ev_addr);
  free(t);
  h->unnum = nullptr;
}

} // extern "C"
