#include "tools/jotsend/stdin_import.h"

#include <string.h>

#include <utility>

#include "common/memory.h"

namespace jotrelay {

namespace {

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

}  // namespace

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

}  // namespace jotrelay
