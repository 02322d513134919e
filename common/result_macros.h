// A few early-return helpers, each returning an HRESULT. Each evaluates its argument once.
#pragma once

#include <windows.h>

namespace jotrelay {

#define RETURN_IF_FAILED(expression)                \
  do {                                              \
    const HRESULT hr_returned_ = (expression);      \
    if (FAILED(hr_returned_)) return hr_returned_;  \
  } while (0)

// A Win32 status other than ERROR_SUCCESS, returned as HRESULT_FROM_WIN32(status). A caller that
// must hand the status itself on keeps it explicitly instead.
#define RETURN_IF_WIN32_ERROR(expression)                                                    \
  do {                                                                                       \
    const LONG status_returned_ = (expression);                                              \
    if (status_returned_ != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status_returned_);       \
  } while (0)

#define RETURN_IF_NULL_ALLOC(pointer)                   \
  do {                                                  \
    if ((pointer) == nullptr) return E_OUTOFMEMORY;     \
  } while (0)

// The platform's last error as an HRESULT; E_FAIL when the platform left no code.
inline HRESULT LastErrorOrFail() {
  const DWORD error = GetLastError();
  return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// For a call that reports failure by its result (a false BOOL, a zero length) and leaves the
// reason in the last error: returns that error as an HRESULT when condition holds.
#define RETURN_LAST_ERROR_IF(condition)           \
  do {                                            \
    if (condition) return LastErrorOrFail();      \
  } while (0)

}  // namespace jotrelay
