#include "rillcore/sinks/stream/relp_session.h"

namespace jotrelay {

namespace relp {

namespace {

// How far `txnr` lies after `first` in the numbering, which starts again at 1 after the largest.
DWORD Distance(DWORD first, DWORD txnr) { return txnr >= first ? txnr - first : txnr + kLargestTxnr - first; }

}  // namespace

Session::Session(DWORD window)
    : window_(window < kSmallestWindow ? kSmallestWindow : window > kLargestWindow ? kLargestWindow : window) {}

DWORD Session::Restart(DWORD openTxnr) {
  // Accepted messages at the front were handed to the caller already; the rest were unanswered.
  const DWORD unanswered = count_;
  if (unanswered > sentBefore_) sentBefore_ = unanswered;
  for (DWORD i = 0; i < count_; ++i) accepted_[Slot(i)] = false;
  count_ = 0;
  head_ = 0;
  opened_ = false;
  openTxnr_ = openTxnr < 1 || openTxnr > kLargestTxnr ? 1 : openTxnr;
  nextTxnr_ = NextTxnr(openTxnr_);
  firstTxnr_ = nextTxnr_;
  return openTxnr_;
}

Session::Answer Session::Answered(DWORD txnr, unsigned code, bool offersSyslog) {
  if (!opened_) {
    if (openTxnr_ == 0 || txnr != openTxnr_) return Answer::kUnknown;
    if (code != 200 || !offersSyslog) return Answer::kRefused;
    opened_ = true;
    return Answer::kAccepted;
  }
  const DWORD position = Distance(firstTxnr_, txnr);
  if (txnr == 0 || position >= count_ || accepted_[Slot(position)]) return Answer::kUnknown;
  if (code != 200) return Answer::kRefused;
  accepted_[Slot(position)] = true;
  return Answer::kAccepted;
}

DWORD Session::TakeTxnr(bool* resend) {
  *resend = count_ < sentBefore_;
  accepted_[Slot(count_)] = false;
  ++count_;
  const DWORD txnr = nextTxnr_;
  nextTxnr_ = NextTxnr(nextTxnr_);
  return txnr;
}

DWORD Session::acceptedAtFront() const {
  DWORD run = 0;
  while (run < count_ && accepted_[Slot(run)]) ++run;
  return run;
}

DWORD Session::TakeAccepted() {
  const DWORD run = acceptedAtFront();
  for (DWORD i = 0; i < run; ++i) accepted_[Slot(i)] = false;
  head_ = Slot(run);
  count_ -= run;
  // The numbering moves with the front.
  for (DWORD i = 0; i < run; ++i) firstTxnr_ = NextTxnr(firstTxnr_);
  sentBefore_ = sentBefore_ > run ? sentBefore_ - run : 0;
  return run;
}

}  // namespace relp

}  // namespace jotrelay
