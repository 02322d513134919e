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

#include "tests/rillcore/received_lines.h"
#include "tests/rillcore/rill_folder.h"
#include "tests/rillcore/test_files.h"

// The cases of rillcore_test.cpp and its neighbours use the one fixture under this name.
using RillcoreTest = RillFolderTest;

// Where the CTest fixture's rsyslogd keeps its files: ports, received.txt.
inline std::string RsyslogFolder() { return BuildFolder() + "\\tests-bin\\rillcore-rsyslog"; }

// Lines that rsyslogd wrote for `appName`, waiting up to 10 s for `count` of them.
inline std::vector<Received> ReceivedFor(const std::string& appName, size_t count) {
  return AwaitReceived(RsyslogFolder() + "\\received.txt", appName, count, 10000);
}

// The fixture rsyslogd's UDP and TCP ports; false outside CTest.
inline bool RsyslogPorts(std::string* udp, std::string* tcp) {
  std::istringstream ports(ReadAll(RsyslogFolder() + "\\ports"));
  ports >> *udp >> *tcp;
  return !tcp->empty();
}

