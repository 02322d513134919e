// Text files that older editors saved in the computer's legacy ANSI code page ("ANSI" in older
// Notepad), told apart from UTF-8 and turned into the process's own code page.
#pragma once

#include <windows.h>

namespace jotrelay {

// The system's legacy ANSI code page: the one Windows uses for programs that do not choose
// UTF-8. A process whose manifest sets UTF-8 sees 65001 from GetACP(), so it is read from the
// system's own settings; 1252 when they cannot be read.
UINT SystemLegacyCodePage();

// Whether `count` bytes are well-formed UTF-8 (ASCII included).
bool IsUtf8(const char* bytes, DWORD count);

}  // namespace jotrelay
