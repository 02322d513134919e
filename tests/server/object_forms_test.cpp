// Interface lookup, the class factory and the two object forms, in-process.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/unique_handle.h"
#include "forwarding/cjotrelay.h"
#include "include/jotrelay.h"
#include "server/class_factory.h"
#include "server/find_interface.h"
#include "server/object_forms.h"
#include "tests/server/test_support.h"
#include "tests/standin/standin_record.h"

using namespace jotrelay;


namespace {

// An outer object that counts its own references and answers IUnknown only.
class CountingOuter final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    ++queries;
    if (!IsEqualIID(iid, IID_IUnknown)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count; }
  ULONG STDMETHODCALLTYPE Release() override { return --count; }

  LONG count = 1;
  int queries = 0;
};

// The count an object reports, read by a balanced AddRef/Release.
LONG CountOf(IUnknown* object) {
  object->AddRef();
  return static_cast<LONG>(object->Release());
}

ComPtr<IClassFactory> MakeFactory() {
  ComPtr<IClassFactory> factory;
  EXPECT_EQ(S_OK, CreateClassObject(reinterpret_cast<void*>(&CreateObject), IID_IClassFactory, factory.put_void()));
  return factory;
}

TEST_F(ServerTest, InterfaceTablesAnswerTheirIdentifiersWithTheObjectsAddress) {
  ComPtr<IClassFactory> factory = MakeFactory();
  ComPtr<IJotrelay> relay;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IJotrelay, relay.put_void()));

  ComPtr<IJotrelayBatch> batch;
  ASSERT_EQ(S_OK, relay->QueryInterface(IID_IJotrelayBatch, batch.put_void()));

  struct Case {
    const char* name;
    IUnknown* object;
    const IID* iid;
    HRESULT expected;
    DWORD offset;  // of the pointer handed out, from the object's start
  };
  const DWORD batchOffset = CJotrelay::BatchInterfaceOffset();
  const Case cases[] = {
      {"factory IUnknown", factory.get(), &IID_IUnknown, S_OK, 0},
      {"factory IClassFactory", factory.get(), &IID_IClassFactory, S_OK, 0},
      {"factory IJotrelay", factory.get(), &IID_IJotrelay, E_NOINTERFACE, 0},
      {"object IUnknown", relay.get(), &IID_IUnknown, S_OK, 0},
      {"object IJotrelay", relay.get(), &IID_IJotrelay, S_OK, 0},
      {"object IJotrelayBatch", relay.get(), &IID_IJotrelayBatch, S_OK, batchOffset},
      {"object IClassFactory", relay.get(), &IID_IClassFactory, E_NOINTERFACE, 0},
      {"object IDispatch", relay.get(), &IID_IDispatch, E_NOINTERFACE, 0},
      // From the batch part the same identity: IUnknown is the object's first pointer.
      {"batch IUnknown", batch.get(), &IID_IUnknown, S_OK, 0},
      {"batch IJotrelay", batch.get(), &IID_IJotrelay, S_OK, 0},
      {"batch IJotrelayBatch", batch.get(), &IID_IJotrelayBatch, S_OK, batchOffset},
  };
  EXPECT_NE(0u, batchOffset) << "a part of its own, after IJotrelay";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LONG before = CountOf(c.object);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(c.expected, c.object->QueryInterface(*c.iid, &out));
    if (c.expected == S_OK) {
      IUnknown* start = c.object == batch.get() ? relay.get() : c.object;
      EXPECT_EQ(reinterpret_cast<char*>(start) + c.offset, out);  // one object, one pointer per part
      EXPECT_EQ(before + 1, CountOf(c.object));
      static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(nullptr, out);
      EXPECT_EQ(before, CountOf(c.object));
    }
    EXPECT_EQ(E_POINTER, c.object->QueryInterface(*c.iid, nullptr));
  }
}

TEST_F(ServerTest, StandaloneObjectCountsAndHoldsOneServerLock) {
  ComPtr<IClassFactory> factory = MakeFactory();
  EXPECT_EQ(1, CountOf(factory.get()));
  EXPECT_EQ(0, g_serverModule.lockCount);

  IJotrelay* relay = nullptr;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IJotrelay, reinterpret_cast<void**>(&relay)));
  EXPECT_GE(g_serverModule.lockCount, 1);  // its own, and the delivery thread's once it runs
  EXPECT_EQ(2u, relay->AddRef());
  EXPECT_EQ(1u, relay->Release());
  EXPECT_EQ(S_OK, relay->SubmitLogEntry(nullptr, nullptr, nullptr));
  EXPECT_EQ(0u, relay->Release());
  EXPECT_TRUE(WaitForQuitMessage());
  EXPECT_EQ(0, g_serverModule.lockCount);
  EXPECT_EQ(1, CountOf(factory.get()));  // the factory's count never moved
}

TEST_F(ServerTest, LastReleaseLeavesTheQuitToTheDeliveryThread) {
  const std::string tag = "server-teardown-order";
  ClearRecord(tag);
  IJotrelay* relay = nullptr;
  ASSERT_EQ(S_OK, CreateObject(nullptr, IID_IJotrelay, reinterpret_cast<void**>(&relay)));
  BSTR destination = SysAllocString(L"tag=server-teardown-order sleep=300");
  EXPECT_EQ(S_OK, relay->SubmitLogEntry(destination, nullptr, nullptr));
  SysFreeString(destination);
  EXPECT_EQ(0u, relay->Release());
  // The object's lock is gone; the delivery thread's lock still stands while it delivers.
  EXPECT_EQ(1, g_serverModule.lockCount);
  EXPECT_EQ(0, TakeQuitMessages());
  ASSERT_TRUE(WaitForQuitMessage());
  EXPECT_EQ(0, g_serverModule.lockCount);
  const std::vector<RecordedCall> calls = ReadRecord(tag);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("Release", calls.back().operation) << "the quit came before the entry was delivered";
}

TEST_F(ServerTest, FactoryRefusesToAggregateAnythingButIUnknown) {
  ComPtr<IClassFactory> factory = MakeFactory();
  CountingOuter outer;
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(&outer, IID_IJotrelay, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, g_serverModule.lockCount);
  EXPECT_EQ(1, outer.count);
  EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, IID_IJotrelay, nullptr));
}

TEST_F(ServerTest, AggregatedPartCountsOnTheOuterUnknownOnly) {
  ComPtr<IClassFactory> factory = MakeFactory();
  CountingOuter outer;
  IUnknown* inner = nullptr;
  ASSERT_EQ(S_OK, factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)));
  EXPECT_EQ(1, CountOf(inner));
  EXPECT_EQ(1, outer.count);  // creation takes no reference on the outer
  EXPECT_GE(g_serverModule.lockCount, 1);

  IJotrelay* part = nullptr;
  ASSERT_EQ(S_OK, inner->QueryInterface(IID_IJotrelay, reinterpret_cast<void**>(&part)));
  EXPECT_NE(static_cast<void*>(inner), static_cast<void*>(part));
  EXPECT_EQ(2, outer.count);
  EXPECT_EQ(1, CountOf(inner));

  EXPECT_EQ(3u, part->AddRef());
  EXPECT_EQ(2u, part->Release());
  EXPECT_EQ(1, CountOf(inner));

  // The part's QueryInterface is the outer's.
  void* unknown = nullptr;
  EXPECT_EQ(S_OK, part->QueryInterface(IID_IUnknown, &unknown));
  EXPECT_EQ(static_cast<void*>(&outer), unknown);
  EXPECT_EQ(1, outer.queries);
  outer.Release();
  EXPECT_EQ(E_NOINTERFACE, part->QueryInterface(IID_IJotrelay, &unknown));

  EXPECT_EQ(S_OK, part->SubmitLogEntry(nullptr, nullptr, nullptr));
  // The batch part too counts on the outer unknown and asks it for everything.
  IJotrelayBatch* batch = nullptr;
  ASSERT_EQ(S_OK, inner->QueryInterface(IID_IJotrelayBatch, reinterpret_cast<void**>(&batch)));
  EXPECT_EQ(3, outer.count);
  EXPECT_EQ(S_OK, batch->QueryInterface(IID_IUnknown, &unknown));
  EXPECT_EQ(static_cast<void*>(&outer), unknown);
  outer.Release();
  batch->Release();
  part->Release();
  EXPECT_EQ(1, outer.count);
  EXPECT_EQ(E_POINTER, inner->QueryInterface(IID_IJotrelay, nullptr));
  EXPECT_EQ(E_NOINTERFACE, inner->QueryInterface(IID_IClassFactory, &unknown));
  EXPECT_EQ(1, CountOf(inner));

  EXPECT_EQ(0u, inner->Release());
  EXPECT_TRUE(WaitForQuitMessage());
  EXPECT_EQ(0, g_serverModule.lockCount);
}

TEST_F(ServerTest, UnansweredIdentifierDestroysTheObjectAndAsksToQuit) {
  ComPtr<IClassFactory> factory = MakeFactory();
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, &out));
  EXPECT_EQ(nullptr, out);
  // The object's lock came and went (and its worker reference with it): with no other lock
  // held, the server is asked to quit, exactly once.
  EXPECT_TRUE(WaitForQuitMessage());
  EXPECT_EQ(0, g_serverModule.lockCount);
  EXPECT_EQ(0, TakeQuitMessages());
}

TEST_F(ServerTest, CreatorsReportRefusedAllocations) {
  void* out = reinterpret_cast<void*>(0x1);
  allocation_seam::RefuseAfter(0, 1);
  EXPECT_EQ(E_OUTOFMEMORY, CreateClassObject(reinterpret_cast<void*>(&CreateObject), IID_IUnknown, &out));
  allocation_seam::RefuseAfter(0, 1);
  EXPECT_EQ(E_OUTOFMEMORY, CreateObject(nullptr, IID_IJotrelay, &out));
  CountingOuter outer;
  allocation_seam::RefuseAfter(0, 1);
  EXPECT_EQ(E_OUTOFMEMORY, CreateObject(&outer, IID_IUnknown, &out));
  allocation_seam::Clear();
  EXPECT_EQ(reinterpret_cast<void*>(0x1), out);
  EXPECT_EQ(0, g_serverModule.lockCount);
  EXPECT_EQ(0, TakeQuitMessages());
}

TEST_F(ServerTest, LockServerTakesAndDropsUnmatchedLocks) {
  ComPtr<IClassFactory> factory = MakeFactory();
  EXPECT_EQ(S_OK, factory->LockServer(TRUE));
  EXPECT_EQ(S_OK, factory->LockServer(TRUE));
  EXPECT_EQ(2, g_serverModule.lockCount);
  EXPECT_EQ(1, CountOf(factory.get()));
  EXPECT_EQ(S_OK, factory->LockServer(FALSE));
  EXPECT_EQ(0, TakeQuitMessages());
  EXPECT_EQ(S_OK, factory->LockServer(FALSE));
  EXPECT_EQ(1, TakeQuitMessages());
  EXPECT_EQ(S_OK, factory->LockServer(FALSE));  // not matched: the count goes below zero
  EXPECT_EQ(-1, g_serverModule.lockCount);
  EXPECT_EQ(0, TakeQuitMessages());
}

}  // namespace
