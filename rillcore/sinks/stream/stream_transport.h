// A byte stream to one syslog receiver: plain TCP, or TLS over TCP. A sink's sending thread owns
// its transport and is its only caller; every call is bounded by the timeout it is given.
#pragma once

#include <winsock2.h>

#include <stddef.h>

namespace jotrelay {

class StreamTransport {
 public:
  virtual ~StreamTransport() = default;
  // Connects to `address` (and for TLS negotiates and checks the receiver's certificate) within
  // timeoutMs. On failure `problem` may hold a reason for the operator, or be left empty.
  [[nodiscard]] virtual HRESULT Connect(const sockaddr* address, int addressLength, DWORD timeoutMs,
                                        char* problem, size_t problemCapacity) = 0;
  // Sends every byte or fails; WSAETIMEDOUT as an HRESULT when timeoutMs passes first.
  [[nodiscard]] virtual HRESULT SendAll(const char* bytes, DWORD length, DWORD timeoutMs) = 0;
  // How many of the last SendAll's bytes the platform took before it ended, all of them on
  // success: a sender that wrote several frames keeps only the ones not wholly taken.
  virtual DWORD BytesTaken() const = 0;
  // Reads and drops whatever the receiver sent; false once it has closed the connection.
  virtual bool PeerStillThere() = 0;
  // Reads what the receiver sent, for a protocol that answers (RELP): S_OK with *got > 0 bytes;
  // S_FALSE with none when nothing came within timeoutMs (0: only what is there now); a failure
  // once the receiver has closed the connection or it broke (then call Disconnect). E_ABORT
  // when the stop is set.
  [[nodiscard]] virtual HRESULT Receive(char* buffer, DWORD capacity, DWORD* got, DWORD timeoutMs) = 0;
  // Closes the connection (TLS: with a close notify first, best effort). Safe when not connected.
  virtual void Disconnect() = 0;
  virtual bool IsConnected() const = 0;
};

}  // namespace jotrelay
