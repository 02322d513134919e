// What the configuration and data-folder cases need beside RillFolderTest: the file helpers of
// test_files.h under this namespace, and values of any profile file.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/rillcore/rill_folder.h"

namespace rill_fixture {

using ::Exists;
using ::FilesUnder;
using ::WriteText;

// A value of a profile file; "(missing)" when it is not there.
inline std::string ProfileValue(const std::string& path, const std::string& section, const std::string& key) {
  char value[1024] = "";
  GetPrivateProfileStringA(section.c_str(), key.c_str(), "(missing)", value, sizeof(value), path.c_str());
  return value;
}

using LibraryFolderTest = RillFolderTest;

}  // namespace rill_fixture
