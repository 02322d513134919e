#include "server/scripting_object.h"

#include <utility>

#include "common/module_files.h"
#include "common/result_macros.h"
#include "forwarding/batch_submission.h"
#include "forwarding/delivery_state.h"
#include "server/object_lifetime.h"
#include "server/script_arrays.h"

namespace jotrelay {

namespace {

// The platform's ITypeInfo::Invoke under Wine passes surplus arguments over silently, where the
// dispatch machinery elsewhere refuses them; a script that writes too many must get the same
// standard error as one that writes too few. Members the description does not hold, and those
// with a variable argument list, are left to Invoke.
HRESULT CheckSurplusArguments(ITypeInfo* info, DISPID member, WORD flags, UINT argumentCount) {
  TYPEATTR* attributes = nullptr;
  RETURN_IF_FAILED(info->GetTypeAttr(&attributes));
  const WORD functionCount = attributes->cFuncs;
  info->ReleaseTypeAttr(attributes);
  HRESULT hr = S_OK;
  for (UINT i = 0; i < functionCount && hr == S_OK; ++i) {
    FUNCDESC* function = nullptr;
    if (FAILED(info->GetFuncDesc(i, &function))) continue;
    if (function->memid == member && (function->invkind & flags) != 0 && function->cParamsOpt >= 0) {
      UINT accepted = 0;
      for (SHORT p = 0; p < function->cParams; ++p) {
        if ((function->lprgelemdescParam[p].paramdesc.wParamFlags & PARAMFLAG_FRETVAL) == 0) ++accepted;
      }
      if (argumentCount > accepted) hr = DISP_E_BADPARAMCOUNT;
    }
    info->ReleaseFuncDesc(function);
  }
  return hr;
}

}  // namespace

HRESULT LoadScriptingTypeInfo(const wchar_t* path, ScriptingTypeInfo* out) {
  if (out == nullptr) return E_POINTER;
  ComPtr<ITypeLib> library;
  // REGKIND_NONE: reading the description must never write the registry; registration is the
  // job of /RegServer.
  RETURN_IF_FAILED(LoadTypeLibEx(path, REGKIND_NONE, library.put()));
  // For a dual interface the library hands out the dispatch description; the interface one
  // behind it has the vtable offsets that calls go through.
  ScriptingTypeInfo loaded;
  RETURN_IF_FAILED(library->GetTypeInfoOfGuid(IID_IJotrelayScripting, loaded.dispatch.put()));
  HREFTYPE vtableReference = 0;
  RETURN_IF_FAILED(loaded.dispatch->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtableReference));
  RETURN_IF_FAILED(loaded.dispatch->GetRefTypeInfo(vtableReference, loaded.vtable.put()));
  *out = std::move(loaded);
  return S_OK;
}

HRESULT LoadModuleScriptingTypeInfo(ScriptingTypeInfo* out) {
  wchar_t path[kModuleFilePathCapacity];
  RETURN_IF_FAILED(GetFileBesideModule(nullptr, kTypeLibraryFileName, path));
  return LoadScriptingTypeInfo(path, out);
}

ScriptingObject::ScriptingObject(ScriptingTypeInfo&& typeInfo) : typeInfo_(std::move(typeInfo)) {}

ScriptingObject::~ScriptingObject() = default;

const InterfaceEntry kScriptingInterfaceTable[] = {
    {&IID_IJotrelayScripting, 0, kInterfaceEntryOffset},
    {&IID_IDispatch, 0, kInterfaceEntryOffset},
    {nullptr, 0, kInterfaceEntryEnd},
};

HRESULT STDMETHODCALLTYPE ScriptingObject::QueryInterface(REFIID iid, void** out) {
  return FindInterface(this, kScriptingInterfaceTable, iid, out);
}

ULONG STDMETHODCALLTYPE ScriptingObject::AddRef() { return InterlockedIncrement(&referenceCount_); }

ULONG STDMETHODCALLTYPE ScriptingObject::Release() { return ReleaseObjectForm(this, referenceCount_); }

HRESULT STDMETHODCALLTYPE ScriptingObject::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ScriptingObject::GetTypeInfo(UINT index, LCID, ITypeInfo** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  // A reference of the caller's own, taken the way every interface pointer is handed out.
  return typeInfo_.dispatch->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(out));
}

HRESULT STDMETHODCALLTYPE ScriptingObject::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID,
                                                         DISPID* dispIds) {
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  // The type information reads the first name whatever the count, so refuse what it would
  // trip over.
  if (names == nullptr || dispIds == nullptr || count == 0) return E_INVALIDARG;
  for (UINT i = 0; i < count; ++i) {
    if (names[i] == nullptr) return E_INVALIDARG;
  }
  return typeInfo_.vtable->GetIDsOfNames(names, count, dispIds);
}

HRESULT STDMETHODCALLTYPE ScriptingObject::Invoke(DISPID dispId, REFIID iid, LCID, WORD flags,
                                                  DISPPARAMS* parameters, VARIANT* result,
                                                  EXCEPINFO* exceptionInfo, UINT* argumentError) {
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (parameters == nullptr) return E_INVALIDARG;
  if ((parameters->cArgs != 0 && parameters->rgvarg == nullptr) ||
      (parameters->cNamedArgs != 0 && parameters->rgdispidNamedArgs == nullptr) ||
      parameters->cNamedArgs > parameters->cArgs) {
    return E_INVALIDARG;
  }
  RETURN_IF_FAILED(CheckSurplusArguments(typeInfo_.vtable.get(), dispId, flags, parameters->cArgs));
  IJotrelayScripting* instance = this;
  return typeInfo_.vtable->Invoke(instance, dispId, flags, parameters, result, exceptionInfo, argumentError);
}

HRESULT STDMETHODCALLTYPE ScriptingObject::SubmitLogEntry(BSTR destination, BSTR detail, BSTR payload) {
  return SubmitToDelivery(destination, detail, payload);
}

HRESULT STDMETHODCALLTYPE ScriptingObject::SubmitLogEntries(VARIANT destinations, VARIANT details,
                                                            VARIANT payloads) {
  OwnedSafeArray destinationTexts, detailTexts, payloadTexts;
  RETURN_IF_FAILED(ScriptArrayToStrings(&destinations, &destinationTexts));
  RETURN_IF_FAILED(ScriptArrayToStrings(&details, &detailTexts));
  RETURN_IF_FAILED(ScriptArrayToStrings(&payloads, &payloadTexts));
  return SubmitEntryArrays(destinationTexts.get(), detailTexts.get(), payloadTexts.get());
}

HRESULT CreateScriptingObjectWith(ScriptingTypeInfo&& typeInfo, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!typeInfo.dispatch || !typeInfo.vtable) return E_INVALIDARG;
  // Construction joins the shared delivery state (first use starts the worker); the object
  // holds one server lock like CJotrelay's object forms, and leaves the state after dropping
  // it.
  return CompleteCreation(NewRecord<ScriptingObject>(std::move(typeInfo)), iid, out);
}

HRESULT CreateScriptingObject(void* outer, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  ScriptingTypeInfo typeInfo;
  RETURN_IF_FAILED(LoadModuleScriptingTypeInfo(&typeInfo));
  return CreateScriptingObjectWith(std::move(typeInfo), iid, out);
}

}  // namespace jotrelay
