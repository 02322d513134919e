// Placeholder until self-registration lands: no switch is ever found.
#include "registration_switches.h"

SwitchScan ScanSwitches(const char*) { return SwitchScan{false, S_OK}; }
const char* FindSwitch(const char*, const char*) { return nullptr; }
