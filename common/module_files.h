// Files that lie beside a module (an executable or a DLL): one rule for finding them.
#pragma once

#include <windows.h>

namespace jotrelay {

// Room for a module path the platform can hand out whole (MAX_PATH - 1 characters) with a file
// name of up to 32 characters put in place of the module's own.
inline constexpr DWORD kModuleFilePathCapacity = MAX_PATH + 32;

// The type library of the server, under the name the package ships it with. A renamed executable
// still reads the file under this name.
inline constexpr wchar_t kTypeLibraryFileName[] = L"jotrelay.tlb";

// The full path of module's file (null: the running executable) into path, which holds
// kModuleFilePathCapacity characters. A path that fills all MAX_PATH characters was cut short
// and is a failure: the last error (or E_FAIL when there is none), path then empty.
[[nodiscard]] HRESULT GetModuleFilePath(HMODULE module, wchar_t* path);

// The characters of path up to and including its last "\", "/" or ":"; 0 when there is none.
int DirectoryPartLength(const wchar_t* path);

// The path of fileName (at most 32 characters, no folder) in the folder of module's file.
// E_INVALIDARG for a longer name; otherwise as GetModuleFilePath.
[[nodiscard]] HRESULT GetFileBesideModule(HMODULE module, const wchar_t* fileName, wchar_t* path);

}  // namespace jotrelay
