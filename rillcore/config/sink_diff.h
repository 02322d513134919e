// What a new rillcore.ini changes for each sink. A sink is unchanged when its section holds the same keys with the same values as parsed (keys without
// case, the first of a repeated key counting; blanks, quotes, comments and order do not matter).
#pragma once

#include <windows.h>

#include <stddef.h>

#include "rillcore/config/library_configuration.h"

namespace jotrelay {

enum class SinkChange { kUnchanged, kChanged, kRemoved, kAdded, kAbsent };

// The change of sink `sinkName` from `before` to `after` (either may lack the file: present()
// false means no sections at all). kAbsent when neither has a section for it.
SinkChange CompareSink(const LibraryConfiguration& before, const LibraryConfiguration& after, const char* sinkName);

}  // namespace jotrelay
