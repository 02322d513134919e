// The TLS transport and certificate check against rsyslogd's GnuTLS receivers (the CTest
// fixture, rsyslog.sh start-tls), with certificates made by tls_certificates.sh.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rillcore/sinks/stream/tls_transport.h"
#include "tests/rillcore/tls_test_support.h"

using namespace jotrelay;


namespace {

std::string Certificate(const std::string& name) { return TlsReceiverFolder() + "\\certs\\" + name; }

// A fresh app-name per call, so cases that share a receiver find their own lines.
std::string UniqueAppName() {
  static int serial = 0;
  // Wine hands out process ids again soon, so the time keeps names of earlier processes apart.
  return "tls" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount()) + "-" + std::to_string(++serial);
}

class TlsTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    base_ = TlsBasePort();
    ASSERT_NE(0, base_) << "run through CTest: the receiver fixture writes its ports";
  }
  void TearDown() override { WSACleanup(); }

  static TlsSettings Settings(const std::string& caFile, const std::string& serverName) {
    TlsSettings settings;
    if (!caFile.empty()) snprintf(settings.caFile, sizeof(settings.caFile), "%s", Certificate(caFile).c_str());
    snprintf(settings.serverName, sizeof(settings.serverName), "%s", serverName.c_str());
    return settings;
  }
  HRESULT ConnectTo(TlsTransport& transport, int port, DWORD timeoutMs = 10000) {
    const sockaddr_in address = Loopback(port);
    problem_[0] = '\0';
    return transport.Connect(reinterpret_cast<const sockaddr*>(&address), sizeof(address), timeoutMs, problem_,
                             sizeof(problem_));
  }
  HRESULT Send(TlsTransport& transport, const std::string& frame) {
    return transport.SendAll(frame.data(), static_cast<DWORD>(frame.size()), 10000);
  }

  int base_ = 0;
  char problem_[512] = "";
};

TEST_F(TlsTransportTest, DeliversFramesThatRsyslogParses) {
  struct Case {
    const char* name;
    const char* caFile;
    const char* serverName;
  };
  const Case cases[] = {
      {"PEM CA file, DNS name", "ca.pem", "localhost"},
      {"DER CA file, DNS name in other case", "ca.der", "LocalHost"},
      {"PEM CA file, IP address", "ca.pem", "127.0.0.1"},
  };
  const std::string long1(20000, 'x');  // more than one TLS record
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTransport transport(Settings(c.caFile, c.serverName), nullptr, 3000);
    ASSERT_EQ(S_OK, ConnectTo(transport, base_ + kGoodReceiver)) << problem_;
    EXPECT_STREQ("", problem_);
    EXPECT_NE(0u, transport.Protocol() & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) << transport.Protocol();
    const std::string app = UniqueAppName();
    const std::string payloads[] = {"plain ascii", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xE2\x82\xAC",
                                    "with a\nline feed", long1};
    for (const std::string& payload : payloads) ASSERT_EQ(S_OK, Send(transport, SyslogFrame(app, "id-7", payload)));
    EXPECT_TRUE(transport.PeerStillThere());
    transport.Disconnect();
    EXPECT_FALSE(transport.IsConnected());
    const auto got = ReceivedFields(base_ + kGoodReceiver, app, 4);
    ASSERT_EQ(4u, got.size());
    for (const auto& fields : got) {
      EXPECT_EQ("1", fields[0]);  // user
      EXPECT_EQ("6", fields[1]);  // informational
      EXPECT_EQ(std::to_string(GetCurrentProcessId()), fields[3]);
      EXPECT_EQ("id-7", fields[4]);
      EXPECT_EQ("-", fields[5]);
    }
    EXPECT_EQ("\xEF\xBB\xBF" "plain ascii", got[0][6]);
    EXPECT_EQ("\xEF\xBB\xBF" "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xE2\x82\xAC", got[1][6]);
    EXPECT_EQ("\xEF\xBB\xBF" "with a#012line feed", got[2][6]);  // rsyslogd shows LF as #012
    EXPECT_EQ("\xEF\xBB\xBF" + long1, got[3][6]);
  }
}

TEST_F(TlsTransportTest, RefusesBadCertificatesAndNamesTheReason) {
  struct Case {
    const char* name;
    TlsReceiver receiver;
    const char* caFile;  // empty: the Windows root store, which knows nothing of the test CA
    const char* serverName;
    HRESULT expected;
    const char* reason;
  };
  const Case cases[] = {
      {"wrong name", kOtherNameReceiver, "ca.pem", "localhost", CERT_E_CN_NO_MATCH,
       "certificate is for \"other.example\", expected \"localhost\""},
      {"name not asked for", kGoodReceiver, "ca.pem", "logs.example", CERT_E_CN_NO_MATCH,
       "certificate is for \"localhost\", expected \"logs.example\""},
      {"address not in the certificate", kGoodReceiver, "ca.pem", "127.0.0.2", CERT_E_CN_NO_MATCH,
       "certificate is for \"localhost\", expected \"127.0.0.2\""},
      {"expired", kExpiredReceiver, "ca.pem", "localhost", CERT_E_EXPIRED,
       "certificate \"localhost\" expired on 2020-01-01 00:00 UTC"},
      {"issued by another CA", kUntrustedReceiver, "ca.pem", "localhost", CERT_E_UNTRUSTEDROOT,
       "certificate is not issued by the CA in ca-file (issuer \"Rogue Test CA\")"},
      {"CA file names another CA", kGoodReceiver, "rogue-ca.pem", "localhost", CERT_E_UNTRUSTEDROOT,
       "certificate is not issued by the CA in ca-file (issuer \"Jotrelay Test CA\")"},
      {"private CA without ca-file", kGoodReceiver, "", "localhost", CERT_E_UNTRUSTEDROOT,
       "certificate is not issued by a trusted root (issuer \"Jotrelay Test CA\")"},
      {"untrusted without ca-file", kUntrustedReceiver, "", "localhost", CERT_E_UNTRUSTEDROOT,
       "certificate is not issued by a trusted root (issuer \"Rogue Test CA\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTransport transport(Settings(c.caFile, c.serverName), nullptr, 3000);
    const HRESULT hr = ConnectTo(transport, base_ + c.receiver);
    EXPECT_EQ(c.expected, hr) << problem_;
    EXPECT_TRUE(IsCertificateRefusal(hr));
    EXPECT_STREQ(c.reason, problem_);
    EXPECT_FALSE(transport.IsConnected());
    EXPECT_EQ(HRESULT_FROM_WIN32(WSAENOTCONN), Send(transport, SyslogFrame("never", "x", "never sent")));
  }
}

TEST_F(TlsTransportTest, ConfigurationProblemsAreNamedAndNotCountedAsRefusals) {
  const std::string garbage = TlsReceiverFolder() + "\\certs\\garbage.pem";
  {
    std::ofstream out(garbage, std::ios::binary | std::ios::trunc);
    out << "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
  }
  struct Case {
    const char* name;
    const char* caFile;
    const char* thumbprint;
    const char* reasonStart;
  };
  const Case cases[] = {
      {"missing CA file", "no-such-ca.pem", "", "ca-file "},
      {"CA file that is no certificate", "garbage.pem", "", "ca-file "},
      {"client certificate nowhere", "ca.pem", "0123456789abcdef0123456789ABCDEF01234567",
       "client certificate 0123456789abcdef0123456789ABCDEF01234567 is in neither the CurrentUser nor the "
       "LocalMachine MY store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSettings settings = Settings(c.caFile, "localhost");
    snprintf(settings.clientThumbprint, sizeof(settings.clientThumbprint), "%s", c.thumbprint);
    TlsTransport transport(settings, nullptr, 3000);
    const HRESULT hr = ConnectTo(transport, base_ + kGoodReceiver);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_FALSE(IsCertificateRefusal(hr)) << std::hex << hr;
    EXPECT_EQ(0u, std::string(problem_).rfind(c.reasonStart, 0)) << problem_;
    EXPECT_FALSE(transport.IsConnected());
  }
}

// A relay between the transport and a receiver, on a loopback port of its own: it watches the
// TLS records the client sends, and can stop reading or close the client's connection.
class Relay {
 public:
  explicit Relay(int receiverPort) : receiverPort_(receiverPort) {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Loopback(0);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 1);
    int length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    closesocket(listener_);
  }
  int port() const { return port_; }
  void StopReading() { reading_ = false; }
  void CloseClient() { closeClient_ = true; }
  // The content type of the client's last complete record (21: alert) and whether it closed.
  int LastClientRecordType() const { return lastType_; }
  bool ClientClosed() const { return clientClosed_; }

 private:
  void Run() {
    SOCKET client = INVALID_SOCKET, receiver = INVALID_SOCKET;
    while (!stop_) {
      fd_set readable;
      FD_ZERO(&readable);
      if (client == INVALID_SOCKET) {
        FD_SET(listener_, &readable);
      } else {
        if (reading_ && !clientClosed_) FD_SET(client, &readable);
        FD_SET(receiver, &readable);
      }
      if (client != INVALID_SOCKET && closeClient_) {
        closesocket(client);
        client = INVALID_SOCKET;
        closeClient_ = false;
        clientClosed_ = true;
        continue;
      }
      timeval tick = {0, 20000};
      if (select(0, &readable, nullptr, nullptr, &tick) <= 0) continue;
      char bytes[16384];
      if (client == INVALID_SOCKET && FD_ISSET(listener_, &readable) && !clientClosed_) {
        client = accept(listener_, nullptr, nullptr);
        receiver = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const sockaddr_in address = Loopback(receiverPort_);
        connect(receiver, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        continue;
      }
      if (client == INVALID_SOCKET) continue;
      if (FD_ISSET(client, &readable)) {
        const int got = recv(client, bytes, sizeof(bytes), 0);
        if (got <= 0) {
          clientClosed_ = true;
          shutdown(receiver, SD_SEND);
        } else {
          Watch(bytes, got);
          send(receiver, bytes, got, 0);
        }
      }
      if (FD_ISSET(receiver, &readable)) {
        const int got = recv(receiver, bytes, sizeof(bytes), 0);
        if (got > 0) send(client, bytes, got, 0);
      }
    }
    if (client != INVALID_SOCKET) closesocket(client);
    if (receiver != INVALID_SOCKET) closesocket(receiver);
  }
  // Follows the record headers (type, version, length) in what the client sent.
  void Watch(const char* bytes, int length) {
    for (int i = 0; i < length; ++i) {
      if (skip_ > 0) {
        --skip_;
        if (skip_ == 0) lastType_ = type_;
        continue;
      }
      header_[headerLength_++] = static_cast<unsigned char>(bytes[i]);
      if (headerLength_ == 5) {
        type_ = header_[0];
        skip_ = (header_[3] << 8) | header_[4];
        headerLength_ = 0;
        if (skip_ == 0) lastType_ = type_;
      }
    }
  }

  int receiverPort_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, reading_{true}, closeClient_{false}, clientClosed_{false};
  std::atomic<int> lastType_{0};
  unsigned char header_[5] = {};
  int headerLength_ = 0;
  int type_ = 0;
  int skip_ = 0;
};

TEST_F(TlsTransportTest, ClosingOnPurposeSendsACloseNotify) {
  Relay relay(base_ + kGoodReceiver);
  TlsTransport transport(Settings("ca.pem", "localhost"), nullptr, 3000);
  ASSERT_EQ(S_OK, ConnectTo(transport, relay.port())) << problem_;
  const std::string app = UniqueAppName();
  ASSERT_EQ(S_OK, Send(transport, SyslogFrame(app, "-", "before close")));
  transport.Disconnect();
  for (int i = 0; i < 100 && !relay.ClientClosed(); ++i) Sleep(50);
  EXPECT_TRUE(relay.ClientClosed());
  // TLS 1.3 hides the record type; Wine's Schannel and rsyslogd agree on TLS 1.2 here.
  EXPECT_EQ(21, relay.LastClientRecordType()) << "the last record was not an alert";
  EXPECT_EQ(1u, ReceivedFields(base_ + kGoodReceiver, app, 1).size());
}

TEST_F(TlsTransportTest, AReceiverThatClosedIsNoticedBeforeTheNextSend) {
  Relay relay(base_ + kGoodReceiver);
  TlsTransport transport(Settings("ca.pem", "localhost"), nullptr, 3000);
  ASSERT_EQ(S_OK, ConnectTo(transport, relay.port())) << problem_;
  EXPECT_TRUE(transport.PeerStillThere());
  relay.CloseClient();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    Sleep(50);
    gone = !transport.PeerStillThere();
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(transport.IsConnected());
}

TEST_F(TlsTransportTest, EveryWaitIsBoundedByItsTimeout) {
  // A listener that accepts the connection (the backlog does) but never answers the handshake.
  SOCKET silent = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = Loopback(0);
  ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, listen(silent, 4));
  int length = sizeof(address);
  getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  TlsTransport transport(Settings("ca.pem", "localhost"), nullptr, 3000);
  DWORD start = GetTickCount();
  EXPECT_EQ(HRESULT_FROM_WIN32(WSAETIMEDOUT), ConnectTo(transport, ntohs(address.sin_port), 700));
  EXPECT_LT(GetTickCount() - start, 5000u);
  EXPECT_STREQ("TLS handshake timed out (0x8007274C)", problem_);

  // The sending thread's stop ends a wait at once, whatever time was left.
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  TlsTransport stopping(Settings("ca.pem", "localhost"), stop, 3000);
  std::thread stopper([stop] {
    Sleep(300);
    SetEvent(stop);
  });
  start = GetTickCount();
  EXPECT_EQ(E_ABORT, ConnectTo(stopping, ntohs(address.sin_port), 60000));
  EXPECT_LT(GetTickCount() - start, 3000u);
  EXPECT_STREQ("", problem_);
  stopper.join();
  CloseHandle(stop);
  closesocket(silent);

  // A receiver that stops reading: sending gives up within its timeout.
  Relay relay(base_ + kGoodReceiver);
  ASSERT_EQ(S_OK, ConnectTo(transport, relay.port())) << problem_;
  relay.StopReading();
  const std::string block(64 * 1024, 'b');
  start = GetTickCount();
  HRESULT hr = S_OK;
  for (int i = 0; i < 400 && SUCCEEDED(hr); ++i) hr = transport.SendAll(block.data(), static_cast<DWORD>(block.size()), 700);
  EXPECT_EQ(HRESULT_FROM_WIN32(WSAETIMEDOUT), hr);
  EXPECT_FALSE(transport.IsConnected());
}

TEST_F(TlsTransportTest, AReceiverThatWantsAClientCertificateRefusesUsWithoutOne) {
  TlsTransport transport(Settings("ca.pem", "localhost"), nullptr, 3000);
  const std::string app = UniqueAppName();
  HRESULT hr = ConnectTo(transport, base_ + kMutualReceiver);
  if (SUCCEEDED(hr)) {
    // GnuTLS may finish the handshake and only then close: what we send is never taken.
    (void)Send(transport, SyslogFrame(app, "-", "without a client certificate"));
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      Sleep(50);
      gone = !transport.PeerStillThere();
    }
    EXPECT_TRUE(gone);
  }
  EXPECT_TRUE(ReceivedFields(base_ + kMutualReceiver, app, 1, 1500).empty());
}

}  // namespace
