// What a new rillcore.ini changes for each sink, and whether it may be applied at all. A sink is
// unchanged when its section holds the same keys with the same values as parsed (keys without
// case, the first of a repeated key counting; blanks, quotes, comments and order do not matter).
#pragma once

#include <windows.h>

#include <stddef.h>

#include "rillcore/library_configuration.h"

namespace jotrelay {

namespace delivery_library {

enum class SinkChange { kUnchanged, kChanged, kRemoved, kAdded, kAbsent };

// The change of sink `sinkName` from `before` to `after` (either may lack the file: present()
// false means no sections at all). kAbsent when neither has a section for it.
SinkChange CompareSink(const LibraryConfiguration& before, const LibraryConfiguration& after, const char* sinkName);

// Whether `configuration` may replace a running one: it is there, not empty, and every sink
// section it has is sound. false with the first reason ("sink \"orders\": port \"x\" is not a
// number from 1 to 65535").
bool MayApply(const LibraryConfiguration& configuration, char* reason, size_t capacity);

}  // namespace delivery_library

}  // namespace jotrelay
