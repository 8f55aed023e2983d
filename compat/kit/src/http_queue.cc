// Packets and queues: creating packets, putting them on queues, flow
// control between neighbouring queues and the service schedule of a
// connection.
#include "kit_internal.h"

using namespace kit;

extern "C" {

MaPacket *maCreatePacket(MaConn *conn, int size) {
  // Allocated under the response once there is one, so the packet belongs to that response's
  // memory; before that it hangs on the connection.
  MprCtx ctx = conn->response ? static_cast<MprCtx>(conn->response) : conn;
  MaPacket *p = static_cast<MaPacket *>(mprAllocZeroed(ctx, sizeof(MaPacket)));
  if (!p) return nullptr;
  if (size > 0) p->content = mprCreateBuf(p, size, 0);
  return p;
}

MaPacket *maCreateDataPacket(MaConn *conn, int size) {
  // A size of zero or less still gets a 256-byte buffer, because maCreatePacket would leave
  // content null.
  MaPacket *p = maCreatePacket(conn, size > 0 ? size : 256);
  if (p) p->flags = MA_PACKET_DATA;
  return p;
}

MaPacket *maCreateHeaderPacket(MaConn *conn) {
  MaPacket *p = maCreatePacket(conn, 0);
  if (p) p->flags = MA_PACKET_HEADER;
  return p;
}

MaPacket *maCreateEndPacket(MaConn *conn) {
  MaPacket *p = maCreatePacket(conn, 0);
  if (p) p->flags = MA_PACKET_END;
  return p;
}

int maGetPacketLength(MaPacket *packet) {
  return packet && packet->content ? mprGetBufLength(packet->content) : 0;
}

void maFreePacket(MaQueue *q, MaPacket *packet) {
  // The queue's links and count are not touched, so the packet must already be off its queue.
  mprFree(packet);
}

void maPutForService(MaQueue *q, MaPacket *packet, int serviceQ) {
  if (!q || !packet) return;
  packet->next = nullptr;
  if (q->last)
    q->last->next = packet;
  else
    q->first = packet;
  q->last = packet;
  // Counts content bytes at this moment, so fill the packet before queuing it: maGet subtracts the
  // length it finds later.
  q->count += maGetPacketLength(packet);
  if (serviceQ) maScheduleQueue(q);
}

void maJoinForService(MaQueue *q, MaPacket *packet, int serviceQ) {
  // Only data merges with data, which keeps header and end packets in their place. A 20-byte
  // packet joined to a 100-byte tail leaves one packet of 120, and the caller's packet is gone.
  if (q->last && (q->last->flags & MA_PACKET_DATA) && (packet->flags & MA_PACKET_DATA) &&
      q->last->content && packet->content) {
    int len = maGetPacketLength(packet);
    mprPutBlockToBuf(q->last->content, packet->content->start, len);
    q->count += len;
    maFreePacket(q, packet);
    if (serviceQ) maScheduleQueue(q);
    return;
  }
  maPutForService(q, packet, serviceQ);
}

void maPutNext(MaQueue *q, MaPacket *packet) {
  if (!q->nextQ) {
    maFreePacket(q, packet);
    return;
  }
  q->nextQ->put(q->nextQ, packet);
}

MaPacket *maGet(MaQueue *q) {
  MaPacket *p = q->first;
  if (!p) return nullptr;
  q->first = p->next;
  if (!q->first) q->last = nullptr;
  p->next = nullptr;
  q->count -= maGetPacketLength(p);
  return p;
}

// Undoes maGet: the packet returns to the head, so order and count are as before. Nothing is
// scheduled.
void maPutBack(MaQueue *q, MaPacket *packet) {
  packet->next = q->first;
  q->first = packet;
  if (!q->last) q->last = packet;
  q->count += maGetPacketLength(packet);
}

int maWillNextQueueAccept(MaQueue *q, MaPacket *packet) {
  MaQueue *next = q->nextQ;
  if (!next) return 0;
  // An empty queue takes a packet of any size.
  if (next->count == 0 || next->count + maGetPacketLength(packet) <= next->max) return 1;
  // With max 262144 and 200000 queued, a 65536-byte packet is refused. The caller still owns it
  // and must put it back.
  maScheduleQueue(next);
  q->blocked = 1;
  return 0;
}

void maScheduleQueue(MaQueue *q) {
  // A queue has one scheduleNext link, so it may stand in the list only once.
  if (!q || q->scheduled || q->disabled) return;
  ConnPriv *cp = cpriv(q->conn);
  q->scheduled = 1;
  q->scheduleNext = nullptr;
  if (cp->scheduleTail)
    cp->scheduleTail->scheduleNext = q;
  else
    cp->scheduleHead = q;
  cp->scheduleTail = q;
}

void maServiceQueues(MaConn *conn) {
  ConnPriv *cp = cpriv(conn);
  // Bounded: a service that keeps rescheduling itself cannot spin forever.
  for (int rounds = 0; cp->scheduleHead && rounds < 100000; rounds++) {
    MaQueue *q = cp->scheduleHead;
    cp->scheduleHead = q->scheduleNext;
    if (!cp->scheduleHead) cp->scheduleTail = nullptr;
    // Cleared before the service runs, so the service can schedule this same queue again, behind
    // those already waiting.
    q->scheduled = 0;
    q->scheduleNext = nullptr;
    if (q->stage->outgoingService && q->put != connectorPut)
      q->stage->outgoingService(q);
    else
      maDefaultOutgoingServiceStage(q);
  }
}

void maDefaultOutgoingServiceStage(MaQueue *q) {
  while (MaPacket *p = maGet(q)) {
    if (!maWillNextQueueAccept(q, p)) {
      maPutBack(q, p);
      break;
    }
    maPutNext(q, p);
  }
}

int maWriteBlock(MaQueue *q, cchar *buf, int size) {
  if (size <= 0) return 0;
  MaPacket *p = maCreateDataPacket(q->conn, size);
  if (!p) return MPR_ERR_NO_MEMORY;
  mprPutBlockToBuf(p->content, buf, size);
  // The whole block is queued without checking q->max; it moves on when the queues are serviced.
  maPutForService(q, p, 1);
  return size;
}

int maWrite(MaQueue *q, cchar *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return maWriteBlock(q, s.data(), static_cast<int>(s.size()));
}

} // extern "C"
