// TLS sink throughput beside the TCP sink: the same entries through rillcore.dll to rsyslogd,
// once over plain TCP and once over TLS, timed from the first Finish until the receiver has
// written the last entry. Rounds are taken by turns so that a busy machine slows both alike;
// the figure is the median of the rounds' own ratios.
// Usage: tls_bench TCP_PORT TCP_RECEIVED TLS_PORT TLS_RECEIVED CA_FILE (Windows paths)
#include <stdio.h>

#include "bench/rillcore/bench_library.h"
#include "bench/rillcore/bench_timing.h"
#include "bench/rillcore/sink_round.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: tls_bench TCP_PORT TCP_RECEIVED TLS_PORT TLS_RECEIVED CA_FILE\n");
    return 2;
  }
  const BenchSink tcp = {"tcp", argv[1], argv[2], ""};
  const BenchSink tls = TlsBenchSink(argv[3], argv[4], argv[5]);
  RoundFigures figures;
  if (!SinkRoundsAgainst("tls-bench", tcp, tls, &figures)) return 1;
  PrintAgainstTcp("tls", figures, 0.70);
  return 0;
}
