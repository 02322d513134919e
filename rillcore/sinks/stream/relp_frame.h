// RELP frames as a sending client writes and reads them:
//   TXNR SP COMMAND SP DATALEN [SP DATA] LF
// TXNR and DATALEN are 1 to 9 decimal digits, COMMAND 1 to 32 letters; a frame with DATALEN 0
// carries neither the blank nor data. The receiver answers every command with "rsp", whose data
// starts with a three-digit code ("200 OK"), and may announce its end with "serverclose" (TXNR 0).
#pragma once

#include <windows.h>

#include "rillcore/text/byte_buffer.h"

namespace jotrelay {

namespace relp {

// Transaction numbers run from 1 to this and then start again at 1.
constexpr DWORD kLargestTxnr = 999999999;
inline DWORD NextTxnr(DWORD txnr) { return txnr >= kLargestTxnr ? 1 : txnr + 1; }

// The most a frame's DATALEN can say.
constexpr DWORD kLargestDataLength = 999999999;

// The offer a session opens with: protocol version 0 (the only one receivers answer with) and
// the one command this client sends.
constexpr char kOpenOffer[] = "relp_version=0\nrelp_software=jotrelay\ncommands=syslog";

// Appends one whole frame to `out`. E_INVALIDARG for a txnr outside 0..kLargestTxnr, a command
// that is not 1 to 32 letters or data longer than kLargestDataLength; E_OUTOFMEMORY when the
// buffer cannot grow. `out` is left as it was on failure.
[[nodiscard]] HRESULT AppendFrame(ByteBuffer& out, DWORD txnr, const char* command, const char* data, DWORD length);
[[nodiscard]] inline HRESULT AppendOpenFrame(ByteBuffer& out, DWORD txnr) {
  return AppendFrame(out, txnr, "open", kOpenOffer, sizeof(kOpenOffer) - 1);
}
[[nodiscard]] inline HRESULT AppendSyslogFrame(ByteBuffer& out, DWORD txnr, const char* message, DWORD length) {
  return AppendFrame(out, txnr, "syslog", message, length);
}
[[nodiscard]] inline HRESULT AppendCloseFrame(ByteBuffer& out, DWORD txnr) {
  return AppendFrame(out, txnr, "close", nullptr, 0);
}

// Bytes a syslog frame adds around a message of `length` bytes.
DWORD FrameOverhead(DWORD txnr, DWORD length);

// Reads the receiver's frames from the byte stream as it arrives, in pieces of any size. Every
// byte is looked at once; anything that is not a well-formed frame within the limits puts the
// parser in a failed state for good (the connection is then useless: a client cannot find the
// next frame start in a stream it could not parse). A frame's data is kept in the parser, so its
// size is bounded by kDataCapacity: a receiver says little ("200 OK", its offers).
class ResponseParser {
 public:
  static constexpr DWORD kDataCapacity = 4096;
  enum class Result { kNeedMore, kFrame, kMalformed };

  // Starts again as for a new connection.
  void Reset();
  // Consumes bytes up to the end of the next whole frame (kFrame, the frame readable until the
  // next Feed), or all of them (kNeedMore); *used says how many. kMalformed: the stream broke a
  // rule; it stays so until Reset.
  Result Feed(const char* bytes, DWORD length, DWORD* used);

  DWORD txnr() const { return txnr_; }
  const char* command() const { return command_; }
  const char* data() const { return data_; }
  DWORD dataLength() const { return dataLength_; }
  // For an "rsp": its three-digit code; 0 when the data does not start with one.
  unsigned ResponseCode() const;
  // For the answer to "open": whether the receiver's "commands=" offer names `command`.
  bool OffersCommand(const char* command) const;

 private:
  enum class State { kTxnr, kCommand, kLength, kData, kTrailer, kFailed };
  State state_ = State::kTxnr;
  DWORD digits_ = 0;
  DWORD txnr_ = 0;
  char command_[33] = "";
  DWORD commandLength_ = 0;
  DWORD dataLength_ = 0;
  DWORD dataHave_ = 0;
  char data_[kDataCapacity + 1] = "";
};

}  // namespace relp

}  // namespace jotrelay
