// jotsend: submits log entries to the Jotrelay server through its COM class, out of process.
//
//   jotsend DESTINATION DETAIL PAYLOAD
//   jotsend < entries.txt      one entry per UTF-8 line: DESTINATION<TAB>DETAIL<TAB>PAYLOAD
//
// Exit codes are small and positive so that batch files can test them with "if errorlevel".
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <utility>

#include "common/memory.h"
#include "common/unique_handle.h"
#include "include/jotrelay.h"
#include "jotrelay_version.h"
#include "tools/jotsend/reload_command.h"

namespace jotrelay {

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitServerFailed = 1;  // activation or a call failed
constexpr int kExitBadInput = 2;      // wrong arguments or a malformed input line

const char kHelp[] =
    "Usage: jotsend DESTINATION DETAIL PAYLOAD\n"
    "       jotsend < FILE\n"
    "       jotsend --batch-lines N < FILE\n"
    "       jotsend --verbose ...\n"
    "       jotsend --reload\n"
    "       jotsend --replay\n"
    "       jotsend --help | --version\n"
    "\n"
    "Submits log entries to the Jotrelay server (Jotrelay.Jotrelay.1), which is started if it\n"
    "is not running. The server queues each entry and delivers the entries in order.\n"
    "\n"
    "With three arguments, submits one entry. With none, reads entries from standard input,\n"
    "one per line in UTF-8: DESTINATION, a tab, DETAIL, a tab, and the rest of the line as\n"
    "PAYLOAD (tabs included). Empty lines are skipped; a CR before the line feed is dropped.\n"
    "The lines go to the server in batches of up to 1,000 lines or 1 MB, each batch in one\n"
    "call; --batch-lines N (1 to 1000) sets the most lines per batch, and 1 sends every line\n"
    "with a call of its own. A batch the server does not take whole is sent again line by line.\n"
    "\n"
    "A server that is ending when jotsend reaches it is retried, a few times over a few\n"
    "seconds: activation, and a call that failed before the server accepted the entry.\n"
    "An entry refused with \"queue full, try later\" is sent again for up to 10 seconds; once\n"
    "an entry waited that long in vain, later ones are tried once each until one goes through.\n"
    "--verbose reports each retry on standard error.\n"
    "\n"
    "Reading standard input, a line that is malformed or that the server refuses is reported\n"
    "with its line number, and the lines after it are still sent; only a server that cannot\n"
    "be reached at all ends the import, with the line it stopped at.\n"
    "\n"
    "--reload asks the running server to apply rillcore.ini now: exit code 0 when it was applied,\n"
    "3 when it was rejected (the reason follows; the running configuration stays), 1 when no\n"
    "running server has it loaded.\n"
    "\n"
    "--replay starts the server and sends nothing: a server that starts hands over first what\n"
    "an earlier run of it had accepted but not yet delivered (its journal).\n"
    "\n"
    "Exit codes: 0 every entry (every line) was accepted; 1 the server could not be reached or\n"
    "refused an entry (the message names the HRESULT); 2 bad arguments or malformed input lines,\n"
    "and every well-formed line was accepted.\n";

void WriteTo(DWORD which, const char* text, int length) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text, static_cast<DWORD>(length), &written, nullptr);
}

void Complain(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  if (length < 0) return;
  if (length >= static_cast<int>(sizeof(text))) length = sizeof(text) - 1;
  WriteTo(STD_ERROR_HANDLE, text, length);
}

// The platform's description of hr, without its line end; empty when it has none.
void DescribeResult(HRESULT hr, char* text, DWORD capacity) {
  text[0] = '\0';
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(hr), 0, text, capacity, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) {
    text[--length] = '\0';
  }
}

void ComplainAboutResult(const char* what, HRESULT hr) {
  char description[256];
  DescribeResult(hr, description, sizeof(description));
  // The server's answer at its queue bound: the platform's text for the code says nothing of it.
  if (hr == HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA)) {
    lstrcpynA(description, "queue full, try later (the server's queue is at its bound)", sizeof(description));
  }
  if (hr == REGDB_E_CLASSNOTREG) {
    lstrcpynA(description,
              "the Jotrelay server is not registered; register it from an administrator prompt with "
              "\"jotrelay.exe /RegServer\" in its folder (or install the MSI)",
              sizeof(description));
  }
  // The call was cut off after it reached the server, which ended or was ended: the entry may or
  // may not have been queued, so it is not sent again.
  if (hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED)) {
    lstrcpynA(description, "the call was cut off; the entry may or may not have been queued", sizeof(description));
  }
  Complain("jotsend: %s failed with HRESULT 0x%08lX%s%s\n", what, static_cast<unsigned long>(hr),
           description[0] != '\0' ? ": " : "", description);
}

// Transient failures: the server was ending, or had ended, when the client reached it. A new
// activation then finds a running server or starts a fresh one.
bool IsTransientActivationFailure(HRESULT hr) {
  switch (hr) {
    case HRESULT_FROM_WIN32(RPC_S_CALL_FAILED):
    case HRESULT_FROM_WIN32(RPC_S_UNKNOWN_IF):
    case HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE):
    case RPC_E_DISCONNECTED:
    case CO_E_SERVER_STOPPING:
    case E_FAIL:
      return true;
    default:
      return false;
  }
}

// A call that failed with one of these never reached the server, so the entry was not accepted
// and sending it again cannot duplicate it. RPC_S_CALL_FAILED is not among them: the server may
// have queued the entry before the reply was lost.
bool IsDisconnectionBeforeAcceptance(HRESULT hr) {
  switch (hr) {
    case HRESULT_FROM_WIN32(RPC_S_UNKNOWN_IF):
    case HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE):
    case RPC_E_DISCONNECTED:
    case CO_E_SERVER_STOPPING:
      return true;
    default:
      return false;
  }
}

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

bool g_verbose = false;

void NoteRetry(const char* what, HRESULT hr, int attempt) {
  if (!g_verbose) return;
  Complain("jotsend: %s failed with HRESULT 0x%08lX; trying again (attempt %d of %d)\n", what,
           static_cast<unsigned long>(hr), attempt + 1, kAttempts);
}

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
    if (g_verbose) {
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

// Wide text of a UTF-8 span, in a buffer of its own; null with an empty result when the bytes are
// not UTF-8 or memory is short.
class WideText {
 public:
  WideText() = default;
  ~WideText() { FreeRecord(text_); }
  WideText(const WideText&) = delete;
  WideText& operator=(const WideText&) = delete;

  [[nodiscard]] bool Convert(const char* bytes, int length) {
    length_ = 0;
    if (length == 0) return true;
    const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, length, nullptr, 0);
    if (needed <= 0) return false;
    if (needed > capacity_) {
      FreeRecord(text_);
      text_ = static_cast<wchar_t*>(AllocateRecord(sizeof(wchar_t) * needed));
      capacity_ = text_ == nullptr ? 0 : needed;
      if (text_ == nullptr) return false;
    }
    length_ = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, length, text_, capacity_);
    return length_ == needed;
  }
  const wchar_t* text() const { return text_ != nullptr ? text_ : L""; }
  int length() const { return length_; }

 private:
  wchar_t* text_ = nullptr;
  int capacity_ = 0;
  int length_ = 0;
};

const char* FindByte(const char* begin, const char* end, char wanted) {
  for (const char* p = begin; p != end; ++p) {
    if (*p == wanted) return p;
  }
  return nullptr;
}

// What became of the lines of a standard-input import.
struct ImportTally {
  unsigned long sent = 0;
  unsigned long malformed = 0;  // reported and skipped
  unsigned long refused = 0;    // reported; the server did not take them (or may not have)
  unsigned long stoppedAt = 0;  // the first line not tried because the server could not be reached
};

// Sends one line's entry on its own, counting it in tally (Relay::Submit reports a refusal).
// Returns false when the server cannot be reached, so that no further line can go.
bool SubmitOneLine(Relay& relay, const wchar_t* destination, int destinationLength, const wchar_t* detail,
                   int detailLength, const wchar_t* payload, int payloadLength, unsigned long lineNumber,
                   ImportTally* tally) {
  char where[32];
  snprintf(where, sizeof(where), "line %lu", lineNumber);
  if (SUCCEEDED(relay.Submit(destination, destinationLength, detail, detailLength, payload, payloadLength, where))) {
    ++tally->sent;
    return true;
  }
  if (relay.Unreachable()) {
    tally->stoppedAt = lineNumber;
    return false;
  }
  ++tally->refused;  // reported by Submit
  return true;
}

// Lines gathered for one SubmitLogEntries call: up to `lineLimit` lines (at most kBatchLines) or
// kBatchBytes of their UTF-8 text, whichever comes first, each with its line number for the
// reports.
constexpr int kBatchLines = 1000;
constexpr DWORD kBatchBytes = 1024 * 1024;

class LineBatch {
 public:
  explicit LineBatch(int lineLimit) : lineLimit_(lineLimit), capacity_(lineLimit) {}
  ~LineBatch() { Clear(); }
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  int count() const { return count_; }
  // True when a line of `bytes` more does not fit beside the lines held (an empty batch takes a
  // line of any length).
  bool WouldOverflow(DWORD bytes) const {
    return count_ > 0 && (count_ >= lineLimit_ || bytes > kBatchBytes - bytes_);
  }
  // False when memory is short (the batch as it was).
  [[nodiscard]] bool Add(const WideText& destination, const WideText& detail, const WideText& payload,
                         unsigned long lineNumber, DWORD bytes) {
    if (count_ == 0) {
      for (OwnedSafeArray& column : columns_) {
        column.reset(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(capacity_)));
        if (!column) return false;
      }
    }
    const WideText* texts[3] = {&destination, &detail, &payload};
    for (int c = 0; c < 3; ++c) {
      BSTR text = SysAllocStringLen(texts[c]->text(), static_cast<UINT>(texts[c]->length()));
      if (text == nullptr) {
        for (int undo = 0; undo < c; ++undo) {
          SysFreeString(Elements(undo)[count_]);
          Elements(undo)[count_] = nullptr;
        }
        return false;
      }
      Elements(c)[count_] = text;
    }
    lineNumbers_[count_++] = lineNumber;
    bytes_ += bytes;
    return true;
  }
  // The three columns, cut to the lines held (the strings move into arrays of that length);
  // then no line may be added until Clear.
  [[nodiscard]] bool Seal() {
    if (count_ == capacity_) return true;
    for (int c = 0; c < 3; ++c) {
      OwnedSafeArray cut(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(count_)));
      if (!cut) return false;
      CopyMemory(cut.get()->pvData, Elements(c), sizeof(BSTR) * count_);
      ZeroMemory(Elements(c), sizeof(BSTR) * count_);
      columns_[c] = std::move(cut);
    }
    capacity_ = count_;
    return true;
  }
  SAFEARRAY* column(int c) const { return columns_[c].get(); }
  const wchar_t* text(int c, int line) const { return Elements(c)[line]; }
  int length(int c, int line) const { return static_cast<int>(SysStringLen(Elements(c)[line])); }
  unsigned long lineNumber(int line) const { return lineNumbers_[line]; }
  void Clear() {
    for (OwnedSafeArray& column : columns_) column.reset();
    count_ = 0;
    bytes_ = 0;
    capacity_ = lineLimit_;
  }

 private:
  BSTR* Elements(int c) const { return static_cast<BSTR*>(columns_[c].get()->pvData); }  // ours, never locked

  const int lineLimit_;
  int capacity_;  // of the columns: lineLimit_, or the lines held once sealed
  OwnedSafeArray columns_[3];
  unsigned long lineNumbers_[kBatchLines];
  int count_ = 0;
  DWORD bytes_ = 0;
};

// Sends the batch's lines and empties it. The batch goes in one call when the server takes it;
// when it does not (the queue full, a line it refuses, an older server), each line goes on its
// own, so that every line gets the single path's retries and reports with its line number. A
// batch cut off after it reached the server may have been queued: its lines are reported, not
// sent again. Returns false when the server cannot be reached.
bool SendLineBatch(Relay& relay, LineBatch& batch, ImportTally* tally) {
  const int count = batch.count();
  if (count == 0) return true;
  HRESULT hr = batch.Seal() ? relay.TrySubmitBatch(batch.column(0), batch.column(1), batch.column(2)) : E_OUTOFMEMORY;
  bool going = true;
  if (SUCCEEDED(hr)) {
    tally->sent += static_cast<unsigned long>(count);
  } else if (relay.Unreachable()) {
    tally->stoppedAt = batch.lineNumber(0);
    going = false;
  } else if (hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED)) {
    char what[96];
    snprintf(what, sizeof(what), "SubmitLogEntries for lines %lu to %lu", batch.lineNumber(0),
             batch.lineNumber(count - 1));
    ComplainAboutResult(what, hr);
    tally->refused += static_cast<unsigned long>(count);
  } else {
    for (int line = 0; line < count && going; ++line) {
      going = SubmitOneLine(relay, batch.text(0, line), batch.length(0, line), batch.text(1, line),
                            batch.length(1, line), batch.text(2, line), batch.length(2, line),
                            batch.lineNumber(line), tally);
    }
  }
  batch.Clear();
  return going;
}

// Splits one line (without its line end) and sends it: into the batch, which is sent first when
// the line does not fit beside what it holds, or on its own when batches are of one line.
// Counts it in tally. Returns false when the server cannot be reached, so that no further line
// can go.
bool ImportLine(Relay& relay, LineBatch& batch, int batchLines, const char* line, const char* end,
                unsigned long lineNumber, ImportTally* tally) {
  if (end != line && end[-1] == '\r') --end;
  if (end == line) return true;
  const char* firstTab = FindByte(line, end, '\t');
  const char* secondTab = firstTab == nullptr ? nullptr : FindByte(firstTab + 1, end, '\t');
  if (secondTab == nullptr) {
    Complain("jotsend: line %lu: expected DESTINATION<TAB>DETAIL<TAB>PAYLOAD; line skipped\n", lineNumber);
    ++tally->malformed;
    return true;
  }
  WideText destination, detail, payload;
  if (!destination.Convert(line, static_cast<int>(firstTab - line)) ||
      !detail.Convert(firstTab + 1, static_cast<int>(secondTab - firstTab - 1)) ||
      !payload.Convert(secondTab + 1, static_cast<int>(end - secondTab - 1))) {
    Complain("jotsend: line %lu: not valid UTF-8 (or out of memory); line skipped\n", lineNumber);
    ++tally->malformed;
    return true;
  }
  if (batchLines == 1) {
    return SubmitOneLine(relay, destination.text(), destination.length(), detail.text(), detail.length(),
                         payload.text(), payload.length(), lineNumber, tally);
  }
  const DWORD bytes = static_cast<DWORD>(end - line);
  if (batch.WouldOverflow(bytes) && !SendLineBatch(relay, batch, tally)) return false;
  if (batch.Add(destination, detail, payload, lineNumber, bytes)) return true;
  // No memory for the batch: what it holds goes now, and this line on its own.
  if (!SendLineBatch(relay, batch, tally)) return false;
  return SubmitOneLine(relay, destination.text(), destination.length(), detail.text(), detail.length(),
                       payload.text(), payload.length(), lineNumber, tally);
}

// The summary after the lines' own reports, and the exit code: 0 only when every line went.
int FinishImport(const ImportTally& tally) {
  if (tally.stoppedAt != 0) {
    Complain("jotsend: line %lu and the lines after it were not sent\n", tally.stoppedAt);
  }
  if (tally.refused != 0 || tally.malformed != 0 || tally.stoppedAt != 0) {
    Complain("jotsend: %lu entries sent; %lu lines refused by the server, %lu malformed (see above)%s\n",
             tally.sent, tally.refused, tally.malformed, tally.stoppedAt != 0 ? ", and the rest not sent" : "");
  }
  if (tally.refused != 0 || tally.stoppedAt != 0) return kExitServerFailed;
  return tally.malformed != 0 ? kExitBadInput : kExitSuccess;
}

// Reads standard input to its end, line by line (a line may be of any length), and sends the
// entries in batches of up to batchLines lines.
int SubmitStandardInput(Relay& relay, int batchLines) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  constexpr DWORD kChunk = 64 * 1024;
  DWORD capacity = kChunk;
  char* buffer = static_cast<char*>(AllocateRecord(capacity));
  if (buffer == nullptr) {
    ComplainAboutResult("allocating the input buffer", E_OUTOFMEMORY);
    return kExitServerFailed;
  }
  ImportTally tally;
  LineBatch batch(batchLines);
  unsigned long lineNumber = 0;
  DWORD held = 0;  // bytes of an unfinished line at the start of buffer
  bool atStart = true, atEnd = false, going = true;
  while (!atEnd && going) {
    if (capacity - held < kChunk / 2) {
      char* larger = static_cast<char*>(AllocateRecord(capacity * 2));
      if (larger == nullptr) {
        ComplainAboutResult("allocating the input buffer", E_OUTOFMEMORY);
        tally.stoppedAt = lineNumber + 1;
        break;
      }
      CopyMemory(larger, buffer, held);
      FreeRecord(buffer);
      buffer = larger;
      capacity *= 2;
    }
    DWORD read = 0;
    if (!ReadFile(input, buffer + held, capacity - held, &read, nullptr) || read == 0) atEnd = true;
    held += read;
    const char* start = buffer;
    const char* limit = buffer + held;
    if (atStart) {
      if (held < 3 && !atEnd) continue;  // too little yet to tell a byte-order mark
      if (held >= 3 && memcmp(buffer, "\xEF\xBB\xBF", 3) == 0) start += 3;
      atStart = false;
    }
    for (const char* lineEnd; going && (lineEnd = FindByte(start, limit, '\n')) != nullptr; start = lineEnd + 1) {
      going = ImportLine(relay, batch, batchLines, start, lineEnd, ++lineNumber, &tally);
    }
    if (atEnd && going && start != limit) {
      going = ImportLine(relay, batch, batchLines, start, limit, ++lineNumber, &tally);
      start = limit;
    }
    held = static_cast<DWORD>(limit - start);
    MoveMemory(buffer, start, held);
  }
  if (going) (void)SendLineBatch(relay, batch, &tally);  // an unreachable server is in the tally
  FreeRecord(buffer);
  return FinishImport(tally);
}

const char kVersion[] = "jotsend " JOTRELAY_VERSION_TEXT "\n";

bool IsVersion(const wchar_t* argument) { return lstrcmpW(argument, L"--version") == 0; }

bool IsHelp(const wchar_t* argument) {
  return lstrcmpW(argument, L"--help") == 0 || lstrcmpW(argument, L"-h") == 0 || lstrcmpW(argument, L"/?") == 0;
}

// The number of --batch-lines, or 0 when it is not a whole number from 1 to kBatchLines.
int ParseBatchLines(const wchar_t* text) {
  int value = 0;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    if (*p < L'0' || *p > L'9') return 0;
    value = value * 10 + (*p - L'0');
    if (value > kBatchLines) return 0;
  }
  return value;
}

// jotsend --replay: one object made and released. Making it starts the server's delivery, which
// hands over first what its journal holds.
int StartReplay() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    ComplainAboutResult("CoInitializeEx", hr);
    return kExitServerFailed;
  }
  int exitCode = kExitSuccess;
  {
    Relay relay;
    if (FAILED(relay.Connect())) exitCode = kExitServerFailed;
  }
  CoUninitialize();
  return exitCode;
}

int Run() {
  int count = 0;
  wchar_t** const allArguments = CommandLineToArgvW(GetCommandLineW(), &count);
  wchar_t** arguments = allArguments;
  if (arguments == nullptr) {
    ComplainAboutResult("reading the command line", HRESULT_FROM_WIN32(GetLastError()));
    return kExitBadInput;
  }
  int exitCode = kExitSuccess;
  // --verbose and --batch-lines N first, then the usual arguments.
  int batchLines = kBatchLines;
  for (bool more = true; more && count >= 2;) {
    more = false;
    if (lstrcmpW(arguments[1], L"--verbose") == 0) {
      g_verbose = true;
      ++arguments, --count;  // arguments[0], the program, is not looked at again
      more = true;
    } else if (lstrcmpW(arguments[1], L"--batch-lines") == 0) {
      batchLines = count >= 3 ? ParseBatchLines(arguments[2]) : 0;
      if (batchLines == 0) {
        Complain("jotsend: --batch-lines takes a number of lines from 1 to %d\n", kBatchLines);
        LocalFree(allArguments);
        return kExitBadInput;
      }
      arguments += 2, count -= 2;
      more = true;
    }
  }
  if (count == 2 && IsHelp(arguments[1])) {
    WriteTo(STD_OUTPUT_HANDLE, kHelp, sizeof(kHelp) - 1);
  } else if (count == 2 && lstrcmpW(arguments[1], L"--reload") == 0) {
    exitCode = RunReloadCommand();
  } else if (count == 2 && IsVersion(arguments[1])) {
    WriteTo(STD_OUTPUT_HANDLE, kVersion, sizeof(kVersion) - 1);
  } else if (count == 2 && lstrcmpW(arguments[1], L"--replay") == 0) {
    exitCode = StartReplay();
  } else if (count != 1 && count != 4) {
    Complain("jotsend: expected DESTINATION DETAIL PAYLOAD, or no arguments to read standard input\n"
             "Try 'jotsend --help'.\n");
    exitCode = kExitBadInput;
  } else {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
      ComplainAboutResult("CoInitializeEx", hr);
      exitCode = kExitServerFailed;
    } else {
      {
        Relay relay;
        if (count == 4) {
          exitCode = FAILED(relay.Submit(arguments[1], lstrlenW(arguments[1]), arguments[2], lstrlenW(arguments[2]),
                                         arguments[3], lstrlenW(arguments[3]), ""))
                         ? kExitServerFailed
                         : kExitSuccess;
        } else {
          exitCode = SubmitStandardInput(relay, batchLines);
        }
      }
      CoUninitialize();
    }
  }
  LocalFree(allArguments);
  return exitCode;
}

}  // namespace

}  // namespace jotrelay

using namespace jotrelay;

int main() { return Run(); }
