// Watches rillcore.ini on a thread of the library's own and asks for it to be applied when it
// has changed, or at once when a reload is requested. A changed file is read only once it has
// looked the same (size and last write time) for kQuietMs, so that a save still being written
// is never applied. The file's stamp is looked at every kLookMs rather than the folder being
// watched for changes: log files written into the data folder itself would make the platform
// report every append, and a file on a share whose changes are not signalled is followed all
// the same. The host gets a call at every look for its own upkeep.
#pragma once

#include <windows.h>

#include "common/unique_handle.h"

namespace jotrelay {

constexpr DWORD kQuietMs = 500;
constexpr DWORD kLookMs = 250;

// What the watcher compares: a file that is there, with its size and last write time.
struct FileStamp {
  bool exists = false;
  ULONGLONG size = 0;
  ULONGLONG written = 0;
  bool operator==(const FileStamp& other) const {
    return exists == other.exists && size == other.size && written == other.written;
  }
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};
FileStamp StampOf(const char* path);

// When to read a changed file. Fed with the file's stamp at each look; says "read" once the
// stamp differs from the one last read and has not changed for kQuietMs.
class QuietPeriod {
 public:
  // The stamp of the file as it was last read.
  void Read(const FileStamp& stamp) {
    read_ = stamp;
    seen_ = stamp;
    waiting_ = false;
  }
  // true when the file should be read now.
  bool Look(const FileStamp& stamp, DWORD tick);
  // How long to wait before the next look: the rest of a quiet period, at most kLookMs.
  DWORD WaitMs(DWORD tick) const;

 private:
  FileStamp read_;
  FileStamp seen_;  // the stamp of the last look
  DWORD seenSince_ = 0;
  bool waiting_ = false;  // a change was seen and has not been read yet
};

// What the watcher calls, on its own thread, with none of its own locks held.
class ConfigWatcherHost {
 public:
  // Reads rillcore.ini and applies it when it is sound. `reason` gets why it was not, for the
  // one who asked; S_OK when it was applied (or nothing in it changed).
  virtual HRESULT ApplyConfiguration(char* reason, size_t capacity) = 0;
  // Called at every look, for upkeep that must not wait for an entry.
  virtual void Upkeep() = 0;

 protected:
  ~ConfigWatcherHost() = default;
};

class ConfigWatcher {
 public:
  ConfigWatcher() = default;
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;
  ~ConfigWatcher();

  // Starts the thread. configPath is copied; `reloadRequest` (borrowed, may be null)
  // is an event set by whoever asks for a reload at once; `answer` is then called with the
  // result. `host` must outlive the thread.
  using Answer = void (*)(void* context, HRESULT result, const char* reason);
  [[nodiscard]] HRESULT Start(const char* configPath, const FileStamp& read, HANDLE reloadRequest,
                              Answer answer, void* answerContext, ConfigWatcherHost* host);
  // Asks the thread to leave and waits for that at most timeoutMs; true when it has left (or
  // never started), and Start may be called again. Never call it from the host's callbacks, nor
  // under the loader lock.
  bool Stop(DWORD timeoutMs);
  bool started() const { return started_; }

 private:
  static DWORD WINAPI ThreadMain(void* context);
  void Run();

  char configPath_[MAX_PATH * 2] = "";
  QuietPeriod quiet_;
  HANDLE reloadRequest_ = nullptr;  // borrowed
  Answer answer_ = nullptr;
  void* answerContext_ = nullptr;
  ConfigWatcherHost* host_ = nullptr;
  OwnedHandle stop_;
  OwnedHandle thread_;  // holds a reference on this module until it ends
  bool started_ = false;
};

}  // namespace jotrelay
