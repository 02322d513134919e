// The relp sink's throughput beside the tcp sink's: the same entries through rillcore.dll to one
// rsyslogd, once over plain TCP and once over RELP (each message answered by the receiver), timed
// from the first Finish until the receiver has written the last entry. Rounds are taken by turns
// so that a busy machine slows both alike; the figure is the median of the rounds' own ratios,
// with their range.
// Usage: relp_bench TCP_PORT RELP_PORT RECEIVED (a Windows path)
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
  return TimedSinkRound("relp-bench", sink, round, kEntries, kWaitMs, kDetail, kPayload);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: relp_bench TCP_PORT RELP_PORT RECEIVED\n");
    return 2;
  }
  const BenchSink tcp = {"tcp", argv[1], argv[3], ""};
  const BenchSink relp = {"relp", argv[2], argv[3], ""};
  std::vector<double> tcpRates, relpRates, ratios;
  for (int round = 0; round < kRounds; ++round) {
    const double a = Round(tcp, round);
    const double b = Round(relp, round);
    if (a == 0 || b == 0) {
      fprintf(stderr, "round %d failed\n", round);
      return 1;
    }
    tcpRates.push_back(a);
    relpRates.push_back(b);
    ratios.push_back(b / a);
  }
  printf("%d entries of %u bytes per round, %d rounds by turns; entries/s from the first Finish until\n"
         "rsyslogd wrote the last entry (median, range of the rounds)\n\n",
         kEntries, static_cast<unsigned>(sizeof(kPayload) - 1), kRounds);
  printf("| sink | entries/s | ratio to tcp | ratio range |\n|------|----------:|-------------:|-------------|\n");
  printf("| tcp  | %9.0f | %12.2f |             |\n", Median(tcpRates), 1.0);
  printf("| relp | %9.0f | %12.2f | %.2f - %.2f |\n", Median(relpRates), Median(ratios),
         *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  printf("\ngoal: relp at least 0.80 of tcp\n");
  return 0;
}
