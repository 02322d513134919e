// The names a client or rillcore.ini may use for a destination or a sink. A destination is only
// ever a name: it never becomes a path, host or port, so a safe name is one that is also safe as
// a file name.
#pragma once

namespace jotrelay {

// Safe: letters, digits, '.', '_', '-', 1 to 64 characters, no leading dot, no device name.
bool IsSafeName(const char* name);

}  // namespace jotrelay
