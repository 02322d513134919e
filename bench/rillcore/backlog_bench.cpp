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

#include <string>

#include "bench/rillcore/bench_library.h"
#include "bench/rillcore/bench_timing.h"
#include "bench/rillcore/sink_round.h"
#include "rillcore/sinks/stream/tcp_transport.h"
#include "rillcore/sinks/stream/tls_transport.h"

using namespace jotrelay;

namespace {

// Entries per second through the library's sink; 0 when they did not all arrive.
double SinkRound(const BenchSink& receiver, int round) {
  return TimedSinkRound("backlog-bench", receiver, RoundAppName("backlog", receiver.kind, round));
}

// The frame the tcp sink sends for one entry, with this app-name.
std::string Frame(const std::string& appName) {
  const std::string message = "<14>1 2026-12-26T00:00:00.000Z - " + appName + " " + std::to_string(GetCurrentProcessId()) +
                              " " + kBenchDetail + " - \xEF\xBB\xBF" + kBenchPayload;
  return std::to_string(message.size()) + " " + message;
}

// Entries per second with one send (or one TLS record) per entry; 0 when they did not all arrive.
double RawRound(const BenchSink& receiver, const TlsSettings* tls, int round) {
  const std::string appName = RoundAppName("backlog", tls != nullptr ? "raw-tls" : "raw-tcp", round);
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
  for (int i = 0; i < kSinkEntries; ++i) {
    if (FAILED(transport.SendAll(frame.data(), static_cast<DWORD>(frame.size()), 30000))) return 0;
  }
  if (!AwaitRound(counter, "raw")) return 0;
  const double rate = kSinkEntries / Seconds(start);
  transport.Disconnect();
  return rate;
}

void Row(const char* sink, const RoundFigures& f) {
  printf("| %-11s | %14.0f | %13.0f | %5.2fx | %.2f - %.2f |\n", sink, Median(f.rates), Median(f.baseRates),
         Median(f.ratios), f.Lowest(), f.Highest());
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
  const BenchSink tls = TlsBenchSink(argv[3], argv[4], argv[5]);
  TlsSettings tlsSettings;
  snprintf(tlsSettings.caFile, sizeof(tlsSettings.caFile), "%s", argv[5]);
  snprintf(tlsSettings.serverName, sizeof(tlsSettings.serverName), "localhost");
  RoundFigures tcpFigures, tlsFigures;  // the sink's rate against the raw rate
  for (int round = 0; round < kSinkRounds; ++round) {
    const double a = SinkRound(tcp, round);
    const double b = RawRound(tcp, nullptr, round);
    const double c = SinkRound(tls, round);
    const double d = RawRound(tls, &tlsSettings, round);
    if (a == 0 || b == 0 || c == 0 || d == 0) {
      fprintf(stderr, "round %d failed\n", round);
      return 1;
    }
    tcpFigures.Add(a, b);
    tlsFigures.Add(c, d);
  }
  printf("backlog of %d entries of %u bytes end to end to rsyslogd, %d rounds by turns; entries/s from the\n"
         "first entry until rsyslogd wrote the last (median, range of the rounds' ratios)\n\n",
         kSinkEntries, kBenchPayloadBytes, kSinkRounds);
  printf("| sink        | sink entries/s | raw entries/s |  ratio | range |\n"
         "|-------------|---------------:|--------------:|-------:|-------|\n");
  Row("tcp backlog", tcpFigures);
  Row("tls backlog", tlsFigures);
  printf("\nraw: one send (tls: one TLS record) per entry on the benchmark's own connection\n");
  printf("goal: tcp and tls at least 3x raw\n");
  return 0;
}
