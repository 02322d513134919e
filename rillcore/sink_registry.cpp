#include "rillcore/sink_registry.h"

#include <string.h>

#include "rillcore/text/fixed_text.h"

namespace jotrelay {

void SinkNameOf(const SinkRecord& record, char (&sinkName)[sizeof(SinkRecord::name)]) {
  CopyText(sinkName, sizeof(sinkName), record.name);
  char* slash = strchr(sinkName, '/');
  if (slash != nullptr) *slash = '\0';
}

namespace {

bool OwnsFileHandle(const SinkRecord& record) { return record.kind != nullptr && record.kind->ownsFileHandle; }

}  // namespace

SinkRecord* SinkRegistry::Find(const char* name) const {
  for (SinkRecord* r = first_; r != nullptr; r = r->next) {
    if (_stricmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

// Folds the least recently used record that is idle (a sink with a file handle, or a dormant
// record with nothing pending, held by no helper) into [folded]; false when every record is
// busy. A name used again later gets a fresh record, and its file is appended to as before.
bool SinkRegistry::FoldLeastRecentlyUsed() {
  SinkRecord* oldest = nullptr;
  SinkRecord* beforeOldest = nullptr;
  SinkRecord* previous = nullptr;
  for (SinkRecord* r = first_; r != nullptr; previous = r, r = r->next) {
    const bool idle = r->holders == 0 && (r->sink == nullptr ? r->pendingAtLoad == 0 : OwnsFileHandle(*r));
    if (idle && (oldest == nullptr || r->lastUse < oldest->lastUse)) {
      oldest = r;
      beforeOldest = previous;
    }
  }
  if (oldest == nullptr) return false;
  if (beforeOldest == nullptr) {
    first_ = oldest->next;
  } else {
    beforeOldest->next = oldest->next;
  }
  if (last_ == oldest) last_ = beforeOldest;
  AddCounters(folded_, oldest->counters);
  ++foldedNames_;
  --count_;
  DeleteRecord(oldest->sink);
  DeleteRecord(oldest);
  return true;
}

SinkRecord* SinkRegistry::Add(const char* name, const char* type, const char* target, bool* folded) {
  *folded = false;
  if (count_ >= kMaxSinks) {
    if (!FoldLeastRecentlyUsed()) return nullptr;
    *folded = true;
  }
  SinkRecord* record = NewRecord<SinkRecord>();
  if (record == nullptr) return nullptr;
  if (!CopyText(record->name, sizeof(record->name), name) || !CopyText(record->type, sizeof(record->type), type) ||
      !CopyText(record->target, sizeof(record->target), target)) {
    DeleteRecord(record);
    return nullptr;
  }
  if (last_ == nullptr) {
    first_ = record;
  } else {
    last_->next = record;
  }
  last_ = record;
  ++count_;
  return record;
}

void SinkRegistry::MakeRoomForFile() {
  DWORD open = 0;
  SinkRecord* oldest = nullptr;
  for (SinkRecord* r = first_; r != nullptr; r = r->next) {
    if (r->sink == nullptr || !r->sink->IsOpen() || !OwnsFileHandle(*r)) continue;
    ++open;
    if (oldest == nullptr || static_cast<LONG>(r->lastUse - oldest->lastUse) < 0) oldest = r;
  }
  if (open >= kMaxOpenFiles && oldest != nullptr) oldest->sink->Close();
}

bool SinkRegistry::TakeSinkCounters(bool mayWait) {
  bool changed = false;
  for (SinkRecord* r = first_; r != nullptr; r = r->next) {
    if (r->sink == nullptr) continue;
    const SinkCounters before = r->counters;
    (void)r->sink->TakeCounters(r->counters, mayWait);  // an orphaned lock leaves the figures as they were
    changed = changed || !SameCounters(before, r->counters);
  }
  return changed;
}

void SinkRegistry::Clear() {
  while (first_ != nullptr) {
    SinkRecord* record = first_;
    first_ = record->next;
    DeleteRecord(record->sink);
    DeleteRecord(record);
  }
  last_ = nullptr;
  count_ = 0;
}

}  // namespace jotrelay
