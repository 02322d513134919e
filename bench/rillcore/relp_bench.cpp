// The relp sink's throughput beside the tcp sink's: the same entries through rillcore.dll to one
// rsyslogd, once over plain TCP and once over RELP (each message answered by the receiver), timed
// from the first Finish until the receiver has written the last entry. Rounds are taken by turns
// so that a busy machine slows both alike; the figure is the median of the rounds' own ratios,
// with their range.
// Usage: relp_bench TCP_PORT RELP_PORT RECEIVED (a Windows path)
#include <stdio.h>

#include "bench/rillcore/bench_library.h"
#include "bench/rillcore/bench_timing.h"
#include "bench/rillcore/sink_round.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: relp_bench TCP_PORT RELP_PORT RECEIVED\n");
    return 2;
  }
  const BenchSink tcp = {"tcp", argv[1], argv[3], ""};
  const BenchSink relp = {"relp", argv[2], argv[3], ""};
  RoundFigures figures;
  if (!SinkRoundsAgainst("relp-bench", tcp, relp, &figures)) return 1;
  PrintAgainstTcp("relp", figures, 0.80);
  return 0;
}
