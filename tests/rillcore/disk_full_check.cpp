// disk_full_check LIBRARY-FOLDER VOLUME-FOLDER
// The file sink on a volume that fills up: entries go to VOLUME\out.log until the volume is full,
// then VOLUME\filler is deleted and more entries go. Every line in the file must be whole and be
// exactly the entries that were accepted, in order; the others are counted as refused. Prints
// each fault; exit code 0 when there is none. Run by disk_full_test.sh on a small tmpfs.
#include <windows.h>

#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/rillcore/file_text.h"
#include "tests/rillcore/rill_client.h"

namespace {

int g_faults = 0;

void Fault(const std::string& text) {
  fprintf(stderr, "FAULT: %s\n", text.c_str());
  ++g_faults;
}

// Lengths vary, so that the volume fills in the middle of a line.
std::string Payload(int index) {
  std::string text = "entry-" + std::to_string(index) + "-";
  text.append(100 + (index * 397) % 1400, static_cast<char>('a' + index % 26));
  return text;
}

std::string Status(const std::string& folder, const char* key) {
  char value[64] = "";
  GetPrivateProfileStringA("sink:tiny", key, "(missing)", value, sizeof(value), (folder + "\\rillcore-status.ini").c_str());
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: disk_full_check LIBRARY-FOLDER VOLUME-FOLDER\n");
    return 2;
  }
  const std::string library = argv[1];
  const std::string volume = argv[2];
  const std::string log = volume + "\\out.log";
  {
    std::ofstream ini(library + "\\rillcore.ini", std::ios::binary | std::ios::trunc);
    ini << "[destinations]\r\nfull=tiny\r\n[sink:tiny]\r\ntype=file\r\npath=" << log << "\r\n";
  }
  RillLibrary rill;
  if (!rill.Load(library + "\\rillcore.dll")) {
    fprintf(stderr, "cannot load the library: %lu\n", GetLastError());
    return 2;
  }
  std::vector<int> accepted;
  int refused = 0;
  int index = 0;
  // Fill: until twenty entries in a row are refused.
  for (int refusedInARow = 0; refusedInARow < 20 && index < 20000; ++index) {
    if (SUCCEEDED(rill.Send("full", "d", Payload(index).c_str()))) {
      accepted.push_back(index);
      refusedInARow = 0;
    } else {
      ++refused;
      ++refusedInARow;
    }
  }
  if (refused == 0) Fault("the volume never filled");
  const size_t beforeFree = accepted.size();
  // Free it: every later entry fits.
  if (!DeleteFileA((volume + "\\filler").c_str())) Fault("cannot delete the filler: " + std::to_string(GetLastError()));
  for (int i = 0; i < 50; ++i, ++index) {
    if (SUCCEEDED(rill.Send("full", "d", Payload(index).c_str()))) {
      accepted.push_back(index);
    } else {
      Fault("entry " + std::to_string(index) + " refused after the volume was freed");
      ++refused;
    }
  }
  rill.Unload();  // writes the status file

  const std::string text = ReadAll(log);
  if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) Fault("the file does not end with a whole line");
  size_t from = 0;
  size_t line = 0;
  for (; from < text.size(); ++line) {
    const size_t end = text.find("\r\n", from);
    if (end == std::string::npos) {
      Fault("a torn line at the end: " + text.substr(from, 60));
      break;
    }
    const std::string got = text.substr(from, end - from);
    from = end + 2;
    if (line >= accepted.size()) {
      Fault("more lines than accepted entries: " + got.substr(0, 60));
      continue;
    }
    const std::string expected = "\td\t" + Payload(accepted[line]);
    if (got.size() != 24 + expected.size() || got.compare(24, std::string::npos, expected) != 0 || got[10] != 'T' ||
        got[23] != 'Z') {
      Fault("line " + std::to_string(line + 1) + " is not entry " + std::to_string(accepted[line]) + ": " +
            got.substr(0, 60));
    }
  }
  if (line != accepted.size()) {
    Fault(std::to_string(line) + " lines for " + std::to_string(accepted.size()) + " accepted entries");
  }
  if (Status(library, "delivered") != std::to_string(accepted.size())) Fault("delivered=" + Status(library, "delivered"));
  if (Status(library, "refused") != std::to_string(refused)) Fault("refused=" + Status(library, "refused"));
  printf("%zu entries accepted before the volume was freed, %d refused, %zu lines checked; %d faults\n", beforeFree,
         refused, line, g_faults);
  return g_faults == 0 ? 0 : 1;
}
