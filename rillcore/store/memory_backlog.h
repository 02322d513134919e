// A stream sink's backlog in memory, for a sink without a spool file: bounded, and what is left
// at the end of the process is handed to the spool if one can be opened then, or counted dropped.
#pragma once

#include "rillcore/store/backlog.h"

namespace jotrelay {

class MemoryBacklog final : public Backlog {
 public:
  static constexpr ULONGLONG kLimit = 4ull * 1024 * 1024;
  MemoryBacklog() = default;
  ~MemoryBacklog();
  MemoryBacklog(const MemoryBacklog&) = delete;
  MemoryBacklog& operator=(const MemoryBacklog&) = delete;

  ULONGLONG Count() const override { return count_; }
  HRESULT Append(const char* bytes, DWORD length) override;
  HRESULT ReadOldest(ByteBuffer& out) override;
  HRESULT ReadPosition(ULONGLONG position, ByteBuffer& out) override;
  HRESULT RemoveOldest() override;

 private:
  struct Message;  // a link and a length, the bytes follow
  Message* head_ = nullptr;
  Message* tail_ = nullptr;
  Message* cursor_ = nullptr;  // the message at cursorPosition_, or null
  ULONGLONG cursorPosition_ = 0;
  ULONGLONG count_ = 0;
  ULONGLONG bytes_ = 0;
};

}  // namespace jotrelay
