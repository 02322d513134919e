// The helper handed to the server for one entry (include/rillcore.h). A helper copies what it
// is given (the caller frees its strings after each call) and Finish hands the entry to the sink
// its destination routes to. The last released helper is kept for the next entry, so a steady
// flow allocates nothing.
#pragma once

#include "include/rillcore.h"
#include "rillcore/library.h"
#include "rillcore/text/byte_buffer.h"

namespace jotrelay {

class DeliveryHelperObject : public DeliveryHelper {
 public:
  // A helper of `library` (borrowed, outlives every helper) with one reference, routed to
  // `destination`; null and *result set when it could not be made or routed.
  static DeliveryHelperObject* Obtain(DeliveryLibrary* library, const char* destination, HRESULT* result);
  // Frees the helper kept for the next entry; when the library unloads.
  static void ReleaseSpare();

  explicit DeliveryHelperObject(DeliveryLibrary* library);

 private:
  void Reset();
  [[nodiscard]] HRESULT SetDestination(const char* destination);
  bool SameDestination(const char* destination) const;
  static DeliveryHelperObject* From(DeliveryHelper* self) { return static_cast<DeliveryHelperObject*>(self); }
  static void Recycle(DeliveryHelperObject* helper);

  static HRESULT WINAPI QueryInterface(DeliveryHelper* self, REFIID iid, void** out);
  static ULONG WINAPI AddRef(DeliveryHelper* self);
  static ULONG WINAPI Release(DeliveryHelper* self);
  static HRESULT WINAPI TakeDestination(DeliveryHelper* self, const char* destination);
  static HRESULT WINAPI Reserved(DeliveryHelper* self);
  static HRESULT WINAPI Finish(DeliveryHelper* self);
  static HRESULT WINAPI TakePayload(DeliveryHelper* self, const char* payload, ULONG length);
  static HRESULT WINAPI TakeDetail(DeliveryHelper* self, const char* detail);
  static const DeliveryHelperVtbl kTable;

  DeliveryLibrary* library_;  // borrowed
  LONG references_ = 1;
  SinkRecord* record_ = nullptr;  // held while the helper is routed; null until a destination routed
  ByteBuffer destination_;
  bool hasDestination_ = false;
  ByteBuffer payload_;
  bool payloadTaken_ = false;
  ByteBuffer detail_;
  bool hasDetail_ = false;
  bool finished_ = false;
};

}  // namespace jotrelay
