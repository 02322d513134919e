// Shared by the TLS tests and their driver: where the fixture's GnuTLS receivers and
// certificates are, and RFC 5424 messages in RFC 6587 octet-counting frames.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/rillcore/rill_client.h"

// The fixture's folder (rsyslog.sh start-tls): certs\, ports, received-<port>.txt.
inline std::string TlsReceiverFolder() { return BuildFolder() + "\\tests-bin\\rillcore-tls"; }

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields rsyslogd wrote (facility, severity, app-name, procid, msgid, structured data, msg)
// for `appName` on that port, waiting up to `waitMs` for `count` lines.
inline std::vector<std::vector<std::string>> ReceivedFields(int port, const std::string& appName, size_t count,
                                                  DWORD waitMs = 10000) {
  const std::string path = TlsReceiverFolder() + "\\received-" + std::to_string(port) + ".txt";
  std::vector<std::vector<std::string>> found;
  const DWORD start = GetTickCount();
  for (;;) {
    found.clear();
    // rsyslogd may be halfway through writing the last line: only whole lines count.
    std::string text = ReadAll(path);
    text.erase(text.rfind('\n') + 1);  // no newline at all: nothing
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> fields;
      size_t from = 0;
      for (int i = 0; i < 6; ++i) {
        const size_t bar = line.find('|', from);
        if (bar == std::string::npos) break;
        fields.push_back(line.substr(from, bar - from));
        from = bar + 1;
      }
      if (fields.size() != 6 || fields[2] != appName) continue;
      fields.push_back(line.substr(from));
      found.push_back(fields);
    }
    if (found.size() >= count || GetTickCount() - start > waitMs) return found;
    Sleep(100);
  }
}

// The first of the fixture's five ports, 0 when the fixture has not written it.
inline int TlsBasePort() {
  FILE* file = fopen((TlsReceiverFolder() + "\\ports").c_str(), "rb");
  if (file == nullptr) return 0;
  int port = 0;
  if (fscanf(file, "%d", &port) != 1) port = 0;
  fclose(file);
  return port;
}

// Ports of the fixture's receivers, counted from the base port.
enum TlsReceiver { kGoodReceiver = 0, kOtherNameReceiver, kExpiredReceiver, kUntrustedReceiver, kMutualReceiver };

inline sockaddr_in Loopback(int port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// "<length> <14>1 - localhost APP PID MSGID - BOM payload": user.info, as rsyslog parses it.
inline std::string SyslogFrame(const std::string& appName, const std::string& msgId, const std::string& payload) {
  const std::string message = "<14>1 2026-12-22T00:00:00.000Z localhost " + appName + " " +
                              std::to_string(GetCurrentProcessId()) + " " + msgId + " - \xEF\xBB\xBF" + payload;
  return std::to_string(message.size()) + " " + message;
}
