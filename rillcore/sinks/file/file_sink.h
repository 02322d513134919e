// Appends one UTF-8 line per entry to a file: timestamp, TAB, detail, TAB, payload, CRLF. The
// file is opened once, shared for reading (and for other writers that append), never truncated
// below what it held. A line that could be written only in part (a full disk) is cut off again,
// so every line in the file is whole; the entry is refused.
#pragma once

#include "common/unique_handle.h"
#include "rillcore/text/byte_buffer.h"
#include "rillcore/sinks/sink.h"

namespace jotrelay {

class FileSink final : public Sink {
 public:
  // path: full path; the folder is created on first use when missing.
  [[nodiscard]] HRESULT Initialize(const char* path);

  HRESULT Deliver(const Entry& entry, SinkCounters& counters) override;
  void Close() override { file_.reset(); }
  bool IsOpen() const override { return file_.valid(); }

 private:
  HRESULT Open();
  HRESULT WriteLine();
  HRESULT CutBack(DWORD written);

  ByteBuffer path_;
  ByteBuffer line_;  // reused for every entry
  OwnedFile file_;
  bool lineOpen_ = false;  // the file ends inside a line that could not be cut back
};

}  // namespace jotrelay
