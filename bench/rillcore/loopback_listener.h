// A TCP listener on a loopback port the system chooses, for the benchmarks' own receivers: each
// connection it accepts is handed over on the listener's thread, until Stop.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <thread>

class LoopbackListener {
 public:
  bool Start(std::function<void(SOCKET)> accepted) {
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
    thread_ = std::thread([this, accepted] {
      for (;;) {
        const SOCKET s = accept(listener_, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        accepted(s);
      }
    });
    return true;
  }
  // Closes the listener; the connections it handed over are their owners' to close.
  void Stop() {
    closesocket(listener_);
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  std::thread thread_;
};
