// Destination names already routed, and the record each routes to, so that a busy name is
// looked up in the configuration once. Remembering is an optimisation: when memory or room runs
// out a name is simply routed again. Guarded by the library's lock.
#pragma once

#include <windows.h>

namespace jotrelay {

struct SinkRecord;

class RouteTable {
 public:
  static constexpr DWORD kMaxRoutes = 65536;  // names remembered (then looked up anew)

  RouteTable() = default;
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Null when the name is not remembered.
  SinkRecord* Find(const char* name);
  // A name routed for the first time.
  void Remember(const char* name, SinkRecord* record);
  // The name routed most recently, found again first.
  void SetLast(const char* name, SinkRecord* record);
  // The records moved or went away: every name is routed again.
  void Forget();

 private:
  // Destination name -> record; open addressing, grown at 3/4. Only accepted names are kept.
  struct Route {
    char* name;
    SinkRecord* record;
  };
  static DWORD Hash(const char* name);
  static void Place(Route* table, DWORD capacity, const Route& route);

  Route* routes_ = nullptr;
  DWORD capacity_ = 0;
  DWORD count_ = 0;
  char lastName_[65] = "";  // the most recent name, for the common case of one busy name
  SinkRecord* lastRecord_ = nullptr;
};

}  // namespace jotrelay
