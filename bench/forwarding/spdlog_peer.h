// The reference a C++ user knows: spdlog's asynchronous logger with a null sink.
#pragma once

struct PeerFigures {
  double messagesPerSecond;     // first call to the last message handled by the sink thread
  double callerMicroseconds;    // time of one logging call on the caller's thread
};

// Logs `messages` entries of three strings each and waits until the logger's thread has
// handled them all.
PeerFigures RunSpdlogPeer(int messages, const char* destination, const char* detail, const char* payload);
