#include "forwarding/cjotrelay.h"

namespace jotrelay {

HRESULT STDMETHODCALLTYPE CJotrelay::SubmitLogEntry(BSTR destination, BSTR detail, BSTR payload) {
  return SubmitToDelivery(destination, detail, payload);
}

}  // namespace jotrelay
