// The ObjectMap of the server: one row for CJotrelay, one for the scripting class, then the end
// row.
#pragma once

#include "server/server_module.h"

namespace jotrelay {

extern ObjectMapEntry g_objectMap[];

}  // namespace jotrelay
