// What delivery needs from the server above it: the server's keep-alive count. The running
// delivery thread holds one lock, so that the server stays up until what it accepted is handed
// over. Both calls are interlocked and may come from any thread; the Unlock that brings the count
// to zero asks the serving thread to quit. The server implements it and hands it down
// (ConfigureDelivery).
#pragma once

#include <windows.h>

namespace jotrelay {

class ServerLockOwner {
 public:
  virtual LONG Lock() = 0;
  virtual LONG Unlock() = 0;

 protected:
  ~ServerLockOwner() = default;
};

}  // namespace jotrelay
