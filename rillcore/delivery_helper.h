// The helper handed to the server for one entry (include/rillcore.h). A helper copies what it
// is given (the caller frees its strings after each call) and Finish hands the entry to the sink
// its destination routes to. The last released helper is kept for the next entry, still routed:
// a steady flow to one destination allocates nothing, looks up no route and takes the library's
// lock once per entry, in Finish.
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
  // Forgets the entry, keeping the route for the next one.
  void Reset();
  // Whether the kept route still holds for `destination`: the same name, and no configuration
  // applied since. Finish checks again under the lock, so a reload in between costs nothing.
  bool StillRouted(const char* destination) const;
  [[nodiscard]] HRESULT SetDestination(const char* destination);
  // Routes the kept destination again, after a configuration was applied.
  [[nodiscard]] HRESULT RouteAgain();
  static constexpr int kMaxRouteAttempts = 4;
  bool SameDestination(const char* destination) const;
  static DeliveryHelperObject* From(DeliveryHelper* self) { return static_cast<DeliveryHelperObject*>(self); }
  // Keeps `helper` as the spare when there is none, else lets go of its route and frees it.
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
  // Held while the helper is routed, the spare's included; null until a destination routed.
  SinkRecord* record_ = nullptr;
  DWORD generation_ = 0;  // of the configuration record_ was routed by
  ByteBuffer destination_;
  bool hasDestination_ = false;
  ByteBuffer payload_;
  bool payloadTaken_ = false;
  ByteBuffer detail_;
  bool hasDetail_ = false;
  bool finished_ = false;
};

}  // namespace jotrelay
