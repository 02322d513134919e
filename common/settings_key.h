// The registry key under HKEY_LOCAL_MACHINE that holds the product's settings: the server's own
// values and the data folder that the installer records for the delivery library.
#pragma once

namespace jotrelay {

inline constexpr char kServerSettingsKey[] = "SOFTWARE\\Jotrelay";

}  // namespace jotrelay
