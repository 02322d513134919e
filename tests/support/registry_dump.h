// Registry trees read back as sorted text lines, so that a test can compare a whole tree:
//   Path\Key
//   Path\Key [name] = sz:text     ([] is the default value)
//   Path\Key [name] = dword:12
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The lines of the tree at parent\name, paths starting with `label`; empty when it is missing.
std::vector<std::string> DumpTree(HKEY parent, const char* name, const std::string& label);
// All lines joined with newlines, for readable failure messages.
std::string Joined(const std::vector<std::string>& lines);
bool KeyExists(HKEY parent, const char* name);
