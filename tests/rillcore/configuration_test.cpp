// rillcore.ini as the library reads it: every bad setting refuses its sink with a reason in the
// status file, unknown keys are named, the file is read once per load, and the status file's
// counters all come back however many sinks it holds.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/rillcore/rill_fixture.h"

namespace {

using rill_fixture::Exists;
using rill_fixture::FilesUnder;
using rill_fixture::WriteText;

const HRESULT kBadConfiguration = HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);

class ConfigurationTest : public rill_fixture::LibraryFolderTest {};

struct BadCase {
  const char* name;
  const char* settings;  // the lines of the sink's section
  const char* error;     // what the status file says
};
const BadCase kBadCases[] = {
    {"udp port 0", "type=udp\r\nhost=127.0.0.1\r\nport=0", "port \"0\" is not a number from 1 to 65535"},
    {"tcp port abc", "type=tcp\r\nhost=127.0.0.1\r\nport=abc", "port \"abc\" is not a number from 1 to 65535"},
    {"tcp port 70000", "type=tcp\r\nhost=127.0.0.1\r\nport=70000", "port \"70000\" is not a number from 1 to 65535"},
    {"port with a sign", "type=udp\r\nhost=127.0.0.1\r\nport=+514", "port \"+514\" is not a number from 1 to 65535"},
    {"empty port", "type=udp\r\nhost=127.0.0.1\r\nport=", "port \"\" is not a number from 1 to 65535"},
    {"no host", "type=tcp\r\nport=514", "host is missing"},
    {"empty host", "type=udp\r\nhost=\r\nport=514", "host is missing"},
    {"host with a blank", "type=udp\r\nhost=log server\r\nport=514",
     "host \"log server\" is not a host name or address"},
    {"no type", "path=x.log", "type is missing (file, udp, tcp, tls or relp)"},
    {"unknown type", "type=carrier-pigeon", "type \"carrier-pigeon\" is not file, udp, tcp, tls or relp"},
    {"facility", "type=udp\r\nhost=127.0.0.1\r\nfacility=local8",
     "facility \"local8\" is not a facility name or a number from 0 to 23"},
    {"severity", "type=udp\r\nhost=127.0.0.1\r\nseverity=8",
     "severity \"8\" is not a severity name or a number from 0 to 7"},
    {"app-name", "type=udp\r\nhost=127.0.0.1\r\napp-name=my app",
     "app-name \"my app\" is not 1 to 48 printable ASCII characters without spaces"},
    {"hostname", "type=udp\r\nhost=127.0.0.1\r\nhostname=caf\xE9",
     "hostname \"caf\xE9\" is not 1 to 255 printable ASCII characters without spaces"},
    {"sd-id", "type=udp\r\nhost=127.0.0.1\r\nsd-id=a=b",
     "sd-id \"a=b\" is not 1 to 32 printable ASCII characters without spaces, '=', ']' or '\"'"},
    {"max-message below 480", "type=udp\r\nhost=127.0.0.1\r\nmax-message=100",
     "max-message \"100\" is not a number from 480 to 65000"},
    {"max-message beyond a datagram", "type=udp\r\nhost=127.0.0.1\r\nmax-message=70000",
     "max-message \"70000\" is not a number from 480 to 65000"},
    {"connect-timeout-ms with a unit", "type=tcp\r\nhost=127.0.0.1\r\nconnect-timeout-ms=3s",
     "connect-timeout-ms \"3s\" is not a number from 10 to 600000"},
    {"retry-interval-ms negative", "type=tcp\r\nhost=127.0.0.1\r\nretry-interval-ms=-1",
     "retry-interval-ms \"-1\" is not a number from 0 to 3600000"},
    {"idle-check-ms too long", "type=tcp\r\nhost=127.0.0.1\r\nidle-check-ms=60001",
     "idle-check-ms \"60001\" is not a number from 0 to 60000"},
    {"spool-limit-mb too large", "type=tcp\r\nhost=127.0.0.1\r\nspool-limit-mb=5000",
     "spool-limit-mb \"5000\" is not a number from 0 to 4096"},
    {"rotate-size-mb too large", "type=file\r\nrotate-size-mb=4097", "rotate-size-mb \"4097\" is not a number from 0 to 4096"},
    {"rotate-size-mb in another unit", "type=file\r\nrotate-size-mb=1GB",
     "rotate-size-mb \"1GB\" is not a number from 0 to 4096"},
    {"rotate-every weekly", "type=file\r\nrotate-every=week", "rotate-every \"week\" is not never, hour or day"},
    {"keep-files 0", "type=file\r\nkeep-files=0", "keep-files \"0\" is not a number from 1 to 10000"},
    {"keep-files too many", "type=file\r\nkeep-files=10001", "keep-files \"10001\" is not a number from 1 to 10000"},
    {"keep-days too many", "type=file\r\nkeep-days=3651", "keep-days \"3651\" is not a number from 0 to 3650"},
    {"number beyond 32 bits", "type=tcp\r\nhost=127.0.0.1\r\nmax-message=99999999999",
     "max-message \"99999999999\" is not a number from 480 to 1048576"},
    {"empty path", "type=file\r\npath=", "path is empty"},
    {"path with a pipe", "type=file\r\npath=logs\\a|b.log",
     "path \"logs\\a|b.log\" holds a character that no file name may hold"},
    {"relp window 0", "type=relp\r\nhost=127.0.0.1\r\nwindow=0", "window \"0\" is not a number from 1 to 1024"},
    {"relp window 2000", "type=relp\r\nhost=127.0.0.1\r\nwindow=2000",
     "window \"2000\" is not a number from 1 to 1024"},
    {"relp tls neither yes nor no", "type=relp\r\nhost=127.0.0.1\r\ntls=on", "tls \"on\" is not yes or no"},
    {"relp keeps the tcp checks", "type=relp\r\nhost=127.0.0.1\r\nsend-timeout-ms=5\r\nmax-message=2000000",
     "max-message \"2000000\" is not a number from 480 to 1048576; send-timeout-ms \"5\" is not a number from 10 to 600000"},
    {"relp over tls keeps the tls checks", "type=relp\r\nhost=127.0.0.1\r\ntls=yes\r\nclient-cert-thumbprint=12",
     "client-cert-thumbprint \"12\" is not 40 hex digits"},
    {"every problem is named", "type=tcp\r\nhost=127.0.0.1\r\nport=abc\r\nseverity=loud",
     "port \"abc\" is not a number from 1 to 65535; severity \"loud\" is not a severity name or a number from 0 to 7"},
};

TEST_F(ConfigurationTest, EachBadSettingRefusesItsSinkCountsAndSaysWhyWhileAGoodSinkDelivers) {
  std::string ini = "[destinations]\r\ngood=good\r\nhaunted=ghost\r\n";
  for (size_t i = 0; i < std::size(kBadCases); ++i) ini += "d" + std::to_string(i) + "=s" + std::to_string(i) + "\r\n";
  ini += "[sink:good]\r\ntype=file\r\npath=good.log\r\n";
  for (size_t i = 0; i < std::size(kBadCases); ++i) {
    ini += "[sink:s" + std::to_string(i) + "]\r\n" + kBadCases[i].settings + "\r\n";
  }
  Configure(ini);
  Load();
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < std::size(kBadCases); ++i) {
      EXPECT_EQ(kBadConfiguration, library_.Send(("d" + std::to_string(i)).c_str(), "d", "p")) << kBadCases[i].name;
    }
    EXPECT_EQ(kBadConfiguration, library_.Send("haunted", "d", "p"));
    EXPECT_EQ(S_OK, library_.Send("good", "d", "still delivered"));
  }
  library_.Unload();
  for (size_t i = 0; i < std::size(kBadCases); ++i) {
    SCOPED_TRACE(kBadCases[i].name);
    const std::string sink = "s" + std::to_string(i);
    EXPECT_EQ(kBadCases[i].error, Counter(sink, "error"));
    EXPECT_EQ("2", Counter(sink, "refused"));
    EXPECT_EQ("0", Counter(sink, "delivered"));
    EXPECT_EQ("0", Counter(sink, "pending"));
    EXPECT_EQ("(missing)", Counter(sink, "warning"));
    EXPECT_EQ("", Counter(sink, "target"));
  }
  EXPECT_EQ("there is no section [sink:ghost]", Counter("ghost", "error"));
  EXPECT_EQ("2", Counter("ghost", "refused"));
  EXPECT_EQ("destination \"haunted\" names sink \"ghost\", which has no section [sink:ghost]",
            Status("rillcore", "warning"));
  EXPECT_EQ("0", Status("unrouted", "refused"));
  EXPECT_EQ("2", Counter("good", "delivered"));
  EXPECT_EQ("(missing)", Counter("good", "error"));
  ASSERT_EQ(2u, Lines(ReadAll(folder_ + "\\good.log")).size());
  // A refused sink leaves nothing behind: no spool, no log.
  std::vector<std::string> files = FilesUnder(folder_);
  std::sort(files.begin(), files.end());
  EXPECT_EQ((std::vector<std::string>{"good.log", "rillcore-status.ini", "rillcore.dll", "rillcore.ini"}), files);
}

TEST_F(ConfigurationTest, UnknownAndMisplacedKeysAreNamedWithoutRefusingTheSink) {
  // A receiver that takes the message: the sink's sending thread has run before the unload.
  StreamReceiver receiver;
  ASSERT_TRUE(receiver.Listen());
  const unsigned short port = receiver.port();
  Configure(
      "; a comment\r\n"
      "stray=before any section\r\n"
      "[destinations]\r\nnotes=notes\r\nevents=relay\r\nbad name=notes\r\nnotes=relay\r\n"
      "[destination]\r\nnotes=relay\r\n"
      "[sink:notes]\r\ntype=file\r\npath=notes.log\r\nprot=601\r\nhost=127.0.0.1\r\nPATH=other.log\r\n"
      "[sink:relay]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=" +
      std::to_string(port) + "\r\nconnect-timeout-ms=200\r\nspool-limit-mb=1\r\nhots=x\r\npath=relay.log\r\n"
      "[sink:notes]\r\npath=never.log\r\n");
  Load();
  EXPECT_EQ(S_OK, library_.Send("notes", "d", "written"));
  EXPECT_EQ(S_OK, library_.Send("events", "d", "sent"));
  ASSERT_TRUE(receiver.Accept());
  ASSERT_EQ(1u, receiver.Read(0, "sent").size());
  library_.Unload();
  EXPECT_EQ(1u, Lines(ReadAll(folder_ + "\\notes.log")).size());
  EXPECT_FALSE(Exists(folder_ + "\\other.log"));
  EXPECT_EQ("unknown key \"prot\"; key \"host\" is not used by a file sink; key \"PATH\" is given twice; the first counts",
            Counter("notes", "warning"));
  EXPECT_EQ("(missing)", Counter("notes", "error"));
  EXPECT_EQ("1", Counter("notes", "delivered"));
  EXPECT_EQ("unknown key \"hots\"; key \"path\" is not used by a tcp sink", Counter("relay", "warning"));
  EXPECT_EQ("(missing)", Counter("relay", "error"));
  EXPECT_EQ("1", Counter("relay", "delivered"));
  EXPECT_EQ(
      "line \"stray=before any section\" stands before the first section and is not read; "
      "section [sink:notes] appears more than once; only the first counts; unknown section [destination]; "
      "destination \"bad name\" is not a safe name and never routes; destination \"notes\" is given twice; the first "
      "counts",
      Status("rillcore", "warning"));
}

TEST_F(ConfigurationTest, AConfigurationThatCannotBeReadRefusesEveryEntryAndSaysWhy) {
  ASSERT_TRUE(CreateDirectoryA((folder_ + "\\rillcore.ini").c_str(), nullptr));
  Load();
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), library_.Send("orders", "d", "refused"));
  library_.Unload();
  EXPECT_EQ("rillcore.ini cannot be read (error 5)", Status("rillcore", "error"));
  EXPECT_EQ("1", Status("unrouted", "refused"));
  EXPECT_FALSE(Exists(folder_ + "\\logs"));
}

TEST_F(ConfigurationTest, FixingASettingClearsItsErrorAndTheCountsAddUp) {
  Configure("[destinations]\r\nnotes=notes\r\n[sink:notes]\r\ntype=file\r\npath=\r\n");
  Load();
  EXPECT_EQ(kBadConfiguration, library_.Send("notes", "d", "refused"));
  library_.Unload();
  EXPECT_EQ("path is empty", Counter("notes", "error"));
  Configure("[destinations]\r\nnotes=notes\r\n[sink:notes]\r\ntype=file\r\npath=notes.log\r\n");
  Load();
  EXPECT_EQ(S_OK, library_.Send("notes", "d", "delivered"));
  library_.Unload();
  EXPECT_EQ("(missing)", Counter("notes", "error"));
  EXPECT_EQ("1", Counter("notes", "refused"));
  EXPECT_EQ("1", Counter("notes", "delivered"));
}

TEST_F(ConfigurationTest, EditingTheFileWhileLoadedChangesNothingUntilTheNextLoad) {
  Configure("[destinations]\r\norders=first\r\n[sink:first]\r\ntype=file\r\npath=first.log\r\n"
            "[sink:second]\r\ntype=file\r\npath=second.log\r\n");
  Load();
  EXPECT_EQ(S_OK, library_.Send("orders", "d", "1"));
  Configure("[destinations]\r\norders=second\r\nlate=second\r\n[sink:first]\r\ntype=file\r\npath=first.log\r\n"
            "[sink:second]\r\ntype=file\r\npath=second.log\r\n");
  EXPECT_EQ(S_OK, library_.Send("orders", "d", "2"));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), library_.Send("late", "d", "3"));
  library_.Unload();
  EXPECT_EQ(2u, Lines(ReadAll(folder_ + "\\first.log")).size());
  EXPECT_FALSE(Exists(folder_ + "\\second.log"));
  Load();
  EXPECT_EQ(S_OK, library_.Send("orders", "d", "4"));
  EXPECT_EQ(S_OK, library_.Send("late", "d", "5"));
  library_.Unload();
  EXPECT_EQ(2u, Lines(ReadAll(folder_ + "\\first.log")).size());
  EXPECT_EQ(2u, Lines(ReadAll(folder_ + "\\second.log")).size());
}

TEST_F(ConfigurationTest, AFileMadeWhileLoadedIsNotReadUntilTheNextLoad) {
  Load();
  EXPECT_EQ(S_OK, library_.Send("orders", "d", "by default"));
  Configure("[destinations]\r\n*=all\r\n[sink:all]\r\ntype=file\r\npath=all.log\r\n");
  EXPECT_EQ(S_OK, library_.Send("audit", "d", "still by default"));
  library_.Unload();
  EXPECT_TRUE(Exists(folder_ + "\\logs\\audit.log"));
  EXPECT_FALSE(Exists(folder_ + "\\all.log"));
  EXPECT_EQ("(none: logs\\<name>.log per name)", Status("rillcore", "configuration"));
}

// Files saved as UTF-16 or UTF-8 with a byte-order mark, quoted values, blanks and any case
// read as the platform's profile functions read them.
TEST_F(ConfigurationTest, TheSnapshotReadsWhatTheProfileFunctionsRead) {
  const std::string plain =
      "[Destinations]\r\n  Orders =  Files  \r\n[SINK:files]\r\nTYPE = File\r\n Path = \"out\\caf\xE9 %name%.log\"\r\n";
  std::wstring wide = L"\xFEFF";
  for (char c : plain) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
  std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
  std::string utf8 = "\xEF\xBB\xBF";
  for (char c : plain) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      utf8 += c;
    } else {
      utf8 += static_cast<char>(0xC0 | (u >> 6));
      utf8 += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {{"ANSI", plain}, {"UTF-16 with BOM", utf16}, {"UTF-8 with BOM", utf8}};
  ASSERT_EQ(1252u, GetACP()) << "the cases are written for code page 1252";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(folder_ + "\\out");
    WriteText(folder_ + "\\rillcore.ini", c.bytes);
    Load();
    EXPECT_EQ(S_OK, library_.Send("orders", "d", c.name));
    library_.Unload();
    EXPECT_EQ(1u, Lines(ReadAll(folder_ + "\\out\\caf\xE9 orders.log")).size());
    EXPECT_EQ("(missing)", Counter("files/orders", "warning"));
    EXPECT_EQ("(missing)", Status("rillcore", "warning"));
  }
}

// Names long enough that 1,200 of them pass the 64 KB the section names once had to fit in.
std::string LongSinkName(int i) {
  char name[80];
  snprintf(name, sizeof(name), "n%04d-%s", i, std::string(54, 'x').c_str());
  return name;
}

TEST_F(ConfigurationTest, EveryCounterComesBackFromAStatusFileWithManySinks) {
  constexpr int kSinks = 1200;
  std::string status = "[rillcore]\r\nupdated=earlier\r\n[unrouted]\r\nrefused=7\r\n";
  for (int i = 0; i < kSinks; ++i) {
    status += "[sink:" + LongSinkName(i) + "]\r\ntype=file\r\ntarget=" + folder_ + "\\logs\\" + LongSinkName(i) +
              ".log\r\ndelivered=" + std::to_string(i + 1) + "\r\nrefused=" + std::to_string(i) + "\r\n";
  }
  ASSERT_GT(status.size(), 64u * 1024);
  WriteText(folder_ + "\\rillcore-status.ini", status);
  Load();
  EXPECT_EQ(S_OK, library_.Send(LongSinkName(kSinks - 1).c_str(), "d", "one more"));
  library_.Unload();
  const std::string written = ReadAll(folder_ + "\\rillcore-status.ini");
  std::vector<std::string> sections;
  for (const std::string& line : Lines(written)) {
    if (line.rfind("[sink:", 0) == 0) sections.push_back(line);
  }
  ASSERT_EQ(static_cast<size_t>(kSinks), sections.size());
  EXPECT_EQ("7", Status("unrouted", "refused"));
  for (int i = 0; i < kSinks; ++i) {
    SCOPED_TRACE(i);
    const std::string sink = LongSinkName(i);
    ASSERT_EQ("[sink:" + sink + "]", sections[i]);
    ASSERT_EQ(std::to_string(i + 1 + (i == kSinks - 1 ? 1 : 0)), Counter(sink, "delivered"));
    ASSERT_EQ(std::to_string(i), Counter(sink, "refused"));
  }
}

}  // namespace

namespace {

// The sample shipped beside the DLL is a configuration the checks accept without a word.
TEST_F(ConfigurationTest, TheSampleConfigurationPassesEveryCheck) {
  std::string sample = ReadAll(LinuxToWindows(JOTRELAY_SOURCE_DIR) + "\\rillcore\\rillcore.ini.sample");
  // The sample's receiver is port 514 on this machine; the case brings its own.
  StreamReceiver receiver;
  ASSERT_TRUE(receiver.Listen());
  const size_t port = sample.find("port = 514");
  ASSERT_NE(std::string::npos, port);
  sample.replace(port, 10, "port = " + std::to_string(receiver.port()));
  WriteText(folder_ + "\\rillcore.ini", sample);
  Load();
  EXPECT_EQ(S_OK, library_.Send("audit", "d", "to the audit file"));
  EXPECT_EQ(S_OK, library_.Send("anything", "d", "per name"));
  EXPECT_EQ(S_OK, library_.Send("orders", "d", "to the syslog sink"));
  ASSERT_TRUE(receiver.Accept());
  ASSERT_EQ(1u, receiver.Read(0, "to the syslog sink").size());
  library_.Unload();
  EXPECT_EQ("(missing)", Status("rillcore", "warning"));
  for (const char* sink : {"audit-file", "per-name/anything", "central"}) {
    SCOPED_TRACE(sink);
    EXPECT_EQ("(missing)", Counter(sink, "error"));
    EXPECT_EQ("(missing)", Counter(sink, "warning"));
    EXPECT_EQ("0", Counter(sink, "refused"));
  }
  EXPECT_EQ("127.0.0.1:" + std::to_string(receiver.port()), Counter("central", "target"));
  EXPECT_EQ("1", Counter("central", "delivered"));
}

}  // namespace
