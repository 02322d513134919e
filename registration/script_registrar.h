// The registry script interpreter: expands %NAME% references (pass 1), then reads the expanded
// text as tokens and walks it block by block against the registry (pass 2), registering or
// unregistering. All script text is narrow text in the ANSI code page, stepped through with
// CharNextA so a double-byte character is always handled whole. One thread, one run at a time.
#pragma once

#include <windows.h>

namespace jotrelay {

class BorrowedKey;
class ResourceRegistrar;

class ScriptRegistrar {
 public:
  // The registrar answers replacement lookups; it is borrowed and must outlive every run.
  explicit ScriptRegistrar(const ResourceRegistrar* registrar) : registrar_(registrar) {}

  // Runs a zero-terminated script (not modified). When registering fails, the failing root block
  // is walked again unregistering before the failure is returned; earlier root blocks stay.
  [[nodiscard]] HRESULT RunScript(const char* text, bool registering);

  // Pass 1. On success *output is a task-memory text the caller frees with CoTaskMemFree; on
  // failure it stays null: E_OUTOFMEMORY, E_FAIL for a name over 31 bytes, DISP_E_EXCEPTION for
  // a lone % or a name without a replacement.
  [[nodiscard]] HRESULT ExpandReplacements(const char* input, char** output);
  void SkipBlanks();
  // Reads one token, zero-terminated, into destination: at most capacity - 2 bytes of text.
  // DISP_E_EXCEPTION when the text has ended, a quote is not closed or the token does not fit.
  [[nodiscard]] HRESULT ReadToken(char* destination, int capacity);

  const char* position() const { return position_; }
  void set_position(const char* position) { position_ = position; }

  // Blocks nest no deeper than this: each level holds about 9 KB of token buffers on the stack,
  // and a script nested without bound would overflow it.
  static constexpr int kMaximumBlockDepth = 32;

 private:
  [[nodiscard]] HRESULT WalkBlock(HKEY parent, bool registering, bool skip);
  [[nodiscard]] HRESULT WalkRegisteringBlock(HKEY parent, char* token);
  [[nodiscard]] HRESULT WalkUnregisteringBlock(HKEY parent, bool skip, char* token);
  [[nodiscard]] HRESULT WriteValue(BorrowedKey key, const char* valueName, char* token);
  [[nodiscard]] HRESULT SkipValueClause(char* token);
  // After "Val": reads the value name (kValueNameCapacity) and the "=" that must follow it.
  [[nodiscard]] HRESULT ReadValueItemHead(char* valueName, char* token);

  const char* position_ = nullptr;
  const ResourceRegistrar* registrar_;
  int depth_ = 0;
};

// Sizes of the token buffers, terminator included.
inline constexpr int kTokenCapacity = 4096;
inline constexpr int kValueNameCapacity = 256;
inline constexpr int kRootTokenCapacity = MAX_PATH;

struct RootKeyName {
  const char* name;
  HKEY key;
};
struct ValueTypeLetter {
  const char* letter;
  DWORD type;
};
// Each ends with an all-zero row; names match whole and without regard to case.
extern const RootKeyName RootKeyNames[];
extern const ValueTypeLetter ValueTypeLetters[];
extern const char* const NeverDeleteNames[];

// The predefined key a root name selects, or null.
HKEY FindRootKey(const char* name);
// The registry type a type token selects, or REG_NONE.
DWORD FindValueType(const char* letter);
// Keys of these names are never force-deleted.
bool IsProtectedKeyName(const char* name);

}  // namespace jotrelay
