// SAFEARRAYs of BSTR for batch tests: made from strings (nullopt for a null element), destroyed
// with their owner.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <optional>
#include <string>
#include <vector>

using WideTexts = std::vector<std::optional<std::wstring>>;

class TestArray {
 public:
  TestArray() = default;
  explicit TestArray(const WideTexts& texts, LONG lowerBound = 0) {
    array_ = SafeArrayCreateVector(VT_BSTR, lowerBound, static_cast<ULONG>(texts.size()));
    BSTR* elements = static_cast<BSTR*>(array_->pvData);
    for (size_t i = 0; i < texts.size(); ++i) {
      elements[i] = texts[i] ? SysAllocStringLen(texts[i]->data(), static_cast<UINT>(texts[i]->size())) : nullptr;
    }
  }
  // Any other shape, for the refusals.
  explicit TestArray(SAFEARRAY* adopted) : array_(adopted) {}
  ~TestArray() {
    if (array_ != nullptr) SafeArrayDestroy(array_);
  }
  TestArray(TestArray&& other) noexcept : array_(other.array_) { other.array_ = nullptr; }
  TestArray& operator=(TestArray&& other) noexcept {
    std::swap(array_, other.array_);
    return *this;
  }
  SAFEARRAY* get() const { return array_; }

 private:
  SAFEARRAY* array_ = nullptr;
};

inline WideTexts Repeated(const std::wstring& text, size_t count) { return WideTexts(count, text); }
