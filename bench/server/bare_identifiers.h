// The bare server of the benchmark: the same interface and type library as Jotrelay, another
// class, and nothing behind SubmitLogEntry.
#pragma once

#include <windows.h>

// {7C2E4A18-3B9D-4F61-8E05-D4A17B6C2F93}
inline constexpr CLSID kBareServerClassId = {0x7C2E4A18, 0x3B9D, 0x4F61, {0x8E, 0x05, 0xD4, 0xA1, 0x7B, 0x6C, 0x2F, 0x93}};
