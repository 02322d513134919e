// One row of the server's object map: a class it serves and registers. The server builds the
// map; registration walks the same rows, handed to it as a parameter.
#pragma once

#include <windows.h>

namespace jotrelay {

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

}  // namespace jotrelay
