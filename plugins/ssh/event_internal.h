// State the event client shares between its units.
#ifndef QUARN_EVENT_INTERNAL_H
#define QUARN_EVENT_INTERNAL_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <mutex>

namespace quarn_event {
extern std::atomic<int> saved_errno;     // errno at the start of the last send, for %m
extern std::atomic<int> cvtask_override; // above 0: the extended conversions render as %s
extern std::atomic<int> options;         // the options given to event_open
const char *ident();                     // the ident given to event_open, or NULL (locked)
// Guards the client's state (socket, connection, ident, queue): the host
// may call every hook from any thread. Recursive: a failed check logs, and
// the log may come back as an event.
std::recursive_mutex &mutex();
// Renders an event's text into size bytes: every field (conversion) escaped
// and, when the whole would not fit, long fields cut to one common bound and
// marked, so that each keeps its place. Returns the length.
size_t render_text(char *out, size_t size, const char *fmt, va_list ap);
} // namespace quarn_event

#endif
