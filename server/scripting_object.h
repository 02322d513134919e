// The class for late-bound callers: scripts (VBScript's CreateObject, JScript's ActiveXObject),
// VBA without a reference and PowerShell reach an object only through IDispatch. It answers
// IUnknown, IDispatch and the dual IJotrelayScripting, and nothing else.
//
// Like CJotrelay it joins the process-wide delivery state, so it shares everything behind
// SubmitLogEntry with CJotrelay: the one worker, the queue and the server locks.
// Entries from both classes are delivered in one order.
//
// IDispatch is answered from the type library's description of IJotrelayScripting (the file
// jotrelay.tlb beside the executable), never by hand, so names, argument counts and argument
// conversion (numbers arrive as their text) are the dispatch machinery's own.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "common/memory.h"
#include "common/unique_handle.h"
#include "forwarding/delivery_state.h"
#include "include/jotrelay.h"
#include "server/find_interface.h"

namespace jotrelay {

// The two descriptions of the dual interface: the dispatch one, handed to callers that ask for
// type information, and the interface one, through which names are looked up and calls made.
struct ScriptingTypeInfo {
  ComPtr<ITypeInfo> dispatch;
  ComPtr<ITypeInfo> vtable;
};

// Loads the type library from the file `path` (not registered, not cached here) and takes the
// two descriptions of IJotrelayScripting from it. On failure the out record is left empty and
// the loader's HRESULT is returned.
[[nodiscard]] HRESULT LoadScriptingTypeInfo(const wchar_t* path, ScriptingTypeInfo* out);

// The type library the server reads: kTypeLibraryFileName beside the executable, the same file
// that /RegServer registers.
[[nodiscard]] HRESULT LoadModuleScriptingTypeInfo(ScriptingTypeInfo* out);

// IJotrelayScripting and IDispatch, both at the object's address (its one base). IJotrelay is
// deliberately absent: this class is for late binding, and CJotrelay keeps that interface.
extern const InterfaceEntry kScriptingInterfaceTable[];

class ScriptingObject final : public IJotrelayScripting {
 public:
  // IUnknown: one identity, the IJotrelayScripting pointer, for IUnknown, IDispatch and
  // IJotrelayScripting.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IDispatch. Only IID_NULL is accepted as the reserved identifier; malformed parameters are
  // refused with E_INVALIDARG rather than handed on, and surplus arguments, like missing ones,
  // with DISP_E_BADPARAMCOUNT. A failed submission is DISP_E_EXCEPTION carrying its HRESULT.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid,
                                          DISPID* dispIds) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispId, REFIID iid, LCID lcid, WORD flags,
                                   DISPPARAMS* parameters, VARIANT* result,
                                   EXCEPINFO* exceptionInfo, UINT* argumentError) override;

  // The same submission as CJotrelay's: converted, queued, delivered later in one order.
  HRESULT STDMETHODCALLTYPE SubmitLogEntry(BSTR destination, BSTR detail, BSTR payload) override;
  // The batch of IJotrelayBatch from three script arrays (ScriptArrayToStrings): all queued or
  // none, in array order.
  HRESULT STDMETHODCALLTYPE SubmitLogEntries(VARIANT destinations, VARIANT details, VARIANT payloads) override;

 private:
  template <typename T, typename... Args>
  friend T* NewRecord(Args&&... args);
  template <typename T>
  friend void DeleteRecord(T* record);

  explicit ScriptingObject(ScriptingTypeInfo&& typeInfo);  // joins the delivery state
  ~ScriptingObject();                                     // leaves it, if it joined

  volatile LONG referenceCount_ = 0;
  ScriptingTypeInfo typeInfo_;
  DeliveryMembership membership_;
};

// The object-map creator (CreatorRoutine form): outer must be null, since the class does not
// aggregate (CLASS_E_NOAGGREGATION otherwise). Loads the module's type library, builds the
// object (one server lock, one worker reference) and answers iid. *out is null on failure.
[[nodiscard]] HRESULT CreateScriptingObject(void* outer, REFIID iid, void** out);

// The same with type information already loaded; for callers that load it from elsewhere.
[[nodiscard]] HRESULT CreateScriptingObjectWith(ScriptingTypeInfo&& typeInfo, REFIID iid, void** out);

}  // namespace jotrelay
