#include "rillcore/sink_kinds.h"

#include <string.h>

#include "rillcore/sinks/datagram/datagram_kind.h"
#include "rillcore/sinks/file/file_kind.h"
#include "rillcore/sinks/stream/relp_kind.h"
#include "rillcore/sinks/stream/stream_kind.h"

namespace jotrelay {

namespace {

// One row per kind of sink. A new kind brings, in files of its own under sinks/: a SinkKind
// (its name, its keys as SinkKey rows, whether its sinks hold a file handle, and the three
// routines that read its settings, name its target and make its sink), a Sink, and one line in
// rillcore/CMakeLists.txt; then its row goes here. The library, the status file and the key
// table of doc/configuration.md take it from there.
const SinkKind* const kSinkKinds[] = {
    &kFileKind,
    &kDatagramKind,
    &kTcpKind,
    &kTlsKind,
    &kRelpKind,
};
constexpr unsigned kKindCount = sizeof(kSinkKinds) / sizeof(kSinkKinds[0]);

}  // namespace

const SinkKind* FindSinkKind(const char* name) {
  for (const SinkKind* kind : kSinkKinds) {
    if (_stricmp(kind->name, name) == 0) return kind;
  }
  return nullptr;
}

const SinkKind& DefaultSinkKind() { return kFileKind; }

void ListSinkKinds(char* text, size_t capacity) {
  if (capacity == 0) return;
  text[0] = '\0';
  for (unsigned i = 0; i < kKindCount; ++i) {
    const char* separator = i == 0 ? "" : i + 1 == kKindCount ? " or " : ", ";
    if (strlen(text) + strlen(separator) + strlen(kSinkKinds[i]->name) >= capacity) return;
    strcat(text, separator);
    strcat(text, kSinkKinds[i]->name);
  }
}

unsigned SinkKindCount() { return kKindCount; }
const SinkKind& SinkKindAt(unsigned index) { return *kSinkKinds[index]; }

}  // namespace jotrelay
