// When a file sink's active file is rotated, and what rotation and retention do to the files
// beside it. The sink asks before each entry whether the file is due; a due rotation renames the
// active file by path to its rotated name (the sink's own handle shares delete, so the rename
// needs no close first) and the sink then opens a new file under the old name. A reader that
// holds the file without delete sharing makes the rename fail: the rotation is put off, writing
// goes on in the same file, and the rename is tried again on later entries.
#pragma once

#include <windows.h>

#include "rillcore/time_source.h"
#include "rillcore/status/sink_counters.h"
#include "rillcore/sinks/file/rotation_names.h"

namespace jotrelay {

enum class RotateEvery { kNever, kHour, kDay };

struct RotationSettings {
  DWORD sizeMb = 0;  // 0: never by size
  RotateEvery every = RotateEvery::kNever;
  DWORD keepFiles = 10;
  DWORD keepDays = 0;  // 0: no age limit
  bool rotates() const { return sizeMb != 0 || every != RotateEvery::kNever; }
  bool operator==(const RotationSettings& other) const {
    return sizeMb == other.sizeMb && every == other.every && keepFiles == other.keepFiles && keepDays == other.keepDays;
  }
};

class FileRotation {
 public:
  // path: the active file's full path (copied). clock is borrowed and outlives the rotation.
  [[nodiscard]] HRESULT Initialize(const char* path, const RotationSettings& settings, TimeSource* clock);
  const RotationSettings& settings() const { return settings_; }

  // The active file was opened holding `size` bytes, last written at `lastWrite` (FILETIME
  // ticks). Runs retention when the sink rotates at all. Counts into `counters` rotations,
  // rotateDeferred (once per rotation put off, however often it is tried) and deletedFiles.
  void Opened(ULONGLONG size, ULONGLONG lastWrite, SinkCounters& counters);
  // Whether the active file is to be rotated before the next entry: it has reached the size, or
  // the clock has passed into another UTC hour or day than the file's last write. A rotation
  // that was put off is tried again at most every kRetryMs.
  bool Due();
  // Renames the active file. S_OK: renamed, and retention has run; the caller opens a new file.
  // S_FALSE: put off (a reader holds the file); writing goes on in the same file.
  [[nodiscard]] HRESULT Rotate(SinkCounters& counters);
  // `bytes` were appended to the active file.
  void Wrote(DWORD bytes) {
    size_ += bytes;
    if (settings_.every != RotateEvery::kNever) lastWrite_ = clock_->Now();
  }

  static constexpr DWORD kRetryMs = 250;

 private:
  ULONGLONG PeriodOf(ULONGLONG ticks) const;
  void RunRetention(SinkCounters& counters);

  char path_[MAX_PATH * 2] = "";
  LogPathParts parts_ = {};
  RotationSettings settings_;
  TimeSource* clock_ = nullptr;  // borrowed
  ULONGLONG size_ = 0;
  FILETIME lastWrite_ = {};  // zero: nothing written yet
  bool deferred_ = false;    // a rotation is due and was put off
  DWORD deferredTick_ = 0;
};

}  // namespace jotrelay
