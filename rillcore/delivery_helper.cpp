// The helper handed to the server for one entry, and the library's export. A helper copies what
// it is given (the caller frees its strings after each call) and Finish hands the entry to the
// sink its destination routes to. The last released helper is kept for the next entry, so a
// steady flow allocates nothing.
#include <string.h>

#include <unknwn.h>

#include "common/memory.h"
#include "include/rillcore.h"
#include "rillcore/byte_buffer.h"
#include "rillcore/delivery_library.h"

namespace jotrelay {

namespace {

class Helper : public DeliveryHelper {
 public:
  Helper();

  void Reset() {
    references_ = 1;
    record_ = nullptr;
    destination_.clear();
    hasDestination_ = false;
    payload_.clear();
    payloadTaken_ = false;
    detail_.clear();
    hasDetail_ = false;
    finished_ = false;
  }

  // Library lock held, as for ReleaseRecord.
  HRESULT SetDestination(const char* destination) {
    ReleaseRecord();
    SinkRecord* record = nullptr;
    const HRESULT hr = delivery_library::Route(destination, &record);
    if (FAILED(hr)) return hr;
    destination_.clear();
    hasDestination_ = destination != nullptr;
    if (hasDestination_ && !destination_.Append(destination)) return E_OUTOFMEMORY;
    delivery_library::Hold(record);
    record_ = record;
    return S_OK;
  }
  void ReleaseRecord() {
    if (record_ != nullptr) delivery_library::Unhold(record_);
    record_ = nullptr;
  }
  bool SameDestination(const char* destination) const {
    if (destination == nullptr || !hasDestination_) return destination == nullptr && !hasDestination_;
    const char* kept = destination_.data();
    DWORD i = 0;
    for (; i < destination_.size(); ++i) {
      if (destination[i] != kept[i]) return false;
    }
    return destination[i] == '\0';
  }

  static HRESULT WINAPI QueryInterface(DeliveryHelper* self, REFIID iid, void** out);
  static ULONG WINAPI AddRef(DeliveryHelper* self);
  static ULONG WINAPI Release(DeliveryHelper* self);
  static HRESULT WINAPI TakeDestination(DeliveryHelper* self, const char* destination);
  static HRESULT WINAPI Reserved(DeliveryHelper* self);
  static HRESULT WINAPI Finish(DeliveryHelper* self);
  static HRESULT WINAPI TakePayload(DeliveryHelper* self, const char* payload, ULONG length);
  static HRESULT WINAPI TakeDetail(DeliveryHelper* self, const char* detail);

 private:
  static Helper* From(DeliveryHelper* self) { return static_cast<Helper*>(self); }

  LONG references_ = 1;
  SinkRecord* record_ = nullptr;  // null until a destination routed
  ByteBuffer destination_;
  bool hasDestination_ = false;
  ByteBuffer payload_;
  bool payloadTaken_ = false;
  ByteBuffer detail_;
  bool hasDetail_ = false;
  bool finished_ = false;
};

const DeliveryHelperVtbl kHelperTable = {
    Helper::QueryInterface, Helper::AddRef,  Helper::Release,     Helper::TakeDestination, Helper::Reserved,
    Helper::Reserved,       Helper::Finish,  Helper::TakePayload, Helper::TakeDetail};

// One released helper kept for the next entry; exchanged atomically, so no lock is needed.
Helper* volatile g_spareHelper = nullptr;

// Keeps `helper` as the spare when there is none, else frees it.
void Recycle(Helper* helper) {
  helper->Reset();
  if (InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&g_spareHelper), helper, nullptr) != nullptr) {
    DeleteRecord(helper);
  }
}

Helper* TakeSpare() {
  return static_cast<Helper*>(InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_spareHelper), nullptr));
}

Helper::Helper() { lpVtbl = &kHelperTable; }

HRESULT WINAPI Helper::QueryInterface(DeliveryHelper* self, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
  *out = self;
  AddRef(self);
  return S_OK;
}

ULONG WINAPI Helper::AddRef(DeliveryHelper* self) {
  return static_cast<ULONG>(InterlockedIncrement(&From(self)->references_));
}

ULONG WINAPI Helper::Release(DeliveryHelper* self) {
  Helper* helper = From(self);
  const LONG count = InterlockedDecrement(&helper->references_);
  if (count != 0) return static_cast<ULONG>(count);
  if (helper->record_ != nullptr) {
    delivery_library::Lock();
    helper->ReleaseRecord();
    delivery_library::Unlock();
  }
  Recycle(helper);
  return 0;
}

// The server passes the same destination it gave RillObtain; another one routes anew.
HRESULT WINAPI Helper::TakeDestination(DeliveryHelper* self, const char* destination) {
  Helper* helper = From(self);
  if (helper->record_ != nullptr && helper->SameDestination(destination)) return S_OK;
  delivery_library::Lock();
  const HRESULT hr = helper->SetDestination(destination);
  delivery_library::Unlock();
  return hr;
}

// Slots 4 and 5 have no meaning for this library.
HRESULT WINAPI Helper::Reserved(DeliveryHelper*) { return E_NOTIMPL; }

HRESULT WINAPI Helper::TakePayload(DeliveryHelper* self, const char* payload, ULONG length) {
  Helper* helper = From(self);
  helper->payload_.clear();
  helper->payloadTaken_ = false;
  // A null payload is an empty message, whatever length comes with it.
  if (payload != nullptr && length != 0 && !helper->payload_.Append(payload, length)) return E_OUTOFMEMORY;
  helper->payloadTaken_ = true;
  return S_OK;
}

HRESULT WINAPI Helper::TakeDetail(DeliveryHelper* self, const char* detail) {
  Helper* helper = From(self);
  helper->detail_.clear();
  helper->hasDetail_ = false;
  if (detail != nullptr && !helper->detail_.Append(detail)) return E_OUTOFMEMORY;
  helper->hasDetail_ = detail != nullptr;
  return S_OK;
}

// Sends once, and only an entry whose destination routed and whose payload was taken: after a
// failed Take the server still calls Finish, and half an entry must not go out.
HRESULT WINAPI Helper::Finish(DeliveryHelper* self) {
  Helper* helper = From(self);
  if (helper->finished_) return S_FALSE;
  helper->finished_ = true;
  if (helper->record_ == nullptr || !helper->payloadTaken_) return E_UNEXPECTED;
  Entry entry = {helper->detail_.data(), helper->detail_.size(), helper->hasDetail_,
                 helper->payload_.data(), helper->payload_.size(), {}};
  delivery_library::Lock();
  const HRESULT hr = delivery_library::Deliver(helper->record_, entry);
  delivery_library::Unlock();
  return hr;
}

}  // namespace

}  // namespace jotrelay

using namespace jotrelay;

// Refuses, with no helper written, a destination that routes to no sink.
extern "C" HRESULT WINAPI RillObtain(const char* destination, DeliveryHelper** helper) {
  if (helper == nullptr) return E_POINTER;
  *helper = nullptr;
  Helper* fresh = TakeSpare();
  if (fresh == nullptr) fresh = NewRecord<Helper>();
  if (fresh == nullptr) return E_OUTOFMEMORY;
  delivery_library::Lock();
  const HRESULT hr = fresh->SetDestination(destination);
  delivery_library::Unlock();
  if (FAILED(hr)) {
    Recycle(fresh);
    fresh = nullptr;
  }
  if (SUCCEEDED(hr)) *helper = fresh;
  return hr;
}

// Exported from here rather than from rillcore.def: that file is also the export list of the
// stand-in libraries, which need not offer this optional routine. --kill-at gives it its plain name.
extern "C" __declspec(dllexport) HRESULT WINAPI RillNoteRefusedSubmissions(ULONG refusedSinceStart) {
  delivery_library::NoteRefusedSubmissions(refusedSinceStart);
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT WINAPI RillNoteReplayedEntries(ULONG replayedSinceStart) {
  delivery_library::NoteReplayedEntries(replayedSinceStart);
  return S_OK;
}

void ReleaseSpareHelper() { DeleteRecord(TakeSpare()); }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    delivery_library::Attach(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    // reserved is non-null when the whole process ends rather than this library alone.
    if (reserved == nullptr) ReleaseSpareHelper();
    delivery_library::Detach(reserved != nullptr);
  }
  return TRUE;
}
