#include "server/object_creation.h"

#include "server/aggregated_object.h"
#include "server/standalone_object.h"

namespace jotrelay {

HRESULT CreateObject(void* outer, REFIID iid, void** out) {
  if (outer == nullptr) return CreateStandalone(iid, out);
  return CreateAggregated(static_cast<IUnknown*>(outer), iid, out);
}

}  // namespace jotrelay
