#include "rillcore/sinks/file/file_rotation.h"

#include <string.h>

#include "rillcore/sinks/file/retention.h"

namespace jotrelay {

HRESULT FileRotation::Initialize(const char* path, const RotationSettings& settings, TimeSource* clock) {
  const size_t length = strlen(path);
  if (length >= sizeof(path_) || !SplitLogPath(path, &parts_)) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  memcpy(path_, path, length + 1);
  settings_ = settings;
  clock_ = clock;
  return S_OK;
}

ULONGLONG FileRotation::PeriodOf(ULONGLONG ticks) const {
  // FILETIME counts from a UTC midnight, so whole hours and days of it are UTC hours and days.
  return ticks / (settings_.every == RotateEvery::kHour ? kTicksPerHour : kTicksPerDay);
}

void FileRotation::Opened(ULONGLONG size, ULONGLONG lastWrite, SinkCounters& counters) {
  size_ = size;
  lastWrite_ = FileTimeOf(size != 0 ? lastWrite : 0);
  if (settings_.rotates()) RunRetention(counters);
}

bool FileRotation::Due() {
  if (!settings_.rotates() || size_ == 0) return false;
  const bool bySize = settings_.sizeMb != 0 && size_ >= static_cast<ULONGLONG>(settings_.sizeMb) * 1024 * 1024;
  bool byTime = false;
  if (!bySize && settings_.every != RotateEvery::kNever && TicksOf(lastWrite_) != 0) {
    byTime = PeriodOf(TicksOf(clock_->Now())) != PeriodOf(TicksOf(lastWrite_));
  }
  if (!bySize && !byTime) return false;
  return !deferred_ || GetTickCount() - deferredTick_ >= kRetryMs;
}

HRESULT FileRotation::Rotate(SinkCounters& counters) {
  const HRESULT hr = RenameToRotated(path_, parts_, TicksOf(clock_->Now()));
  if (FAILED(hr)) {
    // Whatever stopped the rename (a reader without delete sharing, a folder we may not change),
    // nothing is lost: the entries go on into the active file, and the rename is tried again.
    if (!deferred_) ++counters.rotateDeferred;
    deferred_ = true;
    deferredTick_ = GetTickCount();
    return S_FALSE;
  }
  deferred_ = false;
  ++counters.rotations;
  size_ = 0;
  lastWrite_ = FileTimeOf(0);
  RunRetention(counters);
  return S_OK;
}

void FileRotation::RunRetention(SinkCounters& counters) {
  DWORD deleted = 0;
  // A folder that cannot be listed now is listed again at the next rotation or open.
  (void)ApplyRetention(parts_, settings_.keepFiles, settings_.keepDays, TicksOf(clock_->Now()), &deleted);
  counters.deletedFiles += deleted;
}

}  // namespace jotrelay
