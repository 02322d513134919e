#include "rillcore/route_table.h"

#include <string.h>

#include "common/memory.h"

namespace jotrelay {

RouteTable::~RouteTable() {
  Forget();
  FreeRecord(routes_);
}

DWORD RouteTable::Hash(const char* name) {
  DWORD hash = 2166136261u;
  for (; *name != '\0'; ++name) hash = (hash ^ static_cast<unsigned char>(*name)) * 16777619u;
  return hash;
}

void RouteTable::Place(Route* table, DWORD capacity, const Route& route) {
  DWORD i = Hash(route.name) & (capacity - 1);
  while (table[i].name != nullptr) i = (i + 1) & (capacity - 1);
  table[i] = route;
}

SinkRecord* RouteTable::Find(const char* name) {
  if (lastRecord_ != nullptr && strcmp(lastName_, name) == 0) return lastRecord_;
  if (capacity_ == 0) return nullptr;
  for (DWORD i = Hash(name) & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
    if (routes_[i].name == nullptr) return nullptr;
    if (strcmp(routes_[i].name, name) == 0) return routes_[i].record;
  }
}

void RouteTable::Remember(const char* name, SinkRecord* record) {
  if (count_ >= kMaxRoutes) return;
  if ((count_ + 1) * 4 > capacity_ * 3) {
    const DWORD capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    Route* table = static_cast<Route*>(AllocateRecord(capacity * sizeof(Route)));
    if (table == nullptr) return;
    memset(table, 0, capacity * sizeof(Route));
    for (DWORD i = 0; i < capacity_; ++i) {
      if (routes_[i].name != nullptr) Place(table, capacity, routes_[i]);
    }
    FreeRecord(routes_);
    routes_ = table;
    capacity_ = capacity;
  }
  const size_t length = strlen(name) + 1;
  char* copy = static_cast<char*>(AllocateRecord(length));
  if (copy == nullptr) return;
  memcpy(copy, name, length);
  Place(routes_, capacity_, Route{copy, record});
  ++count_;
}

void RouteTable::SetLast(const char* name, SinkRecord* record) {
  const size_t length = strlen(name) + 1;
  if (length > sizeof(lastName_)) return;
  memcpy(lastName_, name, length);
  lastRecord_ = record;
}

void RouteTable::Forget() {
  for (DWORD i = 0; i < capacity_; ++i) {
    FreeRecord(routes_[i].name);
    routes_[i].name = nullptr;
  }
  count_ = 0;
  lastRecord_ = nullptr;
}

}  // namespace jotrelay
