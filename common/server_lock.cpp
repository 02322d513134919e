#include "common/server_lock.h"

namespace jotrelay {

namespace {

ServerLockOwner* volatile g_owner = nullptr;

}  // namespace

void SetServerLockOwner(ServerLockOwner* owner) { g_owner = owner; }

LONG ServerLock() { return g_owner != nullptr ? g_owner->Lock() : 0; }

LONG ServerUnlock() { return g_owner != nullptr ? g_owner->Unlock() : 0; }

}  // namespace jotrelay
