#include "rillcore/config/reload_channel.h"

#include <stdio.h>
#include <string.h>

#include "common/result_macros.h"

namespace jotrelay {

namespace {

// FNV-1a over the path with ASCII letters folded and a trailing separator dropped, so that
// "C:\Data\" and "c:\data" are the one folder.
DWORD FolderHash(const char* folder) {
  size_t length = strlen(folder);
  while (length > 0 && (folder[length - 1] == '\\' || folder[length - 1] == '/')) --length;
  DWORD hash = 2166136261u;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(folder[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c == '/') c = '\\';
    hash = (hash ^ c) * 16777619u;
  }
  return hash;
}

}  // namespace

void ReloadChannelNames(const char* folder, char (&requestName)[64], char (&answerName)[64]) {
  const DWORD hash = FolderHash(folder);
  snprintf(requestName, sizeof(requestName), "Local\\jotrelay-reload-%08lX", hash);
  snprintf(answerName, sizeof(answerName), "Local\\jotrelay-reload-answer-%08lX", hash);
}

HRESULT ReloadChannel::Open(const char* folder) {
  char requestName[64];
  char answerName[64];
  ReloadChannelNames(folder, requestName, answerName);
  // Auto-reset: one request wakes one watcher, which answers it.
  request_.reset(CreateEventA(nullptr, FALSE, FALSE, requestName));
  RETURN_LAST_ERROR_IF(!request_.valid());
  answerMapping_.reset(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(ReloadAnswer), answerName));
  RETURN_LAST_ERROR_IF(!answerMapping_.valid());
  answerView_.reset(MapViewOfFile(answerMapping_.get(), FILE_MAP_WRITE, 0, 0, sizeof(ReloadAnswer)));
  RETURN_LAST_ERROR_IF(!answerView_.valid());
  return S_OK;
}

void ReloadChannel::Answer(HRESULT result, const char* reason) {
  if (!answerView_.valid()) return;
  ReloadAnswer* answer = static_cast<ReloadAnswer*>(answerView_.get());
  answer->result = result;
  snprintf(answer->reason, sizeof(answer->reason), "%s", reason);
  InterlockedIncrement(&answer->answered);
}

HRESULT RequestReload(const char* folder, DWORD timeoutMs, HRESULT* result, char* reason, size_t capacity) {
  *result = E_FAIL;
  if (capacity != 0) reason[0] = '\0';
  char requestName[64];
  char answerName[64];
  ReloadChannelNames(folder, requestName, answerName);
  OwnedHandle request(OpenEventA(EVENT_MODIFY_STATE, FALSE, requestName));
  OwnedHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, answerName));
  if (!request.valid() || !mapping.valid()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  OwnedView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, sizeof(ReloadAnswer)));
  RETURN_LAST_ERROR_IF(!view.valid());
  const ReloadAnswer* answer = static_cast<const ReloadAnswer*>(view.get());
  const LONG before = answer->answered;
  RETURN_LAST_ERROR_IF(!SetEvent(request.get()));
  const DWORD start = GetTickCount();
  while (answer->answered == before) {
    if (GetTickCount() - start >= timeoutMs) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    Sleep(20);
  }
  MemoryBarrier();
  *result = answer->result;
  if (capacity != 0) snprintf(reason, capacity, "%.*s", static_cast<int>(sizeof(answer->reason) - 1), answer->reason);
  return S_OK;
}

}  // namespace jotrelay
