// The time stamp of a log line and of the status file.
#pragma once

#include <windows.h>

namespace jotrelay {

// "2026-12-22T01:02:03.456Z": 24 characters and a terminator. Called with the library lock held.
void FormatTimestamp(const FILETIME& time, char (&text)[25]);
// The system time now, in the same form.
void StampNow(char (&text)[25]);

}  // namespace jotrelay
