// The two forms of a CJotrelay object and the ObjectMap's createObject that picks one: the
// ordinary form without an outer unknown, the aggregatable form with one. Each form holds one
// server lock for its whole life and is destroyed by its last Release (object_lifetime.h).
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "forwarding/cjotrelay.h"

namespace jotrelay {

// The ordinary form: counts on itself.
class StandaloneObject final : public CJotrelay {
 public:
  StandaloneObject() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

 private:
  template <typename T>
  friend void DeleteRecord(T* record);
  ~StandaloneObject() = default;
};

// The IJotrelay that an aggregate's outer object hands out: its IUnknown operations all reach the
// outer unknown.
class ContainedPart final : public CJotrelay {
 public:
  ContainedPart() = default;
  ~ContainedPart() = default;

  // Given after the CJotrelay part is constructed; no reference is taken on it.
  void SetOuter(IUnknown* outer) { outer_ = outer; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

 private:
  IUnknown* outer_ = nullptr;  // borrowed: the outer object owns us, not the other way round
};

// The inner unknown that an aggregate's outer object owns. IID_IUnknown gives this inner unknown
// and counts here; any other identifier is looked up on the part and counts on the outer unknown.
class AggregatedObject final : public IUnknown {
 public:
  explicit AggregatedObject(IUnknown* outer) { part_.SetOuter(outer); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

 private:
  template <typename T>
  friend void DeleteRecord(T* record);
  ~AggregatedObject() = default;

  volatile LONG referenceCount_ = 0;  // the inner unknown's count
  ContainedPart part_;
};

// Makes an object, takes its server lock and queries it for iid. Any result of the query other
// than S_OK destroys the object again (dropping the lock) and is returned. E_OUTOFMEMORY leaves
// *out as it was.
[[nodiscard]] HRESULT CreateStandalone(REFIID iid, void** out);
// The same for the inner unknown of an aggregate for outer (through the class factory iid is
// always IID_IUnknown).
[[nodiscard]] HRESULT CreateAggregated(IUnknown* outer, REFIID iid, void** out);
// The ObjectMap's createObject: the aggregatable form when outer is given.
[[nodiscard]] HRESULT CreateObject(void* outer, REFIID iid, void** out);

}  // namespace jotrelay
