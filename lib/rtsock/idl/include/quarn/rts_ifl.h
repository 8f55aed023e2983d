/* The logical-interface message as requests carry it. */
#ifndef QUARN_RTS_IFL_H
#define QUARN_RTS_IFL_H

#include <quarn/rts_idl_interface.h>

/* The fixed-part length (rtsh_msglen, rtsh_hdrlen) of a logical-interface
 * request: the record's size on the 32-bit platform, whatever this host's
 * tlv_rtti_sizeof_ifl_msg_0 holds. */
#define RTS_IFL_MSG_FIXED_LEN 196u

#endif
