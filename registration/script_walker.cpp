// The second pass of the interpreter: walks the expanded text root block by root block and acts
// on the registry through RegKey.
#include "registration/script_registrar.h"

#include <oleauto.h>

#include "common/memory.h"
#include "common/result_macros.h"
#include "common/string_conversion.h"
#include "registration/reg_key.h"

namespace jotrelay {

const RootKeyName RootKeyNames[] = {
    {"HKCR", HKEY_CLASSES_ROOT},
    {"HKCU", HKEY_CURRENT_USER},
    {"HKLM", HKEY_LOCAL_MACHINE},
    {"HKU", HKEY_USERS},
    {"HKPD", HKEY_PERFORMANCE_DATA},
    {"HKDD", HKEY_DYN_DATA},
    {"HKCC", HKEY_CURRENT_CONFIG},
    {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKEY_USERS", HKEY_USERS},
    {"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
    {"HKEY_DYN_DATA", HKEY_DYN_DATA},
    {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    {nullptr, nullptr},
};

const ValueTypeLetter ValueTypeLetters[] = {
    {"S", REG_SZ},
    {"D", REG_DWORD},
    {nullptr, REG_NONE},
};

const char* const NeverDeleteNames[] = {"CLSID", "TYPELIB", nullptr};

HKEY FindRootKey(const char* name) {
  for (const RootKeyName* row = RootKeyNames; row->name != nullptr; ++row) {
    if (lstrcmpiA(name, row->name) == 0) return row->key;
  }
  return nullptr;
}

DWORD FindValueType(const char* letter) {
  for (const ValueTypeLetter* row = ValueTypeLetters; row->letter != nullptr; ++row) {
    if (lstrcmpiA(letter, row->letter) == 0) return row->type;
  }
  return REG_NONE;
}

bool IsProtectedKeyName(const char* name) {
  for (const char* const* entry = NeverDeleteNames; *entry != nullptr; ++entry) {
    if (lstrcmpiA(name, *entry) == 0) return true;
  }
  return false;
}

namespace {

bool Is(const char* token, const char* keyword) { return lstrcmpiA(token, keyword) == 0; }

// A key name names exactly one level beneath its parent. An empty one would name the parent
// itself, so that force deletion or removal would take the parent's whole tree.
bool IsValidKeyName(const char* name) {
  if (name[0] == '\0') return false;
  for (const char* p = name; *p != '\0'; p = CharNextA(p)) {
    if (*p == '\\') return false;
  }
  return true;
}

// Plain decimal only, with an optional sign: the platform parser would also take "1.6" (as 2),
// "&H10" and blanks, and a script that says something else must not write a guessed number.
bool IsPlainDecimal(const char* text) {
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return false;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Out of line, like the value clause readers: their buffers stay off the recursion of the walk.
__attribute__((noinline)) HRESULT ParseDword(const char* text, LONG* number) {
  if (!IsPlainDecimal(text)) return DISP_E_EXCEPTION;
  wchar_t wide[kTokenCapacity];
  NarrowToWide(wide, text, kTokenCapacity);
  return SUCCEEDED(VarI4FromStr(wide, 0, 0, number)) ? S_OK : DISP_E_EXCEPTION;
}

// Keeps the nesting depth of the walk for the length of one block.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }

 private:
  int& depth_;
};

}  // namespace

__attribute__((noinline)) HRESULT ScriptRegistrar::WriteValue(BorrowedKey key, const char* valueName, char* token) {
  char type[kTokenCapacity];
  HRESULT hr = ReadToken(type, kTokenCapacity);
  if (FAILED(hr)) return hr;
  const DWORD valueType = FindValueType(type);
  if (valueType == REG_NONE) return DISP_E_EXCEPTION;

  char value[kTokenCapacity];
  hr = ReadToken(value, kTokenCapacity);
  if (FAILED(hr)) return hr;
  // A value that cannot be written does not stop the walk; the keys written so far stay.
  if (valueType == REG_SZ) {
    (void)key.SetStringValue(value, valueName);
  } else {
    LONG number = 0;
    hr = ParseDword(value, &number);
    if (FAILED(hr)) return hr;
    (void)key.SetDwordValue(static_cast<DWORD>(number), valueName);
  }
  return ReadToken(token, kTokenCapacity);
}

__attribute__((noinline)) HRESULT ScriptRegistrar::SkipValueClause(char* token) {
  if (token[0] != '=') return S_OK;
  HRESULT hr = ReadToken(token, kTokenCapacity);
  if (FAILED(hr)) return hr;
  char value[kTokenCapacity];
  hr = ReadToken(value, kTokenCapacity);
  if (FAILED(hr)) return hr;
  return ReadToken(token, kTokenCapacity);
}

HRESULT ScriptRegistrar::ReadValueItemHead(char* valueName, char* token) {
  HRESULT hr = ReadToken(valueName, kValueNameCapacity);
  if (SUCCEEDED(hr)) hr = ReadToken(token, kTokenCapacity);
  if (SUCCEEDED(hr) && token[0] != '=') hr = DISP_E_EXCEPTION;
  return hr;
}

HRESULT ScriptRegistrar::WalkBlock(HKEY parent, bool registering, bool skip) {
  DepthGuard depth(depth_);
  if (depth_ > kMaximumBlockDepth) return DISP_E_EXCEPTION;
  char token[kTokenCapacity];
  const HRESULT hr = ReadToken(token, kTokenCapacity);
  if (FAILED(hr)) return hr;
  return registering ? WalkRegisteringBlock(parent, token) : WalkUnregisteringBlock(parent, skip, token);
}

HRESULT ScriptRegistrar::WalkRegisteringBlock(HKEY parent, char* token) {
  RegKey current;  // closed whenever the walk ends
  for (;;) {
    if (token[0] == '}') return S_OK;

    if (Is(token, "Delete") || Is(token, "ForceRemove")) {
      const bool deleteOnly = Is(token, "Delete");
      RETURN_IF_FAILED(ReadToken(token, kTokenCapacity));
      if (!IsValidKeyName(token)) return DISP_E_EXCEPTION;
      if (!IsProtectedKeyName(token)) {
        // A tree that cannot be deleted is written over: the items that follow say what it holds.
        (void)BorrowedKey(parent).DeleteTree(token);
      }
      if (deleteOnly) {
        RETURN_IF_FAILED(ReadToken(token, kTokenCapacity));
        RETURN_IF_FAILED(SkipValueClause(token));
        continue;
      }
    }

    if (Is(token, "NoRemove")) {
      RETURN_IF_FAILED(ReadToken(token, kTokenCapacity));
    }

    if (Is(token, "Val")) {
      char valueName[kValueNameCapacity];
      RETURN_IF_FAILED(ReadValueItemHead(valueName, token));
      // The value belongs to the block's own key, not to the key of the item before it.
      RETURN_IF_FAILED(WriteValue(BorrowedKey(parent), valueName, token));
      continue;
    }

    if (!IsValidKeyName(token)) return DISP_E_EXCEPTION;
    if (current.Open(parent, token, KEY_ALL_ACCESS) != ERROR_SUCCESS &&
        current.Open(parent, token, KEY_READ) != ERROR_SUCCESS &&
        current.Create(parent, token) != ERROR_SUCCESS) {
      return DISP_E_EXCEPTION;
    }
    RETURN_IF_FAILED(ReadToken(token, kTokenCapacity));
    if (token[0] == '=') RETURN_IF_FAILED(WriteValue(current.borrow(), nullptr, token));
    if (token[0] == '{') {
      RETURN_IF_FAILED(WalkBlock(current.handle(), true, false));
      RETURN_IF_FAILED(ReadToken(token, kTokenCapacity));
    }
  }
}

HRESULT ScriptRegistrar::WalkUnregisteringBlock(HKEY parent, bool skip, char* token) {
  RegKey current;  // closed whenever the walk ends
  bool removal = true;
  const bool skipOnEntry = skip;
  char name[kTokenCapacity];
  for (;;) {
    if (token[0] == '}') return S_OK;

    // Nothing is force-deleted when unregistering: the item is walked like a plain key item.
    if (Is(token, "Delete") || Is(token, "ForceRemove")) {
      RETURN_IF_FAILED(ReadToken(token, kTokenCapacity));
    }

    if (Is(token, "NoRemove")) {
      removal = false;
      RETURN_IF_FAILED(ReadToken(token, kTokenCapacity));
    }

    if (Is(token, "Val")) {
      char valueName[kValueNameCapacity];
      RETURN_IF_FAILED(ReadValueItemHead(valueName, token));
      // A value already gone is what unregistering wants.
      if (!skip) (void)RegDeleteValueA(parent, valueName);
      RETURN_IF_FAILED(SkipValueClause(token));
      continue;
    }

    if (!IsValidKeyName(token)) return DISP_E_EXCEPTION;
    if (!skip && current.Open(parent, token, KEY_ALL_ACCESS) != ERROR_SUCCESS) skip = true;
    lstrcpynA(name, token, kTokenCapacity);

    // (a) Early removal of a key that holds nothing the script does not describe.
    if (!skip && !KeyHasSubkeys(current.handle()) && !KeyHasExtraValues(current.handle())) {
      if (current.Close() != ERROR_SUCCESS) return DISP_E_EXCEPTION;
      // A key that cannot be deleted stays; unregistering goes on with the next item.
      if (removal) (void)RegDeleteKeyA(parent, name);
      RETURN_IF_FAILED(ReadToken(token, kTokenCapacity));
      RETURN_IF_FAILED(SkipValueClause(token));
      if (token[0] == '{') {
        RETURN_IF_FAILED(WalkBlock(nullptr, false, true));
        RETURN_IF_FAILED(ReadToken(token, kTokenCapacity));
        RETURN_IF_FAILED(SkipValueClause(token));
      }
      continue;
    }

    // (b)
    RETURN_IF_FAILED(ReadToken(token, kTokenCapacity));
    RETURN_IF_FAILED(SkipValueClause(token));

    // (c) A key that is not there: its block is read, nothing is touched.
    if (skip) {
      if (token[0] == '{') {
        RETURN_IF_FAILED(WalkBlock(nullptr, false, true));
        RETURN_IF_FAILED(ReadToken(token, kTokenCapacity));
        RETURN_IF_FAILED(SkipValueClause(token));
      }
      skip = skipOnEntry;
      continue;
    }

    // (d)
    bool tokenHeld = true;
    if (token[0] == '{') {
      RETURN_IF_FAILED(WalkBlock(current.handle(), false, false));
      tokenHeld = false;
    }

    // (e) A key that still has subkeys stays.
    if (KeyHasSubkeys(current.handle())) {
      // Only a subkey that bears the key's own name goes; its absence is the usual case.
      if (!IsProtectedKeyName(name)) (void)current.DeleteTree(name);
      if (!tokenHeld) RETURN_IF_FAILED(ReadToken(token, kTokenCapacity));
      continue;
    }

    // (f)
    if (current.Close() != ERROR_SUCCESS) return DISP_E_EXCEPTION;
    // A key that cannot be deleted stays; unregistering goes on with the next item.
    if (removal) (void)RegDeleteKeyA(parent, name);
    if (!tokenHeld) {
      RETURN_IF_FAILED(ReadToken(token, kTokenCapacity));
      RETURN_IF_FAILED(SkipValueClause(token));
    }
  }
}

HRESULT ScriptRegistrar::RunScript(const char* text, bool registering) {
  char* expanded = nullptr;
  HRESULT hr = ExpandReplacements(text, &expanded);
  if (FAILED(hr)) return hr;

  depth_ = 0;
  position_ = expanded;
  while (*position_ != '\0') {
    char token[kRootTokenCapacity];
    hr = ReadToken(token, kRootTokenCapacity);
    if (FAILED(hr)) break;
    const HKEY root = FindRootKey(token);
    if (root == nullptr) {
      hr = DISP_E_EXCEPTION;
      break;
    }
    hr = ReadToken(token, kRootTokenCapacity);
    if (FAILED(hr)) break;
    if (token[0] != '{') {
      hr = DISP_E_EXCEPTION;
      break;
    }
    if (registering) {
      const char* blockStart = position_;
      hr = WalkBlock(root, true, false);
      if (FAILED(hr)) {
        // Undo what this root block described; trees deleted by force are not restored.
        position_ = blockStart;
        depth_ = 0;
        // The run reports the registering failure; how far the undo got changes nothing in it.
        (void)WalkBlock(root, false, false);
        break;
      }
    } else {
      hr = WalkBlock(root, false, false);
      if (FAILED(hr)) break;
    }
    SkipBlanks();
  }
  position_ = nullptr;
  FreeTaskMemory(expanded);
  return hr;
}

}  // namespace jotrelay
