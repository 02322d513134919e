// What jotsend says and how it ends: its exit codes and its messages on standard error.
#pragma once

#include <windows.h>

namespace jotrelay {

constexpr int kExitSuccess = 0;
constexpr int kExitServerFailed = 1;  // activation or a call failed
constexpr int kExitBadInput = 2;      // wrong arguments or a malformed input line

void WriteTo(DWORD which, const char* text, int length);
// printf-style, to standard error.
void Complain(const char* format, ...);
// The platform's description of hr, without its line end; empty when it has none.
void DescribeResult(HRESULT hr, char* text, DWORD capacity);
// Names what failed, the HRESULT and its meaning in words, on standard error.
void ComplainAboutResult(const char* what, HRESULT hr);

// --verbose: each retry is reported.
void SetVerbose(bool verbose);
bool Verbose();

}  // namespace jotrelay
