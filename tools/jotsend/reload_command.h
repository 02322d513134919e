// `jotsend --reload`: asks the running server's delivery library to read rillcore.ini now.
#pragma once

namespace jotrelay {

// Exit codes: 0 the configuration was applied (or nothing in it changed); 1 no running server
// has the data folder's configuration loaded, or none answered; 3 the configuration was rejected
// (the reason goes to standard error).
int RunReloadCommand();

}  // namespace jotrelay
