// How `jotsend --reload` reaches the library of a running server. Per data folder there is one
// named event, which the library's watcher waits on, and one small named block of shared memory
// in which the library publishes the answer to each request it served. The names are made from
// the data folder's path (without case), so servers of other folders, and test libraries in
// folders of their own, never meet. No request carries data: it only says "read rillcore.ini
// now", which anyone may ask.
#pragma once

#include <windows.h>

#include <stddef.h>

#include "common/unique_handle.h"

namespace jotrelay {

// The shared block. `answered` rises by one after each answer is in place.
struct ReloadAnswer {
  volatile LONG answered;
  LONG result;  // HRESULT
  char reason[504];
};
static_assert(sizeof(ReloadAnswer) == 512, "the block is read by other builds too");

// "Local\jotrelay-reload-1A2B3C4D" and "Local\jotrelay-reload-answer-1A2B3C4D" for `folder`.
void ReloadChannelNames(const char* folder, char (&requestName)[64], char (&answerName)[64]);

struct ViewTraits {
  using Handle = void*;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle view) { UnmapViewOfFile(view); }
};
using OwnedView = UniqueHandle<ViewTraits>;

// The library's side: made once per library, kept while it runs.
class ReloadChannel {
 public:
  [[nodiscard]] HRESULT Open(const char* folder);
  HANDLE request() const { return request_.get(); }
  // Publishes the answer to the request just served.
  void Answer(HRESULT result, const char* reason);
  // No one answers any more: a request made now finds no library (once every library of the
  // folder has closed its channel).
  void Close() {
    answerView_.reset();
    answerMapping_.reset();
    request_.reset();
  }

 private:
  OwnedHandle request_;
  OwnedHandle answerMapping_;
  OwnedView answerView_;
};

// The asking side: sets the event and waits, at most timeoutMs, for the answer. S_OK with the
// library's result and reason; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when no library listens
// for `folder`; HRESULT_FROM_WIN32(ERROR_TIMEOUT) when none answered in time.
[[nodiscard]] HRESULT RequestReload(const char* folder, DWORD timeoutMs, HRESULT* result, char* reason,
                                    size_t capacity);

}  // namespace jotrelay
