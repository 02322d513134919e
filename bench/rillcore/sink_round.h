// What the sink benchmarks share: counting what a receiver wrote, and one timed round of entries
// through rillcore.dll to a receiver.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <stdio.h>

#include <fstream>
#include <string>

#include "bench/rillcore/bench_timing.h"
#include "tests/rillcore/rill_client.h"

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

struct BenchSink {
  const char* kind;
  std::string port;
  std::string received;
  std::string extra;  // further ini keys
};

// Entries per second for one round of `entries` entries through a fresh copy of rillcore.dll in
// bench-bin\<bench>-<kind>, 0 when they did not all arrive within waitMs.
inline double TimedSinkRound(const char* bench, const BenchSink& sink, int round, int entries, DWORD waitMs,
                             const char* detail, const char* payload) {
  const std::string folder = BuildFolder() + "\\bench-bin\\" + bench + "-" + sink.kind;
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
  for (int i = 0; i < entries; ++i) {
    if (FAILED(library.Send("events", detail, payload))) return 0;
  }
  const DWORD waitStart = GetTickCount();
  while (counter.Count() < entries) {
    if (GetTickCount() - waitStart > waitMs) {
      fprintf(stderr, "%s: %d of %d entries arrived\n", sink.kind, counter.Count(), entries);
      return 0;
    }
    Sleep(2);
  }
  const double rate = entries / Seconds(start);
  library.Unload();
  return rate;
}

