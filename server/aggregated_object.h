// The aggregatable form of a CJotrelay object: AggregatedObject is the inner unknown that the
// outer object owns; its ContainedPart is the IJotrelay the outer hands out, whose IUnknown
// operations all reach the outer unknown.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "forwarding/cjotrelay.h"

namespace jotrelay {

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

class AggregatedObject final : public IUnknown {
 public:
  explicit AggregatedObject(IUnknown* outer) { part_.SetOuter(outer); }

  // IID_IUnknown gives this inner unknown and counts here; any other identifier is looked up on
  // the part and counts on the outer unknown.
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

// Makes the inner unknown of an aggregate for outer, takes its server lock and queries it for iid
// (through the class factory always IID_IUnknown). A query result other than S_OK destroys it.
[[nodiscard]] HRESULT CreateAggregated(IUnknown* outer, REFIID iid, void** out);

}  // namespace jotrelay
