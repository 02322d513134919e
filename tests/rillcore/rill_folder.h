// The one fixture of the delivery library's tests: a test case's own folder with a copy of the
// product rillcore.dll, its rillcore.ini and its status file; and the one loopback receiver of
// octet-counted frames, which accepts and reads nothing until told to.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/rillcore/rill_client.h"
#include "tests/rillcore/test_files.h"

class RillFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/' || c == '.') c = '_';
    }
    ASSERT_NO_FATAL_FAILURE(MakeLibraryFolder(name, &folder_, &dll_));
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  }
  void TearDown() override {
    library_.Unload();
    WSACleanup();
  }

  void Configure(const std::string& ini) {
    std::ofstream out(folder_ + "\\rillcore.ini", std::ios::binary | std::ios::trunc);
    out << ini;
  }
  void Load() { ASSERT_TRUE(library_.Load(dll_)) << GetLastError(); }

  std::string StatusPath() const { return folder_ + "\\rillcore-status.ini"; }
  std::string Status(const std::string& section, const std::string& key) const {
    char value[512] = "";
    GetPrivateProfileStringA(section.c_str(), key.c_str(), "(missing)", value, sizeof(value), StatusPath().c_str());
    return value;
  }
  std::string Counter(const std::string& sink, const std::string& key) const { return Status("sink:" + sink, key); }
  unsigned long long StatusNumber(const std::string& section, const std::string& key) const {
    return strtoull(Status(section, key).c_str(), nullptr, 10);
  }

  std::string folder_;
  std::string dll_;
  RillLibrary library_;
};

// A loopback TCP receiver for octet-counted frames. Until Read is called it accepts and reads
// nothing: a hung collector whose buffers fill up.
class StreamReceiver {
 public:
  ~StreamReceiver() {
    for (SOCKET s : connections_) {
      if (s != INVALID_SOCKET) closesocket(s);
    }
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
  }
  // Takes loopback `port` (0: a free one) without listening on it yet: connections to it are
  // refused.
  bool Reserve(unsigned short port = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
    int length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    return true;
  }
  bool Listen(unsigned short port = 0) {
    return (listener_ != INVALID_SOCKET || Reserve(port)) && listen(listener_, 8) == 0;
  }
  unsigned short port() const { return port_; }
  // Takes the next connection into the list (waiting at most waitMs), reading nothing from it.
  bool Accept(DWORD waitMs = 5000) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener_, &readable);
    timeval wait = {static_cast<long>(waitMs / 1000), static_cast<long>(waitMs % 1000) * 1000};
    if (select(0, &readable, nullptr, nullptr, &wait) <= 0) return false;
    const SOCKET s = accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) return false;
    connections_.push_back(s);
    return true;
  }
  // Reads connection `index` until its sender closed it, `stopAt` arrived or `count` frames did
  // (waiting at most 10 s for each piece). Whole frames only: a frame cut by the sender's close
  // is left out.
  std::vector<std::string> Read(size_t index, const std::string& stopAt = "", size_t count = 0) {
    std::vector<std::string> frames;
    std::string pending;
    for (;;) {
      if (count != 0 && frames.size() >= count) return frames;
      for (;;) {
        const size_t space = pending.find(' ');
        if (space == std::string::npos) break;
        const size_t length = std::stoul(pending.substr(0, space));
        if (pending.size() < space + 1 + length) break;
        frames.push_back(pending.substr(space + 1, length));
        pending.erase(0, space + 1 + length);
        if (count != 0 && frames.size() >= count) return frames;
      }
      if (!stopAt.empty() && !frames.empty() && frames.back().find(stopAt) != std::string::npos) return frames;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(connections_.at(index), &readable);
      timeval wait = {10, 0};
      if (select(0, &readable, nullptr, nullptr, &wait) <= 0) return frames;
      static char bytes[256 * 1024];
      const int got = recv(connections_[index], bytes, sizeof(bytes), 0);
      if (got <= 0) return frames;
      pending.append(bytes, got);
    }
  }

  // Closes connection `index`, as a receiver that restarts.
  void Close(size_t index) {
    closesocket(connections_.at(index));
    connections_[index] = INVALID_SOCKET;
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  std::vector<SOCKET> connections_;
  unsigned short port_ = 0;
};

// The text after the BOM of a syslog message.
inline std::string MessageText(const std::string& message) {
  const size_t bom = message.find("\xEF\xBB\xBF");
  return bom == std::string::npos ? "" : message.substr(bom + 3);
}

// The RFC 5424 timestamp of a message: the field after "<PRI>1 ".
inline std::string MessageTime(const std::string& message) {
  const size_t start = message.find(' ');
  return start == std::string::npos ? "" : message.substr(start + 1, 24);
}

inline std::string Now() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  char text[32];
  snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
           t.wSecond, t.wMilliseconds);
  return text;
}
