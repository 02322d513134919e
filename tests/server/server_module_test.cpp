// The server module in-process: the lock count and its quit messages, publication and
// withdrawal of the class objects.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "server/class_factory.h"
#include "server/object_forms.h"
#include "tests/server/test_support.h"

using namespace jotrelay;


namespace {

TEST_F(ServerTest, InitializeRefusesASmallRecordAndChangesNothing) {
  ServerModule module{};
  ObjectMapEntry map[] = {{nullptr, nullptr, nullptr, nullptr, 0, nullptr}};
  module.recordSize = 99;
  module.lockCount = 7;
  EXPECT_EQ(E_INVALIDARG, module.Initialize(map, GetModuleHandleA(nullptr)));
  EXPECT_EQ(7, module.lockCount);
  EXPECT_EQ(nullptr, module.objectMap);

  module.recordSize = 100;
  EXPECT_EQ(S_OK, module.Initialize(map, GetModuleHandleA(nullptr)));
  EXPECT_EQ(0, module.lockCount);
  EXPECT_EQ(map, module.objectMap);
  EXPECT_EQ(module.instance, module.typeLibInstance);
}

// Each step takes or drops a lock on the main thread or on a thread of its own.
struct Step {
  bool lock;
  bool otherThread;
  LONG expectedCount;
};
struct LockCase {
  const char* name;
  std::vector<Step> steps;
  int expectedQuits;
};

TEST_F(ServerTest, OneQuitMessagePerDropToZeroOnAnyThread) {
  const LockCase cases[] = {
      {"lock then unlock", {{true, false, 1}, {false, false, 0}}, 1},
      {"two locks, unlocks elsewhere", {{true, false, 1}, {true, true, 2}, {false, true, 1}, {false, true, 0}}, 1},
      {"two drops to zero", {{true, true, 1}, {false, false, 0}, {true, false, 1}, {false, true, 0}}, 2},
      {"unlock below zero posts nothing", {{false, false, -1}, {true, true, 0}}, 0},
      {"below zero, back up and down", {{false, true, -1}, {true, false, 0}, {true, false, 1}, {false, false, 0}}, 1},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_serverModule.lockCount = 0;
    TakeQuitMessages();
    for (const Step& step : c.steps) {
      LONG count = 0;
      auto run = [&] { count = step.lock ? g_serverModule.Lock() : g_serverModule.Unlock(); };
      if (step.otherThread) {
        RunOnOtherThread(run);
      } else {
        run();
      }
      EXPECT_EQ(step.expectedCount, count);
    }
    EXPECT_EQ(c.expectedQuits, TakeQuitMessages());
  }
}

TEST_F(ServerTest, AnEmptyMapPublishesAndWithdrawsNothing) {
  ObjectMapEntry map[] = {{nullptr, nullptr, nullptr, nullptr, 0, nullptr}};
  g_serverModule.objectMap = map;
  EXPECT_EQ(S_OK, g_serverModule.PublishClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE));
  EXPECT_EQ(S_OK, g_serverModule.WithdrawClassObjects());
}

TEST_F(ServerTest, PublishAndWithdrawLeaveNoFactoryBehind) {
  ObjectMapEntry map[] = {{&kTestClassId, nullptr, CreateClassObject, CreateObject, 0, nullptr},
                          {nullptr, nullptr, nullptr, nullptr, 0, nullptr}};
  g_serverModule.objectMap = map;
  const LONG blocksBefore = allocation_seam::CurrentHeapFigures().liveBlocks;
  ASSERT_EQ(S_OK, g_serverModule.PublishClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE));
  EXPECT_NE(0u, map[0].registrationCookie);
  EXPECT_EQ(blocksBefore + 1, allocation_seam::CurrentHeapFigures().liveBlocks);  // the factory
  EXPECT_EQ(0, g_serverModule.lockCount);  // a published factory holds no lock

  EXPECT_EQ(S_OK, g_serverModule.WithdrawClassObjects());
  EXPECT_EQ(0u, map[0].registrationCookie);  // withdrawn
  EXPECT_EQ(blocksBefore, allocation_seam::CurrentHeapFigures().liveBlocks);
  EXPECT_EQ(0, TakeQuitMessages());
}

TEST_F(ServerTest, PublishReportsAFactoryThatCannotBeAllocated) {
  ObjectMapEntry map[] = {{&kTestClassId, nullptr, CreateClassObject, CreateObject, 0, nullptr},
                          {&kTestClassId, nullptr, CreateClassObject, CreateObject, 0, nullptr},
                          {nullptr, nullptr, nullptr, nullptr, 0, nullptr}};
  g_serverModule.objectMap = map;
  allocation_seam::RefuseAfter(0, 1);
  EXPECT_EQ(E_OUTOFMEMORY, g_serverModule.PublishClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE));
  allocation_seam::Clear();
  // Nothing was handed to the runtime, and the walk stopped at the first row.
  EXPECT_EQ(0u, map[0].registrationCookie);
  EXPECT_EQ(0u, map[1].registrationCookie);
  // Withdrawing an unpublished row reports the runtime's refusal of cookie 0.
  EXPECT_TRUE(FAILED(g_serverModule.WithdrawClassObjects()));
}

}  // namespace
