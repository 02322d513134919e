// Where the library's files are: rillcore.ini, rillcore-status.ini, logs\ and spool\. An
// installed copy keeps them in the data folder the installer recorded (REG_SZ DataFolder under
// HKLM\SOFTWARE\Jotrelay, 32-bit view), since the program folder is not writable by the users
// who start the server; a copy unpacked by hand keeps them beside the DLL.
#pragma once

#include <windows.h>

#include <stddef.h>

namespace jotrelay {

class LibraryPaths {
 public:
  // Finds the folders of `module` (borrowed). Fails only when the module's own path cannot be
  // had. A DataFolder that cannot be used is not a failure: usable() is then false, problem()
  // says why, and the status file stays beside the DLL, where the operator can read the reason;
  // nothing else is written anywhere.
  [[nodiscard]] HRESULT Find(HMODULE module);

  // The folder the files live in, with its trailing backslash; valid when usable().
  const char* folder() const { return folder_; }
  const char* configPath() const { return configPath_; }
  const char* statusPath() const { return statusPath_; }  // always valid after Find
  bool fromRegistry() const { return fromRegistry_; }
  bool usable() const { return failure_ == S_OK; }
  // Why the DataFolder cannot be used (HRESULT and text); S_OK and "" when it can.
  HRESULT failure() const { return failure_; }
  const char* problem() const { return problem_; }

  // folder() followed by the pieces; false when the result does not fit `capacity`.
  [[nodiscard]] bool Join(char* out, size_t capacity, const char* a, const char* b = "", const char* c = "") const;

 private:
  char moduleFolder_[MAX_PATH * 2] = "";
  char folder_[MAX_PATH * 2] = "";
  char configPath_[MAX_PATH * 2] = "";
  char statusPath_[MAX_PATH * 2] = "";
  bool fromRegistry_ = false;
  HRESULT failure_ = S_OK;
  char problem_[MAX_PATH * 2 + 96] = "";
};

// A path with a drive letter or a UNC path: relative paths are taken from the folder of the
// library's files.
bool IsAbsolutePath(const char* path);

// The folder that holds `module` (borrowed), with its trailing backslash.
[[nodiscard]] HRESULT FindModuleFolder(HMODULE module, char* folder, size_t capacity);

}  // namespace jotrelay
