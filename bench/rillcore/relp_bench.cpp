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
#include "tests/rillcore/rill_client.h"

namespace {

constexpr int kRounds = 5;
constexpr int kEntries = 10000;
constexpr DWORD kWaitMs = 120000;
const char kPayload[] = "order 4711 shipped to warehouse 7, 12 items, carrier notified";
const char kDetail[] = "order-4711";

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

struct Sink {
  const char* kind;
  std::string port;
  std::string received;
  std::string extra;  // further ini keys
};

// Entries per second for one round, 0 when they did not all arrive.
double Round(const Sink& sink, int round) {
  const std::string folder = BuildFolder() + "\\bench-bin\\relp-bench-" + sink.kind;
  CreateDirectoryA(folder.c_str(), nullptr);
  const std::string dll = folder + "\\rillcore.dll";
  if (!CopyFileA((BuildFolder() + "\\bin\\rillcore.dll").c_str(), dll.c_str(), FALSE)) return 0;
  DeleteFileA((folder + "\\rillcore-status.ini").c_str());
  const std::string appName = std::string("bench-") + sink.kind + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(round);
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
  for (int i = 0; i < kEntries; ++i) {
    if (FAILED(library.Send("events", kDetail, kPayload))) return 0;
  }
  const DWORD waitStart = GetTickCount();
  while (counter.Count() < kEntries) {
    if (GetTickCount() - waitStart > kWaitMs) {
      fprintf(stderr, "%s: %d of %d entries arrived\n", sink.kind, counter.Count(), kEntries);
      return 0;
    }
    Sleep(2);
  }
  const double rate = kEntries / Seconds(start);
  library.Unload();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: relp_bench TCP_PORT RELP_PORT RECEIVED\n");
    return 2;
  }
  const Sink tcp = {"tcp", argv[1], argv[3], ""};
  const Sink relp = {"relp", argv[2], argv[3], ""};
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
