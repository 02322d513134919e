// The type library as the marshaller and automation clients read it.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>

#include "common/unique_handle.h"
#include "include/jotrelay.h"

using namespace jotrelay;


extern "C" int JotrelayHeaderSlotsInC(void);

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

  ComPtr<ITypeInfo> coclass;
  ASSERT_EQ(S_OK, library_->GetTypeInfoOfGuid(CLSID_Jotrelay, coclass.put()));
  TYPEATTR* type = nullptr;
  ASSERT_EQ(S_OK, coclass->GetTypeAttr(&type));
  EXPECT_EQ(TKIND_COCLASS, type->typekind);
  EXPECT_EQ(1, type->cImplTypes);
  coclass->ReleaseTypeAttr(type);
  HREFTYPE reference = 0;
  ASSERT_EQ(S_OK, coclass->GetRefTypeOfImplType(0, &reference));
  ComPtr<ITypeInfo> implemented;
  ASSERT_EQ(S_OK, coclass->GetRefTypeInfo(reference, implemented.put()));
  ASSERT_EQ(S_OK, implemented->GetTypeAttr(&type));
  EXPECT_TRUE(IsEqualGUID(IID_IJotrelay, type->guid));
  implemented->ReleaseTypeAttr(type);
}

// The type-library marshaller serves only automation-compatible interfaces; BSTR arguments are
// what lets null and embedded characters cross intact.
TEST_F(TypeLibraryTest, InterfaceIsForAutomationWithThreeBstrArguments) {
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(S_OK, library_->GetTypeInfoOfGuid(IID_IJotrelay, info.put()));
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
    EXPECT_EQ(VT_BSTR, function->lprgelemdescParam[i].tdesc.vt);
    EXPECT_EQ(PARAMFLAG_FIN, function->lprgelemdescParam[i].paramdesc.wParamFlags & (PARAMFLAG_FIN | PARAMFLAG_FOUT));
  }
  BSTR names[4] = {};
  UINT count = 0;
  ASSERT_EQ(S_OK, info->GetNames(function->memid, names, 4, &count));
  ASSERT_EQ(4u, count);
  const wchar_t* expected[] = {L"SubmitLogEntry", L"destination", L"detail", L"payload"};
  for (UINT i = 0; i < count; ++i) {
    EXPECT_STREQ(expected[i], names[i]);
    SysFreeString(names[i]);
  }
  info->ReleaseFuncDesc(function);
}

// The hand-written header agrees with the type library: the same slots for C and C++ clients.
TEST(ClientHeader, DeclaresTheSameInterfaceForCAndCpp) {
  EXPECT_EQ(4, JotrelayHeaderSlotsInC());
  EXPECT_EQ(sizeof(void*), sizeof(IJotrelay));  // one vtable pointer, nothing else
}

}  // namespace
