// Shared by the delivery library's test programs that talk to the CTest fixture's rsyslogd: the
// one fixture (rill_folder.h) and the lines rsyslogd wrote.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/rillcore/rill_folder.h"
#include "tests/rillcore/test_files.h"

// The cases of rillcore_test.cpp and its neighbours use the one fixture under this name.
using RillcoreTest = RillFolderTest;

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

