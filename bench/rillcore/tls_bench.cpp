// TLS sink throughput beside the TCP sink: the same entries through rillcore.dll to rsyslogd,
// once over plain TCP and once over TLS, timed from the first Finish until the receiver has
// written the last entry. Rounds are taken by turns so that a busy machine slows both alike;
// the figure is the median of the rounds' own ratios.
// Usage: tls_bench TCP_PORT TCP_RECEIVED TLS_PORT TLS_RECEIVED CA_FILE (Windows paths)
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
#include "tests/rillcore/rill_client.h"

namespace {

constexpr int kRounds = 5;
constexpr int kEntries = 10000;
constexpr DWORD kWaitMs = 120000;
const char kPayload[] = "order 4711 shipped to warehouse 7, 12 items, carrier notified";
const char kDetail[] = "order-4711";

double Round(const BenchSink& sink, int round) {
  return TimedSinkRound("tls-bench", sink, round, kEntries, kWaitMs, kDetail, kPayload);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: tls_bench TCP_PORT TCP_RECEIVED TLS_PORT TLS_RECEIVED CA_FILE\n");
    return 2;
  }
  const BenchSink tcp = {"tcp", argv[1], argv[2], ""};
  const BenchSink tls = {"tls", argv[3], argv[4], std::string("ca-file=") + argv[5] + "\r\nserver-name=localhost\r\n"};
  std::vector<double> tcpRates, tlsRates, ratios;
  for (int round = 0; round < kRounds; ++round) {
    const double a = Round(tcp, round);
    const double b = Round(tls, round);
    if (a == 0 || b == 0) {
      fprintf(stderr, "round %d failed\n", round);
      return 1;
    }
    tcpRates.push_back(a);
    tlsRates.push_back(b);
    ratios.push_back(b / a);
  }
  printf("%d entries of %u bytes per round, %d rounds by turns; entries/s from the first Finish until\n"
         "rsyslogd wrote the last entry (median)\n\n", kEntries, static_cast<unsigned>(sizeof(kPayload) - 1), kRounds);
  printf("| sink | entries/s | ratio to tcp |\n|------|----------:|-------------:|\n");
  printf("| tcp  | %9.0f | %12.2f |\n", Median(tcpRates), 1.0);
  printf("| tls  | %9.0f | %12.2f |\n", Median(tlsRates), Median(ratios));
  printf("\ngoal: tls at least 0.70 of tcp\n");
  return 0;
}
