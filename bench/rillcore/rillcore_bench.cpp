// Sink throughput: entries per second through RillObtain ... Finish, beside the raw platform call
// that moves the same bytes (WriteFile, sendto, send). Prints one table with the ratios.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/rillcore/bench_timing.h"
#include "tests/rillcore/rill_client.h"

namespace {

constexpr int kRounds = 15;
const char kPayload[] = "order 4711 shipped to warehouse 7, 12 items, carrier notified";
const char kDetail[] = "order-4711";

template <typename Body>
double Round(Body& body, int entries) {
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  for (int i = 0; i < entries; ++i) body();
  return entries / Seconds(start);
}

struct Figures {
  double ours;   // entries per second, median of the rounds
  double raw;
  double ratio;  // median of the rounds' own ratios
  double lowest, highest;  // and their range
};

// Many short rounds taken by turns, each ours beside raw, so that a machine that is busy with
// other work slows both sides of a pair alike; the median pair ratio is the figure. Which side
// goes first alternates from round to round, so neither always meets a warm (or a cold) cache.
template <typename Ours, typename Raw>
Figures Compare(int entries, Ours ours, Raw raw) {
  std::vector<double> oursRates, rawRates, ratios;
  for (int round = 0; round < kRounds; ++round) {
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = Round(ours, entries);
      b = Round(raw, entries);
    } else {
      b = Round(raw, entries);
      a = Round(ours, entries);
    }
    oursRates.push_back(a);
    rawRates.push_back(b);
    ratios.push_back(a / b);
  }
  return Figures{Median(oursRates), Median(rawRates), Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                 *std::max_element(ratios.begin(), ratios.end())};
}

// Accepts connections and reads everything; keeps the first bytes of each connection.
class Drain {
 public:
  bool Start() {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener_, 4) != 0) {
      return false;
    }
    int length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        SOCKET s = accept(listener_, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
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
      }
    });
    return true;
  }
  void Stop() {
    closesocket(listener_);
    thread_.join();
  }
  unsigned short port() const { return port_; }
  std::string FirstBytes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return firstBytes_;
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  std::thread thread_;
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

void Row(const char* sink, const char* raw, const Figures& f) {
  printf("| %-5s | %14.0f | %-9s | %14.0f | %5.2f | %.2f-%.2f |\n", sink, f.ours, raw, f.raw, f.ratio, f.lowest,
         f.highest);
}

}  // namespace

int main() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const std::string folder = BuildFolder() + "\\bench-bin\\rillcore-bench";
  CreateDirectoryA((BuildFolder() + "\\bench-bin").c_str(), nullptr);
  CreateDirectoryA(folder.c_str(), nullptr);
  for (const char* stale : {"\\logs\\file.log", "\\raw.log", "\\floor.log", "\\rillcore-status.ini", "\\spool\\tcp.spool"}) {
    DeleteFileA((folder + stale).c_str());
  }
  const std::string dll = folder + "\\rillcore.dll";
  if (!CopyFileA((BuildFolder() + "\\bin\\rillcore.dll").c_str(), dll.c_str(), FALSE)) {
    fprintf(stderr, "cannot copy rillcore.dll: %lu\n", GetLastError());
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
    return [&library, destination] { library.Send(destination, kDetail, kPayload); };
  };

  // The bytes each raw call moves are the very bytes the sink produced: one entry first.
  library.Send("file", kDetail, kPayload);
  const std::string line = LastLine(folder + "\\logs\\file.log");
  library.Send("udp", kDetail, kPayload);
  char datagram[4096];
  int datagramLength = recv(udpReceiver, datagram, sizeof(datagram), 0);
  u_long nonBlocking = 1;
  ioctlsocket(udpReceiver, FIONBIO, &nonBlocking);
  library.Send("tcp", kDetail, kPayload);
  std::string frame;
  for (int i = 0; i < 100 && frame.empty(); ++i, Sleep(10)) frame = FirstFrame(drain.FirstBytes());

  HANDLE raw = CreateFileA((folder + "\\raw.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  const Figures file = Compare(20000, through("file"), [&] {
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
  const Figures floor = Compare(20000, [&] { floorLibrary.Send("file", kDetail, line.c_str()); }, [&] {
    DWORD written;
    WriteFile(raw, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  });
  floorLibrary.Unload();
  CloseHandle(raw);

  SOCKET udpSender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  const Figures udp = Compare(2000, through("udp"), [&] {
    sendto(udpSender, datagram, datagramLength, 0, reinterpret_cast<sockaddr*>(&udpAddress), sizeof(udpAddress));
  });

  SOCKET tcpSender = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in tcpAddress = udpAddress;
  tcpAddress.sin_port = htons(drain.port());
  connect(tcpSender, reinterpret_cast<sockaddr*>(&tcpAddress), sizeof(tcpAddress));
  auto rawSend = [&] { send(tcpSender, frame.data(), static_cast<int>(frame.size()), 0); };
  const Figures tcp = Compare(2000, through("tcp"), rawSend);
  const Figures checked = Compare(2000, through("tcpcheck"), rawSend);

  printf("rillcore sinks: medians of %d pairs of rounds, each pair in alternating order (file 20000 entries a "
         "round, sockets 2000); %zu-byte line, %d-byte datagram, %zu-byte frame; ANSI code page %u\n",
         kRounds, line.size(), datagramLength, frame.size(), GetACP());
  printf("| sink  | rillcore ent/s | raw call  |    raw ent/s | ratio | pair range |\n");
  printf("|-------|----------------|-----------|----------------|-------|------------|\n");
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
