// tls_send [--ca-file PATH] [--server-name NAME] [--thumbprint HEX] [--linger MS] PORT APP-NAME
//          PAYLOAD...
// The TLS transport alone: connects to 127.0.0.1:PORT, looks for what the receiver sends for
// MS milliseconds (0 by default; a renegotiation, say), sends one RFC 5424 message per payload
// in octet-counting frames, and closes with a close notify. Prints the refusal and its reason
// when the connection fails. Exit codes: 0 sent, 3 certificate refused, 4 other failure,
// 2 usage.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rillcore/sinks/stream/tls_transport.h"
#include "tests/rillcore/tls_test_support.h"

using namespace jotrelay;


int main(int argc, char** argv) {
  TlsSettings settings;
  snprintf(settings.serverName, sizeof(settings.serverName), "localhost");
  DWORD lingerMs = 0;
  int i = 1;
  for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (strcmp(argv[i], "--ca-file") == 0) {
      snprintf(settings.caFile, sizeof(settings.caFile), "%s", argv[i + 1]);
    } else if (strcmp(argv[i], "--server-name") == 0) {
      snprintf(settings.serverName, sizeof(settings.serverName), "%s", argv[i + 1]);
    } else if (strcmp(argv[i], "--linger") == 0) {
      lingerMs = strtoul(argv[i + 1], nullptr, 10);
    } else if (strcmp(argv[i], "--thumbprint") == 0) {
      snprintf(settings.clientThumbprint, sizeof(settings.clientThumbprint), "%s", argv[i + 1]);
    } else {
      break;
    }
  }
  if (argc - i < 3) {
    fprintf(stderr, "usage: tls_send [--ca-file PATH] [--server-name NAME] [--thumbprint HEX] [--linger MS] PORT APP-NAME "
            "PAYLOAD...\n");
    return 2;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 4;
  const sockaddr_in address = Loopback(atoi(argv[i]));
  const char* appName = argv[i + 1];
  TlsTransport transport(settings, nullptr, 3000);
  char problem[512] = "";
  HRESULT hr = transport.Connect(reinterpret_cast<const sockaddr*>(&address), sizeof(address), 10000, problem,
                                 sizeof(problem));
  if (FAILED(hr)) {
    printf("refused 0x%08lX: %s\n", static_cast<unsigned long>(hr), problem);
    return IsCertificateRefusal(hr) ? 3 : 4;
  }
  for (const DWORD start = GetTickCount(); GetTickCount() - start < lingerMs && SUCCEEDED(hr); Sleep(50)) {
    if (!transport.PeerStillThere()) hr = HRESULT_FROM_WIN32(WSAECONNRESET);
  }
  for (int p = i + 2; p < argc && SUCCEEDED(hr); ++p) {
    const std::string frame = SyslogFrame(appName, "-", argv[p]);
    hr = transport.SendAll(frame.data(), static_cast<DWORD>(frame.size()), 10000);
  }
  // A receiver that refuses us after the handshake closes at once; give it a moment to show.
  Sleep(300);
  const bool stillThere = transport.PeerStillThere();
  transport.Disconnect();
  if (FAILED(hr) || !stillThere) {
    printf("lost 0x%08lX: the receiver closed the connection\n", static_cast<unsigned long>(hr));
    return 4;
  }
  printf("sent %d\n", argc - i - 2);
  return 0;
}
