#include "rillcore/thread_exit.h"

static_assert(sizeof(void*) == 4, "SignalAndExitThread is written for 32-bit x86 and __stdcall");
asm(R"(
  .text
  .globl _SignalAndExitThread@4
_SignalAndExitThread@4:
  movl 4(%esp), %eax
  addl $8, %esp
  pushl $0
  pushl $0
  pushl %eax
  pushl __imp__ExitThread@4
  jmp *__imp__SetEvent@4
)");
