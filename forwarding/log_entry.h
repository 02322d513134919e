// One log entry on its way to delivery: three narrow strings (ANSI code page), each its own
// heap copy or null. Owned by the submitting call, then the queue, then the delivery thread.
#pragma once

#include <windows.h>

#include <cstdint>

namespace jotrelay {

class Journal;

// A field is kept only when its narrow form is shorter than this many bytes.
inline constexpr int kFieldLimit = 4090;

struct LogEntry {
  char* destination = nullptr;
  char* detail = nullptr;
  char* payload = nullptr;
  // Bytes of the three copies, terminators included (null fields count nothing): what the
  // entry adds to the queue's bound.
  uint32_t textBytes = 0;
  // Where the entry was journaled (journal.h); null when it was not.
  Journal* journal = nullptr;
  uint64_t journalSequence = 0;
  uint64_t journalEnd = 0;  // the journal's position after the entry's record

  // Frees the three copies; a record made by NewRecord goes with DeleteRecord (or Destroy).
  LogEntry() = default;
  ~LogEntry();
  LogEntry(const LogEntry&) = delete;
  LogEntry& operator=(const LogEntry&) = delete;

  // From the three wide arguments of a submission. Each non-null one is measured first and
  // converted only when its narrow form is shorter than kFieldLimit; longer ones, and null
  // ones, leave the field null. Characters the code page cannot represent become its default
  // character; a conversion that fails gives an empty string. S_OK, or E_OUTOFMEMORY when the
  // record or a copy could not be allocated (then nothing is left behind).
  [[nodiscard]] static HRESULT CreateFromWide(const wchar_t* destination, const wchar_t* detail,
                                              const wchar_t* payload, LogEntry** entryOut);
  // The textBytes that CreateFromWide would give the entry, measured without copying anything.
  static uint32_t MeasureWide(const wchar_t* destination, const wchar_t* detail, const wchar_t* payload);
  // The same from narrow strings, copied under the same length rule.
  [[nodiscard]] static HRESULT Create(const char* destination, const char* detail, const char* payload,
                                      LogEntry** entryOut);
  // Frees the three copies and the record; null does nothing.
  static void Destroy(LogEntry* entry);
};

}  // namespace jotrelay
