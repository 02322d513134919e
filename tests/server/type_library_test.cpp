// The type library as the marshaller and automation clients read it.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>

#include "common/unique_handle.h"
#include "include/jotrelay.h"

using namespace jotrelay;


extern "C" int JotrelayHeaderSlotsInC(void);
extern "C" int JotrelayBatchHeaderSlotsInC(void);

namespace {

std::wstring TypeLibraryPath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L'\\') + 1) + L"..\\bin\\jotrelay.tlb";
}

class TypeLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const HRESULT hr = LoadTypeLibEx(TypeLibraryPath().c_str(), REGKIND_NONE, library_.put());
    ASSERT_EQ(S_OK, hr) << std::hex << hr;
  }
  ComPtr<ITypeLib> library_;
};

TEST_F(TypeLibraryTest, LibraryHasItsFixedIdentifierAndVersion) {
  TLIBATTR* attributes = nullptr;
  ASSERT_EQ(S_OK, library_->GetLibAttr(&attributes));
  EXPECT_TRUE(IsEqualGUID(LIBID_JotrelayLib, attributes->guid));
  EXPECT_EQ(1, attributes->wMajorVerNum);
  EXPECT_EQ(0, attributes->wMinorVerNum);
  library_->ReleaseTLibAttr(attributes);

  // IJotrelay first, the default; then IJotrelayBatch.
  ComPtr<ITypeInfo> coclass;
  ASSERT_EQ(S_OK, library_->GetTypeInfoOfGuid(CLSID_Jotrelay, coclass.put()));
  TYPEATTR* type = nullptr;
  ASSERT_EQ(S_OK, coclass->GetTypeAttr(&type));
  EXPECT_EQ(TKIND_COCLASS, type->typekind);
  EXPECT_EQ(2, type->cImplTypes);
  coclass->ReleaseTypeAttr(type);
  const IID* kImplemented[] = {&IID_IJotrelay, &IID_IJotrelayBatch};
  for (UINT i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    HREFTYPE reference = 0;
    ASSERT_EQ(S_OK, coclass->GetRefTypeOfImplType(i, &reference));
    ComPtr<ITypeInfo> implemented;
    ASSERT_EQ(S_OK, coclass->GetRefTypeInfo(reference, implemented.put()));
    ASSERT_EQ(S_OK, implemented->GetTypeAttr(&type));
    EXPECT_TRUE(IsEqualGUID(*kImplemented[i], type->guid));
    implemented->ReleaseTypeAttr(type);
    INT flags = 0;
    ASSERT_EQ(S_OK, coclass->GetImplTypeFlags(i, &flags));
    EXPECT_EQ(i == 0 ? IMPLTYPEFLAG_FDEFAULT : 0, flags & IMPLTYPEFLAG_FDEFAULT);
  }
}

// The type-library marshaller serves only automation-compatible interfaces; BSTR arguments are
// what lets null and embedded characters cross intact, and SAFEARRAY(BSTR) carries a batch of
// them.
struct InterfaceCase {
  const char* name;
  const IID* iid;
  VARTYPE argumentType;  // of each of the three
  VARTYPE elementType;   // of an array argument's elements
  const wchar_t* names[4];
};
const InterfaceCase kInterfaceCases[] = {
    {"IJotrelay", &IID_IJotrelay, VT_BSTR, VT_EMPTY, {L"SubmitLogEntry", L"destination", L"detail", L"payload"}},
    {"IJotrelayBatch", &IID_IJotrelayBatch, VT_SAFEARRAY, VT_BSTR,
     {L"SubmitLogEntries", L"destinations", L"details", L"payloads"}},
};

TEST_F(TypeLibraryTest, InterfacesAreForAutomationWithThreeArguments) {
  for (const InterfaceCase& c : kInterfaceCases) {
    SCOPED_TRACE(c.name);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(S_OK, library_->GetTypeInfoOfGuid(*c.iid, info.put()));
    TYPEATTR* type = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&type));
    EXPECT_EQ(TKIND_INTERFACE, type->typekind);
    EXPECT_NE(0, type->wTypeFlags & TYPEFLAG_FOLEAUTOMATION);
    EXPECT_EQ(0, type->wTypeFlags & TYPEFLAG_FDUAL);
    EXPECT_EQ(1, type->cFuncs);
    EXPECT_EQ(1, type->cImplTypes);  // IUnknown
    info->ReleaseTypeAttr(type);

    FUNCDESC* function = nullptr;
    ASSERT_EQ(S_OK, info->GetFuncDesc(0, &function));
    EXPECT_EQ(FUNC_PUREVIRTUAL, function->funckind);
    EXPECT_EQ(CC_STDCALL, function->callconv);
    EXPECT_EQ(3 * static_cast<int>(sizeof(void*)), function->oVft);  // after the IUnknown slots
    EXPECT_EQ(VT_HRESULT, function->elemdescFunc.tdesc.vt);
    ASSERT_EQ(3, function->cParams);
    for (int i = 0; i < function->cParams; ++i) {
      SCOPED_TRACE(i);
      const TYPEDESC& argument = function->lprgelemdescParam[i].tdesc;
      EXPECT_EQ(c.argumentType, argument.vt);
      if (argument.vt == VT_SAFEARRAY) EXPECT_EQ(c.elementType, argument.lptdesc->vt);
      EXPECT_EQ(PARAMFLAG_FIN, function->lprgelemdescParam[i].paramdesc.wParamFlags & (PARAMFLAG_FIN | PARAMFLAG_FOUT));
    }
    BSTR names[4] = {};
    UINT count = 0;
    ASSERT_EQ(S_OK, info->GetNames(function->memid, names, 4, &count));
    ASSERT_EQ(4u, count);
    for (UINT i = 0; i < count; ++i) {
      EXPECT_STREQ(c.names[i], names[i]);
      SysFreeString(names[i]);
    }
    info->ReleaseFuncDesc(function);
  }
}

// The header made from the IDL serves C and C++ clients alike: the same slots, and identifiers
// defined in the header itself.
TEST(ClientHeader, DeclaresTheSameInterfacesForCAndCpp) {
  EXPECT_EQ(4, JotrelayHeaderSlotsInC());
  EXPECT_EQ(4, JotrelayBatchHeaderSlotsInC());
  EXPECT_EQ(sizeof(void*), sizeof(IJotrelay));  // one vtable pointer, nothing else
  EXPECT_EQ(sizeof(void*), sizeof(IJotrelayBatch));
  EXPECT_TRUE(IsEqualGUID(IID_IJotrelayBatch, __uuidof(IJotrelayBatch)));
  wchar_t text[40];
  ASSERT_NE(0, StringFromGUID2(APPID_Jotrelay, text, 40));
  EXPECT_STREQ(L"{9A41E6C2-7B35-4D08-96F2-E15C38A0D7B4}", text);
}

}  // namespace
