// The server's keep-alive count (the server module owns it). Every live object, every
// outstanding LockServer(TRUE) and the running delivery thread hold one lock. Both calls are
// interlocked and may come from any thread; the Unlock that brings the count to zero asks the
// main thread to quit.
#pragma once

#include <windows.h>

LONG ServerLock();
LONG ServerUnlock();
