#include "rillcore/delivery_helper.h"

#include <unknwn.h>

#include "common/memory.h"
#include "common/result_macros.h"

namespace jotrelay {

namespace {

// One released helper kept for the next entry; exchanged atomically, so no lock is needed.
DeliveryHelperObject* volatile g_spareHelper = nullptr;

DeliveryHelperObject* TakeSpare() {
  return static_cast<DeliveryHelperObject*>(
      InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_spareHelper), nullptr));
}

}  // namespace

const DeliveryHelperVtbl DeliveryHelperObject::kTable = {
    QueryInterface, AddRef, Release, TakeDestination, Reserved, Reserved, Finish, TakePayload, TakeDetail};

DeliveryHelperObject::DeliveryHelperObject(DeliveryLibrary* library) : library_(library) { lpVtbl = &kTable; }

// Refuses, with no helper made, a destination that routes to no sink.
DeliveryHelperObject* DeliveryHelperObject::Obtain(DeliveryLibrary* library, const char* destination, HRESULT* result) {
  DeliveryHelperObject* helper = TakeSpare();
  *result = S_OK;
  if (helper != nullptr && helper->StillRouted(destination)) return helper;
  if (helper == nullptr) helper = NewRecord<DeliveryHelperObject>(library);
  if (helper == nullptr) {
    *result = E_OUTOFMEMORY;
    return nullptr;
  }
  *result = helper->SetDestination(destination);
  if (FAILED(*result)) {
    Recycle(helper);
    return nullptr;
  }
  return helper;
}

// When the library unloads: its records go with it, so the spare's route needs no letting go.
void DeliveryHelperObject::ReleaseSpare() { DeleteRecord(TakeSpare()); }

void DeliveryHelperObject::Reset() {
  references_ = 1;
  payload_.clear();
  payloadTaken_ = false;
  detail_.clear();
  hasDetail_ = false;
  finished_ = false;
}

bool DeliveryHelperObject::StillRouted(const char* destination) const {
  return record_ != nullptr && generation_ == library_->generation() && SameDestination(destination);
}

void DeliveryHelperObject::Recycle(DeliveryHelperObject* helper) {
  helper->Reset();
  if (InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&g_spareHelper), helper, nullptr) == nullptr) {
    return;
  }
  if (helper->record_ != nullptr) helper->library_->Release(helper->record_);
  DeleteRecord(helper);
}

HRESULT DeliveryHelperObject::SetDestination(const char* destination) {
  SinkRecord* previous = record_;
  record_ = nullptr;
  SinkRecord* record = nullptr;
  const HRESULT hr = library_->Route(destination, previous, &record, &generation_);
  if (FAILED(hr)) return hr;
  destination_.clear();
  hasDestination_ = destination != nullptr;
  if (hasDestination_ && (!destination_.Append(destination) || !destination_.Terminate())) {
    library_->Release(record);
    return E_OUTOFMEMORY;
  }
  record_ = record;
  return S_OK;
}

HRESULT DeliveryHelperObject::RouteAgain() {
  SinkRecord* previous = record_;
  record_ = nullptr;
  SinkRecord* record = nullptr;
  RETURN_IF_FAILED(library_->Route(hasDestination_ ? destination_.data() : nullptr, previous, &record, &generation_));
  record_ = record;
  return S_OK;
}

bool DeliveryHelperObject::SameDestination(const char* destination) const {
  if (destination == nullptr || !hasDestination_) return destination == nullptr && !hasDestination_;
  const char* kept = destination_.data();
  DWORD i = 0;
  for (; i < destination_.size(); ++i) {
    if (destination[i] != kept[i]) return false;
  }
  return destination[i] == '\0';
}

HRESULT WINAPI DeliveryHelperObject::QueryInterface(DeliveryHelper* self, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
  *out = self;
  AddRef(self);
  return S_OK;
}

ULONG WINAPI DeliveryHelperObject::AddRef(DeliveryHelper* self) {
  return static_cast<ULONG>(InterlockedIncrement(&From(self)->references_));
}

ULONG WINAPI DeliveryHelperObject::Release(DeliveryHelper* self) {
  DeliveryHelperObject* helper = From(self);
  // The last reference is the caller's alone: no other thread may touch the helper meanwhile,
  // so it needs no interlocked decrement.
  const LONG count = helper->references_ == 1 ? 0 : InterlockedDecrement(&helper->references_);
  if (count != 0) return static_cast<ULONG>(count);
  Recycle(helper);
  return 0;
}

// The server passes the same destination it gave RillObtain; another one routes anew.
HRESULT WINAPI DeliveryHelperObject::TakeDestination(DeliveryHelper* self, const char* destination) {
  DeliveryHelperObject* helper = From(self);
  if (helper->record_ != nullptr && helper->SameDestination(destination)) return S_OK;
  return helper->SetDestination(destination);
}

// Slots 4 and 5 have no meaning for this library.
HRESULT WINAPI DeliveryHelperObject::Reserved(DeliveryHelper*) { return E_NOTIMPL; }

HRESULT WINAPI DeliveryHelperObject::TakePayload(DeliveryHelper* self, const char* payload, ULONG length) {
  DeliveryHelperObject* helper = From(self);
  helper->payload_.clear();
  helper->payloadTaken_ = false;
  // A null payload is an empty message, whatever length comes with it.
  if (payload != nullptr && length != 0 && !helper->payload_.Append(payload, length)) return E_OUTOFMEMORY;
  helper->payloadTaken_ = true;
  return S_OK;
}

HRESULT WINAPI DeliveryHelperObject::TakeDetail(DeliveryHelper* self, const char* detail) {
  DeliveryHelperObject* helper = From(self);
  helper->detail_.clear();
  helper->hasDetail_ = false;
  if (detail != nullptr && !helper->detail_.Append(detail)) return E_OUTOFMEMORY;
  helper->hasDetail_ = detail != nullptr;
  return S_OK;
}

// Sends once, and only an entry whose destination routed and whose payload was taken: after a
// failed Take the server still calls Finish, and half an entry must not go out.
HRESULT WINAPI DeliveryHelperObject::Finish(DeliveryHelper* self) {
  DeliveryHelperObject* helper = From(self);
  if (helper->finished_) return S_FALSE;
  helper->finished_ = true;
  if (helper->record_ == nullptr || !helper->payloadTaken_) return E_UNEXPECTED;
  Entry entry = {helper->detail_.data(), helper->detail_.size(), helper->hasDetail_,
                 helper->payload_.data(), helper->payload_.size(), {}};
  // rillcore.ini applied since the entry was routed: it follows the routes now in force. A
  // configuration is applied at most every few hundred milliseconds, so this ends at once.
  for (int attempt = 0;; ++attempt) {
    const HRESULT hr = helper->library_->Deliver(helper->record_, helper->generation_, entry);
    if (hr != DeliveryLibrary::kStaleRoute || attempt == kMaxRouteAttempts) return hr;
    RETURN_IF_FAILED(helper->RouteAgain());
  }
}

}  // namespace jotrelay
