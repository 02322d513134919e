// What the configuration and data-folder cases need beside RillFolderTest: files written and
// listed, and values of any profile file.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/rillcore/rill_folder.h"

namespace rill_fixture {

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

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

// A value of a profile file; "(missing)" when it is not there.
inline std::string ProfileValue(const std::string& path, const std::string& section, const std::string& key) {
  char value[1024] = "";
  GetPrivateProfileStringA(section.c_str(), key.c_str(), "(missing)", value, sizeof(value), path.c_str());
  return value;
}

class LibraryFolderTest : public RillFolderTest {
 protected:
  std::string Status(const std::string& section, const std::string& key) const {
    return ProfileValue(StatusPath(), section, key);
  }
  std::string Counter(const std::string& sink, const std::string& key) const { return Status("sink:" + sink, key); }
};

}  // namespace rill_fixture
