// Sends entries to a syslog receiver over a byte stream (TCP, or TLS over TCP) with
// octet-counting frames (RFC 6587) on one persistent connection.
//
// It never touches the network on the caller's thread: Deliver formats the message and appends
// it to the sink's backlog (the spool file, or a bounded queue in memory when the sink has no
// spool), and the sink's sending thread connects, sends the oldest messages (several to a write,
// up to 64 KB) and only then removes them. So order is kept, and a kill between a send and its
// removal sends those messages again in the next process. A clean stop (RillShutdown) sends what it can in the time it is given, then
// hands what memory still holds to the spool, or counts it dropped.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "rillcore/sinks/stream/queued_stream_sink.h"
#include "rillcore/text/byte_buffer.h"

namespace jotrelay {

class StreamSink final : public QueuedStreamSink {
 public:
  StreamSink() = default;
  // Opens the spool and starts the sending thread (see QueuedStreamSink::Start).
  [[nodiscard]] HRESULT Initialize(const StreamSettings& settings, SinkHost* host) { return Start(settings, host); }

  HRESULT Deliver(const Entry& entry, SinkCounters& counters) override;

 private:
  // The sending thread's state between its steps.
  struct Sender;

  // Sending thread.
  void SendLoop() override;
  enum class Step { kNext, kLeave };
  enum class Waiting { kMessages, kNone, kNotYet };
  Step TakeWaiting(Sender& sender, Waiting* waiting);
  Step WaitForWork(Sender& sender);
  Step Connect(Sender& sender);
  Step SendWaiting(Sender& sender);
  void SetProblem(const char* text);

  ByteBuffer message_;  // frame room, then the message
};

}  // namespace jotrelay
