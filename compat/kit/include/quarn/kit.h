/* Small HTTP server kit: the runtime (<quarn/kit_mpr.h>: memory contexts,
 * logging, sockets, event thread, worker pool, signals) and the HTTP layer
 * (<quarn/kit_http.h>: service, servers, hosts, locations, modules and
 * stages, request pipeline of queues and packets, configuration). */
#ifndef QUARN_KIT_H
#define QUARN_KIT_H

#include <quarn/kit_http.h>
#include <quarn/kit_mpr.h>

#endif
