#include "common/module_files.h"

#include "common/result_macros.h"

namespace jotrelay {

HRESULT GetModuleFilePath(HMODULE module, wchar_t* path) {
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  path[length < MAX_PATH ? length : 0] = L'\0';
  RETURN_LAST_ERROR_IF(length == 0 || length >= MAX_PATH);
  return S_OK;
}

int DirectoryPartLength(const wchar_t* path) {
  int length = 0;
  for (int i = 0; path[i] != L'\0'; ++i) {
    if (path[i] == L'\\' || path[i] == L'/' || path[i] == L':') length = i + 1;
  }
  return length;
}

HRESULT GetFileBesideModule(HMODULE module, const wchar_t* fileName, wchar_t* path) {
  if (lstrlenW(fileName) > static_cast<int>(kModuleFilePathCapacity - MAX_PATH)) return E_INVALIDARG;
  RETURN_IF_FAILED(GetModuleFilePath(module, path));
  lstrcpyW(path + DirectoryPartLength(path), fileName);
  return S_OK;
}

}  // namespace jotrelay
