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

#include "tests/rillcore/file_text.h"
#include "tests/rillcore/received_lines.h"
#include "tests/rillcore/rill_client.h"

// The fixture's folder (rsyslog.sh start-tls): certs\, ports, received-<port>.txt.
inline std::string TlsReceiverFolder() { return BuildFolder() + "\\tests-bin\\rillcore-tls"; }

// The fields rsyslogd wrote (facility, severity, app-name, procid, msgid, structured data, msg)
// for `appName` on that port, waiting up to `waitMs` for `count` lines.
inline std::vector<std::vector<std::string>> ReceivedFields(int port, const std::string& appName, size_t count,
                                                            DWORD waitMs = 10000) {
  const std::string path = TlsReceiverFolder() + "\\received-" + std::to_string(port) + ".txt";
  return AwaitReceivedFields(path, appName, count, waitMs);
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
