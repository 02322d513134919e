#include "rillcore/sinks/file/retention.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "common/result_macros.h"
#include "common/unique_handle.h"
#include "rillcore/time_source.h"

namespace jotrelay {

namespace {

struct FindTraits {
  using Handle = HANDLE;
  static Handle Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Handle handle) { FindClose(handle); }
};
using OwnedFind = UniqueHandle<FindTraits>;

// Rotations that meet names already taken in their second try the next place, this many times.
constexpr DWORD kMaxPlaceAttempts = 64;

}  // namespace

HRESULT RotatedFiles::List(const LogPathParts& parts) {
  entries_.clear();
  fileNames_.clear();
  char pattern[MAX_PATH * 4];
  const int length = snprintf(pattern, sizeof(pattern), "%s%s.*", parts.folder, parts.stem);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(pattern)) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  WIN32_FIND_DATAA found;
  OwnedFind find(FindFirstFileA(pattern, &found));
  if (!find.valid()) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_NO_MORE_FILES
               ? S_OK
               : HRESULT_FROM_WIN32(error);
  }
  do {
    Listed listed;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !ParseRotatedName(parts, found.cFileName, &listed.name)) {
      continue;
    }
    listed.offset = fileNames_.size();
    if (!fileNames_.Append(found.cFileName, static_cast<DWORD>(strlen(found.cFileName) + 1)) ||
        !entries_.Append(&listed, sizeof(listed))) {
      return E_OUTOFMEMORY;
    }
  } while (FindNextFileA(find.get(), &found));
  Listed* begin = reinterpret_cast<Listed*>(entries_.mutable_data());
  std::sort(begin, begin + count(), [](const Listed& a, const Listed& b) { return IsOlder(a.name, b.name); });
  return S_OK;
}

DWORD RotatedFiles::HighestSuffixIn(ULONGLONG second) const {
  DWORD highest = 0;
  for (DWORD i = 0; i < count(); ++i) {
    if (name(i).second == second && name(i).suffix > highest) highest = name(i).suffix;
  }
  return highest;
}

HRESULT RenameToRotated(const char* activePath, const LogPathParts& parts, ULONGLONG now) {
  RotatedFiles files;
  RETURN_IF_FAILED(files.List(parts));
  const ULONGLONG second = now - now % kTicksPerSecond;
  DWORD place = files.HighestSuffixIn(second) + 1;
  for (DWORD attempt = 0; attempt < kMaxPlaceAttempts; ++attempt, ++place) {
    char rotated[MAX_PATH * 4];
    if (!FormatRotatedPath(parts, second, place, rotated, sizeof(rotated))) {
      return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    // No replacing: a name that appeared since the listing (another writer of the same folder)
    // is never overwritten; the next place is tried instead.
    if (MoveFileExA(activePath, rotated, 0)) return S_OK;
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return HRESULT_FROM_WIN32(error);
  }
  return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
}

HRESULT ApplyRetention(const LogPathParts& parts, DWORD keepFiles, DWORD keepDays, ULONGLONG now, DWORD* deleted) {
  *deleted = 0;
  RotatedFiles files;
  RETURN_IF_FAILED(files.List(parts));
  const DWORD count = files.count();
  if (count == 0) return S_OK;
  ByteBuffer names;
  ByteBuffer flags;
  if (!names.Reserve(count * sizeof(RotatedName)) || !flags.Reserve(count)) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < count; ++i) names.AppendReserved(&files.name(i), sizeof(RotatedName));
  bool* expired = reinterpret_cast<bool*>(flags.mutable_data());
  if (ChooseExpired(reinterpret_cast<const RotatedName*>(names.data()), count, keepFiles, keepDays, now, expired) == 0) {
    return S_OK;
  }
  for (DWORD i = 0; i < count; ++i) {
    if (!expired[i]) continue;
    char path[MAX_PATH * 4];
    const int length = snprintf(path, sizeof(path), "%s%s", parts.folder, files.fileName(i));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(path)) continue;
    // A file a reader holds is left for the next rotation, which tries it again.
    if (DeleteFileA(path)) ++*deleted;
  }
  return S_OK;
}

}  // namespace jotrelay
