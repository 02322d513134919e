// Runs a program of the build with a bound: its exit code (all 32 bits), and what it wrote.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

struct ProcessResult {
  bool finished = false;  // false: it could not start, or outlived the bound (and was ended)
  DWORD exitCode = 0;
  std::string output;
  std::string errors;
};

namespace process_runner_detail {

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ~Pipe() {
    if (read != nullptr) CloseHandle(read);
    if (write != nullptr) CloseHandle(write);
  }
};

inline DWORD WINAPI Drain(void* context) {
  auto* target = static_cast<std::pair<HANDLE, std::string*>*>(context);
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(target->first, buffer, sizeof buffer, &read, nullptr) && read != 0) {
    target->second->append(buffer, read);
  }
  return 0;
}

}  // namespace process_runner_detail

// commandLine is given to CreateProcessW as it is; input is written to the program's standard
// input, which is then closed.
inline ProcessResult RunProcess(const std::wstring& commandLine, const std::string& input = "",
                                DWORD timeoutMs = 60000) {
  using namespace process_runner_detail;
  ProcessResult result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Pipe in, out, err;
  if (!CreatePipe(&in.read, &in.write, &inherit, 0) || !CreatePipe(&out.read, &out.write, &inherit, 0) ||
      !CreatePipe(&err.read, &err.write, &inherit, 0)) {
    return result;
  }
  SetHandleInformation(in.write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out.read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err.read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.read;
  startup.hStdOutput = out.write;
  startup.hStdError = err.write;
  PROCESS_INFORMATION process{};
  std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
  line.push_back(L'\0');
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process)) {
    return result;
  }
  CloseHandle(in.read), in.read = nullptr;
  CloseHandle(out.write), out.write = nullptr;
  CloseHandle(err.write), err.write = nullptr;
  std::pair<HANDLE, std::string*> outTarget{out.read, &result.output}, errTarget{err.read, &result.errors};
  HANDLE readers[2] = {CreateThread(nullptr, 0, Drain, &outTarget, 0, nullptr),
                       CreateThread(nullptr, 0, Drain, &errTarget, 0, nullptr)};
  DWORD written = 0;
  if (!input.empty()) WriteFile(in.write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  CloseHandle(in.write), in.write = nullptr;
  if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
    result.finished = GetExitCodeProcess(process.hProcess, &result.exitCode) != FALSE;
  } else {
    TerminateProcess(process.hProcess, 0xDEAD);
    WaitForSingleObject(process.hProcess, 5000);
  }
  WaitForMultipleObjects(2, readers, TRUE, 5000);
  CloseHandle(readers[0]);
  CloseHandle(readers[1]);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

// Process ids of the running programs whose executable file is named image (any case).
inline std::vector<DWORD> RunningProcesses(const wchar_t* image) {
  std::vector<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (lstrcmpiW(entry.szExeFile, image) == 0) ids.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return ids;
}
