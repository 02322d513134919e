#include "rillcore/config/config_watcher.h"

#include <string.h>

#include "common/result_macros.h"
#include "rillcore/time_source.h"

namespace jotrelay {

namespace {

bool CopyPath(char* destination, size_t capacity, const char* source) {
  const size_t length = strlen(source);
  if (length >= capacity) return false;
  memcpy(destination, source, length + 1);
  return true;
}

}  // namespace

FileStamp StampOf(const char* path) {
  FileStamp stamp;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return stamp;
  stamp.exists = true;
  stamp.size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  stamp.written = TicksOf(data.ftLastWriteTime);
  return stamp;
}

bool QuietPeriod::Look(const FileStamp& stamp, DWORD tick) {
  if (stamp != seen_) {
    seen_ = stamp;
    seenSince_ = tick;
    waiting_ = stamp != read_;
    return false;
  }
  return waiting_ && tick - seenSince_ >= kQuietMs;
}

DWORD QuietPeriod::WaitMs(DWORD tick) const {
  if (!waiting_) return kLookMs;
  const DWORD quietFor = tick - seenSince_;
  return quietFor >= kQuietMs ? 0 : (kQuietMs - quietFor < kLookMs ? kQuietMs - quietFor : kLookMs);
}

ConfigWatcher::~ConfigWatcher() {
  // Only a thread that has left, or never started, may lose its watcher.
  (void)Stop(0);
}

HRESULT ConfigWatcher::Start(const char* configPath, const FileStamp& read, HANDLE reloadRequest,
                             Answer answer, void* answerContext, ConfigWatcherHost* host) {
  if (started_) return E_UNEXPECTED;
  if (!CopyPath(configPath_, sizeof(configPath_), configPath)) {
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  quiet_.Read(read);
  reloadRequest_ = reloadRequest;
  answer_ = answer;
  answerContext_ = answerContext;
  host_ = host;
  stop_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  RETURN_LAST_ERROR_IF(!stop_.valid());
  // The thread keeps this module loaded until it leaves (FreeLibraryAndExitThread), so an unload
  // can never free code it still runs.
  HMODULE self = nullptr;
  RETURN_LAST_ERROR_IF(
      !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&ThreadMain), &self));
  thread_.reset(CreateThread(nullptr, 64 * 1024, ThreadMain, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread_.valid()) {
    const HRESULT hr = LastErrorOrFail();
    FreeLibrary(self);
    return hr;
  }
  started_ = true;
  return S_OK;
}

bool ConfigWatcher::Stop(DWORD timeoutMs) {
  if (!started_) return true;
  SetEvent(stop_.get());
  if (WaitForSingleObject(thread_.get(), timeoutMs) != WAIT_OBJECT_0) return false;
  thread_.reset();
  stop_.reset();
  started_ = false;
  return true;
}

DWORD WINAPI ConfigWatcher::ThreadMain(void* context) {
  static_cast<ConfigWatcher*>(context)->Run();
  // Leaves without coming back into this module, whose last reference this may be.
  HMODULE self = nullptr;
  (void)GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&ThreadMain), &self);
  FreeLibraryAndExitThread(self, 0);
}

void ConfigWatcher::Run() {
  for (;;) {
    HANDLE waits[2] = {stop_.get(), reloadRequest_};
    const DWORD count = reloadRequest_ != nullptr ? 2 : 1;
    const DWORD woke = WaitForMultipleObjects(count, waits, FALSE, quiet_.WaitMs(GetTickCount()));
    if (woke == WAIT_OBJECT_0) return;
    char reason[512] = "";
    const FileStamp stamp = StampOf(configPath_);
    if (woke == WAIT_OBJECT_0 + 1) {
      // Asked for at once: the file is read as it is now, whether it changed or not.
      const HRESULT hr = host_->ApplyConfiguration(reason, sizeof(reason));
      quiet_.Read(stamp);
      if (answer_ != nullptr) answer_(answerContext_, hr, reason);
    } else if (quiet_.Look(stamp, GetTickCount())) {
      (void)host_->ApplyConfiguration(reason, sizeof(reason));  // the status file tells the operator
      quiet_.Read(stamp);
    }
    host_->Upkeep();
  }
}

}  // namespace jotrelay
