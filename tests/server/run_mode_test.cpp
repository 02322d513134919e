// The one reading of the command line.
#include <gtest/gtest.h>

#include "server/run_mode.h"

using namespace jotrelay;


namespace {

TEST(ParseRunMode, Table) {
  struct Case {
    const char* commandLine;
    RunMode expected;
  };
  constexpr RunMode kByHand = RunMode::kServeStartedByHand;
  constexpr RunMode kLaunched = RunMode::kServeLaunched;
  constexpr RunMode kRegister = RunMode::kRegister;
  constexpr RunMode kUnregister = RunMode::kUnregister;
  const Case cases[] = {
      // Registration switches: the whole rest of the line, in any case, after "-" or "/"
      // anywhere (even inside a path).
      {"jotrelay.exe /RegServer", kRegister},
      {"jotrelay.exe -regserver", kRegister},
      {"jotrelay.exe /REGSERVER", kRegister},
      {"jotrelay.exe /UnregServer", kUnregister},
      {"jotrelay.exe -unregserver", kUnregister},
      {"\"C:\\my-tools\\jotrelay.exe\" /RegServer", kRegister},
      {"C:\\my-tools\\jotrelay.exe -UnregServer", kUnregister},
      {"jotrelay.exe -Embedding /RegServer", kRegister},
      {"jotrelay.exe /RegServer ", kByHand},
      {"jotrelay.exe /RegServer /x", kByHand},
      {"jotrelay.exe RegServer", kByHand},
      {"jotrelay.exe /Reg", kByHand},
      // The launch switch: a word of its own, in any case.
      {"C:\\srv\\jotrelay.exe -Embedding", kLaunched},
      {"C:\\my-tools\\jotrelay.exe -Embedding", kLaunched},
      {"\"C:\\Program Files\\jotrelay.exe\" /embedding", kLaunched},
      {"jotrelay.exe -EMBEDDING -x", kLaunched},
      {"jotrelay.exe\t-Embedding", kLaunched},
      {"jotrelay.exe /RegServer -Embedding", kLaunched},
      {"jotrelay.exe -Embeddings", kByHand},
      {"jotrelay.exe -Embed", kByHand},
      {"C:\\a-Embedding\\jotrelay.exe", kByHand},
      {"jotrelay.exe Embedding", kByHand},
      {"jotrelay.exe", kByHand},
      {"", kByHand},
      {nullptr, kByHand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commandLine == nullptr ? "(null)" : c.commandLine);
    EXPECT_EQ(static_cast<int>(c.expected), static_cast<int>(ParseRunMode(c.commandLine)));
  }
}

}  // namespace
