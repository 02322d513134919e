// A scratch folder with a copy of the product rillcore.dll, for cases that load the library in
// process: each case writes its own rillcore.ini, sends, unloads and reads what was written.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rill_client.h"

namespace rill_fixture {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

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

// A value of a profile file; "(missing)" when it is not there.
inline std::string ProfileValue(const std::string& path, const std::string& section, const std::string& key) {
  char value[1024] = "";
  GetPrivateProfileStringA(section.c_str(), key.c_str(), "(missing)", value, sizeof(value), path.c_str());
  return value;
}

// A loopback TCP port with nobody listening: bound once to learn a free one, then closed.
inline unsigned short FreeTcpPort() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int length = sizeof(address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(probe);
  WSACleanup();
  return ntohs(address.sin_port);
}

class LibraryFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/' || c == '.') c = '_';
    }
    const std::string root = BuildFolder() + "\\tests-bin\\rillcore-scratch";
    CreateDirectoryA(root.c_str(), nullptr);
    folder_ = root + "\\" + name;
    RemoveTree(folder_);
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr)) << folder_ << " " << GetLastError();
    dll_ = folder_ + "\\rillcore.dll";
    const std::string product = BuildFolder() + "\\bin\\rillcore.dll";
    ASSERT_TRUE(CopyFileA(product.c_str(), dll_.c_str(), FALSE)) << product << " " << GetLastError();
  }

  void Configure(const std::string& ini) { WriteText(folder_ + "\\rillcore.ini", ini); }
  void Load() { ASSERT_TRUE(library_.Load(dll_)) << GetLastError(); }

  std::string Status(const std::string& section, const std::string& key) {
    return ProfileValue(folder_ + "\\rillcore-status.ini", section, key);
  }
  std::string Counter(const std::string& sink, const std::string& key) { return Status("sink:" + sink, key); }

  std::string folder_;
  std::string dll_;
  RillLibrary library_;
};

}  // namespace rill_fixture
