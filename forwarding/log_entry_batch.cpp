#include "forwarding/log_entry_batch.h"

#include "common/memory.h"
#include "common/result_macros.h"

namespace jotrelay {

LogEntryBatch::~LogEntryBatch() {
  for (uint32_t i = 0; i < count_; ++i) LogEntry::Destroy(entries_[i]);
  FreeRecord(entries_);
}

HRESULT LogEntryBatch::Reserve(uint32_t capacity) {
  if (entries_ != nullptr) return E_UNEXPECTED;
  entries_ = static_cast<LogEntry**>(AllocateRecord(sizeof(LogEntry*) * static_cast<SIZE_T>(capacity)));
  RETURN_IF_NULL_ALLOC(entries_);
  capacity_ = capacity;
  return S_OK;
}

HRESULT LogEntryBatch::AddFromWide(const wchar_t* destination, const wchar_t* detail, const wchar_t* payload) {
  if (count_ >= capacity_) return E_UNEXPECTED;
  LogEntry* entry = nullptr;
  RETURN_IF_FAILED(LogEntry::CreateFromWide(destination, detail, payload, &entry));
  entries_[count_++] = entry;
  textBytes_ += entry->textBytes;
  return S_OK;
}

}  // namespace jotrelay
