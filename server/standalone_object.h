// The ordinary form of a CJotrelay object. Each object holds one server lock for its whole life.
#pragma once

#include <windows.h>

#include "forwarding/cjotrelay.h"

namespace jotrelay {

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

// Makes an object, takes its server lock and queries it for iid. Any result of the query other
// than S_OK destroys the object again (dropping the lock) and is returned. E_OUTOFMEMORY leaves
// *out as it was.
[[nodiscard]] HRESULT CreateStandalone(REFIID iid, void** out);

}  // namespace jotrelay
