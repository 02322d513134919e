// What a RELP client remembers between the frames it sends and the answers it reads: which
// transaction number went with which backlog message, which of them the receiver has taken, and
// which must go again on the next connection. The backlog is the sink's (spool or memory), oldest
// first; the session only counts positions in it: message 0 is the oldest one still there.
//
// Every message sent on a connection is in the window until its "rsp" comes; only a run of
// accepted messages at the front may leave the backlog, so the backlog's head never passes a
// message the receiver has not taken. A connection that ends leaves its unanswered messages at
// the front, to be sent first, in order, on the next one. One thread (the sink's sender) uses it.
#pragma once

#include <windows.h>

#include "rillcore/sinks/stream/relp_frame.h"

namespace jotrelay {

namespace relp {

class Session {
 public:
  static constexpr DWORD kSmallestWindow = 1;
  static constexpr DWORD kLargestWindow = 1024;
  static constexpr DWORD kDefaultWindow = 128;

  // window: kSmallestWindow to kLargestWindow messages unanswered at once (checked by the
  // configuration; clamped here).
  explicit Session(DWORD window);

  // A new connection. The transaction numbers start again at openTxnr (1: receivers require it;
  // another start serves tests of the wrap), which is the "open" returned here; what was
  // unanswered on the last connection is sent again from position 0.
  DWORD Restart(DWORD openTxnr = 1);
  // The open's answer: true when it is "200" and offers "syslog"; only then may messages go.
  bool OpenAccepted() const { return opened_; }
  enum class Answer {
    kAccepted,  // the rsp of an unanswered message or of the open, code 200
    kRefused,   // a known transaction number with another code: the connection is to be ended
    kUnknown,   // a number not in flight, or answered twice: the receiver broke the protocol
  };
  // Records the receiver's "rsp" for `txnr`. The open's answer is accepted only with the offer.
  Answer Answered(DWORD txnr, unsigned code, bool offersSyslog = true);

  // Room in the window for one more message.
  bool CanSend() const { return opened_ && count_ < window_; }
  // The backlog position of the next message to send: every message in front of it is in flight
  // or answered on this connection.
  DWORD NextPosition() const { return count_; }
  // The transaction number TakeTxnr will hand out next, so that a frame can be built before the
  // number is taken: a number taken for a frame that never went out would skip one.
  DWORD UpcomingTxnr() const { return nextTxnr_; }
  // Reserves the next transaction number for the message at NextPosition(); *resend tells
  // whether that message had been sent on an earlier connection already.
  DWORD TakeTxnr(bool* resend);
  // Accepted messages at the front, which may now leave the backlog; forgets them here. The
  // caller removes exactly that many oldest messages.
  DWORD TakeAccepted();

  DWORD InFlight() const { return count_ - acceptedAtFront(); }
  DWORD window() const { return window_; }

 private:
  DWORD acceptedAtFront() const;
  DWORD Slot(DWORD position) const { return (head_ + position) % kLargestWindow; }

  DWORD window_;
  DWORD nextTxnr_ = 1;
  DWORD openTxnr_ = 0;
  bool opened_ = false;
  DWORD firstTxnr_ = 0;  // the transaction number of position 0 on this connection
  DWORD count_ = 0;      // positions with a transaction number on this connection
  DWORD head_ = 0;       // ring slot of position 0
  DWORD sentBefore_ = 0;  // positions 0.. that went out on an earlier connection
  bool accepted_[kLargestWindow] = {};
};

}  // namespace relp

}  // namespace jotrelay
