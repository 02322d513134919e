// One [sink:NAME] section of rillcore.ini, read once: its kind and that kind's settings, or what
// is wrong with it in words for the status file.
#pragma once

#include "common/memory.h"
#include "rillcore/config/library_configuration.h"
#include "rillcore/sinks/sink_kind.h"

namespace jotrelay {

struct SinkSection {
  const SinkKind* kind = nullptr;  // null when type= names no kind
  OwnedRecord<SinkSettings> settings;  // null when the kind is unknown or memory ran out
  // A problem makes the sink refuse its entries; a warning only names something odd. Several
  // are joined with "; ".
  char problem[256] = "";
  char warning[256] = "";
};

// Reads [sink:sinkName] from the snapshot; a null configuration gives the default kind with
// every key at its default.
void ReadSinkSection(const LibraryConfiguration* configuration, const char* sinkName, SinkSection* section);

}  // namespace jotrelay
