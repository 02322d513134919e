// A bound on the end of the process. The platform's RPC teardown in CoUninitialize waits for
// calls in progress to finish, and a call that never finishes (a client stuck half way) would
// keep an idle server alive for good. Everything the server accepted is delivered before the
// bound is set, so ending the process at the bound loses nothing: the delivery library still
// sees the process detach and closes its files.
#pragma once

#include <windows.h>

#include "common/unique_handle.h"

namespace jotrelay {

inline constexpr DWORD kTeardownBoundMs = 3000;

class TeardownBound {
 public:
  // From here on the process ends with exitCode once boundMs have passed, unless this record
  // has been destroyed first. When the watching thread cannot be had there is no bound.
  TeardownBound(DWORD boundMs, UINT exitCode);
  ~TeardownBound();
  TeardownBound(const TeardownBound&) = delete;
  TeardownBound& operator=(const TeardownBound&) = delete;

 private:
  static DWORD WINAPI Watch(void* context);

  DWORD boundMs_;
  UINT exitCode_;
  OwnedHandle finished_;
  OwnedHandle watcher_;
};

}  // namespace jotrelay
