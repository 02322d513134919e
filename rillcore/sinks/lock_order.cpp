#include "rillcore/sinks/lock_order.h"

namespace jotrelay {

unsigned& HeldLockRanks() {
  static thread_local unsigned held = 0;
  return held;
}

}  // namespace jotrelay
