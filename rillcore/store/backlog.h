// Messages a stream sink has accepted and not yet sent, oldest first: in a spool file that
// outlives the process, or in memory. A single-threaded object: the sink's lock guards it.
#pragma once

#include <windows.h>

#include "rillcore/text/byte_buffer.h"

namespace jotrelay {

class Backlog {
 public:
  // Whole messages waiting.
  virtual ULONGLONG Count() const = 0;
  // HRESULT_FROM_WIN32(ERROR_DISK_FULL) past the backlog's limit.
  [[nodiscard]] virtual HRESULT Append(const char* bytes, DWORD length) = 0;
  // Appends the oldest message to `out`; HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS) when what was
  // left was all damage.
  [[nodiscard]] virtual HRESULT ReadOldest(ByteBuffer& out) = 0;
  // Appends the message `position` places behind the oldest (0: the oldest), for a sender that
  // sends several at once; positions read in turn are cheap.
  [[nodiscard]] virtual HRESULT ReadPosition(ULONGLONG position, ByteBuffer& out) = 0;
  [[nodiscard]] virtual HRESULT RemoveOldest() = 0;
  // Damaged bytes passed over since the last call.
  virtual ULONGLONG TakeSkippedBytes() { return 0; }

 protected:
  ~Backlog() = default;
};

}  // namespace jotrelay
