// Table-driven interface lookup: every QueryInterface of the server answers through it.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace jotrelay {

inline constexpr DWORD kInterfaceEntryEnd = 0;
inline constexpr DWORD kInterfaceEntryOffset = 1;

// One row of an InterfaceTable: the identifier answered and where the interface pointer lies,
// in bytes from the start of the object. A table ends with an all-zero row; its first row must be
// an offset row, because IID_IUnknown is answered with it.
struct InterfaceEntry {
  const IID* iid;
  DWORD offset;
  DWORD kind;
};

extern const InterfaceEntry kClassFactoryInterfaceTable[];  // IClassFactory
// IJotrelay and IJotrelayBatch of a CJotrelay (its own parts, at their offsets from its start).
extern const InterfaceEntry kJotrelayInterfaceTable[];

// Nulls *out, finds iid in table and hands out object + offset with one reference taken through
// that pointer (so a contained part's lookup counts on its outer unknown). E_POINTER when out is
// null, E_NOINTERFACE when no row matches.
[[nodiscard]] HRESULT FindInterface(void* object, const InterfaceEntry* table, REFIID iid, void** out);

}  // namespace jotrelay
