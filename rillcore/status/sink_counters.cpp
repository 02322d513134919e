#include "rillcore/status/sink_counters.h"

namespace jotrelay {

const CounterField kCounterFields[12] = {
    {"delivered", &SinkCounters::delivered},   {"refused", &SinkCounters::refused},
    {"dropped", &SinkCounters::dropped},       {"truncated", &SinkCounters::truncated},
    {"reconnects", &SinkCounters::reconnects}, {"skipped-bytes", &SinkCounters::skippedBytes},
    {"tls-failures", &SinkCounters::tlsFailures}, {"resent", &SinkCounters::resent},
    {"rotations", &SinkCounters::rotations},   {"rotate-deferred", &SinkCounters::rotateDeferred},
    {"deleted-files", &SinkCounters::deletedFiles}, {"cut-lines", &SinkCounters::cutLines}};

void AddCounters(SinkCounters& into, const SinkCounters& from) {
  for (const CounterField& field : kCounterFields) into.*field.counter += from.*field.counter;
}

bool SameCounters(const SinkCounters& a, const SinkCounters& b) {
  for (const CounterField& field : kCounterFields) {
    if (a.*field.counter != b.*field.counter) return false;
  }
  return true;
}

}  // namespace jotrelay
