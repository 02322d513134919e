// The text layer of the interpreter: the replacement pass and the token reader.
#include "registration/script_registrar.h"

#include "registration/resource_registrar.h"
#include "registration/text_builder.h"

namespace jotrelay {

namespace {

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

const char* Next(const char* p) { return CharNextA(p); }

}  // namespace

void ScriptRegistrar::SkipBlanks() {
  while (IsBlank(*position_)) position_ = Next(position_);
}

HRESULT ScriptRegistrar::ExpandReplacements(const char* input, char** output) {
  if (output == nullptr) return E_POINTER;
  *output = nullptr;
  if (input == nullptr) return E_POINTER;

  const int length = lstrlenA(input);
  TextBuilder builder(length > 0x3FFFFFFF ? 0x7FFFFFFF : 2 * length);
  if (!builder.ok()) return E_OUTOFMEMORY;

  HRESULT hr = S_OK;
  position_ = input;
  while (*position_ != '\0' && SUCCEEDED(hr)) {
    if (*position_ != '%') {
      const char* next = Next(position_);
      for (; position_ != next && SUCCEEDED(hr); ++position_) hr = builder.Append(*position_);
      continue;
    }
    position_ = Next(position_);
    if (*position_ == '%') {
      hr = builder.Append('%');
      position_ = Next(position_);
      continue;
    }
    const char* close = position_;
    while (*close != '\0' && *close != '%') close = Next(close);
    if (*close == '\0') {
      hr = DISP_E_EXCEPTION;
      break;
    }
    char name[32];
    const int nameLength = static_cast<int>(close - position_);
    if (nameLength > 31) {
      hr = E_FAIL;
      break;
    }
    CopyMemory(name, position_, static_cast<SIZE_T>(nameLength));
    name[nameLength] = '\0';
    const wchar_t* value = registrar_ != nullptr ? registrar_->LookupReplacement(name) : nullptr;
    if (value == nullptr) {
      hr = DISP_E_EXCEPTION;
      break;
    }
    // The inserted text is not scanned again: a % or a quote in it is copied as it stands.
    hr = builder.AppendWide(value);
    position_ = Next(close);
  }
  if (SUCCEEDED(hr)) hr = builder.Append('\0');
  if (FAILED(hr)) return hr;
  *output = builder.TakeText();
  return S_OK;
}

HRESULT ScriptRegistrar::ReadToken(char* destination, int capacity) {
  SkipBlanks();
  if (*position_ == '\0') return DISP_E_EXCEPTION;

  int stored = 0;
  // Stores one whole character; a token holds at most capacity - 2 bytes of text.
  auto store = [&]() -> bool {
    const char* next = Next(position_);
    const int bytes = static_cast<int>(next - position_);
    if (stored >= capacity - 2 || stored + bytes > capacity - 1) return false;
    for (; position_ != next; ++position_) destination[stored++] = *position_;
    return true;
  };

  if (*position_ == '\'') {
    position_ = Next(position_);
    for (;;) {
      if (*position_ == '\0') break;
      if (*position_ == '\'') {
        const char* next = Next(position_);
        if (*next != '\'') break;
        position_ = next;  // the first of two quotes; the second is stored
      }
      if (!store()) return DISP_E_EXCEPTION;
    }
    if (*position_ == '\0') return DISP_E_EXCEPTION;
    destination[stored] = '\0';
    position_ = Next(position_);
    return S_OK;
  }

  while (*position_ != '\0' && !IsBlank(*position_)) {
    if (!store()) return DISP_E_EXCEPTION;
  }
  destination[stored] = '\0';
  return S_OK;
}

}  // namespace jotrelay
