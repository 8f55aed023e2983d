// The selector rules for the engines of the local chassis, shared by the
// chassis-core and capability-record lists.
#pragma once

#include "quarn/mchassis.h"
#include "quarn/mcontrol.h"

namespace quarn::plat {

// The local-engine rules by selector over "own" and "other" names and the
// engine-0/engine-1 names; s is this engine's slot.
template <typename Sink, typename Own, typename Other, typename Eng>
void local_rules(Sink &l, unsigned sel, int s, Own own, Other other, Eng eng) {
  bool ore = mchassis_other_re_present();
  switch (sel) {
  case 0:
  case 1:
    if (mcontrol_re_is_master())
      own(l);
    else if (ore)
      other(l);
    break;
  case 2:
    if (mcontrol_re_is_backup())
      own(l);
    else if (ore)
      other(l);
    break;
  case 3:
    if (s != 0 && !ore) {
      if (s == 1) eng(l, 1);
    } else {
      eng(l, 0);
      if (ore || s == 1) eng(l, 1);
    }
    break;
  case 4:
    if (s == 0 || ore) eng(l, 0);
    break;
  case 5:
    if (s == 1 || ore) eng(l, 1);
    break;
  default:
    break;
  }
}

} // namespace quarn::plat
