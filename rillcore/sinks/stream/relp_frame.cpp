#include "rillcore/sinks/stream/relp_frame.h"

#include <string.h>

namespace jotrelay {

namespace relp {

namespace {

constexpr DWORD kMaxDigits = 9;
constexpr DWORD kMaxCommand = 32;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Writes `value` in decimal ending just before `end`; returns where it starts.
char* WriteDecimal(char* end, DWORD value) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

DWORD DecimalLength(DWORD value) {
  DWORD length = 1;
  while (value >= 10) {
    value /= 10;
    ++length;
  }
  return length;
}

}  // namespace

DWORD FrameOverhead(DWORD txnr, DWORD length) {
  // TXNR SP "syslog" SP DATALEN [SP] LF
  return DecimalLength(txnr) + 1 + 6 + 1 + DecimalLength(length) + (length != 0 ? 1 : 0) + 1;
}

HRESULT AppendFrame(ByteBuffer& out, DWORD txnr, const char* command, const char* data, DWORD length) {
  if (txnr > kLargestTxnr || length > kLargestDataLength || (length != 0 && data == nullptr)) return E_INVALIDARG;
  const DWORD commandLength = static_cast<DWORD>(strnlen(command, kMaxCommand + 1));
  if (commandLength == 0 || commandLength > kMaxCommand) return E_INVALIDARG;
  for (DWORD i = 0; i < commandLength; ++i) {
    if (!IsLetter(command[i])) return E_INVALIDARG;
  }
  char head[kMaxDigits + 1 + kMaxCommand + 1 + kMaxDigits + 1];
  char* const end = head + sizeof(head);
  // Built backwards from the data's blank: DATALEN, SP, COMMAND, SP, TXNR.
  char* p = end;
  if (length != 0) *--p = ' ';
  p = WriteDecimal(p, length);
  *--p = ' ';
  p -= commandLength;
  memcpy(p, command, commandLength);
  *--p = ' ';
  p = WriteDecimal(p, txnr);
  const DWORD headLength = static_cast<DWORD>(end - p);
  if (!out.Reserve(headLength + length + 1)) return E_OUTOFMEMORY;
  out.AppendReserved(p, headLength);
  if (length != 0) out.AppendReserved(data, length);
  out.AppendReservedByte('\n');
  return S_OK;
}

void ResponseParser::Reset() { *this = ResponseParser(); }

ResponseParser::Result ResponseParser::Feed(const char* bytes, DWORD length, DWORD* used) {
  DWORD i = 0;
  Result result = Result::kNeedMore;
  while (i < length && result == Result::kNeedMore) {
    const char c = bytes[i];
    switch (state_) {
      case State::kTxnr:
        if (IsDigit(c) && digits_ < kMaxDigits) {
          // A fresh frame: forget the last one.
          if (digits_ == 0) {
            txnr_ = 0;
            commandLength_ = 0;
            dataLength_ = 0;
            dataHave_ = 0;
          }
          txnr_ = txnr_ * 10 + static_cast<DWORD>(c - '0');
          ++digits_;
        } else if (c == ' ' && digits_ != 0) {
          state_ = State::kCommand;
          digits_ = 0;
        } else {
          state_ = State::kFailed;
        }
        ++i;
        break;
      case State::kCommand:
        if (IsLetter(c) && commandLength_ < kMaxCommand) {
          command_[commandLength_++] = c;
        } else if (c == ' ' && commandLength_ != 0) {
          command_[commandLength_] = '\0';
          state_ = State::kLength;
        } else {
          state_ = State::kFailed;
        }
        ++i;
        break;
      case State::kLength:
        if (IsDigit(c) && digits_ < kMaxDigits) {
          dataLength_ = dataLength_ * 10 + static_cast<DWORD>(c - '0');
          ++digits_;
        } else if (c == ' ' && digits_ != 0 && dataLength_ != 0 && dataLength_ <= kDataCapacity) {
          state_ = State::kData;
          digits_ = 0;
        } else if (c == '\n' && digits_ != 0 && dataLength_ == 0) {
          data_[0] = '\0';
          state_ = State::kTxnr;
          digits_ = 0;
          result = Result::kFrame;
        } else {
          state_ = State::kFailed;  // a length without data, data without a length, or too much
        }
        ++i;
        break;
      case State::kData: {
        DWORD take = dataLength_ - dataHave_;
        if (take > length - i) take = length - i;
        memcpy(data_ + dataHave_, bytes + i, take);
        dataHave_ += take;
        i += take;
        if (dataHave_ == dataLength_) {
          data_[dataLength_] = '\0';
          state_ = State::kTrailer;
        }
        break;
      }
      case State::kTrailer:
        state_ = c == '\n' ? State::kTxnr : State::kFailed;
        if (c == '\n') result = Result::kFrame;
        ++i;
        break;
      case State::kFailed:
        break;
    }
    if (state_ == State::kFailed) {
      result = Result::kMalformed;
      break;
    }
  }
  *used = i;
  return result;
}

unsigned ResponseParser::ResponseCode() const {
  if (dataLength_ < 3 || !IsDigit(data_[0]) || !IsDigit(data_[1]) || !IsDigit(data_[2])) return 0;
  if (dataLength_ > 3 && data_[3] != ' ' && data_[3] != '\n') return 0;
  return static_cast<unsigned>((data_[0] - '0') * 100 + (data_[1] - '0') * 10 + (data_[2] - '0'));
}

bool ResponseParser::OffersCommand(const char* command) const {
  const size_t wanted = strlen(command);
  static const char kKey[] = "commands=";
  const char* const end = data_ + dataLength_;
  // The offers are the lines after the code's.
  for (const char* line = data_; line < end;) {
    const char* lineEnd = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (lineEnd == nullptr) lineEnd = end;
    if (static_cast<size_t>(lineEnd - line) > sizeof(kKey) - 1 && memcmp(line, kKey, sizeof(kKey) - 1) == 0) {
      for (const char* item = line + sizeof(kKey) - 1; item < lineEnd;) {
        const char* itemEnd = static_cast<const char*>(memchr(item, ',', static_cast<size_t>(lineEnd - item)));
        if (itemEnd == nullptr) itemEnd = lineEnd;
        if (static_cast<size_t>(itemEnd - item) == wanted && memcmp(item, command, wanted) == 0) return true;
        item = itemEnd + 1;
      }
    }
    line = lineEnd + 1;
  }
  return false;
}

}  // namespace relp

}  // namespace jotrelay
