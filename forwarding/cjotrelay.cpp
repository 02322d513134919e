#include "cjotrelay.h"

#include "delivery_state.h"

CJotrelay::CJotrelay() : holdsWorkerReference_(JoinDelivery()) {}

CJotrelay::~CJotrelay() {
  if (holdsWorkerReference_) LeaveDelivery();
}

HRESULT STDMETHODCALLTYPE CJotrelay::SubmitLogEntry(BSTR destination, BSTR detail, BSTR payload) {
  return SubmitToDelivery(destination, detail, payload);
}
