// What the sink benchmarks against rsyslogd share: counting what a receiver wrote, the rounds of
// entries (kSinkRounds of kSinkEntries, each allowed kSinkWaitMs to arrive), and one timed round
// through rillcore.dll to a receiver.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <stdio.h>

#include <fstream>
#include <string>

#include "bench/rillcore/bench_library.h"
#include "bench/rillcore/bench_timing.h"
#include "tests/rillcore/rill_client.h"

constexpr int kSinkRounds = 5;
constexpr int kSinkEntries = 10000;
constexpr DWORD kSinkWaitMs = 120000;

// Counts the lines a receiver wrote for one app-name, reading on from where it stopped.
class ReceivedCounter {
 public:
  ReceivedCounter(const std::string& path, const std::string& appName) : path_(path), marker_("|" + appName + "|") {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    offset_ = in ? static_cast<long long>(in.tellg()) : 0;
  }
  int Count() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return count_;
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset_ += static_cast<long long>(line.size()) + 1;
      if (line.find(marker_) != std::string::npos) ++count_;
    }
    return count_;
  }

 private:
  std::string path_;
  std::string marker_;
  long long offset_ = 0;
  int count_ = 0;
};

// Whether all kSinkEntries of a round arrived within kSinkWaitMs; when not, how many did is said
// on standard error under `what`.
inline bool AwaitRound(ReceivedCounter& counter, const char* what) {
  const DWORD waitStart = GetTickCount();
  while (counter.Count() < kSinkEntries) {
    if (GetTickCount() - waitStart > kSinkWaitMs) {
      fprintf(stderr, "%s: %d of %d entries arrived\n", what, counter.Count(), kSinkEntries);
      return false;
    }
    Sleep(2);
  }
  return true;
}

// The app-name of one round, <prefix>-<what>-<process id>-<round>: a round counts only its own lines.
inline std::string RoundAppName(const char* prefix, const char* what, int round) {
  return std::string(prefix) + "-" + what + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(round);
}

struct BenchSink {
  const char* kind;
  std::string port;
  std::string received;
  std::string extra;  // further ini keys
};

// The tls sink to a receiver whose certificate the CA file vouches for, under the name localhost.
inline BenchSink TlsBenchSink(const char* port, const char* received, const char* caFile) {
  return {"tls", port, received, std::string("ca-file=") + caFile + "\r\nserver-name=localhost\r\n"};
}

// Entries per second for one round of kSinkEntries entries under `appName` through a fresh copy of
// rillcore.dll in bench-bin\<bench>-<kind>, 0 when they did not all arrive within kSinkWaitMs.
inline double TimedSinkRound(const char* bench, const BenchSink& sink, const std::string& appName) {
  std::string folder, dll;
  if (!PrepareLibraryFolder(std::string(bench) + "-" + sink.kind, {"rillcore-status.ini"}, &folder, &dll)) return 0;
  {
    std::ofstream ini(folder + "\\rillcore.ini", std::ios::binary | std::ios::trunc);
    ini << "[destinations]\r\nevents=net\r\n[sink:net]\r\ntype=" << sink.kind << "\r\nhost=127.0.0.1\r\nport="
        << sink.port << "\r\napp-name=" << appName << "\r\n" << sink.extra;
  }
  ReceivedCounter counter(sink.received, appName);
  RillLibrary library;
  if (!library.Load(dll)) return 0;
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  for (int i = 0; i < kSinkEntries; ++i) {
    if (FAILED(library.Send("events", kBenchDetail, kBenchPayload))) return 0;
  }
  if (!AwaitRound(counter, sink.kind)) return 0;
  const double rate = kSinkEntries / Seconds(start);
  library.Unload();
  return rate;
}

// kSinkRounds rounds through `base` and then `sink`, by turns, each a TimedSinkRound with the
// app-name prefix "bench"; false, with the round named on standard error, when one failed.
inline bool SinkRoundsAgainst(const char* bench, const BenchSink& base, const BenchSink& sink, RoundFigures* figures) {
  for (int round = 0; round < kSinkRounds; ++round) {
    const double a = TimedSinkRound(bench, base, RoundAppName("bench", base.kind, round));
    const double b = TimedSinkRound(bench, sink, RoundAppName("bench", sink.kind, round));
    if (a == 0 || b == 0) {
      fprintf(stderr, "round %d failed\n", round);
      return false;
    }
    figures->Add(b, a);
  }
  return true;
}

// The table of one sink against tcp, both timed to rsyslogd: the median rates, the median of the
// rounds' ratios and their range, and the goal.
inline void PrintAgainstTcp(const char* sink, const RoundFigures& figures, double goal) {
  printf("%d entries of %u bytes per round, %d rounds by turns; entries/s from the first Finish until\n"
         "rsyslogd wrote the last entry (median, range of the rounds)\n\n",
         kSinkEntries, kBenchPayloadBytes, kSinkRounds);
  printf("| sink | entries/s | ratio to tcp | ratio range |\n|------|----------:|-------------:|-------------|\n");
  printf("| tcp  | %9.0f | %12.2f |             |\n", Median(figures.baseRates), 1.0);
  printf("| %-4s | %9.0f | %11.2fx | %.2f - %.2f |\n", sink, Median(figures.rates), Median(figures.ratios),
         figures.Lowest(), figures.Highest());
  printf("\ngoal: %s at least %.2f of tcp\n", sink, goal);
}
