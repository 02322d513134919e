// The ObjectMap's createObject for CJotrelay: the plain form without an outer unknown, the
// aggregatable form with one.
#pragma once

#include <windows.h>

namespace jotrelay {

[[nodiscard]] HRESULT CreateObject(void* outer, REFIID iid, void** out);

}  // namespace jotrelay
