// The server as jotsend reaches it: activated when the first entry is ready, with the retries
// that a server going away or a full queue call for.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <stdio.h>

#include "common/unique_handle.h"
#include "include/jotrelay.h"
#include "tools/jotsend/reporting.h"

namespace jotrelay {

// Transient failures: the server was ending, or had ended, when the client reached it. A new
// activation then finds a running server or starts a fresh one.
bool IsTransientActivationFailure(HRESULT hr);

// A call that failed with one of these never reached the server, so the entry was not accepted
// and sending it again cannot duplicate it. RPC_S_CALL_FAILED is not among them: the server may
// have queued the entry before the reply was lost.
bool IsDisconnectionBeforeAcceptance(HRESULT hr);

// Attempts in all, and the pause before each further one (it grows with the attempt): the whole
// series outlasts the end of a server that is going away.
constexpr int kAttempts = 6;
constexpr DWORD kRetryPauseMs = 250;

// "Queue full, try later": the server's queue is at its bound and makes room as it delivers.
constexpr HRESULT kQueueFull = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
// How long one entry is offered again while the queue stays full, and the pauses between the
// offers, doubling from the first to the longest.
constexpr DWORD kQueueFullPatienceMs = 10 * 1000;
constexpr DWORD kQueueFullFirstPauseMs = 50;
constexpr DWORD kQueueFullLongestPauseMs = 1000;

void NoteRetry(const char* what, HRESULT hr, int attempt);

// Waits out a full queue, one entry at a time. An entry that waited the whole patience in vain
// marks the queue as stuck (a bound of 0, or a sink that takes nothing): later entries are then
// offered once each, so that a long import is not held up by every one of them, until one is
// accepted again.
class QueueFullPatience {
 public:
  void StartEntry() {
    waitedMs_ = 0;
    pauseMs_ = kQueueFullFirstPauseMs;
  }
  // After a queue-full answer: pauses and returns true when the entry is to be offered again.
  bool PauseBeforeRetry(const char* where) {
    if (stuck_ || waitedMs_ >= kQueueFullPatienceMs) {
      stuck_ = true;
      return false;
    }
    if (Verbose()) {
      Complain("jotsend: SubmitLogEntry%s%s: queue full; trying again in %lu ms\n", where[0] != '\0' ? " for " : "",
               where, static_cast<unsigned long>(pauseMs_));
    }
    Sleep(pauseMs_);
    waitedMs_ += pauseMs_;
    pauseMs_ = pauseMs_ * 2 < kQueueFullLongestPauseMs ? pauseMs_ * 2 : kQueueFullLongestPauseMs;
    return true;
  }
  void Accepted() { stuck_ = false; }

 private:
  DWORD waitedMs_ = 0;
  DWORD pauseMs_ = kQueueFullFirstPauseMs;
  bool stuck_ = false;
};

struct BstrTraits {
  using Handle = BSTR;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle text) { SysFreeString(text); }
};
using OwnedBstr = UniqueHandle<BstrTraits>;

struct SafeArrayTraits {
  using Handle = SAFEARRAY*;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle array) { (void)SafeArrayDestroy(array); }  // ours, never locked
};
using OwnedSafeArray = UniqueHandle<SafeArrayTraits>;

// The server, activated when the first entry is ready so that empty input starts nothing.
class Relay {
 public:
  // Reaches the server without submitting anything.
  [[nodiscard]] HRESULT Connect() { return relay_ ? S_OK : Activate(); }

  // Submits one entry, sending it again while the answer means "try later": the server went away
  // before it accepted the entry (a fresh activation), or its queue is full (QueueFullPatience).
  // Any other failure is reported, naming `where`, and returned; the next entry starts afresh.
  [[nodiscard]] HRESULT Submit(const wchar_t* destination, int destinationLength, const wchar_t* detail,
                               int detailLength, const wchar_t* payload, int payloadLength,
                               const char* where) {
    OwnedBstr destinationText(SysAllocStringLen(destination, destinationLength));
    OwnedBstr detailText(SysAllocStringLen(detail, detailLength));
    OwnedBstr payloadText(SysAllocStringLen(payload, payloadLength));
    if (!destinationText || !detailText || !payloadText) {
      ComplainAboutResult("allocating the strings of an entry", E_OUTOFMEMORY);
      return E_OUTOFMEMORY;
    }
    queueFull_.StartEntry();
    HRESULT hr = S_OK;
    for (int attempt = 1;;) {
      if (!relay_) {
        hr = Activate();
        if (FAILED(hr)) return hr;
      }
      hr = relay_->SubmitLogEntry(destinationText.get(), detailText.get(), payloadText.get());
      if (SUCCEEDED(hr)) {
        queueFull_.Accepted();
        return hr;
      }
      if (IsDisconnectionBeforeAcceptance(hr) && attempt < kAttempts) {
        // The server went away under this proxy: a fresh activation, then the same entry again.
        NoteRetry("SubmitLogEntry", hr, attempt);
        ForgetServer();
        Sleep(kRetryPauseMs * attempt);
        ++attempt;
        continue;
      }
      if (hr != kQueueFull || !queueFull_.PauseBeforeRetry(where)) break;
    }
    // A proxy whose server went away, or whose call was cut off, serves no further entry.
    if (hr != kQueueFull) ForgetServer();
    char what[96];
    snprintf(what, sizeof(what), "SubmitLogEntry%s%s", where[0] != '\0' ? " for " : "", where);
    ComplainAboutResult(what, hr);
    return hr;
  }

  // Offers a whole batch once (SubmitLogEntries), through a fresh activation when the server
  // went away before it accepted the batch. S_OK when every entry was queued. Any failure is
  // returned without a report, for the caller to send the lines one by one, each with its own
  // reports and retries; E_NOINTERFACE when the server takes no batches.
  // HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) means the batch may have been queued: not to be sent
  // again.
  [[nodiscard]] HRESULT TrySubmitBatch(SAFEARRAY* destinations, SAFEARRAY* details, SAFEARRAY* payloads) {
    if (batchesRefused_) return E_NOINTERFACE;
    HRESULT hr = S_OK;
    for (int attempt = 1;; ++attempt) {
      if (!relay_) {
        hr = Activate();
        if (FAILED(hr)) return hr;
      }
      if (!batch_) {
        hr = relay_->QueryInterface(IID_IJotrelayBatch, batch_.put_void());
        if (hr == E_NOINTERFACE) {
          batchesRefused_ = true;  // an older server: every later line goes on its own
          return hr;
        }
      }
      if (SUCCEEDED(hr)) hr = batch_->SubmitLogEntries(destinations, details, payloads);
      if (SUCCEEDED(hr)) {
        queueFull_.Accepted();  // the queue takes entries again
        return hr;
      }
      if (!IsDisconnectionBeforeAcceptance(hr) || attempt == kAttempts) break;
      NoteRetry("SubmitLogEntries", hr, attempt);
      ForgetServer();
      Sleep(kRetryPauseMs * attempt);
    }
    // A proxy whose server went away, or whose call was cut off, serves nothing more.
    if (hr != kQueueFull && hr != E_INVALIDARG && hr != E_OUTOFMEMORY) ForgetServer();
    return hr;
  }

  // True once activation failed for good: no further entry can be sent.
  bool Unreachable() const { return unreachable_; }

 private:
  [[nodiscard]] HRESULT Activate() {
    HRESULT hr = S_OK;
    for (int attempt = 1;; ++attempt) {
      hr = CoCreateInstance(CLSID_Jotrelay, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay, relay_.put_void());
      if (!IsTransientActivationFailure(hr) || attempt == kAttempts) break;
      NoteRetry("activating the Jotrelay server", hr, attempt);
      Sleep(kRetryPauseMs * attempt);
    }
    if (FAILED(hr)) {
      ComplainAboutResult("activating the Jotrelay server (CoCreateInstance)", hr);
      unreachable_ = true;
    }
    return hr;
  }

  void ForgetServer() {
    batch_.reset();
    relay_.reset();
  }

  ComPtr<IJotrelay> relay_;
  ComPtr<IJotrelayBatch> batch_;  // the same object's batch interface, asked for at the first batch
  QueueFullPatience queueFull_;
  bool unreachable_ = false;
  bool batchesRefused_ = false;
};

}  // namespace jotrelay
