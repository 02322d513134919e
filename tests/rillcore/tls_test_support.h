// Shared by the TLS tests and their driver: where the fixture's GnuTLS receivers and
// certificates are, and RFC 5424 messages in RFC 6587 octet-counting frames.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

// A Linux path as Wine sees it, on drive Z:.
inline std::string TlsWindowsPath(const std::string& linux) {
  std::string path = "Z:" + linux;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// The fixture's folder (rsyslog.sh start-tls): certs\, ports, received-<port>.txt.
inline std::string TlsReceiverFolder() {
  char linux[MAX_PATH] = "";
  GetEnvironmentVariableA("JOTRELAY_BUILD_DIR", linux, sizeof(linux));
  return TlsWindowsPath(linux) + "\\tests-bin\\rillcore-tls";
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
