// jr_fuzz_registry_scripts: feeds mutated registry scripts, from the server's two scripts and
// from the script grammar, to the interpreter in both directions. Every predefined root is
// redirected to a scratch key of this process; a root that cannot be redirected is rewritten to
// HKCR in the script before it runs. Prints one summary line; the exit code is 0 when no key was
// left open.
//
//   jr_fuzz_registry_scripts.exe <count> <seed>
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "registration/reg_key.h"
#include "registration/resource_registrar.h"
#include "registration/script_registrar.h"

using namespace jotrelay;


namespace {

class Random {
 public:
  explicit Random(unsigned long long seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  unsigned Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<unsigned>(state_ >> 16);
  }
  unsigned Below(unsigned n) { return n == 0 ? 0 : Next() % n; }
  bool OneIn(unsigned n) { return Below(n) == 0; }
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  unsigned long long state_;
};

struct Root {
  const char* shortName;
  const char* longName;
  HKEY key;
  HKEY scratch = nullptr;
  bool redirected = false;
};

Root g_roots[] = {
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKU", "HKEY_USERS", HKEY_USERS},
    {"HKPD", "HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA}, {"HKDD", "HKEY_DYN_DATA", HKEY_DYN_DATA},
    {"HKCC", "HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
};

std::string ScriptResource(UINT id) {
  HMODULE self = GetModuleHandleA(nullptr);
  HRSRC info = FindResourceA(self, MAKEINTRESOURCEA(id), "REGISTRY");
  if (info == nullptr) return std::string();
  return std::string(static_cast<const char*>(LockResource(LoadResource(self, info))), SizeofResource(self, info));
}

const char* const kNames[] = {"CLSID", "TypeLib", "AppID", "a", "b", "Interface", "'x y'", "{5D2B9C40-1E7A}",
                              "'%MODULE%'", "Programmable", "k", "'it''s'", "''", "'}'", "'{'", "ab\\cd",
                              "%%", "LocalServer32", "\xE9t\xE9", "'='"};
const char* const kKeywords[] = {"ForceRemove", "NoRemove", "Delete", "val", "VAL", "forceremove"};
const char* const kValues[] = {"'text'", "12", "-7", "1.6", "&H10", "''", "'%MODULE%'", "99999999999", "x",
                               "'{9A41E6C2}'", "+3", "'a''b'", "%%"};
const char* const kTypes[] = {"s", "S", "d", "D", "q", "'s'", "sz"};
const char* const kRootNames[] = {"HKCR", "HKCU", "HKLM", "HKU", "HKPD", "HKDD", "HKCC", "hkcr", "HKEY_CLASSES_ROOT",
                                  "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS", "HKEY_CURRENT_CONFIG",
                                  "HKEY_DYN_DATA", "HKEY_PERFORMANCE_DATA", "HKXX"};
const char* const kBlanks[] = {" ", "\t", "\r\n", "\n", "  ", ""};
const char* const kSnippets[] = {"{", "}", "=", "'", "''", "%", "%MODULE%", "%%", "%Other%", "\\", " ", "\r\n",
                                 "ForceRemove ", "NoRemove ", "Delete ", "val ", "= s ", "= d ", "HKLM ", "HKCU ",
                                 "{ ", "} ", "'}'", "%aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa%", "\xE9", "\x81\x40"};

void Blank(Random& random, std::string& out) { out += random.OneIn(8) ? random.Pick(kBlanks) : " "; }

void Items(Random& random, std::string& out, int depth) {
  const unsigned count = random.Below(5);
  for (unsigned i = 0; i < count; ++i) {
    if (random.OneIn(4)) {
      out += random.OneIn(2) ? "val " : "Val ";
      out += random.Pick(kNames);
      out += " = ";
      out += random.Pick(kTypes);
      Blank(random, out);
      out += random.Pick(kValues);
      Blank(random, out);
      continue;
    }
    if (random.OneIn(3)) {
      out += random.Pick(kKeywords);
      Blank(random, out);
    }
    out += random.Pick(kNames);
    Blank(random, out);
    if (random.OneIn(2)) {
      out += "= ";
      out += random.Pick(kTypes);
      Blank(random, out);
      out += random.Pick(kValues);
      Blank(random, out);
    }
    if (depth < 6 && random.OneIn(2)) {
      out += "{";
      Blank(random, out);
      Items(random, out, depth + 1);
      out += "}";
      Blank(random, out);
    }
  }
}

std::string FromGrammar(Random& random) {
  std::string out;
  const unsigned roots = 1 + random.Below(3);
  for (unsigned r = 0; r < roots; ++r) {
    out += random.OneIn(3) ? random.Pick(kRootNames) : "HKCR";
    out += "\r\n{\r\n";
    Items(random, out, 1);
    out += "}\r\n";
  }
  if (random.OneIn(40)) {  // deeper than the walk allows
    std::string deep = "HKCR {";
    const unsigned levels = 20 + random.Below(60);
    for (unsigned i = 0; i < levels; ++i) deep += " k {";
    for (unsigned i = 0; i < levels; ++i) deep += " }";
    out += deep + " }";
  }
  return out;
}

void Mutate(Random& random, std::string& text) {
  const unsigned edits = 1 + random.Below(6);
  for (unsigned e = 0; e < edits; ++e) {
    const size_t at = text.empty() ? 0 : random.Below(static_cast<unsigned>(text.size() + 1));
    switch (random.Below(7)) {
      case 0:  // flip a byte
        if (at < text.size()) text[at] = static_cast<char>(random.Next() & 0xFF);
        break;
      case 1:  // delete a run
        if (at < text.size()) text.erase(at, 1 + random.Below(8));
        break;
      case 2:  // insert a snippet
        text.insert(at, random.Pick(kSnippets));
        break;
      case 3: {  // duplicate a run
        if (at < text.size()) {
          const std::string run = text.substr(at, 1 + random.Below(40));
          text.insert(random.Below(static_cast<unsigned>(text.size() + 1)), run);
        }
        break;
      }
      case 4:  // truncate
        text.resize(at);
        break;
      case 5:  // a byte that matters to the reader
        if (at < text.size()) text[at] = "{}'=% \t\r\n\\"[random.Below(11)];
        break;
      default:  // a keyword or root name
        text.insert(at, std::string(random.OneIn(2) ? random.Pick(kKeywords) : random.Pick(kRootNames)) + " ");
        break;
    }
  }
  // A zero byte would end the text early; keep the rest of the script in play.
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
}

// A root name that names a root this process could not redirect is rewritten to HKCR, wherever it
// stands, quoted or not.
void KeepToRedirectedRoots(std::string& text) {
  for (const Root& root : g_roots) {
    if (root.redirected) continue;
    for (const char* name : {root.longName, root.shortName}) {
      const size_t length = lstrlenA(name);
      for (size_t at = 0; at + length <= text.size(); ++at) {
        if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, text.c_str() + at, static_cast<int>(length), name,
                           static_cast<int>(length)) == CSTR_EQUAL) {
          text.replace(at, length, "HKCR");
        }
      }
    }
  }
}

void ClearScratch() {
  for (Root& root : g_roots) {
    if (root.scratch != nullptr) RegDeleteTreeA(root.scratch, nullptr);
  }
}

bool Redirect(const std::string& scratchName) {
  HKEY base = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, scratchName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &base,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const std::string marker = "JotrelayFuzzMarker" + std::to_string(GetCurrentProcessId());
  for (Root& root : g_roots) {
    if (RegCreateKeyExA(base, root.shortName, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root.scratch, nullptr) !=
        ERROR_SUCCESS) {
      return false;
    }
  }
  RegCloseKey(base);
  for (Root& root : g_roots) {
    HKEY markerKey = nullptr;
    RegCreateKeyExA(root.scratch, marker.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &markerKey, nullptr);
    if (markerKey != nullptr) RegCloseKey(markerKey);
    if (RegOverridePredefKey(root.key, root.scratch) != ERROR_SUCCESS) continue;
    // Redirected only when the marker, which exists nowhere else, is seen through the root.
    HKEY seen = nullptr;
    if (RegOpenKeyExA(root.key, marker.c_str(), 0, KEY_READ, &seen) == ERROR_SUCCESS) {
      RegCloseKey(seen);
      root.redirected = true;
    } else {
      RegOverridePredefKey(root.key, nullptr);
    }
  }
  return g_roots[0].redirected;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  CoInitialize(nullptr);

  const std::string scratchName = "Software\\JotrelayFuzz\\" + std::to_string(GetCurrentProcessId());
  if (!Redirect(scratchName)) {
    std::printf("fuzz: could not redirect HKEY_CLASSES_ROOT\n");
    return 2;
  }
  std::string redirected;
  for (const Root& root : g_roots) redirected += std::string(root.shortName) + (root.redirected ? "+ " : "- ");

  const std::string seeds[] = {ScriptResource(100), ScriptResource(101)};
  ResourceRegistrar registrar;
  (void)registrar.replacements().Add(L"Module", L"C:\\Program Files\\O''Brien\\jotrelay.exe");
  (void)registrar.replacements().Add(L"Other", L"100% 'quoted' {braces}");

  long scripts = 0;
  long leftOpen = 0;
  long succeeded = 0;
  const LONG openAtStart = RegKey::KeysOpened() - RegKey::KeysClosed();
  for (long i = 0; i < count; ++i) {
    Random random(seed * 1000003ull + static_cast<unsigned long long>(i));
    std::string script;
    if (random.OneIn(2)) {
      script = seeds[random.Below(2)];
      Mutate(random, script);
    } else {
      script = FromGrammar(random);
      if (random.OneIn(2)) Mutate(random, script);
    }
    KeepToRedirectedRoots(script);

    ClearScratch();
    ScriptRegistrar walker(&registrar);
    // Register then unregister, and now and then unregister first or twice.
    const bool unregisterFirst = random.OneIn(5);
    if (unregisterFirst) (void)walker.RunScript(script.c_str(), false);
    if (SUCCEEDED(walker.RunScript(script.c_str(), true))) ++succeeded;
    (void)walker.RunScript(script.c_str(), false);
    if (random.OneIn(4)) (void)walker.RunScript(script.c_str(), false);
    ++scripts;
    const LONG open = RegKey::KeysOpened() - RegKey::KeysClosed() - openAtStart;
    if (open != 0) {
      ++leftOpen;
      std::fprintf(stderr, "fuzz: seed %llu script %ld left %ld keys open\n", seed, i, static_cast<long>(open));
    }
  }
  ClearScratch();

  for (Root& root : g_roots) {
    if (root.redirected) RegOverridePredefKey(root.key, nullptr);
    RegCloseKey(root.scratch);
  }
  RegDeleteTreeA(HKEY_CURRENT_USER, scratchName.c_str());
  HKEY parent = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_ALL_ACCESS, &parent) == ERROR_SUCCESS) {
    RegDeleteKeyA(parent, "JotrelayFuzz");  // only once the last batch has gone
    RegCloseKey(parent);
  }
  std::printf("fuzz: seed=%llu scripts=%ld registered_ok=%ld keys_left_open=%ld code_page=%u roots=%s\n", seed,
              scripts, succeeded, leftOpen, GetACP(), redirected.c_str());
  CoUninitialize();
  return leftOpen == 0 ? 0 : 1;
}
