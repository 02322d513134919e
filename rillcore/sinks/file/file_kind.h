// The "file" kind: one UTF-8 line per entry in a file; %NAME% in its path gives each
// destination a file of its own. Also what every safe destination gets without a rillcore.ini.
#pragma once

#include "rillcore/sinks/sink_kind.h"

namespace jotrelay {

extern const SinkKind kFileKind;

}  // namespace jotrelay
