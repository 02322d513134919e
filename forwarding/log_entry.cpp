#include "log_entry.h"

#include <cstring>

#include "memory.h"
#include "result_macros.h"
#include "string_conversion.h"

namespace {

// The source's narrow size is measured before anything is converted, so client input never
// sizes a buffer beyond the limit, whatever the code page's bytes per character.
HRESULT CopyWide(const wchar_t* source, char** fieldOut) {
  *fieldOut = nullptr;
  if (source == nullptr) return S_OK;
  int size = NarrowSizeOf(source);  // terminator included; 0 when it cannot be converted
  if (size - 1 >= kFieldLimit) return S_OK;
  if (size <= 0) size = 1;
  char* copy = static_cast<char*>(AllocateRecord(static_cast<SIZE_T>(size)));
  RETURN_IF_NULL_ALLOC(copy);
  WideToNarrow(copy, source, size);
  copy[size - 1] = '\0';
  *fieldOut = copy;
  return S_OK;
}

HRESULT CopyNarrow(const char* source, char** fieldOut) {
  *fieldOut = nullptr;
  if (source == nullptr) return S_OK;
  const size_t length = std::strlen(source);
  if (length >= static_cast<size_t>(kFieldLimit)) return S_OK;
  char* copy = static_cast<char*>(AllocateRecord(length + 1));
  RETURN_IF_NULL_ALLOC(copy);
  std::memcpy(copy, source, length + 1);
  *fieldOut = copy;
  return S_OK;
}

template <typename Char, typename Copy>
HRESULT Build(const Char* destination, const Char* detail, const Char* payload, Copy copy,
              LogEntry** entryOut) {
  LogEntry* entry = NewRecord<LogEntry>(LogEntry{nullptr, nullptr, nullptr});
  RETURN_IF_NULL_ALLOC(entry);
  HRESULT hr = copy(destination, &entry->destination);
  if (SUCCEEDED(hr)) hr = copy(detail, &entry->detail);
  if (SUCCEEDED(hr)) hr = copy(payload, &entry->payload);
  if (FAILED(hr)) {
    LogEntry::Destroy(entry);
    return hr;
  }
  *entryOut = entry;
  return S_OK;
}

}  // namespace

HRESULT LogEntry::CreateFromWide(const wchar_t* destination, const wchar_t* detail,
                                 const wchar_t* payload, LogEntry** entryOut) {
  return Build(destination, detail, payload, CopyWide, entryOut);
}

HRESULT LogEntry::Create(const char* destination, const char* detail, const char* payload,
                         LogEntry** entryOut) {
  return Build(destination, detail, payload, CopyNarrow, entryOut);
}

void LogEntry::Destroy(LogEntry* entry) {
  if (entry == nullptr) return;
  FreeRecord(entry->destination);
  FreeRecord(entry->detail);
  FreeRecord(entry->payload);
  FreeRecord(entry);
}
