// The entries of one batch submission on their way to the queue. The batch owns them until the
// queue takes them all at once; destroying it destroys whatever it still holds.
#pragma once

#include <windows.h>

#include <cstdint>

#include "forwarding/log_entry.h"

namespace jotrelay {

class LogEntryBatch {
 public:
  LogEntryBatch() = default;
  ~LogEntryBatch();
  LogEntryBatch(const LogEntryBatch&) = delete;
  LogEntryBatch& operator=(const LogEntryBatch&) = delete;

  // Room for `capacity` entries, once, before the first Add. S_OK, E_OUTOFMEMORY, or
  // E_UNEXPECTED when called again.
  [[nodiscard]] HRESULT Reserve(uint32_t capacity);
  // Makes an entry from three wide strings (LogEntry::CreateFromWide's rules) and appends it.
  // S_OK; E_OUTOFMEMORY (the batch as it was); E_UNEXPECTED when the reserved room is used up.
  [[nodiscard]] HRESULT AddFromWide(const wchar_t* destination, const wchar_t* detail, const wchar_t* payload);

  LogEntry* const* entries() const { return entries_; }
  uint32_t count() const { return count_; }
  uint64_t textBytes() const { return textBytes_; }  // the entries' textBytes summed

  // The queue took every entry: forget them without destroying any.
  void HandedOver() { count_ = 0, textBytes_ = 0; }

 private:
  LogEntry** entries_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
  uint64_t textBytes_ = 0;
};

}  // namespace jotrelay
