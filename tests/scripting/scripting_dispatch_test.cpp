// The scripting class in-process: its description in the type library, what registering that
// library writes, and IDispatch served from it.
#include "server/scripting_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/memory.h"
#include "common/unique_handle.h"
#include "forwarding/delivery_snapshot.h"
#include "forwarding/delivery_settings.h"
#include "server/server_module.h"
#include "tests/scripting/dispatch_description.h"
#include "tests/standin/standin_record.h"

using namespace jotrelay;


extern "C" int JotrelayScriptingHeaderSlotsInC(void);

namespace {

// The test runs beside the recording rillcore.dll, where the build copies the type library too.
std::wstring TypeLibraryPath() { return StandinFolder() + L"jotrelay.tlb"; }

class ComApartment : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S_OK, CoInitialize(nullptr)); }
  void TearDown() override {
    // The delivery thread ends by itself once the last object has gone. It must have let go of
    // the delivery state before this process exits and the state's static destructors run.
    for (int i = 0; i < 1000 && InspectDelivery().hasWorker; ++i) Sleep(10);
    EXPECT_FALSE(InspectDelivery().hasWorker) << "the delivery thread did not end within 10 s";
    CoUninitialize();
  }
};

// ---------------------------------------------------------------------------------------------
// The type library

using ScriptingTypeLibrary = ComApartment;

TEST_F(ScriptingTypeLibrary, DescribesADualInterfaceWhoseOperationFollowsIDispatch) {
  ScriptingTypeInfo info;
  ASSERT_EQ(S_OK, LoadScriptingTypeInfo(TypeLibraryPath().c_str(), &info));

  TYPEATTR* dispatchAttributes = nullptr;
  ASSERT_EQ(S_OK, info.dispatch->GetTypeAttr(&dispatchAttributes));
  EXPECT_EQ(TKIND_DISPATCH, dispatchAttributes->typekind);
  EXPECT_TRUE(IsEqualGUID(IID_IJotrelayScripting, dispatchAttributes->guid));
  EXPECT_NE(0, dispatchAttributes->wTypeFlags & TYPEFLAG_FDUAL);
  info.dispatch->ReleaseTypeAttr(dispatchAttributes);

  TYPEATTR* vtableAttributes = nullptr;
  ASSERT_EQ(S_OK, info.vtable->GetTypeAttr(&vtableAttributes));
  EXPECT_EQ(TKIND_INTERFACE, vtableAttributes->typekind);
  EXPECT_NE(0, vtableAttributes->wTypeFlags & TYPEFLAG_FOLEAUTOMATION);
  // IUnknown's three and IDispatch's four operations, then SubmitLogEntry and SubmitLogEntries:
  // the C vtable of IJotrelayScripting in jotrelay.h has the same nine slots.
  EXPECT_EQ(9 * sizeof(void*), vtableAttributes->cbSizeVft);
  EXPECT_EQ(9, JotrelayScriptingHeaderSlotsInC());
  EXPECT_EQ(sizeof(void*), sizeof(IJotrelayScripting));  // one vtable pointer, nothing else
  ASSERT_EQ(2, vtableAttributes->cFuncs);
  info.vtable->ReleaseTypeAttr(vtableAttributes);

  struct Operation {
    DISPID memid;
    VARTYPE argumentType;
    const wchar_t* names[4];
  };
  const Operation kOperations[] = {
      {1, VT_BSTR, {L"SubmitLogEntry", L"destination", L"detail", L"payload"}},
      // VARIANTs, so that a SAFEARRAY of VARIANT and a JScript array object both reach it.
      {2, VT_VARIANT, {L"SubmitLogEntries", L"destinations", L"details", L"payloads"}},
  };
  for (UINT index = 0; index < 2; ++index) {
    const Operation& operation = kOperations[index];
    SCOPED_TRACE(index);
    FUNCDESC* function = nullptr;
    ASSERT_EQ(S_OK, info.vtable->GetFuncDesc(index, &function));
    EXPECT_EQ(operation.memid, function->memid);
    EXPECT_EQ(static_cast<int>((7 + index) * sizeof(void*)), function->oVft);
    ASSERT_EQ(3, function->cParams);
    for (int i = 0; i < function->cParams; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(operation.argumentType, function->lprgelemdescParam[i].tdesc.vt);
    }
    EXPECT_EQ(VT_HRESULT, function->elemdescFunc.tdesc.vt);
    info.vtable->ReleaseFuncDesc(function);

    BSTR names[4] = {};
    UINT count = 0;
    ASSERT_EQ(S_OK, info.vtable->GetNames(operation.memid, names, 4, &count));
    ASSERT_EQ(4u, count);
    for (UINT i = 0; i < count; ++i) {
      EXPECT_STREQ(operation.names[i], names[i]);
      SysFreeString(names[i]);
    }
  }
}

TEST_F(ScriptingTypeLibrary, CoclassNamesTheScriptingClass) {
  ComPtr<ITypeLib> library;
  ASSERT_EQ(S_OK, LoadTypeLibEx(TypeLibraryPath().c_str(), REGKIND_NONE, library.put()));
  ComPtr<ITypeInfo> coclass;
  ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(CLSID_JotrelayScripting, coclass.put()));
  HREFTYPE reference = 0;
  ASSERT_EQ(S_OK, coclass->GetRefTypeOfImplType(0, &reference));
  ComPtr<ITypeInfo> implemented;
  ASSERT_EQ(S_OK, coclass->GetRefTypeInfo(reference, implemented.put()));
  TYPEATTR* attributes = nullptr;
  ASSERT_EQ(S_OK, implemented->GetTypeAttr(&attributes));
  EXPECT_TRUE(IsEqualGUID(IID_IJotrelayScripting, attributes->guid));
  implemented->ReleaseTypeAttr(attributes);
}

TEST_F(ScriptingTypeLibrary, LoadingAMissingFileFails) {
  ScriptingTypeInfo info;
  const std::wstring missing = StandinFolder() + L"no-such-library.tlb";
  EXPECT_TRUE(FAILED(LoadScriptingTypeInfo(missing.c_str(), &info)));
  EXPECT_FALSE(info.dispatch);
  EXPECT_FALSE(info.vtable);
}

// Registering the library (what /RegServer does) into a scratch copy of HKCR: the three
// automation interfaces get the type-library marshaller, and the locally declared IDispatch
// and IUnknown get nothing, so the platform's own marshalling of them stays as it was.
class TypeLibraryRegistration : public ComApartment {
 protected:
  void SetUp() override {
    ComApartment::SetUp();
    scratchName_ = "Software\\JotrelayScriptingTest\\" + std::to_string(GetCurrentProcessId());
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, scratchName_.c_str(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, scratch_.put(), nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, scratch_.get()));
  }
  void TearDown() override {
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    scratch_.reset();
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\JotrelayScriptingTest");
    ComApartment::TearDown();
  }

  std::vector<std::string> InterfaceKeys() {
    std::vector<std::string> names;
    OwnedKey interfaces;
    if (RegOpenKeyExA(scratch_.get(), "Interface", 0, KEY_READ, interfaces.put()) != ERROR_SUCCESS) return names;
    char name[256];
    for (DWORD i = 0;; ++i) {
      DWORD length = sizeof(name);
      if (RegEnumKeyExA(interfaces.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.emplace_back(name, length);
    }
    return names;
  }

  std::string Value(const std::string& key) {
    char value[256] = {};
    LONG size = sizeof(value);
    const LONG status = RegQueryValueA(scratch_.get(), key.c_str(), value, &size);
    return status == ERROR_SUCCESS ? std::string(value) : "<" + std::to_string(status) + ">";
  }

  std::string scratchName_;
  OwnedKey scratch_;
};

TEST_F(TypeLibraryRegistration, LeavesIDispatchAndIUnknownAlone) {
  ComPtr<ITypeLib> library;
  ASSERT_EQ(S_OK, LoadTypeLibEx(TypeLibraryPath().c_str(), REGKIND_NONE, library.put()));
  std::wstring path = TypeLibraryPath();
  std::wstring directory = StandinFolder();
  ASSERT_EQ(S_OK, RegisterTypeLib(library.get(), &path[0], &directory[0]));

  std::vector<std::string> keys = InterfaceKeys();
  for (std::string& key : keys) CharUpperA(&key[0]);
  std::sort(keys.begin(), keys.end());
  const std::vector<std::string> kAutomationInterfaces = {"{C3F7A915-2D64-4E8B-B0A2-7D91E4F65C38}",
                                                          "{D34752F3-5D59-40BB-84DC-25B0F7A1CAC0}",
                                                          "{ED4FB110-7834-4CE8-8BD0-26C1E6D94DF6}"};
  EXPECT_EQ(kAutomationInterfaces, keys);
  for (const std::string& key : kAutomationInterfaces) {
    SCOPED_TRACE(key);
    EXPECT_EQ("{00020424-0000-0000-C000-000000000046}", Value("Interface\\" + key + "\\ProxyStubClsid32"));
    EXPECT_EQ("{6E1F0B3A-94C2-4D57-8A1E-5B7C2D90F3A6}", Value("Interface\\" + key + "\\TypeLib"));
  }
}

// ---------------------------------------------------------------------------------------------
// IDispatch of the object

class ScriptingDispatch : public ComApartment {
 protected:
  void SetUp() override {
    ComApartment::SetUp();
    ASSERT_EQ(S_OK, CreateScriptingObject(nullptr, IID_IDispatch, dispatch_.put_void()));
  }
  void TearDown() override {
    dispatch_.reset();
    ComApartment::TearDown();
  }

  // Arguments in the order a script writes them; DISPPARAMS holds them in reverse.
  HRESULT Call(DISPID member, WORD flags, std::vector<VARIANT> arguments, UINT* argumentError = nullptr,
               EXCEPINFO* exception = nullptr) {
    std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
    DISPPARAMS parameters = {reversed.empty() ? nullptr : reversed.data(), nullptr,
                             static_cast<UINT>(reversed.size()), 0};
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = dispatch_->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, flags, &parameters, &result,
                                         exception, argumentError);
    VariantClear(&result);
    return hr;
  }

  ComPtr<IDispatch> dispatch_;
};

// Owns the variants of one call.
struct Arguments {
  ~Arguments() {
    for (VARIANT& v : values) VariantClear(&v);
  }
  Arguments& Text(const wchar_t* text) {
    VARIANT v;
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = SysAllocString(text);
    values.push_back(v);
    return *this;
  }
  Arguments& Number(LONG number) {
    VARIANT v;
    V_VT(&v) = VT_I4;
    V_I4(&v) = number;
    values.push_back(v);
    return *this;
  }
  Arguments& Null() {
    VARIANT v;
    V_VT(&v) = VT_NULL;
    values.push_back(v);
    return *this;
  }
  std::vector<VARIANT> values;
};

TEST_F(ScriptingDispatch, AnswersOneIdentityAndNotIJotrelay) {
  ComPtr<IUnknown> unknown;
  ComPtr<IJotrelayScripting> scripting;
  ASSERT_EQ(S_OK, dispatch_->QueryInterface(IID_IUnknown, unknown.put_void()));
  ASSERT_EQ(S_OK, dispatch_->QueryInterface(IID_IJotrelayScripting, scripting.put_void()));
  EXPECT_EQ(static_cast<void*>(dispatch_.get()), static_cast<void*>(unknown.get()));
  EXPECT_EQ(static_cast<void*>(dispatch_.get()), static_cast<void*>(scripting.get()));

  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, dispatch_->QueryInterface(IID_IJotrelay, &other));
  EXPECT_EQ(nullptr, other);
  EXPECT_EQ(E_POINTER, dispatch_->QueryInterface(IID_IUnknown, nullptr));
}

TEST_F(ScriptingDispatch, HandsOutTheDispatchDescription) {
  ExpectScriptingDescription(dispatch_.get());

  ITypeInfo* none = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(DISP_E_BADINDEX, dispatch_->GetTypeInfo(1, LOCALE_USER_DEFAULT, &none));
  EXPECT_EQ(nullptr, none);
}

TEST_F(ScriptingDispatch, FindsNamesWithoutRegardToCase) {
  struct Case {
    const wchar_t* name;
    HRESULT expected;
    DISPID id;
  };
  const Case cases[] = {
      {L"SubmitLogEntry", S_OK, 1},
      {L"submitlogentry", S_OK, 1},
      {L"SUBMITLOGENTRY", S_OK, 1},
      {L"Submit", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
      {L"", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    LPOLESTR name = const_cast<LPOLESTR>(c.name);
    DISPID id = 12345;
    EXPECT_EQ(c.expected, dispatch_->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id));
    EXPECT_EQ(c.id, id);
  }

  // The operation's name, then its parameters' names.
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"SubmitLogEntry"), const_cast<LPOLESTR>(L"payload"),
                      const_cast<LPOLESTR>(L"destination")};
  DISPID ids[3] = {};
  ASSERT_EQ(S_OK, dispatch_->GetIDsOfNames(IID_NULL, names, 3, LOCALE_USER_DEFAULT, ids));
  EXPECT_EQ(1, ids[0]);
  EXPECT_EQ(2, ids[1]);
  EXPECT_EQ(0, ids[2]);
}

TEST_F(ScriptingDispatch, RefusesMalformedLookups) {
  LPOLESTR name = const_cast<LPOLESTR>(L"SubmitLogEntry");
  LPOLESTR nullName = nullptr;
  DISPID id = 0;
  const IID someInterface = IID_IJotrelayScripting;
  EXPECT_EQ(DISP_E_UNKNOWNINTERFACE, dispatch_->GetIDsOfNames(someInterface, &name, 1, 0, &id));
  EXPECT_EQ(E_INVALIDARG, dispatch_->GetIDsOfNames(IID_NULL, nullptr, 1, 0, &id));
  EXPECT_EQ(E_INVALIDARG, dispatch_->GetIDsOfNames(IID_NULL, &name, 0, 0, &id));
  EXPECT_EQ(E_INVALIDARG, dispatch_->GetIDsOfNames(IID_NULL, &name, 1, 0, nullptr));
  EXPECT_EQ(E_INVALIDARG, dispatch_->GetIDsOfNames(IID_NULL, &nullName, 1, 0, &id));
}

TEST_F(ScriptingDispatch, InvokeChecksArgumentsAsTheDispatchMachineryDoes) {
  struct Case {
    const char* name;
    DISPID member;
    WORD flags;
    Arguments* arguments;
    HRESULT expected;
  };
  Arguments three, number, two, four, none, null;
  three.Text(L"tag=dispatch").Text(L"detail").Text(L"payload");
  number.Text(L"tag=dispatch").Text(L"detail").Number(42);
  two.Text(L"tag=dispatch").Text(L"detail");
  four.Text(L"tag=dispatch").Text(L"detail").Text(L"payload").Text(L"extra");
  null.Text(L"tag=dispatch").Null().Text(L"payload");
  const Case cases[] = {
      {"three strings", 1, DISPATCH_METHOD, &three, S_OK},
      {"a number is converted", 1, DISPATCH_METHOD, &number, S_OK},
      {"method or property get, as JScript asks", 1, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &three, S_OK},
      {"two arguments", 1, DISPATCH_METHOD, &two, DISP_E_BADPARAMCOUNT},
      {"four arguments (the platform's Invoke alone would take them)", 1, DISPATCH_METHOD, &four,
       DISP_E_BADPARAMCOUNT},
      {"no argument", 1, DISPATCH_METHOD, &none, DISP_E_BADPARAMCOUNT},
      {"Null cannot become a string", 1, DISPATCH_METHOD, &null, DISP_E_TYPEMISMATCH},
      {"unknown member", 99, DISPATCH_METHOD, &three, DISP_E_MEMBERNOTFOUND},
      {"property put on a method", 1, DISPATCH_PROPERTYPUT, &three, DISP_E_MEMBERNOTFOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Call(c.member, c.flags, c.arguments->values));
  }
}

// The submission's own failure reaches the script as an error carrying its HRESULT.
TEST_F(ScriptingDispatch, ASubmissionThatFailsIsAnError) {
  Arguments three;
  three.Text(L"tag=dispatch").Text(L"detail").Text(L"payload");
  EXCEPINFO exception = {};
  allocation_seam::RefuseAfter(0, -1);
  const HRESULT hr = Call(1, DISPATCH_METHOD, three.values, nullptr, &exception);
  allocation_seam::Clear();
  EXPECT_EQ(DISP_E_EXCEPTION, hr);
  EXPECT_EQ(E_OUTOFMEMORY, exception.scode);
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
}

TEST_F(ScriptingDispatch, RefusesMalformedCalls) {
  const IID someInterface = IID_IJotrelayScripting;
  DISPPARAMS empty = {nullptr, nullptr, 0, 0};
  DISPPARAMS missingArguments = {nullptr, nullptr, 3, 0};
  VARIANT one[1];
  VariantInit(&one[0]);
  DISPPARAMS missingNames = {one, nullptr, 1, 1};
  DISPID name = 0;
  DISPPARAMS tooManyNames = {one, &name, 1, 2};
  EXPECT_EQ(DISP_E_UNKNOWNINTERFACE, dispatch_->Invoke(1, someInterface, 0, DISPATCH_METHOD, &empty, nullptr, nullptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, dispatch_->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, dispatch_->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &missingArguments, nullptr, nullptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, dispatch_->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &missingNames, nullptr, nullptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, dispatch_->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &tooManyNames, nullptr, nullptr, nullptr));
}

TEST_F(ScriptingDispatch, TheDualInterfaceCallsTheSameOperation) {
  ComPtr<IJotrelayScripting> scripting;
  ASSERT_EQ(S_OK, dispatch_->QueryInterface(IID_IJotrelayScripting, scripting.put_void()));
  BSTR destination = SysAllocString(L"tag=dispatch");
  EXPECT_EQ(S_OK, scripting->SubmitLogEntry(destination, nullptr, nullptr));
  SysFreeString(destination);
}

// ---------------------------------------------------------------------------------------------
// Creation

// The module record counts the objects' locks once it is initialised, as in the server.
class ScriptingCreation : public ComApartment {
 protected:
  void SetUp() override {
    ComApartment::SetUp();
    g_serverModule.recordSize = kServerModuleRecordSize;
    ASSERT_EQ(S_OK, g_serverModule.Initialize(nullptr, GetModuleHandleA(nullptr)));
    g_serverModule.mainThreadId = GetCurrentThreadId();
    ConfigureDelivery(DeliverySettings{&g_serverModule});
  }
};

TEST_F(ScriptingCreation, RefusesAggregation) {
  ComPtr<IUnknown> outer;
  ASSERT_EQ(S_OK, CreateScriptingObject(nullptr, IID_IUnknown, outer.put_void()));
  void* inner = reinterpret_cast<void*>(1);
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CreateScriptingObject(outer.get(), IID_IUnknown, &inner));
  EXPECT_EQ(nullptr, inner);
}

TEST_F(ScriptingCreation, EachObjectHoldsOneServerLock) {
  ComPtr<IDispatch> first;
  ASSERT_EQ(S_OK, CreateScriptingObject(nullptr, IID_IDispatch, first.put_void()));
  const LONG withOne = g_serverModule.lockCount;
  ComPtr<IDispatch> second;
  ASSERT_EQ(S_OK, CreateScriptingObject(nullptr, IID_IDispatch, second.put_void()));
  EXPECT_EQ(withOne + 1, g_serverModule.lockCount);
  second.reset();
  EXPECT_EQ(withOne, g_serverModule.lockCount);
}

TEST_F(ScriptingCreation, AnInterfaceItDoesNotAnswerDestroysTheObject) {
  ComPtr<IDispatch> first;
  ASSERT_EQ(S_OK, CreateScriptingObject(nullptr, IID_IDispatch, first.put_void()));
  const LONG before = g_serverModule.lockCount;
  const allocation_seam::HeapFigures heapBefore = allocation_seam::CurrentHeapFigures();
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, CreateScriptingObject(nullptr, IID_IJotrelay, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(before, g_serverModule.lockCount);
  EXPECT_EQ(heapBefore.liveBlocks, allocation_seam::CurrentHeapFigures().liveBlocks);
}

TEST_F(ScriptingCreation, AnObjectThatCannotBeAllocatedIsOutOfMemory) {
  ScriptingTypeInfo info;
  ASSERT_EQ(S_OK, LoadScriptingTypeInfo(TypeLibraryPath().c_str(), &info));
  const LONG before = g_serverModule.lockCount;
  allocation_seam::RefuseAfter(0, 1);
  void* out = reinterpret_cast<void*>(1);
  const HRESULT hr = CreateScriptingObjectWith(std::move(info), IID_IDispatch, &out);
  allocation_seam::Clear();
  EXPECT_EQ(E_OUTOFMEMORY, hr);
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(before, g_serverModule.lockCount);
}

TEST_F(ScriptingCreation, WithoutTypeInformationNothingIsMade) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_INVALIDARG, CreateScriptingObjectWith(ScriptingTypeInfo{}, IID_IDispatch, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(E_POINTER, CreateScriptingObject(nullptr, IID_IDispatch, nullptr));
}

}  // namespace
