// Registration of the whole server from the scripts it carries: the ServerModule operations that
// run a REGISTRY resource, walk the object map and register the type library.
#include "registration_driver.h"

#include <oleauto.h>

#include "resource_registrar.h"
#include "scratch_buffer.h"
#include "script_registrar.h"
#include "server_module.h"
#include "string_conversion.h"
#include "result_macros.h"
#include "unique_handle.h"

int DirectoryPartLength(const wchar_t* path) {
  int length = 0;
  for (int i = 0; path[i] != L'\0'; ++i) {
    if (path[i] == L'\\' || path[i] == L'/' || path[i] == L':') length = i + 1;
  }
  return length;
}

void QuoteModulePath(wchar_t* destination, const wchar_t* path) {
  for (; *path != L'\0'; ++path) {
    if (*path == L'\'') *destination++ = L'\'';
    *destination++ = *path;
  }
  *destination = L'\0';
}

HRESULT GetModulePath(HMODULE module, char* path) {
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
  path[length < MAX_PATH ? length : MAX_PATH] = '\0';
  if (length == 0 || length >= MAX_PATH) return LastErrorOrFail();
  return S_OK;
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
  if (!module) return LastErrorOrFail();
  const HRSRC info = FindResourceA(module.get(), MAKEINTRESOURCEA(resourceId), typeName);
  if (info == nullptr) return LastErrorOrFail();
  const HGLOBAL data = LoadResource(module.get(), info);
  const void* bytes = data != nullptr ? LockResource(data) : nullptr;
  if (bytes == nullptr) return LastErrorOrFail();

  // A zero byte inside the resource ends the text there.
  const DWORD size = SizeofResource(module.get(), info);
  ScratchBuffer<char, 4096> text(static_cast<int>(size) + 1);
  if (text.data() == nullptr || size >= 0x3FFFFFFF) return E_OUTOFMEMORY;
  CopyMemory(text.data(), bytes, size);
  text.data()[size] = '\0';
  module.reset();
  return script.RunScript(text.data(), registering);
}

HRESULT ServerModule::ApplyRegistryResource(UINT resourceId, BOOL registering) {
  ResourceRegistrar registrar;
  char path[MAX_PATH + 1];
  const HRESULT pathResult = GetModulePath(instance, path);
  if (FAILED(pathResult)) return pathResult;
  wchar_t widePath[MAX_PATH + 1];
  NarrowToWide(widePath, path, MAX_PATH + 1);

  // The class script quotes the path as '%MODULE%': an apostrophe in it must arrive doubled.
  wchar_t quotedPath[2 * MAX_PATH + 1];
  QuoteModulePath(quotedPath, widePath);
  (void)registrar.replacements().Add(L"Module", quotedPath);

  const HRESULT hr = registering ? registrar.RegisterFromResource(widePath, resourceId, L"REGISTRY")
                                 : registrar.UnregisterFromResource(widePath, resourceId, L"REGISTRY");
  (void)registrar.replacements().Clear();
  return hr;
}

HRESULT ServerModule::RegisterClasses(BOOL withTypeLibrary) {
  HRESULT hr = S_OK;
  for (ObjectMapEntry* row = objectMap; row != nullptr && row->classId != nullptr; ++row) {
    if (row->optOut != nullptr && row->optOut() != nullptr) continue;
    hr = row->registerClass(TRUE);
    if (FAILED(hr)) break;
  }
  if (SUCCEEDED(hr) && withTypeLibrary) hr = RegisterModuleTypeLibrary();
  return hr;
}

HRESULT ServerModule::UnregisterClasses() {
  for (ObjectMapEntry* row = objectMap; row != nullptr && row->classId != nullptr; ++row) {
    if (row->optOut != nullptr && row->optOut() != nullptr) continue;
    (void)row->registerClass(FALSE);
  }
  return S_OK;
}

namespace {

HRESULT LoadTypeLibFromNarrow(const char* path, wchar_t (&widePath)[MAX_PATH + 8], ITypeLib** typeLib) {
  NarrowToWide(widePath, path, MAX_PATH + 8);
  return LoadTypeLib(widePath, typeLib);
}

}  // namespace

HRESULT ServerModule::RegisterModuleTypeLibrary() {
  // Room for the 260 characters the call may return, the ".tlb" put in place of an extension,
  // and the terminator.
  char path[MAX_PATH + 4 + 1];
  RETURN_IF_FAILED(GetModulePath(typeLibInstance, path));

  wchar_t widePath[MAX_PATH + 8];
  ComPtr<ITypeLib> typeLib;
  HRESULT hr = LoadTypeLibFromNarrow(path, widePath, typeLib.put());
  if (FAILED(hr)) {
    // The last "." of the whole path, directory names included; trail bytes are never taken for one.
    char* dot = nullptr;
    char* end = path;
    for (; *end != '\0'; end = CharNextA(end)) {
      if (*end == '.') dot = end;
    }
    lstrcpyA(dot != nullptr ? dot : end, ".tlb");
    hr = LoadTypeLibFromNarrow(path, widePath, typeLib.put());
    if (FAILED(hr)) return hr;
  }
  wchar_t helpDirectory[MAX_PATH + 8];
  const int directoryLength = DirectoryPartLength(widePath);
  CopyMemory(helpDirectory, widePath, static_cast<SIZE_T>(directoryLength) * sizeof(wchar_t));
  helpDirectory[directoryLength] = L'\0';
  return RegisterTypeLib(typeLib.get(), widePath, helpDirectory);
}
