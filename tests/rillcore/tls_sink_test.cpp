// The tls sink of the product rillcore.dll against rsyslogd's GnuTLS receivers (the CTest
// fixture, rsyslog.sh start-tls): delivery with the fields as rsyslogd parsed them, and bad
// certificates refused with their reason while the entries wait in the spool, until the setting
// is corrected. Each case works in a folder of its own beside a copy of the library.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rillcore/tls_test_support.h"

namespace {

// The messages (after the BOM) rsyslogd wrote for `appName` on that port, waiting up to
// `waitMs` for `count` of them; each as local3.warning, as the sink is set up.
std::vector<std::string> ReceivedFor(int port, const std::string& appName, size_t count, DWORD waitMs = 20000) {
  std::vector<std::string> messages;
  for (const std::vector<std::string>& fields : ReceivedFields(port, appName, count, waitMs)) {
    const size_t bom = fields[6].find("\xEF\xBB\xBF");
    if (fields[0] != "19" || fields[1] != "4" || bom == std::string::npos) {
      messages.push_back("(not local3.warning with a BOM) " + fields[6]);
    } else {
      messages.push_back(fields[6].substr(bom + 3));
    }
  }
  return messages;
}

class TlsSinkTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ = TlsBasePort();
    ASSERT_NE(0, base_) << "run through CTest: the receiver fixture writes its ports";
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/' || c == '.') c = '_';
    }
    const std::string build = TlsReceiverFolder() + "\\..";
    CreateDirectoryA((build + "\\rillcore-scratch").c_str(), nullptr);
    folder_ = build + "\\rillcore-scratch\\" + name;
    CreateDirectoryA(folder_.c_str(), nullptr);
    for (const char* stale : {"\\rillcore-status.ini", "\\spool\\net.spool"}) DeleteFileA((folder_ + stale).c_str());
    CreateDirectoryA((folder_ + "\\certs").c_str(), nullptr);
    ASSERT_TRUE(CopyFileA((TlsReceiverFolder() + "\\certs\\ca.pem").c_str(), (folder_ + "\\certs\\ca.pem").c_str(), FALSE));
    ASSERT_TRUE(CopyFileA((BuildFolder() + "\\bin\\rillcore.dll").c_str(), (folder_ + "\\rillcore.dll").c_str(), FALSE))
        << GetLastError();
    appName_ = "tlssink" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
  }

  // The sink "net" over TLS to one of the fixture's receivers; the CA file relative to the DLL.
  void Configure(TlsReceiver receiver, const std::string& extra = "") {
    WriteText(folder_ + "\\rillcore.ini",
              "[destinations]\r\nevents=net\r\n[sink:net]\r\ntype=tls\r\nhost=127.0.0.1\r\nport=" +
                  std::to_string(base_ + receiver) + "\r\nfacility=local3\r\nseverity=warning\r\napp-name=" + appName_ +
                  "\r\nretry-interval-ms=100\r\n" + extra);
  }
  void Load() { ASSERT_TRUE(library_.Load(folder_ + "\\rillcore.dll")) << GetLastError(); }
  std::string Status(const std::string& key) {
    char value[512] = "";
    GetPrivateProfileStringA("sink:net", key.c_str(), "(missing)", value, sizeof(value),
                             (folder_ + "\\rillcore-status.ini").c_str());
    return value;
  }

  int base_ = 0;
  std::string folder_;
  std::string appName_;
  RillLibrary library_;
};

TEST_F(TlsSinkTest, DeliversEntriesThatRsyslogParses) {
  Configure(kGoodReceiver, "ca-file=certs\\ca.pem\r\nserver-name=localhost\r\n");
  Load();
  ASSERT_EQ(S_OK, library_.Send("events", "order-17", "plain ascii"));
  ASSERT_EQ(S_OK, library_.Send("events", "has space \xFC", "Gr\xFC\xDF" "e \x80"));  // ANSI 1252
  for (int i = 0; i < 50; ++i) ASSERT_EQ(S_OK, library_.Send("events", "seq", ("n=" + std::to_string(i)).c_str()));
  const std::vector<std::string> got = ReceivedFor(base_ + kGoodReceiver, appName_, 52);
  ASSERT_EQ(52u, got.size());
  EXPECT_EQ("plain ascii", got[0]);
  EXPECT_EQ("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", got[1]);
  for (int i = 0; i < 50; ++i) EXPECT_EQ("n=" + std::to_string(i), got[2 + i]);
  // The MSGID and the structured data, as rsyslogd parsed them.
  const std::string lines = ReadAll(TlsReceiverFolder() + "\\received-" + std::to_string(base_) + ".txt");
  EXPECT_NE(std::string::npos, lines.find("19|4|" + appName_ + "|" + std::to_string(GetCurrentProcessId()) + "|order-17|-|"));
  EXPECT_NE(std::string::npos, lines.find("|-|[jotrelay@32473 detail=\"has space \xC3\xBC\"]|"));
  library_.Unload();
  EXPECT_EQ("52", Status("delivered"));
  EXPECT_EQ("0", Status("pending"));
  EXPECT_EQ("0", Status("tls-failures"));
  EXPECT_EQ("tls", Status("type"));
}

TEST_F(TlsSinkTest, BadCertificatesAreRefusedUntilTheSettingIsCorrected) {
  struct Case {
    const char* name;
    TlsReceiver receiver;
    const char* settings;
    const char* reason;
  };
  const Case cases[] = {
      {"wrong name", kOtherNameReceiver, "ca-file=certs\\ca.pem\r\nserver-name=localhost\r\n",
       "certificate is for \"other.example\", expected \"localhost\""},
      {"name defaults to host", kOtherNameReceiver, "ca-file=certs\\ca.pem\r\n",
       "certificate is for \"other.example\", expected \"127.0.0.1\""},
      {"expired", kExpiredReceiver, "ca-file=certs\\ca.pem\r\nserver-name=localhost\r\n",
       "certificate \"localhost\" expired on 2020-01-01 00:00 UTC"},
      {"untrusted", kUntrustedReceiver, "ca-file=certs\\ca.pem\r\nserver-name=localhost\r\n",
       "certificate is not issued by the CA in ca-file (issuer \"Rogue Test CA\")"},
      {"private CA without ca-file", kGoodReceiver, "server-name=localhost\r\n",
       "certificate is not issued by a trusted root (issuer \"Jotrelay Test CA\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appName_ += "x";
    DeleteFileA((folder_ + "\\rillcore-status.ini").c_str());
    Configure(c.receiver, c.settings);
    Load();
    // Entries until the status file shows the refusal (it is written as entries flow).
    int sent = 0;
    for (const DWORD start = GetTickCount(); GetTickCount() - start < 30000;) {
      ASSERT_EQ(S_OK, library_.Send("events", "d", ("refused " + std::to_string(sent++)).c_str()));
      Sleep(200);
      if (Status("tls-failures") != "0" && Status("tls-failures") != "(missing)") break;
    }
    library_.Unload();
    EXPECT_NE("0", Status("tls-failures"));
    EXPECT_EQ(std::to_string(sent), Status("pending"));
    EXPECT_EQ("0", Status("delivered"));
    EXPECT_EQ("127.0.0.1:" + std::to_string(base_ + c.receiver) + ": " + c.reason, Status("error"));
    EXPECT_TRUE(ReceivedFor(base_ + c.receiver, appName_, 1, 0).empty()) << "an entry reached the refused receiver";

    // Corrected: the spooled entries go out first, in order, then the new one.
    Configure(kGoodReceiver, "ca-file=certs\\ca.pem\r\nserver-name=localhost\r\n");
    Load();
    ASSERT_EQ(S_OK, library_.Send("events", "d", "after the correction"));
    const std::vector<std::string> got = ReceivedFor(base_ + kGoodReceiver, appName_, sent + 1);
    ASSERT_EQ(static_cast<size_t>(sent + 1), got.size());
    for (int i = 0; i < sent; ++i) EXPECT_EQ("refused " + std::to_string(i), got[i]);
    EXPECT_EQ("after the correction", got[sent]);
    library_.Unload();
    EXPECT_EQ(std::to_string(sent + 1), Status("delivered"));
    EXPECT_EQ("0", Status("pending"));
    EXPECT_EQ("(missing)", Status("error"));
  }
}

TEST_F(TlsSinkTest, TlsKeysAreChecked) {
  struct Case {
    const char* name;
    const char* settings;
    const char* error;
  };
  const Case cases[] = {
      {"thumbprint too short", "client-cert-thumbprint=0123456789abcdef\r\n",
       "client-cert-thumbprint \"0123456789abcdef\" is not 40 hex digits"},
      {"thumbprint not hex", "client-cert-thumbprint=0123456789abcdef0123456789abcdef0123456g\r\n",
       "client-cert-thumbprint \"0123456789abcdef0123456789abcdef0123456g\" is not 40 hex digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileA((folder_ + "\\rillcore-status.ini").c_str());
    Configure(kGoodReceiver, std::string("ca-file=certs\\ca.pem\r\n") + c.settings);
    Load();
    EXPECT_TRUE(FAILED(library_.Send("events", "d", "never"))) << "a bad key was accepted";
    library_.Unload();
    EXPECT_EQ("1", Status("refused"));
    EXPECT_EQ(c.error, Status("error"));
  }
  EXPECT_TRUE(ReceivedFor(base_ + kGoodReceiver, appName_, 1, 0).empty());
}

}  // namespace
