// The one process-wide record of the server: its module, its classes (the object map), its lock
// count and the thread whose message loop serves. Serving operations are in server_module.cpp;
// the registration operations, thin calls into registration/, in server_registration.cpp.
#pragma once

#include <windows.h>

#include "common/object_map_entry.h"
#include "forwarding/server_lock_owner.h"

namespace jotrelay {

struct ServerModule final : ServerLockOwner {
  UINT recordSize;
  HINSTANCE instance;
  HINSTANCE typeLibInstance;
  ObjectMapEntry* objectMap;
  volatile LONG lockCount;
  DWORD mainThreadId;
  // Non-zero once any lock has been taken: a server launched for a client that never came is
  // told apart by it (message_loop.h).
  volatile LONG lockTaken;

  [[nodiscard]] HRESULT Initialize(ObjectMapEntry* map, HINSTANCE moduleInstance);
  LONG Lock() override;
  LONG Unlock() override;
  [[nodiscard]] HRESULT PublishClassObjects(DWORD classContext, DWORD flags);
  [[nodiscard]] HRESULT WithdrawClassObjects();

  // Registration (server_registration.cpp).
  [[nodiscard]] HRESULT ApplyRegistryResource(UINT resourceId, BOOL registering);
  [[nodiscard]] HRESULT RegisterClasses(BOOL withTypeLibrary);
  [[nodiscard]] HRESULT UnregisterClasses();
  [[nodiscard]] HRESULT RegisterModuleTypeLibrary();
  // The whole run of /RegServer (registering) or /UnregServer: the application identifier's
  // script, then the classes and the type library. The classes' result is the run's result.
  [[nodiscard]] HRESULT RunRegistrationSwitch(bool registering);
};

// The record itself, in static storage (zero before the entry routine runs).
extern ServerModule g_serverModule;

inline constexpr UINT kServerModuleRecordSize = 100;

}  // namespace jotrelay
