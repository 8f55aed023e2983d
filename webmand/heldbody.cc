// The body a filter holds back until the request's end packet.
#include "cvauth.h"

// A field sent empty reads the same as one not sent: both give nullptr.
cchar *HeldForm::get(cchar *name) const {
  cchar *v = table ? static_cast<cchar *>(mprLookupHash(table, name)) : nullptr;
  return v && *v ? v : nullptr;
}

bool hold_body(MaQueue *q, MaPacket *packet) {
  if (!packet->content || maGetPacketLength(packet) <= 0) return false;
  maJoinForService(q, packet, 0);
  return true;
}

HeldForm held_form(MaQueue *q) {
  MprHashTable *form = mprCreateHash(q->conn->request, 0);
  maAddVarsFromQueue(form, q);
  return {form};
}

// The held packets go on before the end packet, so the next stage has the whole body when the end
// arrives. Without a next queue they are freed.
void pass_held_body(MaQueue *q, MaPacket *end) {
  while (MaPacket *held = maGet(q)) {
    if (q->nextQ)
      maPutNext(q, held);
    else
      maFreePacket(q, held);
  }
  if (q->nextQ)
    maPutNext(q, end);
  else
    maFreePacket(q, end);
}
