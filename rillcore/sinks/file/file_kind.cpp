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
};

struct FileSettings final : SinkSettings {
  char path[MAX_PATH * 2] = "";  // as written, %NAME% not yet replaced
};

SinkSettings* ReadFileSettings(KeyReader& reader) {
  FileSettings* settings = NewRecord<FileSettings>();
  if (settings != nullptr) reader.Path(kFileKeys[0], settings->path, sizeof(settings->path));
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

// The full path of the file for one destination; a relative path starts in the folder of the
// library's files.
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
  }
  return fits;
}

HRESULT MakeFileSink(const SinkSettings&, const SinkPlace&, const char* target, Sink** out) {
  OwnedRecord<FileSink> sink(NewRecord<FileSink>());
  RETURN_IF_NULL_ALLOC(sink.get());
  RETURN_IF_FAILED(sink->Initialize(target));
  *out = sink.release();
  return S_OK;
}

}  // namespace

const SinkKind kFileKind = {"file", {ListOf(kFileKeys), {}, {}}, true, ReadFileSettings, DescribeFileTarget, MakeFileSink};

}  // namespace jotrelay
