// The identifiers of the server: those clients use come from the public header.
#pragma once

#include "include/jotrelay.h"

namespace jotrelay {

// The ProgIDs that the registry scripts write.
inline constexpr const char kJotrelayProgId[] = "Jotrelay.Jotrelay.1";
inline constexpr const char kJotrelayVersionIndependentProgId[] = "Jotrelay.Jotrelay";

}  // namespace jotrelay
