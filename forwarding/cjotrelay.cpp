#include "cjotrelay.h"

HRESULT STDMETHODCALLTYPE CJotrelay::SubmitLogEntry(BSTR destination, BSTR detail, BSTR payload) {
  return SubmitToDelivery(destination, detail, payload);
}
