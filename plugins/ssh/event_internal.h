// State the event client shares between its units.
#ifndef QUARN_EVENT_INTERNAL_H
#define QUARN_EVENT_INTERNAL_H

namespace quarn_event {
extern int saved_errno;     // errno at the start of the last send, for %m
extern int cvtask_override; // above 0: the extended conversions render as %s
extern int options;         // the options given to event_open
const char *ident();        // the ident given to event_open, or NULL
} // namespace quarn_event

#endif
