// A script's array argument as the SAFEARRAY of BSTR that batched submission takes. Scripts hand
// over arrays in two forms: VBScript (and VBA, PowerShell) a SAFEARRAY of VARIANT or of BSTR,
// usually by reference; JScript an array object, reached through IDispatch by its "length" and
// index properties.
#pragma once

#include <windows.h>
#include <oaidl.h>
#include <oleauto.h>

#include "common/unique_handle.h"

namespace jotrelay {

struct SafeArrayTraits {
  using Handle = SAFEARRAY*;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle array) { (void)SafeArrayDestroy(array); }  // ours, not locked
};
using OwnedSafeArray = UniqueHandle<SafeArrayTraits>;

// Makes a new one-dimensional SAFEARRAY of BSTR from `value`, element for element, each turned
// into text as SubmitLogEntry's arguments are (numbers as their text, Booleans as -1 and 0, an
// empty element or a missing one of a JScript array as ""). E_INVALIDARG for anything but a
// one-dimensional array or an array object, for none or more than kBatchEntryLimit elements,
// and for an element that SubmitLogEntry would refuse: Null, an object, an array, an error
// value. E_OUTOFMEMORY; a JScript array's own failure as it came. *out is set only on success.
[[nodiscard]] HRESULT ScriptArrayToStrings(const VARIANT* value, OwnedSafeArray* out);

}  // namespace jotrelay
