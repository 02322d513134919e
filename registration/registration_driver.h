// Registration of a server from the registry scripts its module carries and the object map it
// serves. Everything it needs comes as parameters: the module whose file holds the scripts (and
// whose path is the "Module" replacement), the object map's rows, and the module beside which the
// type library lies.
#pragma once

#include <windows.h>

#include "common/object_map_entry.h"

namespace jotrelay {

// Runs the REGISTRY resource resourceId of module's file, registering or unregistering, with the
// module's path as the "Module" replacement. A path that cannot be had is its failure; a resource
// that cannot be found or loaded gives the last error as an HRESULT; the script's own failure is
// returned as is.
[[nodiscard]] HRESULT ApplyRegistryResource(HMODULE module, UINT resourceId, bool registering);

// Registers every row of map that does not opt out, stopping at the first failure, then (with
// withTypeLibrary, and only when every row succeeded) the type library beside typeLibModule.
[[nodiscard]] HRESULT RegisterObjectMapClasses(const ObjectMapEntry* map, HMODULE typeLibModule,
                                               bool withTypeLibrary);
// Unregisters every row that does not opt out, whatever the rows answer, then the type library
// beside typeLibModule (UnregisterTypeLibraryBeside); always S_OK.
[[nodiscard]] HRESULT UnregisterObjectMapClasses(const ObjectMapEntry* map, HMODULE typeLibModule);

// Loads the type library file beside module (kTypeLibraryFileName) and registers it, with that
// folder as its help folder. The load's failure is returned as is.
[[nodiscard]] HRESULT RegisterTypeLibraryBeside(HMODULE module);

// Removes the registration of the type library file beside module, with the interface keys it
// wrote, when the registry names that very file for it: a registration made from another folder
// (another copy of the server) is left alone, and S_OK. Without a readable file nothing says
// which library it was: nothing is removed, and the load's failure is returned.
[[nodiscard]] HRESULT UnregisterTypeLibraryBeside(HMODULE module);

// The "Module" replacement for a module path: every apostrophe doubled, because the class script
// quotes it as '%MODULE%'. destination holds at least 2 * lstrlenW(path) + 1 characters.
void QuoteModulePath(wchar_t* destination, const wchar_t* path);

}  // namespace jotrelay
