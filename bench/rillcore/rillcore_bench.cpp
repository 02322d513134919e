// Sink throughput: entries per second through RillObtain ... Finish, beside the raw platform call
// that moves the same bytes (WriteFile, sendto, send). Prints one table with the ratios.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "bench/rillcore/bench_library.h"
#include "bench/rillcore/bench_timing.h"
#include "bench/rillcore/loopback_listener.h"
#include "tests/rillcore/rill_client.h"

namespace {

constexpr int kRounds = 15;

template <typename Body>
double Round(Body& body, int entries) {
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  for (int i = 0; i < entries; ++i) body();
  return entries / Seconds(start);
}

// Many short rounds taken by turns, each ours beside raw, so that a machine that is busy with
// other work slows both sides of a pair alike; the median pair ratio is the figure. Which side
// goes first alternates from round to round, so neither always meets a warm (or a cold) cache.
template <typename Ours, typename Raw>
RoundFigures Compare(int entries, Ours ours, Raw raw) {
  RoundFigures figures;
  for (int round = 0; round < kRounds; ++round) {
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = Round(ours, entries);
      b = Round(raw, entries);
    } else {
      b = Round(raw, entries);
      a = Round(ours, entries);
    }
    figures.Add(a, b);
  }
  return figures;
}

// Accepts connections and reads everything; keeps the first bytes of each connection.
class Drain {
 public:
  bool Start() {
    return listener_.Start([this](SOCKET s) {
      std::thread([this, s] {
        char bytes[65536];
        std::string first;
        for (;;) {
          const int got = recv(s, bytes, sizeof(bytes), 0);
          if (got <= 0) break;
          if (first.size() < 4096) {
            first.append(bytes, got);
            std::lock_guard<std::mutex> hold(mutex_);
            firstBytes_ = first;
          }
        }
        closesocket(s);
      }).detach();
    });
  }
  void Stop() { listener_.Stop(); }
  unsigned short port() const { return listener_.port(); }
  std::string FirstBytes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return firstBytes_;
  }

 private:
  LoopbackListener listener_;
  std::mutex mutex_;
  std::string firstBytes_;
};

// The first octet-counted frame of a stream, count and space included.
std::string FirstFrame(const std::string& stream) {
  const size_t space = stream.find(' ');
  if (space == std::string::npos) return "";
  return stream.substr(0, space + 1 + std::stoul(stream.substr(0, space)));
}

std::string LastLine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last + "\n";
}

void Row(const char* sink, const char* raw, const RoundFigures& f) {
  printf("| %-5s | %14.0f | %-9s | %14.0f | %5.2fx | %.2f - %.2f |\n", sink, Median(f.rates), raw, Median(f.baseRates),
         Median(f.ratios), f.Lowest(), f.Highest());
}

}  // namespace

int main() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  std::string folder, dll;
  if (!PrepareLibraryFolder("rillcore-bench",
                            {"logs\\file.log", "raw.log", "floor.log", "rillcore-status.ini", "spool\\tcp.spool"}, &folder,
                            &dll)) {
    return 1;
  }

  // A UDP receiver that nobody reads: the sender's cost is what is measured.
  SOCKET udpReceiver = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in udpAddress = {};
  udpAddress.sin_family = AF_INET;
  udpAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(udpReceiver, reinterpret_cast<sockaddr*>(&udpAddress), sizeof(udpAddress));
  int length = sizeof(udpAddress);
  getsockname(udpReceiver, reinterpret_cast<sockaddr*>(&udpAddress), &length);
  Drain drain;
  if (!drain.Start()) {
    fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::ofstream ini(folder + "\\rillcore.ini", std::ios::binary | std::ios::trunc);
  ini << "[destinations]\r\nfile=file\r\nudp=udp\r\ntcp=tcp\r\ntcpcheck=tcpcheck\r\n"
      << "[sink:file]\r\ntype=file\r\npath=logs\\file.log\r\n"
      << "[sink:udp]\r\ntype=udp\r\nhost=127.0.0.1\r\nport=" << ntohs(udpAddress.sin_port) << "\r\n"
      << "[sink:tcp]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=" << drain.port() << "\r\n"
      << "[sink:tcpcheck]\r\ntype=tcp\r\nhost=127.0.0.1\r\nidle-check-ms=0\r\nport=" << drain.port() << "\r\n";
  ini.close();

  RillLibrary library;
  if (!library.Load(dll)) {
    fprintf(stderr, "cannot load %s\n", dll.c_str());
    return 1;
  }
  auto through = [&library](const char* destination) {
    return [&library, destination] { library.Send(destination, kBenchDetail, kBenchPayload); };
  };

  // The bytes each raw call moves are the very bytes the sink produced: one entry first.
  library.Send("file", kBenchDetail, kBenchPayload);
  const std::string line = LastLine(folder + "\\logs\\file.log");
  library.Send("udp", kBenchDetail, kBenchPayload);
  char datagram[4096];
  int datagramLength = recv(udpReceiver, datagram, sizeof(datagram), 0);
  u_long nonBlocking = 1;
  ioctlsocket(udpReceiver, FIONBIO, &nonBlocking);
  library.Send("tcp", kBenchDetail, kBenchPayload);
  std::string frame;
  for (int i = 0; i < 100 && frame.empty(); ++i, Sleep(10)) frame = FirstFrame(drain.FirstBytes());

  HANDLE raw = CreateFileA((folder + "\\raw.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  const RoundFigures file = Compare(20000, through("file"), [&] {
    DWORD written;
    WriteFile(raw, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  });

  // The same calls into a library that only writes the line it is handed: what is left for the
  // sink itself is the distance between the two rows.
  RillLibrary floorLibrary;
  const std::string floorDll = folder + "\\floor_rillcore.dll";
  if (!CopyFileA((BuildFolder() + "\\bench-bin\\floor_rillcore.dll").c_str(), floorDll.c_str(), FALSE) ||
      !floorLibrary.Load(floorDll)) {
    fprintf(stderr, "cannot load %s\n", floorDll.c_str());
    return 1;
  }
  const RoundFigures floor = Compare(20000, [&] { floorLibrary.Send("file", kBenchDetail, line.c_str()); }, [&] {
    DWORD written;
    WriteFile(raw, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  });
  floorLibrary.Unload();
  CloseHandle(raw);

  SOCKET udpSender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  const RoundFigures udp = Compare(2000, through("udp"), [&] {
    sendto(udpSender, datagram, datagramLength, 0, reinterpret_cast<sockaddr*>(&udpAddress), sizeof(udpAddress));
  });

  SOCKET tcpSender = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in tcpAddress = udpAddress;
  tcpAddress.sin_port = htons(drain.port());
  connect(tcpSender, reinterpret_cast<sockaddr*>(&tcpAddress), sizeof(tcpAddress));
  auto rawSend = [&] { send(tcpSender, frame.data(), static_cast<int>(frame.size()), 0); };
  const RoundFigures tcp = Compare(2000, through("tcp"), rawSend);
  const RoundFigures checked = Compare(2000, through("tcpcheck"), rawSend);

  printf("rillcore sinks: medians of %d pairs of rounds, each pair in alternating order (file 20000 entries a "
         "round, sockets 2000); %zu-byte line, %d-byte datagram, %zu-byte frame; ANSI code page %u\n",
         kRounds, line.size(), datagramLength, frame.size(), GetACP());
  printf("| sink  | rillcore ent/s | raw call  |    raw ent/s |  ratio | pair range |\n");
  printf("|-------|----------------|-----------|--------------|--------|------------|\n");
  Row("file", "WriteFile", file);
  Row("floor", "WriteFile", floor);
  Row("udp", "sendto", udp);
  Row("tcp", "send", tcp);
  Row("tcp*", "send", checked);
  printf("floor: the server's helper calls into a library that only writes the line it is handed: the most "
         "any file sink behind them can reach\n");
  printf("tcp*: idle-check-ms=0, a look for a closed peer before every send (default: after 50 ms idle)\n");
  printf("goal: ratio >= 0.95 for file, >= 0.90 for the others\n");
  fflush(stdout);
  library.Unload();
  closesocket(tcpSender);
  closesocket(udpSender);
  closesocket(udpReceiver);
  drain.Stop();
  return 0;
}
