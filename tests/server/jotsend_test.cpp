// jotsend end to end: the real client program, the launched server and the recording
// rillcore.dll.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/server/registered_server.h"

namespace {

using Text = std::optional<std::string>;

std::wstring Jotsend() { return L"\"" + StandinFolder() + L"..\\bin\\jotsend.exe\""; }

// (destination, detail, payload) of every entry delivered under tag, in order.
struct Triple {
  Text destination, detail, payload;
  bool operator==(const Triple& other) const {
    return destination == other.destination && detail == other.detail && payload == other.payload;
  }
};
std::ostream& operator<<(std::ostream& stream, const Triple& triple) {
  auto show = [&](const Text& text) { stream << (text ? "\"" + *text + "\"" : std::string("null")) << " "; };
  show(triple.destination), show(triple.detail), show(triple.payload);
  return stream;
}

std::vector<Triple> Delivered(const std::string& tag) {
  std::vector<Triple> entries;
  for (const RecordedCall& call : ReadRecord(tag)) {
    const Text first = call.args.empty() ? std::nullopt : call.args[0];
    if (call.operation == "RillObtain") entries.push_back({first, std::nullopt, std::nullopt});
    if (entries.empty()) continue;
    if (call.operation == "TakeDetail") entries.back().detail = first;
    if (call.operation == "TakePayload") entries.back().payload = first;
  }
  return entries;
}

bool WaitForEntries(const std::string& tag, size_t count) { return WaitForReleases(tag, count, 20000); }

using JotsendTest = RegisteredServer;

TEST_F(JotsendTest, SubmitsItsThreeArguments) {
  ClearRecord("jotsend-arguments");
  const ProcessResult run = RunProcess(Jotsend() + L" \"tag=jotsend-arguments\" \"the detail\" \"a payload, caf\u00e9\"");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode) << run.errors;
  ASSERT_TRUE(WaitForEntries("jotsend-arguments", 1));
  EXPECT_EQ((std::vector<Triple>{{"tag=jotsend-arguments", "the detail", "a payload, caf\xC3\xA9"}}),
            Delivered("jotsend-arguments"));
  ExpectServersOfTagEnd("jotsend-arguments", 20000);
}

TEST_F(JotsendTest, SubmitsUtf8LinesFromStandardInputAndReportsMalformedOnes) {
  ClearRecord("jotsend-lines");
  const std::string input =
      "\xEF\xBB\xBFtag=jotsend-lines\tone\tplain\r\n"
      "tag=jotsend-lines\ttwo\tpayload\twith\ttabs\n"
      "\n"
      "no tabs at all\n"
      "tag=jotsend-lines\tbad\t\xFF\xFE\n"
      "tag=jotsend-lines\t\xE2\x82\xAC uro\t\n"
      "tag=jotsend-lines\tlast\twithout a line end";
  const ProcessResult run = RunProcess(Jotsend(), input);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(2u, run.exitCode) << "malformed lines earn exit code 2";
  EXPECT_NE(std::string::npos, run.errors.find("line 4")) << run.errors;
  EXPECT_NE(std::string::npos, run.errors.find("line 5")) << run.errors;
  ASSERT_TRUE(WaitForEntries("jotsend-lines", 4));
  EXPECT_EQ((std::vector<Triple>{
                {"tag=jotsend-lines", "one", "plain"},
                {"tag=jotsend-lines", "two", "payload\twith\ttabs"},
                {"tag=jotsend-lines", "\xE2\x82\xAC uro", ""},
                {"tag=jotsend-lines", "last", "without a line end"},
            }),
            Delivered("jotsend-lines"));
  ExpectServersOfTagEnd("jotsend-lines", 20000);
}

TEST_F(JotsendTest, ExplainsItselfAndRefusesWrongArguments) {
  const ProcessResult help = RunProcess(Jotsend() + L" --help");
  ASSERT_TRUE(help.finished);
  EXPECT_EQ(0u, help.exitCode);
  EXPECT_NE(std::string::npos, help.output.find("Usage: jotsend DESTINATION DETAIL PAYLOAD")) << help.output;
  EXPECT_NE(std::string::npos, help.output.find("--replay")) << help.output;

  // Reaches the server (which starts its delivery, and so its journal's replay) and sends nothing.
  const ProcessResult replay = RunProcess(Jotsend() + L" --replay");
  ASSERT_TRUE(replay.finished);
  EXPECT_EQ(0u, replay.exitCode) << replay.errors;
  EXPECT_EQ("", replay.output);

  const ProcessResult wrong = RunProcess(Jotsend() + L" only two");
  ASSERT_TRUE(wrong.finished);
  EXPECT_EQ(2u, wrong.exitCode);
  EXPECT_NE(std::string::npos, wrong.errors.find("jotsend --help")) << wrong.errors;
}

// Runs timed to land around the end of the server before (whose linger is short in this
// prefix): each either finds it still serving, or is retried onto a fresh one. None fails, and no
// entry is lost or sent twice.
TEST_F(JotsendTest, RidesOverAServerThatIsEnding) {
  ClearRecord("jotsend-ending");
  std::vector<Triple> expected;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const std::wstring payload = L"run " + std::to_wstring(i);
    const ProcessResult run = RunProcess(Jotsend() + L" --verbose tag=jotsend-ending detail \"" + payload + L"\"");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0u, run.exitCode) << run.errors;
    expected.push_back({"tag=jotsend-ending", "detail", "run " + std::to_string(i)});
    Sleep(100 + 40 * (i % 6));
  }
  ASSERT_TRUE(WaitForEntries("jotsend-ending", expected.size()));
  EXPECT_EQ(expected, Delivered("jotsend-ending"));
  ExpectServersOfTagEnd("jotsend-ending", 20000);
}

TEST_F(JotsendTest, NamesTheHresultWhenTheServerCannotBeActivated) {
  // Every earlier test waits for its own servers to end, so no class object is still published.
  const ProcessResult unregistration = RunServer(L"/UnregServer");
  ASSERT_TRUE(unregistration.finished);
  const ProcessResult run = RunProcess(Jotsend() + L" --verbose tag=jotsend-unregistered detail payload");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(1u, run.exitCode);
  EXPECT_NE(std::string::npos, run.errors.find("HRESULT 0x80040154")) << run.errors;
  // A class that is not registered is no passing state: it is not retried.
  EXPECT_EQ(std::string::npos, run.errors.find("trying again")) << run.errors;
  EXPECT_TRUE(ReadRecord("jotsend-unregistered").empty());
}

}  // namespace
