#include "forwarding/log_entry.h"

#include <cstring>

#include "common/memory.h"
#include "common/result_macros.h"
#include "common/string_conversion.h"

namespace jotrelay {

namespace {

// Bytes of the copy a wide field is kept as, terminator included: 0 for a null field or one
// dropped for its length, 1 for one that cannot be converted (kept empty).
int KeptNarrowSize(const wchar_t* source) {
  if (source == nullptr) return 0;
  const int size = NarrowSizeOf(source);  // terminator included; 0 when it cannot be converted
  if (size - 1 >= kFieldLimit) return 0;
  return size <= 0 ? 1 : size;
}

// The source's narrow size is measured before anything is converted, so client input never
// sizes a buffer beyond the limit, whatever the code page's bytes per character. Adds the
// bytes of the copy to *textBytes.
HRESULT CopyWide(const wchar_t* source, char** fieldOut, uint32_t* textBytes) {
  *fieldOut = nullptr;
  const int size = KeptNarrowSize(source);
  if (size == 0) return S_OK;
  char* copy = static_cast<char*>(AllocateRecord(static_cast<SIZE_T>(size)));
  RETURN_IF_NULL_ALLOC(copy);
  WideToNarrow(copy, source, size);
  copy[size - 1] = '\0';
  *fieldOut = copy;
  *textBytes += static_cast<uint32_t>(size);
  return S_OK;
}

HRESULT CopyNarrow(const char* source, char** fieldOut, uint32_t* textBytes) {
  *fieldOut = nullptr;
  if (source == nullptr) return S_OK;
  const size_t length = std::strlen(source);
  if (length >= static_cast<size_t>(kFieldLimit)) return S_OK;
  char* copy = static_cast<char*>(AllocateRecord(length + 1));
  RETURN_IF_NULL_ALLOC(copy);
  std::memcpy(copy, source, length + 1);
  *fieldOut = copy;
  *textBytes += static_cast<uint32_t>(length + 1);
  return S_OK;
}

template <typename Char, typename Copy>
HRESULT Build(const Char* destination, const Char* detail, const Char* payload, Copy copy,
              LogEntry** entryOut) {
  OwnedRecord<LogEntry> entry(NewRecord<LogEntry>());
  RETURN_IF_NULL_ALLOC(entry.get());
  RETURN_IF_FAILED(copy(destination, &entry->destination, &entry->textBytes));
  RETURN_IF_FAILED(copy(detail, &entry->detail, &entry->textBytes));
  RETURN_IF_FAILED(copy(payload, &entry->payload, &entry->textBytes));
  *entryOut = entry.release();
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

uint32_t LogEntry::MeasureWide(const wchar_t* destination, const wchar_t* detail, const wchar_t* payload) {
  return static_cast<uint32_t>(KeptNarrowSize(destination) + KeptNarrowSize(detail) + KeptNarrowSize(payload));
}

LogEntry::~LogEntry() {
  FreeRecord(destination);
  FreeRecord(detail);
  FreeRecord(payload);
}

void LogEntry::Destroy(LogEntry* entry) { DeleteRecord(entry); }

}  // namespace jotrelay
