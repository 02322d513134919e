// The server's keep-alive count. Every live object, every outstanding LockServer(TRUE) and the
// running delivery thread hold one lock. Both calls are interlocked and may come from any
// thread; the Unlock that brings the count to zero asks the serving thread to quit.
//
// The parts below the server (the delivery code) take and drop locks through these two calls
// only; the server hands down the record that keeps the count.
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

// The owner that ServerLock and ServerUnlock reach from now on (borrowed: it must outlive every
// lock call; the server's module record is in static storage). Null: the calls count nothing.
void SetServerLockOwner(ServerLockOwner* owner);

// The count after the change; 0 when no owner was handed down.
LONG ServerLock();
LONG ServerUnlock();

}  // namespace jotrelay
