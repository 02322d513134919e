// Files of a test case: read whole, split into lines, written, listed and removed; and the
// scratch folder with a copy of the product library that each case works in.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rillcore/file_text.h"
#include "tests/rillcore/rill_client.h"

inline bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

inline void RemoveTree(const std::string& folder) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        DeleteFileA(path.c_str());
      }
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  RemoveDirectoryA(folder.c_str());
}

// Every file under `folder`, as paths relative to it.
inline void ListFiles(const std::string& folder, const std::string& prefix, std::vector<std::string>* files) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ListFiles(folder + "\\" + name, prefix + name + "\\", files);
    } else {
      files->push_back(prefix + name);
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

inline std::vector<std::string> FilesUnder(const std::string& folder) {
  std::vector<std::string> files;
  ListFiles(folder, "", &files);
  return files;
}

// A fresh, empty folder `name` under tests-bin\rillcore-scratch.
inline void MakeScratchFolder(const std::string& name, std::string* folder) {
  const std::string root = BuildFolder() + "\\tests-bin\\rillcore-scratch";
  CreateDirectoryA(root.c_str(), nullptr);
  *folder = root + "\\" + name;
  RemoveTree(*folder);
  ASSERT_TRUE(CreateDirectoryA(folder->c_str(), nullptr)) << *folder << " " << GetLastError();
}

// A fresh folder `name` under tests-bin\rillcore-scratch with a copy of the product rillcore.dll.
inline void MakeLibraryFolder(const std::string& name, std::string* folder, std::string* dll) {
  ASSERT_NO_FATAL_FAILURE(MakeScratchFolder(name, folder));
  *dll = *folder + "\\rillcore.dll";
  const std::string product = BuildFolder() + "\\bin\\rillcore.dll";
  ASSERT_TRUE(CopyFileA(product.c_str(), dll->c_str(), FALSE)) << product << " " << GetLastError();
}
