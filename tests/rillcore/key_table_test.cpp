// The key table of doc/configuration.md is the sink kinds' own key rows, written out: a key
// added, a default or a range changed, or an error text reworded shows here until the table says
// the same. On a mismatch the test prints the table as it should stand.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rillcore/config/key_reader.h"
#include "rillcore/config/library_configuration.h"
#include "rillcore/sink_kinds.h"
#include "rillcore/sink_section.h"
#include "tests/rillcore/rill_client.h"

using namespace jotrelay;

namespace {

constexpr char kTableStart[] = "<!-- key table: written from the sink kinds' key rows -->\n";
constexpr char kTableEnd[] = "<!-- end of key table -->\n";

std::string ScratchIni(const std::string& text) {
  const std::string path = BuildFolder() + "\\tests-bin\\key-table.ini";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

// The problem the library names for `text` as a whole [sink:x] section of type `type`.
std::string ProblemOf(const std::string& section) {
  LibraryConfiguration configuration;
  EXPECT_EQ(S_OK, configuration.Read(ScratchIni("[destinations]\r\n*=x\r\n[sink:x]\r\n" + section).c_str()));
  SinkSection read;
  ReadSinkSection(&configuration, "x", &read);
  return read.problem;
}

// The error text a key's example of a wrong value gets.
std::string WrongValueText(const SinkKey& key) {
  LibraryConfiguration configuration;
  EXPECT_EQ(S_OK, configuration.Read(ScratchIni(std::string("[sink:x]\r\n") + key.name + "=" + key.wrongExample + "\r\n").c_str()));
  char problems[256] = "";
  KeyReader reader(&configuration, configuration.FindSection("sink:x"), problems, sizeof(problems));
  char text[600] = "";
  DWORD number = 0;
  unsigned named = 0;
  switch (key.type) {
    case KeyType::kNumber: reader.Number(key, &number); break;
    case KeyType::kToken:
    case KeyType::kIdToken: reader.Token(key, text, sizeof(text)); break;
    case KeyType::kFacility:
    case KeyType::kSeverity: reader.Named(key, &named); break;
    case KeyType::kHost: reader.Host(key, text, sizeof(text)); break;
    case KeyType::kPath: reader.Path(key, text, sizeof(text)); break;
    case KeyType::kText: reader.Text(key, nullptr, text, sizeof(text)); break;
    case KeyType::kThumbprint: reader.Thumbprint(key, text, sizeof(text)); break;
  }
  return problems;
}

// A '|' inside a table cell ends it unless escaped.
std::string EscapeBars(const std::string& text) {
  std::string escaped;
  for (char c : text) escaped += c == '|' ? "\\|" : std::string(1, c);
  return escaped;
}

std::string KindsOf(const SinkKey* key) {
  std::vector<std::string> kinds;
  for (unsigned k = 0; k < SinkKindCount(); ++k) {
    for (const KeyList& list : SinkKindAt(k).keys) {
      for (unsigned i = 0; i < list.count; ++i) {
        if (&list.keys[i] == key) kinds.push_back(SinkKindAt(k).name);
      }
    }
  }
  std::string text;
  for (const std::string& kind : kinds) text += (text.empty() ? "" : ", ") + kind;
  return text;
}

std::string KeyTable() {
  std::ostringstream table;
  table << "| key | sinks | default | accepted; the `error=` text otherwise |\n| --- | --- | --- | --- |\n";
  char kinds[96];
  ListSinkKinds(kinds, sizeof(kinds));
  std::string names;
  for (unsigned k = 0; k < SinkKindCount(); ++k) names += std::string(k == 0 ? "" : ", ") + "`" + SinkKindAt(k).name + "`";
  table << "| `type` | all | (required) | " << names << ": `" << ProblemOf("") << "`, `" << ProblemOf("type=x\r\n")
        << "` |\n";
  std::set<const SinkKey*> shown;
  for (unsigned k = 0; k < SinkKindCount(); ++k) {
    for (const KeyList& list : SinkKindAt(k).keys) {
      for (unsigned i = 0; i < list.count; ++i) {
        const SinkKey& key = list.keys[i];
        if (!shown.insert(&key).second) continue;
        char accepted[512];
        DescribeAccepted(key, accepted, sizeof(accepted));
        const std::string byDefault = key.shownDefault != nullptr ? key.shownDefault
                                      : key.byDefault != nullptr  ? std::string("`") + key.byDefault + "`"
                                                                  : "(none)";
        table << "| `" << key.name << "` | " << KindsOf(&key) << " | " << byDefault << " | " << accepted;
        if (key.wrongExample != nullptr) table << ": `" << EscapeBars(WrongValueText(key)) << "`";
        table << " |\n";
      }
    }
  }
  return table.str();
}

}  // namespace

TEST(KeyTable, TheConfigurationGuideShowsEveryKeyAsTheKindsDefineIt) {
  std::ifstream file(std::string(JOTRELAY_SOURCE_DIR) + "/doc/configuration.md", std::ios::binary);
  ASSERT_TRUE(file.good());
  std::stringstream text;
  text << file.rdbuf();
  const std::string guide = text.str();
  const size_t start = guide.find(kTableStart);
  const size_t end = guide.find(kTableEnd);
  ASSERT_NE(std::string::npos, start);
  ASSERT_NE(std::string::npos, end);
  const std::string table = guide.substr(start + strlen(kTableStart), end - start - strlen(kTableStart));
  EXPECT_EQ(KeyTable(), table) << "doc/configuration.md should hold, between its markers:\n" << KeyTable();
}
