// For the library's own threads, which may outlive a FreeLibrary call only by the few
// instructions it takes to leave.
#pragma once

#include <windows.h>

// Sets `event` and ends the calling thread without coming back into this module: SetEvent returns
// straight into ExitThread. A waiter in DllMain may unmap the module as soon as the event is set;
// the thread's own exit then waits for the loader lock outside this module's code.
extern "C" __attribute__((noreturn)) void WINAPI SignalAndExitThread(HANDLE event);
