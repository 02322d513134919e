// The registry keys of the script walker: the owner of an open key (RegKey), a key lent for one
// operation (BorrowedKey), and the two key-state probes it consults when unregistering. Every operation
// returns the platform's status unchanged (ERROR_SUCCESS on success); nothing is retried.
#pragma once

#include <windows.h>

namespace jotrelay {

// A key this code did not open and never closes (a parent, possibly a predefined root), lent for
// the length of one operation. Copying it copies the loan, never an ownership.
class BorrowedKey {
 public:
  explicit BorrowedKey(HKEY handle) : handle_(handle) {}

  HKEY handle() const { return handle_; }

  // A null value name writes the key's default value.
  [[nodiscard]] LONG SetDwordValue(DWORD value, const char* valueName) const;
  // The stored size counts the terminating zero.
  [[nodiscard]] LONG SetStringValue(const char* text, const char* valueName) const;
  // Deletes the subkey `name` of this key with everything beneath it. Stops at the first subkey
  // it cannot delete, leaving the tree partly deleted.
  [[nodiscard]] LONG DeleteTree(const char* name) const;

 private:
  HKEY handle_;  // borrowed, never closed
};

// The owner of one open registry key: it opened or created the handle and closes it.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { (void)Close(); }  // a destructor has no one to tell of a failed close
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  HKEY handle() const { return handle_; }
  // The held key lent out for operations; valid while this owner keeps it.
  BorrowedKey borrow() const { return BorrowedKey(handle_); }

  // Closes the handle. ERROR_SUCCESS when empty.
  [[nodiscard]] LONG Close();
  // On success the old handle is closed and the new one held; on failure the old one stays.
  [[nodiscard]] LONG Open(HKEY parent, const char* name, REGSAM access);
  [[nodiscard]] LONG Create(HKEY parent, const char* name, char* className = nullptr,
                            DWORD options = REG_OPTION_NON_VOLATILE, REGSAM access = KEY_ALL_ACCESS,
                            SECURITY_ATTRIBUTES* security = nullptr, DWORD* disposition = nullptr);

  [[nodiscard]] LONG SetDwordValue(DWORD value, const char* valueName) { return borrow().SetDwordValue(value, valueName); }
  [[nodiscard]] LONG SetStringValue(const char* text, const char* valueName) {
    return borrow().SetStringValue(text, valueName);
  }
  [[nodiscard]] LONG DeleteTree(const char* name) { return borrow().DeleteTree(name); }

  // Keys this process opened or created through any RegKey, and how many of those it closed:
  // a run that leaves keys open shows opened - closed above what it started with.
  static LONG KeysOpened();
  static LONG KeysClosed();

 private:
  void Adopt(HKEY owned);

  HKEY handle_ = nullptr;
  static volatile LONG opened_;
  static volatile LONG closed_;
};

// True when the key has at least one subkey; false also when the query fails.
bool KeyHasSubkeys(HKEY key);
// True when the key has values other than one non-empty default value; false when the query fails.
bool KeyHasExtraValues(HKEY key);

// Room for the longest key name the registry allows (255 characters) in the ANSI code page,
// where a double-byte code page needs two bytes a character, plus the terminator.
inline constexpr DWORD kKeyNameBufferBytes = 2 * 255 + 2;

}  // namespace jotrelay
