// The names a file sink gives its rotated files, and the test that tells them apart from every
// other file beside the log. The active "orders.log" becomes "orders.20261225-213227.log" (UTC,
// the time of the rotation); a second rotation within that second gets "-2", then "-3", before
// the extension. Only a name of exactly that form, for that stem and extension, counts as one of
// the sink's rotated files; the comparison ignores case, as the file system's does.
#pragma once

#include <windows.h>

#include <stddef.h>

namespace jotrelay {

// "C:\data\logs\orders.log": folder "C:\data\logs\" (with its separator), stem "orders",
// extension ".log" (the text from the last dot of the file name; empty when it has none).
struct LogPathParts {
  char folder[MAX_PATH * 2];
  char stem[MAX_PATH * 2];
  char extension[MAX_PATH * 2];
};
// false when the path ends in a separator or a part does not fit.
[[nodiscard]] bool SplitLogPath(const char* path, LogPathParts* parts);

// What a rotated file's name says: the second it was rotated in, and its place in that second
// (1 for the name without a suffix, then 2, 3, ...).
struct RotatedName {
  ULONGLONG second;  // FILETIME ticks, whole seconds
  DWORD suffix;
};

// The rotated file's full path for a rotation at `time` (ticks; the fraction of the second is
// dropped) with place `suffix` in that second. false when it does not fit.
[[nodiscard]] bool FormatRotatedPath(const LogPathParts& parts, ULONGLONG time, DWORD suffix, char* path,
                                     size_t capacity);

// Whether `fileName` (no folder) is one of this log's rotated files, and if so what it says.
// Rejects anything else: another stem, a date that is no date, a suffix of 1 or with a leading
// zero, a wrong extension, text around the pattern.
[[nodiscard]] bool ParseRotatedName(const LogPathParts& parts, const char* fileName, RotatedName* name);

// Oldest first: by second, then by place in the second.
bool IsOlder(const RotatedName& a, const RotatedName& b);

// Which of `count` rotated files (sorted oldest first) retention deletes: every file beyond the
// newest `keepFiles`, and with keepDays not 0 every file whose name's time lies more than
// keepDays 24-hour periods before `now`. Sets expired[i] for those; returns how many.
DWORD ChooseExpired(const RotatedName* sorted, DWORD count, DWORD keepFiles, DWORD keepDays, ULONGLONG now,
                    bool* expired);

}  // namespace jotrelay
