// Loopback helpers for the network sinks' tests: a proxy that a test cuts, and a port that refuses.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

// A loopback proxy between a sink and its receiver that a test cuts: both sides of the current
// link close at once, with whatever was in flight. It notes when each connection came, so a
// test can count a sink's attempts and their gaps.
class LinkProxy {
 public:
  // listenPort 0: a free port.
  explicit LinkProxy(int upstreamPort, int listenPort = 0) : upstreamPort_(upstreamPort), listenPort_(listenPort) {}
  ~LinkProxy() { Stop(); }
  bool Start() {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Address(listenPort_);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
    int length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (listen(listener_, 4) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  int port() const { return port_; }
  void Cut() { cut_ = true; }
  bool CutDone() const { return !cut_; }  // both ends of the link are reset
  int links() const { return links_; }
  // The most bytes one read from the sink's side brought, and all it brought.
  int largestRead() const { return largestRead_; }
  long long forwarded() const { return forwarded_; }
  // GetTickCount at each accepted connection, in order.
  std::vector<DWORD> AcceptTicks() {
    std::lock_guard<std::mutex> hold(ticksLock_);
    return acceptTicks_;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    listener_ = INVALID_SOCKET;
  }

 private:
  static sockaddr_in Address(int port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    return address;
  }
  static void Abort(SOCKET& s) {
    if (s == INVALID_SOCKET) return;
    linger hard = {1, 0};  // a reset, as a link that breaks
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof(hard));
    closesocket(s);
    s = INVALID_SOCKET;
  }
  void Run() {
    SOCKET client = INVALID_SOCKET, upstream = INVALID_SOCKET;
    while (!stop_) {
      if (cut_) {
        Abort(client);
        Abort(upstream);
        cut_ = false;
      }
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(listener_, &readable);
      if (client != INVALID_SOCKET) FD_SET(client, &readable);
      if (upstream != INVALID_SOCKET) FD_SET(upstream, &readable);
      timeval wait = {0, 20000};
      if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
      if (FD_ISSET(listener_, &readable)) {
        SOCKET accepted = accept(listener_, nullptr, nullptr);
        {
          std::lock_guard<std::mutex> hold(ticksLock_);
          acceptTicks_.push_back(GetTickCount());
        }
        Abort(client);
        Abort(upstream);
        client = accepted;
        upstream = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = Address(upstreamPort_);
        if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
          Abort(client);
          Abort(upstream);
        } else {
          ++links_;
        }
        continue;
      }
      for (int side = 0; side < 2; ++side) {
        SOCKET from = side == 0 ? client : upstream;
        SOCKET to = side == 0 ? upstream : client;
        if (from == INVALID_SOCKET || !FD_ISSET(from, &readable)) continue;
        char bytes[65536];
        const int got = recv(from, bytes, sizeof(bytes), 0);
        if (side == 0 && got > 0) {
          if (got > largestRead_) largestRead_ = got;
          forwarded_ += got;
        }
        bool broken = got <= 0;
        for (int sent = 0; !broken && sent < got;) {
          const int n = send(to, bytes + sent, got - sent, 0);
          if (n <= 0) broken = true;
          sent += n;
        }
        if (broken) {
          Abort(client);
          Abort(upstream);
          break;
        }
      }
    }
    Abort(client);
    Abort(upstream);
  }

  int upstreamPort_;
  int listenPort_;
  std::atomic<int> largestRead_{0};
  std::atomic<long long> forwarded_{0};
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<int> links_{0};
  std::mutex ticksLock_;
  std::vector<DWORD> acceptTicks_;
};


// A port bound and never listening, held for the case: connections to it are refused. (A port
// closed again at once could be handed to the proxy itself.)
class DeadPort {
 public:
  DeadPort() {
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    int length = sizeof(address);
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~DeadPort() { closesocket(socket_); }
  int port() const { return port_; }

 private:
  SOCKET socket_;
  int port_ = 0;
};

