// jotsend's standard input: one entry per UTF-8 line, sent in batches, every line accounted for.
#pragma once

#include "tools/jotsend/relay.h"

namespace jotrelay {

// The most lines one SubmitLogEntries call carries.
constexpr int kBatchLines = 1000;

// Reads standard input to its end, line by line (a line may be of any length), and sends the
// entries in batches of up to batchLines lines. Returns the exit code: 0 only when every line
// went.
int SubmitStandardInput(Relay& relay, int batchLines);

}  // namespace jotrelay
