#include "rillcore/sinks/file/file_kind.h"

#include <string.h>

#include "common/memory.h"
#include "common/result_macros.h"
#include "rillcore/sinks/file/file_sink.h"
#include "rillcore/text/notes.h"

namespace jotrelay {

namespace {

const SinkKey kFileKeys[] = {
    {"path", KeyType::kPath, "logs\\%NAME%.log", 0, 0,
     "no `< > \" \\| ? *`, control character, or `:` except after a drive letter", nullptr, "a|b"},
    {"rotate-size-mb", KeyType::kNumber, "0", 0, 4096, "0 (never) or 1 to 4096 MiB", nullptr, "4097"},
    {"rotate-every", KeyType::kText, "never", 0, 0, "`never`, `hour` or `day` (UTC); otherwise `rotate-every \"x\" is not never, hour or day`"},
    {"keep-files", KeyType::kNumber, "10", 1, 10000, "rotated files kept per file, 1 to 10000", nullptr, "0"},
    {"keep-days", KeyType::kNumber, "0", 0, 3650, "0 (no age limit) or 1 to 3650", "`0` (no age limit)", "3651"},
};

struct FileSettings final : SinkSettings {
  char path[MAX_PATH * 2] = "";  // as written, %NAME% not yet replaced
  RotationSettings rotation;
};

void ReadRotateEvery(KeyReader& reader, RotateEvery* every) {
  const char* text = reader.Find(kFileKeys[2].name);
  if (text == nullptr) return;
  static const struct {
    const char* name;
    RotateEvery value;
  } kPeriods[] = {{"never", RotateEvery::kNever}, {"hour", RotateEvery::kHour}, {"day", RotateEvery::kDay}};
  for (const auto& period : kPeriods) {
    if (_stricmp(period.name, text) == 0) {
      *every = period.value;
      return;
    }
  }
  AddNote(reader.problems(), reader.problemsCapacity(), "%s %s is not never, hour or day", kFileKeys[2].name,
          Quoted(text).value);
}

SinkSettings* ReadFileSettings(KeyReader& reader) {
  FileSettings* settings = NewRecord<FileSettings>();
  if (settings == nullptr) return nullptr;
  reader.Path(kFileKeys[0], settings->path, sizeof(settings->path));
  RotationSettings& rotation = settings->rotation;
  reader.Number(kFileKeys[1], &rotation.sizeMb);
  ReadRotateEvery(reader, &rotation.every);
  reader.Number(kFileKeys[3], &rotation.keepFiles);
  reader.Number(kFileKeys[4], &rotation.keepDays);
  return settings;
}

// Replaces each %NAME% in `pattern` with the destination name.
bool ExpandName(char* out, size_t capacity, const char* pattern, const char* name, bool* expanded) {
  size_t used = 0;
  *expanded = false;
  for (const char* p = pattern; *p != '\0';) {
    const char* piece = p;
    size_t length = 1;
    if (_strnicmp(p, "%NAME%", 6) == 0) {
      piece = name;
      length = strlen(name);
      p += 6;
      *expanded = true;
    } else {
      ++p;
    }
    if (used + length >= capacity) return false;
    memcpy(out + used, piece, length);
    used += length;
  }
  out[used] = '\0';
  return true;
}

bool IsDigitText(const char* p, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

// Whether `p` starts with ".dddddddd-dddddd", the time stamp rotation puts into a name (any
// digits: a number that is no date still makes no name of ours, but it is refused all the same).
bool StartsWithStamp(const char* p) {
  return p[0] == '.' && IsDigitText(p + 1, 8) && p[9] == '-' && IsDigitText(p + 10, 6);
}

// Whether a file name of this sink could be taken for a rotated file of another destination's
// file of the same sink, whose retention would then delete it. Such a name is the other's stem,
// a stamp (perhaps with "-N") and the other's extension. When the text after the last %NAME%
// holds a dot, both names share that extension, and the stem of `fileName` would have to end in
// the stamp; otherwise the extension may come from the name itself, and any stamp counts.
bool LooksRotated(const char* fileName, bool extensionIsFixed) {
  const char* lastDot = strrchr(fileName, '.');
  const char* stemEnd = extensionIsFixed && lastDot != nullptr ? lastDot : fileName + strlen(fileName);
  for (const char* p = fileName; p + 16 <= stemEnd; ++p) {
    if (!StartsWithStamp(p)) continue;
    if (!extensionIsFixed) return true;
    const char* q = p + 16;
    if (q[0] == '-' && q + 1 < stemEnd) {
      ++q;
      while (q < stemEnd && *q >= '0' && *q <= '9') ++q;
    }
    if (q == stemEnd) return true;
  }
  return false;
}

// The file name part of a path pattern (after its last separator) holds %NAME%, and whether the
// text after its last %NAME% holds a dot (the extension then comes from the pattern alone).
bool NameInFileName(const char* pattern, bool* extensionIsFixed) {
  const char* fileName = pattern;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') fileName = p + 1;
  }
  const char* last = nullptr;
  for (const char* p = fileName; *p != '\0'; ++p) {
    if (_strnicmp(p, "%NAME%", 6) == 0) last = p;
  }
  if (last == nullptr) return false;
  *extensionIsFixed = strchr(last + 6, '.') != nullptr;
  return true;
}

// The full path of the file for one destination; a relative path starts in the folder of the
// library's files. A rotating sink with %NAME% in its file name refuses a destination whose file
// would look like a rotated file of another destination's: retention deletes only rotated
// names, and would delete that destination's live log.
bool DescribeFileTarget(const SinkSettings& settings, const char* destination, const LibraryPaths& paths, char* target,
                        size_t capacity, bool* perDestination, char* problems, size_t problemsCapacity) {
  char expanded[MAX_PATH * 2];
  bool fits = ExpandName(expanded, sizeof(expanded), static_cast<const FileSettings&>(settings).path, destination,
                         perDestination);
  if (fits) {
    if (IsAbsolutePath(expanded)) {
      fits = strlen(expanded) < capacity;
      if (fits) strcpy(target, expanded);
    } else {
      fits = paths.Join(target, capacity, expanded);
    }
  }
  if (!fits) {
    target[0] = '\0';
    AddNote(problems, problemsCapacity, "path is longer than %u characters for destination \"%s\"",
            unsigned(capacity - 1), destination);
    return false;
  }
  const FileSettings& file = static_cast<const FileSettings&>(settings);
  bool extensionIsFixed = false;
  if (file.rotation.rotates() && NameInFileName(file.path, &extensionIsFixed)) {
    const char* fileName = target;
    for (const char* p = target; *p != '\0'; ++p) {
      if (*p == '\\' || *p == '/') fileName = p + 1;
    }
    if (LooksRotated(fileName, extensionIsFixed)) {
      AddNote(problems, problemsCapacity,
              "destination \"%s\" is refused: its file %s would look like a rotated file of another "
              "destination, which retention could delete",
              destination, fileName);
      target[0] = '\0';
    }
  }
  return fits;
}

HRESULT MakeFileSink(const SinkSettings& settings, const SinkPlace& place, const char* target, Sink** out) {
  OwnedRecord<FileSink> sink(NewRecord<FileSink>());
  RETURN_IF_NULL_ALLOC(sink.get());
  RETURN_IF_FAILED(sink->Initialize(target, static_cast<const FileSettings&>(settings).rotation, place.time));
  *out = sink.release();
  return S_OK;
}

}  // namespace

const SinkKind kFileKind = {"file", {ListOf(kFileKeys), {}, {}}, true, ReadFileSettings, DescribeFileTarget, MakeFileSink};

}  // namespace jotrelay
