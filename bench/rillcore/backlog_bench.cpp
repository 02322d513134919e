// A backlog end to end: 10,000 entries through rillcore.dll's tcp and tls sinks to rsyslogd,
// which the sink's sending thread writes several to a write, beside the same 10,000 frames sent
// one send (or one TLS record) per entry on a connection of the benchmark's own; each timed from
// the first entry until rsyslogd has written the last. Rounds are taken by turns so that a busy
// machine slows both alike; the figure is the median of the rounds' own ratios, with their range.
// Usage: backlog_bench TCP_PORT TCP_RECEIVED TLS_PORT TLS_RECEIVED CA_FILE (Windows paths)
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "bench/rillcore/bench_timing.h"
#include "bench/rillcore/sink_round.h"
#include "rillcore/sinks/stream/tcp_transport.h"
#include "rillcore/sinks/stream/tls_transport.h"
#include "tests/rillcore/rill_client.h"

using namespace jotrelay;

namespace {

constexpr int kRounds = 5;
constexpr int kEntries = 10000;
constexpr DWORD kWaitMs = 120000;
const char kPayload[] = "order 4711 shipped to warehouse 7, 12 items, carrier notified";
const char kDetail[] = "order-4711";

std::string AppName(const char* what, int round) {
  return std::string("backlog-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(round);
}

bool AwaitAll(ReceivedCounter& counter, const char* what) {
  const DWORD waitStart = GetTickCount();
  while (counter.Count() < kEntries) {
    if (GetTickCount() - waitStart > kWaitMs) {
      fprintf(stderr, "%s: %d of %d entries arrived\n", what, counter.Count(), kEntries);
      return false;
    }
    Sleep(2);
  }
  return true;
}

// Entries per second through the library's sink; 0 when they did not all arrive.
double SinkRound(const BenchSink& receiver, int round) {
  const std::string folder = BuildFolder() + "\\bench-bin\\backlog-bench-" + receiver.kind;
  CreateDirectoryA(folder.c_str(), nullptr);
  const std::string dll = folder + "\\rillcore.dll";
  if (!CopyFileA((BuildFolder() + "\\bin\\rillcore.dll").c_str(), dll.c_str(), FALSE)) return 0;
  DeleteFileA((folder + "\\rillcore-status.ini").c_str());
  const std::string appName = AppName(receiver.kind, round);
  {
    std::ofstream ini(folder + "\\rillcore.ini", std::ios::binary | std::ios::trunc);
    ini << "[destinations]\r\nevents=net\r\n[sink:net]\r\ntype=" << receiver.kind << "\r\nhost=127.0.0.1\r\nport="
        << receiver.port << "\r\napp-name=" << appName << "\r\n" << receiver.extra;
  }
  ReceivedCounter counter(receiver.received, appName);
  RillLibrary library;
  if (!library.Load(dll)) return 0;
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  for (int i = 0; i < kEntries; ++i) {
    if (FAILED(library.Send("events", kDetail, kPayload))) return 0;
  }
  if (!AwaitAll(counter, receiver.kind)) return 0;
  const double rate = kEntries / Seconds(start);
  library.Unload();
  return rate;
}

// The frame the tcp sink sends for one entry, with this app-name.
std::string Frame(const std::string& appName) {
  const std::string message = "<14>1 2026-12-26T00:00:00.000Z - " + appName + " " + std::to_string(GetCurrentProcessId()) +
                              " " + kDetail + " - \xEF\xBB\xBF" + kPayload;
  return std::to_string(message.size()) + " " + message;
}

// Entries per second with one send (or one TLS record) per entry; 0 when they did not all arrive.
double RawRound(const BenchSink& receiver, const TlsSettings* tls, int round) {
  const std::string appName = AppName(tls != nullptr ? "raw-tls" : "raw-tcp", round);
  const std::string frame = Frame(appName);
  ReceivedCounter counter(receiver.received, appName);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(atoi(receiver.port.c_str())));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  TcpTransport tcp(nullptr, 3000);
  TlsTransport secure(tls != nullptr ? *tls : TlsSettings(), nullptr, 3000);
  StreamTransport& transport = tls != nullptr ? static_cast<StreamTransport&>(secure) : tcp;
  char problem[256] = "";
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  if (FAILED(transport.Connect(reinterpret_cast<sockaddr*>(&address), sizeof(address), 10000, problem, sizeof(problem)))) {
    fprintf(stderr, "raw connect: %s\n", problem);
    return 0;
  }
  for (int i = 0; i < kEntries; ++i) {
    if (FAILED(transport.SendAll(frame.data(), static_cast<DWORD>(frame.size()), 30000))) return 0;
  }
  if (!AwaitAll(counter, "raw")) return 0;
  const double rate = kEntries / Seconds(start);
  transport.Disconnect();
  return rate;
}

void Row(const char* sink, const std::vector<double>& ours, const std::vector<double>& raw,
         const std::vector<double>& ratios) {
  printf("| %-4s | %14.0f | %13.0f | %5.2f | %.2f - %.2f |\n", sink, Median(ours), Median(raw), Median(ratios),
         *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: backlog_bench TCP_PORT TCP_RECEIVED TLS_PORT TLS_RECEIVED CA_FILE\n");
    return 2;
  }
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const BenchSink tcp = {"tcp", argv[1], argv[2], ""};
  const BenchSink tls = {"tls", argv[3], argv[4], std::string("ca-file=") + argv[5] + "\r\nserver-name=localhost\r\n"};
  TlsSettings tlsSettings;
  snprintf(tlsSettings.caFile, sizeof(tlsSettings.caFile), "%s", argv[5]);
  snprintf(tlsSettings.serverName, sizeof(tlsSettings.serverName), "localhost");
  std::vector<double> tcpSink, tcpRaw, tcpRatios, tlsSink, tlsRaw, tlsRatios;
  for (int round = 0; round < kRounds; ++round) {
    const double a = SinkRound(tcp, round);
    const double b = RawRound(tcp, nullptr, round);
    const double c = SinkRound(tls, round);
    const double d = RawRound(tls, &tlsSettings, round);
    if (a == 0 || b == 0 || c == 0 || d == 0) {
      fprintf(stderr, "round %d failed\n", round);
      return 1;
    }
    tcpSink.push_back(a);
    tcpRaw.push_back(b);
    tcpRatios.push_back(a / b);
    tlsSink.push_back(c);
    tlsRaw.push_back(d);
    tlsRatios.push_back(c / d);
  }
  printf("backlog of %d entries of %u bytes end to end to rsyslogd, %d rounds by turns; entries/s from the\n"
         "first entry until rsyslogd wrote the last (median, range of the rounds' ratios)\n\n",
         kEntries, static_cast<unsigned>(sizeof(kPayload) - 1), kRounds);
  printf("| sink | sink entries/s | raw entries/s | ratio | range |\n|------|---------------:|--------------:|------:|-------|\n");
  Row("tcp", tcpSink, tcpRaw, tcpRatios);
  Row("tls", tlsSink, tlsRaw, tlsRatios);
  printf("\nraw: one send (tls: one TLS record) per entry on the benchmark's own connection\n");
  printf("goal: tcp and tls at least 3x raw\n");
  return 0;
}
