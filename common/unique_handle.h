// Small move-only owners for platform handles. A raw handle parameter or member borrows; one of
// these owns and closes exactly once.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace jotrelay {

template <typename Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;

  UniqueHandle() = default;
  explicit UniqueHandle(Handle handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }

  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  Handle get() const { return handle_; }
  bool valid() const { return handle_ != Traits::Invalid(); }
  explicit operator bool() const { return valid(); }

  // Closing keeps the thread's last error, so an error path can still report the first failure.
  void reset(Handle handle = Traits::Invalid()) {
    if (handle_ != Traits::Invalid()) {
      DWORD lastError = GetLastError();
      Traits::Close(handle_);
      SetLastError(lastError);
    }
    handle_ = handle;
  }
  [[nodiscard]] Handle release() {
    Handle handle = handle_;
    handle_ = Traits::Invalid();
    return handle;
  }
  // Closes the old value and hands out the address for an out-parameter.
  Handle* put() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = Traits::Invalid();
};

// The traits of a handle that one function closes and one value marks as none: `kInvalid` as
// a number, since INVALID_HANDLE_VALUE and INVALID_SOCKET are both -1 and neither is a constant.
template <typename H, auto kClose, LONG_PTR kInvalid = 0>
struct ClosedBy {
  using Handle = H;
  static Handle Invalid() { return (Handle)kInvalid; }
  static void Close(Handle handle) { (void)kClose(handle); }
};

using KernelHandleTraits = ClosedBy<HANDLE, CloseHandle>;
using FileHandleTraits = ClosedBy<HANDLE, CloseHandle, -1>;
using RegistryKeyTraits = ClosedBy<HKEY, RegCloseKey>;
using LibraryTraits = ClosedBy<HMODULE, FreeLibrary>;

using OwnedHandle = UniqueHandle<KernelHandleTraits>;
using OwnedFile = UniqueHandle<FileHandleTraits>;
using OwnedKey = UniqueHandle<RegistryKeyTraits>;
using OwnedLibrary = UniqueHandle<LibraryTraits>;

// Owns one reference on a COM interface.
template <typename Interface>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : pointer_(other.release()) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      pointer_ = other.release();
    }
    return *this;
  }

  Interface* get() const { return pointer_; }
  Interface* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  void reset() {
    if (pointer_ != nullptr) {
      Interface* pointer = pointer_;
      pointer_ = nullptr;
      pointer->Release();
    }
  }
  [[nodiscard]] Interface* release() {
    Interface* pointer = pointer_;
    pointer_ = nullptr;
    return pointer;
  }
  Interface** put() {
    reset();
    return &pointer_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

 private:
  Interface* pointer_ = nullptr;
};

}  // namespace jotrelay
