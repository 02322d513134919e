// The rotated files of one log on disk: listing them, renaming the active file to the next
// rotated name, and deleting what retention no longer keeps. Nothing here touches a file whose
// name is not one of this log's rotated names.
#pragma once

#include <windows.h>

#include "rillcore/text/byte_buffer.h"
#include "rillcore/sinks/file/rotation_names.h"

namespace jotrelay {

class RotatedFiles {
 public:
  // Lists the log's folder, oldest first. A missing folder lists nothing.
  [[nodiscard]] HRESULT List(const LogPathParts& parts);

  DWORD count() const { return entries_.size() / sizeof(Listed); }
  const RotatedName& name(DWORD i) const { return entries()[i].name; }
  const char* fileName(DWORD i) const { return fileNames_.data() + entries()[i].offset; }
  // The highest place taken in `second` (1 for the name without suffix); 0 when none is.
  DWORD HighestSuffixIn(ULONGLONG second) const;

 private:
  struct Listed {
    RotatedName name;
    DWORD offset;  // into fileNames_
  };
  const Listed* entries() const { return reinterpret_cast<const Listed*>(entries_.data()); }
  ByteBuffer entries_;
  ByteBuffer fileNames_;  // terminated names, one after another
};

// Renames `activePath` to its rotated name for a rotation at `now` (the next free place in that
// second), by path, so that the writer's own handle needs no delete access. A reader that holds
// the file without delete sharing makes it fail with HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)
// (or ERROR_ACCESS_DENIED); the file is then untouched.
[[nodiscard]] HRESULT RenameToRotated(const char* activePath, const LogPathParts& parts, ULONGLONG now);

// Deletes the rotated files beyond `keepFiles` and, with keepDays not 0, those older than
// keepDays 24-hour periods by their names' time, oldest first; `deleted` gets how many went. A
// file that cannot be deleted now (a reader holds it) stays for the next run.
[[nodiscard]] HRESULT ApplyRetention(const LogPathParts& parts, DWORD keepFiles, DWORD keepDays, ULONGLONG now,
                                     DWORD* deleted);

}  // namespace jotrelay
