#include "tests/support/registry_dump.h"

#include <algorithm>

namespace {

void DumpKey(HKEY key, const std::string& path, std::vector<std::string>& lines) {
  lines.push_back(path);
  for (DWORD index = 0;; ++index) {
    char name[16384];
    DWORD nameSize = sizeof(name);
    BYTE data[16384];
    DWORD dataSize = sizeof(data);
    DWORD type = 0;
    if (RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
    std::string line = path + " [" + name + "] = ";
    if (type == REG_SZ) {
      line += "sz:" + std::string(reinterpret_cast<const char*>(data), dataSize > 0 ? dataSize - 1 : 0);
      if (dataSize == 0 || data[dataSize - 1] != 0) line += " (unterminated)";
    } else if (type == REG_DWORD && dataSize == 4) {
      line += "dword:" + std::to_string(*reinterpret_cast<const DWORD*>(data));
    } else {
      line += "type" + std::to_string(type) + ":" + std::to_string(dataSize) + " bytes";
    }
    lines.push_back(line);
  }
  for (DWORD index = 0;; ++index) {
    char name[1024];
    DWORD nameSize = sizeof(name);
    if (RegEnumKeyExA(key, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY child = nullptr;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    DumpKey(child, path + "\\" + name, lines);
    RegCloseKey(child);
  }
}

}  // namespace

std::vector<std::string> DumpTree(HKEY parent, const char* name, const std::string& label) {
  std::vector<std::string> lines;
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, name, 0, KEY_READ, &key) != ERROR_SUCCESS) return lines;
  DumpKey(key, label, lines);
  RegCloseKey(key);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

bool KeyExists(HKEY parent, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, name, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}
