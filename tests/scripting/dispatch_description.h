// What a caller of the scripting class's IDispatch learns about it, in-process or through the
// platform's proxies alike.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <gtest/gtest.h>

#include "common/unique_handle.h"
#include "include/jotrelay.h"

using namespace jotrelay;


// One description, that of the dual IJotrelayScripting in its dispatch form.
inline void ExpectScriptingDescription(IDispatch* dispatch) {
  UINT count = 0;
  ASSERT_EQ(S_OK, dispatch->GetTypeInfoCount(&count));
  EXPECT_EQ(1u, count);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(S_OK, dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.put()));
  TYPEATTR* attributes = nullptr;
  ASSERT_EQ(S_OK, info->GetTypeAttr(&attributes));
  EXPECT_TRUE(IsEqualGUID(IID_IJotrelayScripting, attributes->guid));
  EXPECT_EQ(TKIND_DISPATCH, attributes->typekind);
  info->ReleaseTypeAttr(attributes);
}
