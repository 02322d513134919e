#include "server/script_arrays.h"

#include <cwchar>
#include <utility>

#include "common/result_macros.h"
#include "forwarding/batch_submission.h"

namespace jotrelay {

namespace {

class OwnedVariant {
 public:
  OwnedVariant() { VariantInit(&value_); }
  ~OwnedVariant() { (void)VariantClear(&value_); }
  OwnedVariant(const OwnedVariant&) = delete;
  OwnedVariant& operator=(const OwnedVariant&) = delete;
  VARIANT* get() { return &value_; }

 private:
  VARIANT value_;
};

// One element as text, into *text (which must be null). Strings are copied as they are; other
// values go through the same conversion the dispatch machinery gives SubmitLogEntry's
// arguments.
HRESULT ElementToString(const VARIANT* element, BSTR* text) {
  OwnedVariant direct;
  RETURN_IF_FAILED(VariantCopyInd(direct.get(), const_cast<VARIANT*>(element)));
  const VARTYPE type = V_VT(direct.get());
  if ((type & VT_ARRAY) != 0) return E_INVALIDARG;
  switch (type) {
    case VT_NULL:
    case VT_DISPATCH:
    case VT_UNKNOWN:
    case VT_ERROR:
    case VT_RECORD:
      return E_INVALIDARG;
    case VT_BSTR:
      *text = V_BSTR(direct.get());
      V_VT(direct.get()) = VT_EMPTY;  // the copy is the caller's now
      return S_OK;
    default:
      break;
  }
  OwnedVariant converted;
  const HRESULT hr = VariantChangeType(converted.get(), direct.get(), 0, VT_BSTR);
  if (hr == E_OUTOFMEMORY) return hr;
  if (FAILED(hr)) return E_INVALIDARG;
  *text = V_BSTR(converted.get());
  V_VT(converted.get()) = VT_EMPTY;
  return S_OK;
}

HRESULT NewStrings(ULONG count, OwnedSafeArray* out) {
  if (count == 0 || count > kBatchEntryLimit) return E_INVALIDARG;
  out->reset(SafeArrayCreateVector(VT_BSTR, 0, count));
  RETURN_IF_NULL_ALLOC(out->get());
  return S_OK;
}

// Element by element from a SAFEARRAY of any element type that SafeArrayGetElement can copy out
// as a VARIANT (VARIANT itself, BSTR, numbers).
HRESULT FromSafeArray(SAFEARRAY* array, VARTYPE elementType, OwnedSafeArray* out) {
  if (array == nullptr || SafeArrayGetDim(array) != 1) return E_INVALIDARG;
  const ULONG count = array->rgsabound[0].cElements;
  const LONG lowerBound = array->rgsabound[0].lLbound;
  OwnedSafeArray strings;
  RETURN_IF_FAILED(NewStrings(count, &strings));
  BSTR* texts = static_cast<BSTR*>(strings.get()->pvData);  // ours, never locked elsewhere
  for (ULONG i = 0; i < count; ++i) {
    LONG index = lowerBound + static_cast<LONG>(i);
    OwnedVariant element;
    if (elementType == VT_VARIANT) {
      RETURN_IF_FAILED(SafeArrayGetElement(array, &index, element.get()));
    } else if (elementType == VT_BSTR) {
      BSTR text = nullptr;
      RETURN_IF_FAILED(SafeArrayGetElement(array, &index, &text));
      V_VT(element.get()) = VT_BSTR;
      V_BSTR(element.get()) = text;
    } else {
      return E_INVALIDARG;
    }
    RETURN_IF_FAILED(ElementToString(element.get(), &texts[i]));
  }
  *out = std::move(strings);
  return S_OK;
}

// A property of an array object; a name the object does not know is an empty value, as a hole
// in a JScript array reads.
HRESULT GetProperty(IDispatch* object, const wchar_t* name, VARIANT* value) {
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  const HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (hr == DISP_E_UNKNOWNNAME || hr == DISP_E_MEMBERNOTFOUND) return S_OK;
  RETURN_IF_FAILED(hr);
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, value, nullptr, nullptr);
}

// A JScript array, or any object with a "length" and properties "0", "1", ... Each element is a
// call on the object, back into the script's process.
HRESULT FromArrayObject(IDispatch* object, OwnedSafeArray* out) {
  if (object == nullptr) return E_INVALIDARG;
  OwnedVariant length;
  RETURN_IF_FAILED(GetProperty(object, L"length", length.get()));
  if (V_VT(length.get()) == VT_EMPTY) return E_INVALIDARG;  // not an array
  if (FAILED(VariantChangeType(length.get(), length.get(), 0, VT_I4)) || V_I4(length.get()) < 0) {
    return E_INVALIDARG;
  }
  const ULONG count = static_cast<ULONG>(V_I4(length.get()));
  OwnedSafeArray strings;
  RETURN_IF_FAILED(NewStrings(count, &strings));
  BSTR* texts = static_cast<BSTR*>(strings.get()->pvData);
  for (ULONG i = 0; i < count; ++i) {
    wchar_t name[16];
    (void)swprintf(name, 16, L"%lu", i);  // a ULONG always fits
    OwnedVariant element;
    RETURN_IF_FAILED(GetProperty(object, name, element.get()));
    RETURN_IF_FAILED(ElementToString(element.get(), &texts[i]));
  }
  *out = std::move(strings);
  return S_OK;
}

}  // namespace

HRESULT ScriptArrayToStrings(const VARIANT* value, OwnedSafeArray* out) {
  if (value == nullptr || out == nullptr) return E_INVALIDARG;
  // Scripts pass their variables by reference, one level or two.
  const VARIANT* argument = value;
  while (V_VT(argument) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(argument) != nullptr) {
    argument = V_VARIANTREF(argument);
  }
  const VARTYPE type = V_VT(argument);
  if ((type & VT_ARRAY) != 0) {
    SAFEARRAY* array = (type & VT_BYREF) != 0 ? (V_ARRAYREF(argument) != nullptr ? *V_ARRAYREF(argument) : nullptr)
                                              : V_ARRAY(argument);
    return FromSafeArray(array, static_cast<VARTYPE>(type & VT_TYPEMASK), out);
  }
  if (type == VT_DISPATCH) return FromArrayObject(V_DISPATCH(argument), out);
  if (type == (VT_BYREF | VT_DISPATCH)) {
    return FromArrayObject(V_DISPATCHREF(argument) != nullptr ? *V_DISPATCHREF(argument) : nullptr, out);
  }
  return E_INVALIDARG;
}

}  // namespace jotrelay
