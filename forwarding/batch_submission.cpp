#include "forwarding/batch_submission.h"

#include <oleauto.h>

#include "common/result_macros.h"
#include "forwarding/delivery_state.h"
#include "forwarding/log_entry.h"
#include "forwarding/log_entry_batch.h"

namespace jotrelay {

namespace {

// The elements of one array for the length of a call: locked, so that they cannot move.
class ReadBstrs {
 public:
  ReadBstrs() = default;
  ~ReadBstrs() {
    if (array_ != nullptr) (void)SafeArrayUnaccessData(array_);  // locked by Open below
  }
  ReadBstrs(const ReadBstrs&) = delete;
  ReadBstrs& operator=(const ReadBstrs&) = delete;

  // E_INVALIDARG for anything but a one-dimensional array of BSTR.
  [[nodiscard]] HRESULT Open(SAFEARRAY* array) {
    if (array == nullptr || SafeArrayGetDim(array) != 1) return E_INVALIDARG;
    VARTYPE type = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(array, &type)) || type != VT_BSTR) return E_INVALIDARG;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) return E_INVALIDARG;
    array_ = array;
    elements_ = static_cast<BSTR*>(data);
    count_ = array->rgsabound[0].cElements;
    return S_OK;
  }
  const wchar_t* at(uint32_t index) const { return elements_[index]; }
  uint32_t count() const { return count_; }

 private:
  SAFEARRAY* array_ = nullptr;  // borrowed
  BSTR* elements_ = nullptr;
  uint32_t count_ = 0;
};

// The one call through which a batch joins delivery: queued and journaled as one unit, after
// everything queued before.
HRESULT QueueBatch(LogEntryBatch* batch) {
  RETURN_IF_FAILED(SubmitGroupToDelivery(batch->entries(), batch->count()));
  batch->HandedOver();  // delivery's now
  return S_OK;
}

}  // namespace

HRESULT SubmitEntryArrays(SAFEARRAY* destinations, SAFEARRAY* details, SAFEARRAY* payloads) {
  ReadBstrs destination, detail, payload;
  RETURN_IF_FAILED(destination.Open(destinations));
  RETURN_IF_FAILED(detail.Open(details));
  RETURN_IF_FAILED(payload.Open(payloads));
  const uint32_t count = destination.count();
  if (count == 0 || count > kBatchEntryLimit || detail.count() != count || payload.count() != count) {
    return E_INVALIDARG;
  }
  // Measured first: a batch that cannot fit costs no copies.
  uint64_t textBytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    textBytes += LogEntry::MeasureWide(destination.at(i), detail.at(i), payload.at(i));
  }
  RETURN_IF_FAILED(CheckRoomForBatch(textBytes));
  LogEntryBatch batch;  // destroys the entries made so far on any failure
  RETURN_IF_FAILED(batch.Reserve(count));
  for (uint32_t i = 0; i < count; ++i) {
    RETURN_IF_FAILED(batch.AddFromWide(destination.at(i), detail.at(i), payload.at(i)));
  }
  return QueueBatch(&batch);
}

}  // namespace jotrelay
