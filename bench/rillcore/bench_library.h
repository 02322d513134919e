// What every benchmark of the delivery library starts from: the one entry they all send, and a
// folder of the benchmark's own under bench-bin with a fresh copy of rillcore.dll.
#pragma once

#include <windows.h>

#include <stdio.h>

#include <initializer_list>
#include <string>

#include "tests/rillcore/rill_client.h"

constexpr char kBenchPayload[] = "order 4711 shipped to warehouse 7, 12 items, carrier notified";
constexpr char kBenchDetail[] = "order-4711";
constexpr unsigned kBenchPayloadBytes = sizeof(kBenchPayload) - 1;

// bench-bin\<name> with a copy of bin\rillcore.dll and without the files a former run left
// (`stale`, relative to the folder); false, said on standard error, when the copy failed.
inline bool PrepareLibraryFolder(const std::string& name, std::initializer_list<const char*> stale, std::string* folder,
                                 std::string* dll) {
  *folder = BuildFolder() + "\\bench-bin\\" + name;
  CreateDirectoryA((BuildFolder() + "\\bench-bin").c_str(), nullptr);
  CreateDirectoryA(folder->c_str(), nullptr);
  for (const char* file : stale) DeleteFileA((*folder + "\\" + file).c_str());
  *dll = *folder + "\\rillcore.dll";
  if (!CopyFileA((BuildFolder() + "\\bin\\rillcore.dll").c_str(), dll->c_str(), FALSE)) {
    fprintf(stderr, "cannot copy rillcore.dll: %lu\n", GetLastError());
    return false;
  }
  return true;
}
