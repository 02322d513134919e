#include "object_creation.h"

#include "aggregated_object.h"
#include "standalone_object.h"

HRESULT CreateObject(void* outer, REFIID iid, void** out) {
  if (outer == nullptr) return CreateStandalone(iid, out);
  return CreateAggregated(static_cast<IUnknown*>(outer), iid, out);
}
