// Sends entries to a RELP receiver (RELP version 0 as receivers speak it, over TCP or TLS), so
// that a message leaves the backlog only once the receiver has answered "200" for it.
//
// As for a tcp sink, Deliver formats the message and appends it to the backlog (the spool file,
// or a bounded queue in memory without one), and the sink's own thread does all network work.
// That thread keeps up to `window` messages in flight on one session, several frames to a write,
// and removes the oldest messages as their answers come. When a session ends (the receiver died,
// closed, or the link broke), the unanswered messages stay at the front of the backlog and go
// first, in order, on the next session. So every message arrives at least once; only messages
// sent again ("resent") can arrive twice.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "rillcore/sinks/stream/queued_stream_sink.h"
#include "rillcore/sinks/stream/relp_session.h"
#include "rillcore/text/byte_buffer.h"

namespace jotrelay {

class RelpSink final : public QueuedStreamSink {
 public:
  RelpSink() = default;
  // Opens the spool and starts the sending thread (see QueuedStreamSink::Start).
  // settings.makeTransport makes its byte stream (TCP or TLS); window: 1 to 1024 messages
  // unanswered at once.
  [[nodiscard]] HRESULT Initialize(const StreamSettings& settings, DWORD window, SinkHost* host);

  HRESULT Deliver(const Entry& entry, SinkCounters& counters) override;

 private:
  // Sending thread.
  class Sender;  // the thread's own state: connection, session, parser
  void SendLoop() override;

  DWORD window_ = relp::Session::kDefaultWindow;
  ByteBuffer message_;  // delivery thread: the message being appended
};

}  // namespace jotrelay
