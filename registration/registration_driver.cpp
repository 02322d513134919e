// Registration from the scripts a module carries: a REGISTRY resource run, the walk over the
// object map's rows and the type library beside the module.
#include "registration/registration_driver.h"

#include <oleauto.h>

#include "common/module_files.h"
#include "common/result_macros.h"
#include "common/string_conversion.h"
#include "common/unique_handle.h"
#include "registration/resource_registrar.h"
#include "registration/scratch_buffer.h"
#include "registration/script_registrar.h"

namespace jotrelay {

void QuoteModulePath(wchar_t* destination, const wchar_t* path) {
  for (; *path != L'\0'; ++path) {
    if (*path == L'\'') *destination++ = L'\'';
    *destination++ = *path;
  }
  *destination = L'\0';
}

HRESULT ResourceRegistrar::RegisterFromResource(const wchar_t* file, UINT resourceId, const wchar_t* typeName) {
  if (typeName == nullptr) return RunResourceScript(file, resourceId, nullptr, true);
  ScratchBuffer<char, 64> narrowType(2 * lstrlenW(typeName) + 2);
  if (narrowType.data() == nullptr) return E_OUTOFMEMORY;
  return RunResourceScript(file, resourceId, WideToNarrow(narrowType.data(), typeName, narrowType.size()), true);
}

HRESULT ResourceRegistrar::UnregisterFromResource(const wchar_t* file, UINT resourceId, const wchar_t* typeName) {
  if (typeName == nullptr) return RunResourceScript(file, resourceId, nullptr, false);
  ScratchBuffer<char, 64> narrowType(2 * lstrlenW(typeName) + 2);
  if (narrowType.data() == nullptr) return E_OUTOFMEMORY;
  return RunResourceScript(file, resourceId, WideToNarrow(narrowType.data(), typeName, narrowType.size()), false);
}

HRESULT ResourceRegistrar::RunResourceScript(const wchar_t* file, UINT resourceId, const char* typeName,
                                             bool registering) {
  if (file == nullptr || typeName == nullptr) return E_INVALIDARG;
  ScriptRegistrar script(this);
  ScratchBuffer<char, MAX_PATH * 2 + 2> narrowFile(2 * lstrlenW(file) + 2);
  if (narrowFile.data() == nullptr) return E_OUTOFMEMORY;
  WideToNarrow(narrowFile.data(), file, narrowFile.size());

  // The script is read from the file mapped as data, not from the running image.
  OwnedLibrary module(LoadLibraryExA(narrowFile.data(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  RETURN_LAST_ERROR_IF(!module);
  const HRSRC info = FindResourceA(module.get(), MAKEINTRESOURCEA(resourceId), typeName);
  RETURN_LAST_ERROR_IF(info == nullptr);
  const HGLOBAL data = LoadResource(module.get(), info);
  const void* bytes = data != nullptr ? LockResource(data) : nullptr;
  RETURN_LAST_ERROR_IF(bytes == nullptr);

  // A zero byte inside the resource ends the text there.
  const DWORD size = SizeofResource(module.get(), info);
  ScratchBuffer<char, 4096> text(static_cast<int>(size) + 1);
  if (text.data() == nullptr || size >= 0x3FFFFFFF) return E_OUTOFMEMORY;
  CopyMemory(text.data(), bytes, size);
  text.data()[size] = '\0';
  module.reset();
  return script.RunScript(text.data(), registering);
}

HRESULT ApplyRegistryResource(HMODULE module, UINT resourceId, bool registering) {
  ResourceRegistrar registrar;
  wchar_t path[kModuleFilePathCapacity];
  RETURN_IF_FAILED(GetModuleFilePath(module, path));

  // The class script quotes the path as '%MODULE%': an apostrophe in it must arrive doubled.
  wchar_t quotedPath[2 * MAX_PATH + 1];
  QuoteModulePath(quotedPath, path);
  // Without the replacement the script fails on %MODULE%, and that failure is the result.
  (void)registrar.replacements().Add(L"Module", quotedPath);

  const HRESULT hr = registering ? registrar.RegisterFromResource(path, resourceId, L"REGISTRY")
                                 : registrar.UnregisterFromResource(path, resourceId, L"REGISTRY");
  // The map is discarded with the registrar; clearing it first cannot fail in a way that matters.
  (void)registrar.replacements().Clear();
  return hr;
}

namespace {

bool TakesPart(const ObjectMapEntry& row) { return row.optOut == nullptr || row.optOut() == nullptr; }

}  // namespace

HRESULT RegisterObjectMapClasses(const ObjectMapEntry* map, HMODULE typeLibModule, bool withTypeLibrary) {
  HRESULT hr = S_OK;
  for (const ObjectMapEntry* row = map; row != nullptr && row->classId != nullptr; ++row) {
    if (!TakesPart(*row)) continue;
    hr = row->registerClass(TRUE);
    if (FAILED(hr)) return hr;
  }
  return withTypeLibrary ? RegisterTypeLibraryBeside(typeLibModule) : hr;
}

HRESULT UnregisterObjectMapClasses(const ObjectMapEntry* map, HMODULE typeLibModule) {
  for (const ObjectMapEntry* row = map; row != nullptr && row->classId != nullptr; ++row) {
    // Every row is asked to remove its keys, whatever an earlier one answered.
    if (TakesPart(*row)) (void)row->registerClass(FALSE);
  }
  // Unregistering reports success whatever is left: a library that was never registered, or
  // keys that cannot be removed, do not fail the run.
  (void)UnregisterTypeLibraryBeside(typeLibModule);
  return S_OK;
}

HRESULT RegisterTypeLibraryBeside(HMODULE module) {
  wchar_t path[kModuleFilePathCapacity];
  RETURN_IF_FAILED(GetFileBesideModule(module, kTypeLibraryFileName, path));
  ComPtr<ITypeLib> typeLib;
  RETURN_IF_FAILED(LoadTypeLib(path, typeLib.put()));
  wchar_t helpDirectory[kModuleFilePathCapacity];
  const int directoryLength = DirectoryPartLength(path);
  CopyMemory(helpDirectory, path, static_cast<SIZE_T>(directoryLength) * sizeof(wchar_t));
  helpDirectory[directoryLength] = L'\0';
  return RegisterTypeLib(typeLib.get(), path, helpDirectory);
}

namespace {

// Whether the registry names path as the file of this library version.
bool RegisteredPathIs(const TLIBATTR& attributes, const wchar_t* path) {
  BSTR registered = nullptr;
  if (FAILED(QueryPathOfRegTypeLib(attributes.guid, attributes.wMajorVerNum, attributes.wMinorVerNum,
                                   attributes.lcid, &registered))) {
    return false;
  }
  const bool same = registered != nullptr && lstrcmpiW(registered, path) == 0;
  SysFreeString(registered);
  return same;
}

}  // namespace

HRESULT UnregisterTypeLibraryBeside(HMODULE module) {
  wchar_t path[kModuleFilePathCapacity];
  RETURN_IF_FAILED(GetFileBesideModule(module, kTypeLibraryFileName, path));
  ComPtr<ITypeLib> typeLib;
  RETURN_IF_FAILED(LoadTypeLib(path, typeLib.put()));
  TLIBATTR* attributes = nullptr;
  RETURN_IF_FAILED(typeLib->GetLibAttr(&attributes));
  const TLIBATTR identity = *attributes;
  typeLib->ReleaseTLibAttr(attributes);
  if (!RegisteredPathIs(identity, path)) return S_OK;
  return UnRegisterTypeLib(identity.guid, identity.wMajorVerNum, identity.wMinorVerNum, identity.lcid,
                           identity.syskind);
}

}  // namespace jotrelay
