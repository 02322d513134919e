// Text in fixed-size fields (names, targets, notes of the records): copied whole or not at all.
#pragma once

#include <stddef.h>

namespace jotrelay {

// Copies `source` with its terminator; false, leaving `destination` alone, when it does not fit.
bool CopyText(char* destination, size_t capacity, const char* source);

}  // namespace jotrelay
