// Appends one UTF-8 line per entry to a file: timestamp, TAB, detail, TAB, payload, CRLF. The
// file is opened once, shared for reading, writing and deleting (so readers can follow it, other
// writers can append and rotation can rename it), never truncated below what it held. A line
// that could be written only in part (a full disk) is cut off again, so every line in the file
// is whole; the entry is refused. A file that ends inside a line when the sink opens it (a kill
// in the middle of a write) gets a line end first, counted as a cut line, so the next entry
// starts a line of its own. Rotation and retention follow the sink's RotationSettings.
#pragma once

#include "common/unique_handle.h"
#include "rillcore/sinks/file/file_rotation.h"
#include "rillcore/sinks/sink.h"
#include "rillcore/text/byte_buffer.h"
#include "rillcore/time_source.h"

namespace jotrelay {

class FileSink final : public Sink {
 public:
  // path: full path; the folder is created on first use when missing. clock (borrowed) tells
  // rotation the time; it outlives the sink.
  [[nodiscard]] HRESULT Initialize(const char* path, const RotationSettings& rotation, TimeSource* clock);

  HRESULT Deliver(const Entry& entry, SinkCounters& counters) override;
  void Close() override { file_.reset(); }
  bool IsOpen() const override { return file_.valid(); }

 private:
  HRESULT Open(SinkCounters& counters);
  HRESULT RotateIfDue(SinkCounters& counters);
  HRESULT EndOpenLine();
  // The line went out in part or not at all (wrote: what WriteFile returned).
  HRESULT LineNotWritten(BOOL wrote, DWORD written);
  HRESULT CutBack(DWORD written);

  ByteBuffer path_;
  ByteBuffer line_;  // reused for every entry
  OwnedFile file_;
  FileRotation rotation_;
  bool lineOpen_ = false;  // the file ends inside a line that could not be cut back
};

}  // namespace jotrelay
