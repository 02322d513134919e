// The log-forwarding class. Every object shares the process-wide delivery state; constructing
// one joins it (first use starts the delivery worker), destroying one leaves it. The object
// forms in server/ add the IUnknown operations and the reference counting, which serve both
// interfaces.
#pragma once

#include <windows.h>

#include "forwarding/delivery_state.h"
#include "include/jotrelay.h"

namespace jotrelay {

class CJotrelay : public IJotrelay, public IJotrelayBatch {
 public:
  // Converts the three strings, queues the entry and returns at once; delivery happens later on
  // the delivery thread, in submission order. Called on the server's main thread.
  HRESULT STDMETHODCALLTYPE SubmitLogEntry(BSTR destination, BSTR detail, BSTR payload) override;
  // The entries of three arrays, all queued or none (SubmitEntryArrays).
  HRESULT STDMETHODCALLTYPE SubmitLogEntries(SAFEARRAY* destinations, SAFEARRAY* details,
                                             SAFEARRAY* payloads) override;

  // Bytes from the start of a CJotrelay to its IJotrelayBatch part, for the interface tables.
  static DWORD BatchInterfaceOffset();

 protected:
  CJotrelay() = default;  // joins delivery (first use starts the worker)
  ~CJotrelay() = default;  // leaves it, if it joined

  volatile LONG referenceCount_ = 0;  // the count of the object forms; interlocked

 private:
  DeliveryMembership membership_;
};

}  // namespace jotrelay
