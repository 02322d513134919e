#include "forwarding/log_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/memory.h"

using namespace jotrelay;


namespace {

std::optional<std::string> Field(const char* text) {
  return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

TEST(LogEntry, NarrowFieldsAreCopiedBelowTheLimitAndDroppedFromIt) {
  const std::string kept(4089, 'k');
  const std::string dropped(4090, 'd');
  LogEntry* entry = nullptr;
  ASSERT_EQ(S_OK, LogEntry::Create(kept.c_str(), dropped.c_str(), "", &entry));
  EXPECT_EQ(Field(kept.c_str()), Field(entry->destination));
  EXPECT_NE(kept.c_str(), entry->destination) << "a copy of its own";
  EXPECT_EQ(std::nullopt, Field(entry->detail));
  EXPECT_EQ(Field(""), Field(entry->payload));
  LogEntry::Destroy(entry);

  ASSERT_EQ(S_OK, LogEntry::Create(nullptr, nullptr, nullptr, &entry));
  EXPECT_EQ(nullptr, entry->destination);
  EXPECT_EQ(nullptr, entry->detail);
  EXPECT_EQ(nullptr, entry->payload);
  LogEntry::Destroy(entry);
  LogEntry::Destroy(nullptr);
}

// Each allocation refused in turn (record, then each copy): nothing is left behind.
TEST(LogEntry, AnyRefusedAllocationIsOutOfMemoryAndLeavesNothing) {
  for (LONG successes = 0; successes < 4; ++successes) {
    SCOPED_TRACE("allocations before the refusal: " + std::to_string(successes));
    const allocation_seam::HeapFigures before = allocation_seam::CurrentHeapFigures();
    LogEntry* entry = reinterpret_cast<LogEntry*>(0x10);
    allocation_seam::RefuseAfter(successes, 1);
    EXPECT_EQ(E_OUTOFMEMORY, LogEntry::CreateFromWide(L"destination", L"detail", L"payload", &entry));
    allocation_seam::Clear();
    EXPECT_EQ(reinterpret_cast<LogEntry*>(0x10), entry);
    EXPECT_EQ(before.liveBlocks, allocation_seam::CurrentHeapFigures().liveBlocks);
  }
}

// The wide path: 2 bytes of stack per character would have been 4 MB here.
TEST(LogEntry, AHugeWideFieldIsMeasuredAndDroppedWithoutBeingConverted) {
  const std::wstring huge(2000000, L'h');
  LogEntry* entry = nullptr;
  const allocation_seam::HeapFigures before = allocation_seam::CurrentHeapFigures();
  ASSERT_EQ(S_OK, LogEntry::CreateFromWide(L"d", L"e", huge.c_str(), &entry));
  EXPECT_EQ(nullptr, entry->payload);
  EXPECT_STREQ("d", entry->destination);
  EXPECT_STREQ("e", entry->detail);
  EXPECT_EQ(before.liveBlocks + 3, allocation_seam::CurrentHeapFigures().liveBlocks);
  LogEntry::Destroy(entry);
}

}  // namespace
