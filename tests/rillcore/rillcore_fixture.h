// Shared by the delivery library's test programs: scratch folders beside a copy of the product
// rillcore.dll, file helpers, a TCP frame receiver of our own, and the lines the CTest fixture's
// rsyslogd wrote.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/rillcore/rill_client.h"
#include "tests/rillcore/test_files.h"

inline std::string TestName() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// A folder with a copy of the product library, and optionally its rillcore.ini.
class RillcoreTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string name = TestName();
    for (char& c : name) {
      if (c == '/' || c == '.') c = '_';
    }
    ASSERT_NO_FATAL_FAILURE(MakeLibraryFolder(name, &folder_, &dll_));
  }

  void Configure(const std::string& ini) { WriteText(folder_ + "\\rillcore.ini", ini); }
  void Load() { ASSERT_TRUE(library_.Load(dll_)) << GetLastError(); }

  std::string Status(const std::string& section, const std::string& key) {
    char value[512] = "";
    GetPrivateProfileStringA(section.c_str(), key.c_str(), "(missing)", value, sizeof(value),
                             (folder_ + "\\rillcore-status.ini").c_str());
    return value;
  }
  std::string Counter(const std::string& sink, const std::string& key) { return Status("sink:" + sink, key); }

  std::string folder_;
  std::string dll_;
  RillLibrary library_;
};

// A loopback TCP receiver that reads octet-counted frames.
class FrameReceiver {
 public:
  ~FrameReceiver() { Stop(); }
  // Port 0 picks a free one.
  bool Listen(unsigned short port) {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
    int length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    return listen(listener_, 4) == 0;
  }
  unsigned short port() const { return port_; }
  // Accepts the next connection (waiting at most 5 s) and makes it the current one.
  bool Accept() {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener_, &readable);
    timeval wait = {5, 0};
    if (select(0, &readable, nullptr, nullptr, &wait) <= 0) return false;
    CloseConnection();
    connection_ = accept(listener_, nullptr, nullptr);
    return connection_ != INVALID_SOCKET;
  }
  // Reads `count` frames from the current connection, waiting at most 5 s for each piece.
  std::vector<std::string> Read(size_t count) {
    std::vector<std::string> frames;
    while (frames.size() < count) {
      const size_t space = pending_.find(' ');
      if (space != std::string::npos) {
        const size_t length = std::stoul(pending_.substr(0, space));
        if (pending_.size() >= space + 1 + length) {
          frames.push_back(pending_.substr(space + 1, length));
          pending_.erase(0, space + 1 + length);
          continue;
        }
      }
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(connection_, &readable);
      timeval wait = {5, 0};
      if (select(0, &readable, nullptr, nullptr, &wait) <= 0) break;
      char bytes[65536];
      const int got = recv(connection_, bytes, sizeof(bytes), 0);
      if (got <= 0) break;
      pending_.append(bytes, got);
    }
    return frames;
  }
  void CloseConnection() {
    if (connection_ != INVALID_SOCKET) closesocket(connection_);
    connection_ = INVALID_SOCKET;
    pending_.clear();
  }
  void Stop() {
    CloseConnection();
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    listener_ = INVALID_SOCKET;
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET connection_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  std::string pending_;
};

// The text after the BOM of a syslog message.
inline std::string MessageText(const std::string& message) {
  const size_t bom = message.find("\xEF\xBB\xBF");
  return bom == std::string::npos ? "" : message.substr(bom + 3);
}

struct Received {
  std::string facility, severity, appName, procId, msgId, structuredData, msg;
};

// Where the CTest fixture's rsyslogd keeps its files: ports, received.txt.
inline std::string RsyslogFolder() { return BuildFolder() + "\\tests-bin\\rillcore-rsyslog"; }

// Lines that rsyslogd wrote for `appName`, waiting up to 10 s for `count` of them.
inline std::vector<Received> ReceivedFor(const std::string& appName, size_t count) {
  const std::string path = RsyslogFolder() + "\\received.txt";
  std::vector<Received> found;
  for (int attempt = 0; attempt < 100; ++attempt) {
    found.clear();
    for (const std::string& line : Lines(ReadAll(path))) {
      std::vector<std::string> fields;
      size_t from = 0;
      for (int i = 0; i < 6; ++i) {
        const size_t bar = line.find('|', from);
        if (bar == std::string::npos) break;
        fields.push_back(line.substr(from, bar - from));
        from = bar + 1;
      }
      if (fields.size() != 6 || fields[2] != appName) continue;
      found.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], line.substr(from)});
    }
    if (found.size() >= count) break;
    Sleep(100);
  }
  return found;
}

// The fixture rsyslogd's UDP and TCP ports; false outside CTest.
inline bool RsyslogPorts(std::string* udp, std::string* tcp) {
  std::istringstream ports(ReadAll(RsyslogFolder() + "\\ports"));
  ports >> *udp >> *tcp;
  return !tcp->empty();
}

