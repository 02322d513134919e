// The ObjectMap of the server: one row for CJotrelay, then the end row.
#pragma once

#include "server_module.h"

extern ObjectMapEntry g_objectMap[];
