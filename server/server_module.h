// The one process-wide record of the server: its module, its classes (the object map), its lock
// count and the thread whose message loop serves. Serving operations are in server_module.cpp;
// the registration operations are in registration/registration_driver.cpp.
#pragma once

#include <windows.h>

// The form of every creator routine: three pointer-sized arguments, an HRESULT result.
// createClassObject receives the row's createObject as its first argument; createObject
// receives the outer unknown (or null).
typedef HRESULT (*CreatorRoutine)(void* context, REFIID iid, void** out);
typedef HRESULT (*RegisterClassRoutine)(BOOL registering);
typedef const void* (*OptOutRoutine)();

struct ObjectMapEntry {
  const CLSID* classId;  // null ends the map
  RegisterClassRoutine registerClass;
  CreatorRoutine createClassObject;
  CreatorRoutine createObject;
  DWORD registrationCookie;  // 0 while the class object is not published
  OptOutRoutine optOut;      // a non-null result keeps the row out of registration
};

struct ServerModule {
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
  LONG Lock();
  LONG Unlock();
  [[nodiscard]] HRESULT PublishClassObjects(DWORD classContext, DWORD flags);
  [[nodiscard]] HRESULT WithdrawClassObjects();

  // Registration (registration_driver.cpp).
  [[nodiscard]] HRESULT ApplyRegistryResource(UINT resourceId, BOOL registering);
  [[nodiscard]] HRESULT RegisterClasses(BOOL withTypeLibrary);
  [[nodiscard]] HRESULT UnregisterClasses();
  [[nodiscard]] HRESULT RegisterModuleTypeLibrary();
  // The whole run of /RegServer (registering) or /UnregServer: the application identifier's
  // script, then the classes (and, registering, the type library). The classes' result is the
  // run's result.
  [[nodiscard]] HRESULT RunRegistrationSwitch(bool registering);
};

// The record itself, in static storage (zero before the entry routine runs).
extern ServerModule g_serverModule;

inline constexpr UINT kServerModuleRecordSize = 100;
