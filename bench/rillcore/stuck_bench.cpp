// What a stuck receiver costs the caller: Finish on a TCP sink whose receiver accepts and never
// reads (its buffers filled first), beside the same sink kind with a receiver that reads
// everything, in one run, by turns. Prints one table with the ratio.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/rillcore/bench_library.h"
#include "bench/rillcore/bench_timing.h"
#include "bench/rillcore/loopback_listener.h"
#include "tests/rillcore/rill_client.h"

namespace {

constexpr int kRounds = 15;
constexpr int kEntries = 2000;

// A loopback listener. reading: every connection is read to its end on a thread of its own;
// otherwise connections are accepted and held, never read.
class Receiver {
 public:
  bool Start(bool reading) {
    return listener_.Start([this, reading](SOCKET s) {
      held_.push_back(s);
      if (!reading) return;
      std::thread([this, s] {
        static thread_local char bytes[65536];
        for (;;) {
          const int got = recv(s, bytes, sizeof(bytes), 0);
          if (got <= 0) break;
          received_ += static_cast<unsigned>(got);
        }
      }).detach();
    });
  }
  // Closes the listener; the held connections stay open until the process ends.
  void Stop() { listener_.Stop(); }
  unsigned short port() const { return listener_.port(); }

 private:
  LoopbackListener listener_;
  std::vector<SOCKET> held_;
  std::atomic<unsigned long long> received_{0};
};

double Round(RillLibrary& library, const char* destination) {
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  for (int i = 0; i < kEntries; ++i) library.Send(destination, kBenchDetail, kBenchPayload);
  return kEntries / Seconds(start);
}

unsigned long long StatusCounter(const std::string& status, const char* sink, const char* key) {
  char value[64] = "";
  GetPrivateProfileStringA(sink, key, "0", value, sizeof(value), status.c_str());
  return strtoull(value, nullptr, 10);
}

}  // namespace

int main() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  std::string folder, dll;
  if (!PrepareLibraryFolder("rillcore-stuck-bench",
                            {"rillcore-status.ini", "spool\\stuck.spool", "spool\\reading.spool"}, &folder, &dll)) {
    return 1;
  }
  Receiver stuck, reading;
  if (!stuck.Start(false) || !reading.Start(true)) {
    fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::ofstream ini(folder + "\\rillcore.ini", std::ios::binary | std::ios::trunc);
  ini << "[destinations]\r\nstuck=stuck\r\nreading=reading\r\nfill=stuck\r\n"
      << "[sink:stuck]\r\ntype=tcp\r\nhost=127.0.0.1\r\nmax-message=65536\r\nspool-limit-mb=512\r\nport=" << stuck.port()
      << "\r\n"
      << "[sink:reading]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=" << reading.port() << "\r\n";
  ini.close();

  RillLibrary library;
  if (!library.Load(dll)) {
    fprintf(stderr, "cannot load %s\n", dll.c_str());
    return 1;
  }
  // Fill the loopback buffers towards the stuck receiver, so that its sender is blocked in a
  // send for the whole run.
  const std::string big(60000, 'f');
  for (int i = 0; i < 600; ++i) library.Send("stuck", kBenchDetail, big.c_str());
  Sleep(2000);

  std::vector<double> stuckRates, readingRates, ratios;
  for (int round = 0; round < kRounds; ++round) {
    const double a = Round(library, "stuck");
    const double b = Round(library, "reading");
    stuckRates.push_back(a);
    readingRates.push_back(b);
    ratios.push_back(b / a);  // time per Finish, stuck over reading
  }
  library.Unload();
  const std::string status = folder + "\\rillcore-status.ini";
  printf("rillcore Finish on a tcp sink: medians of %d rounds by turns, %d entries a round\n", kRounds, kEntries);
  printf("| receiver          | Finish/s | us per Finish |\n");
  printf("|-------------------|----------|---------------|\n");
  printf("| reads everything  | %8.0f | %13.1f |\n", Median(readingRates), 1e6 / Median(readingRates));
  printf("| accepts, no reads | %8.0f | %13.1f |\n", Median(stuckRates), 1e6 / Median(stuckRates));
  printf("ratio (time per Finish, stuck / reading): %.2f   goal: <= 1.50\n", Median(ratios));
  printf("at the end: stuck sink %llu pending, %llu delivered; reading sink %llu pending, %llu delivered\n",
         StatusCounter(status, "sink:stuck", "pending"), StatusCounter(status, "sink:stuck", "delivered"),
         StatusCounter(status, "sink:reading", "pending"), StatusCounter(status, "sink:reading", "delivered"));
  fflush(stdout);
  stuck.Stop();
  reading.Stop();
  // Held connections and reader threads end with the process.
  ExitProcess(0);
}
