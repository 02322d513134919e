// No sink holds up the caller or another sink, and no history locks out a new name: a TCP
// receiver that accepts and never reads, UDP receivers that are absent or flooded, thousands of
// names across runs, and the server's refusal count in the status file.
#include <thread>

#include "tests/rillcore/rill_folder.h"

namespace {

// "n<id> " then filler up to `size` bytes.
std::string Payload(int id, size_t size) {
  std::string payload = "n" + std::to_string(id) + " ";
  payload.resize(size, 'x');
  return payload;
}

int IdOf(const std::string& text) { return text.size() > 1 && text[0] == 'n' ? atoi(text.c_str() + 1) : -1; }

// Milliseconds of the day of "YYYY-MM-DDThh:mm:ss.mmmZ".
long DayMs(const std::string& stamp) {
  if (stamp.size() < 23) return -1;
  return ((atoi(stamp.c_str() + 11) * 60 + atoi(stamp.c_str() + 14)) * 60 + atoi(stamp.c_str() + 17)) * 1000L +
         atoi(stamp.c_str() + 20);
}

class IsolationTest : public RillFolderTest {};

TEST_F(IsolationTest, AStuckReceiverHoldsUpNoOtherDestinationAndLosesNothingAcrossAnUnload) {
  StreamReceiver receiver;
  ASSERT_TRUE(receiver.Listen());
  Configure("[destinations]\r\nevents=hung\r\naudit=journal\r\n[sink:hung]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=" +
            std::to_string(receiver.port()) +
            "\r\nmax-message=20000\r\nretry-interval-ms=0\r\nsend-timeout-ms=20000\r\n[sink:journal]\r\ntype=file\r\npath=journal.log\r\n");
  Load();
  // 48 MB: far more than the loopback buffers between us and a receiver that reads nothing.
  constexpr int kRounds = 20;
  constexpr int kPerRound = 300;
  int next = 0;
  DWORD longestRound = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const DWORD start = GetTickCount();
    for (int i = 0; i < kPerRound; ++i) ASSERT_EQ(S_OK, library_.Send("events", "flood", Payload(next++, 8000).c_str()));
    ASSERT_EQ(S_OK, library_.Send("audit", "d", ("round " + std::to_string(round)).c_str()));
    // Behind 300 entries for the stuck sink the file entry is in its file at once. A sink that
    // waited for its receiver would spend send-timeout-ms (20 s) in one of these calls; the rest
    // is our own disk under whatever else the machine runs (the server-level test holds the
    // file entry to a second).
    const DWORD spent = GetTickCount() - start;
    EXPECT_LT(spent, 10000u);
    if (spent > longestRound) longestRound = spent;
    EXPECT_EQ(static_cast<size_t>(round + 1), Lines(ReadAll(folder_ + "\\journal.log")).size());
    if (round == 0) ASSERT_TRUE(receiver.Accept());
  }
  // The timestamp is when the entry reached the library, however long it then waits.
  const std::string before = Now();
  ASSERT_EQ(S_OK, library_.Send("events", "stamp", Payload(next++, 100).c_str()));
  const std::string after = Now();
  const DWORD unloadStart = GetTickCount();
  library_.Unload();  // the sender is stopped inside a send that cannot finish
  const DWORD unloadMs = GetTickCount() - unloadStart;
  EXPECT_LT(unloadMs, 10000u);
  const unsigned long long pendingAtUnload = StatusNumber("sink:hung", "pending");
  EXPECT_GT(pendingAtUnload, 0u) << "the receiver was never stuck";

  // The receiver reads again: what the old connection carried, then the rest on a new one.
  std::vector<std::string> frames = receiver.Read(0);
  Load();
  ASSERT_EQ(S_OK, library_.Send("events", "d", "after"));
  ASSERT_TRUE(receiver.Accept());
  const std::vector<std::string> rest = receiver.Read(1, "after");
  frames.insert(frames.end(), rest.begin(), rest.end());
  library_.Unload();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ("after", MessageText(frames.back()));
  // Each entry in order; one sent again (the one cut by the unload) is allowed, nothing lost.
  int expected = 0;
  int resent = 0;
  std::string stampTime;
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    const int id = IdOf(MessageText(frames[i]));
    if (id == next - 1) stampTime = MessageTime(frames[i]);
    if (id < expected) {
      ++resent;
      continue;
    }
    ASSERT_EQ(expected, id) << "frame " << i << ": entries lost or out of order";
    ++expected;
  }
  printf("longest round %lu ms, unload %lu ms, %llu of %d waiting at the unload, %d lost, %d sent again\n",
         longestRound, unloadMs, pendingAtUnload, next, next - expected, resent);
  EXPECT_EQ(next, expected) << "lost: " << next - expected;
  EXPECT_LE(resent, 1);
  EXPECT_GE(DayMs(stampTime), DayMs(before) - 50) << stampTime << " before " << before;
  EXPECT_LE(DayMs(stampTime), DayMs(after) + 50) << stampTime << " after " << after;
  EXPECT_EQ("0", Status("sink:hung", "pending"));
  EXPECT_EQ("0", Status("sink:hung", "dropped"));
  EXPECT_EQ(static_cast<unsigned long long>(next + 1 + resent), StatusNumber("sink:hung", "delivered"));
  EXPECT_EQ(static_cast<unsigned long long>(kRounds), StatusNumber("sink:journal", "delivered"));
}

// Each unload stops a sender that has just started or sits in a send that cannot finish; a
// sender left behind would run in the freed library and end the process.
TEST_F(IsolationTest, UnloadsRightAfterTheFirstEntryLeaveNoSenderBehind) {
  StreamReceiver receiver;
  ASSERT_TRUE(receiver.Listen());
  Configure("[destinations]\r\nevents=hung\r\n[sink:hung]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=" +
            std::to_string(receiver.port()) + "\r\nmax-message=600000\r\n");
  constexpr int kCycles = 20;
  const std::string big = Payload(0, 500000);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    Load();
    ASSERT_EQ(S_OK, library_.Send("events", "d", cycle % 2 == 0 ? "small" : big.c_str()));
    const DWORD start = GetTickCount();
    library_.Unload();
    EXPECT_LT(GetTickCount() - start, 5000u);
  }
  Sleep(500);  // a sender running in the freed library would have ended the process by now
  EXPECT_EQ(static_cast<unsigned long long>(kCycles),
            StatusNumber("sink:hung", "pending") + StatusNumber("sink:hung", "delivered"));
}

TEST_F(IsolationTest, WithoutASpoolEntriesWaitInMemoryInOrderUpToTheBound) {
  StreamReceiver receiver;
  ASSERT_TRUE(receiver.Listen());
  Configure("[destinations]\r\nevents=memory\r\n[sink:memory]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=" +
            std::to_string(receiver.port()) + "\r\nspool-limit-mb=0\r\nmax-message=60000\r\n");
  Load();
  // 25 MB against a receiver that reads nothing: the loopback buffers, then 4 MB in memory.
  constexpr int kEntries = 500;
  int accepted = 0;
  for (int i = 0; i < kEntries; ++i) {
    if (SUCCEEDED(library_.Send("events", "d", Payload(i, 50000).c_str()))) ++accepted;
    if (i == 0) ASSERT_TRUE(receiver.Accept());
  }
  EXPECT_LT(accepted, kEntries) << "the memory bound was never reached";
  std::vector<std::string> frames;
  std::thread reader([&] { frames = receiver.Read(0, "end"); });
  HRESULT hr = E_FAIL;
  int refusedEnds = -1;  // the last attempt succeeds
  for (int attempt = 0; attempt < 200 && FAILED(hr); ++attempt, ++refusedEnds, Sleep(50)) {
    hr = library_.Send("events", "d", "end");
  }
  reader.join();
  ASSERT_EQ(S_OK, hr);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ("end", MessageText(frames.back()));
  // What was accepted arrives in order; only the entries refused at the bound are missing.
  int previous = -1;
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    const int id = IdOf(MessageText(frames[i]));
    ASSERT_GT(id, previous) << "frame " << i;
    previous = id;
  }
  EXPECT_EQ(static_cast<size_t>(accepted), frames.size() - 1);
  library_.Unload();
  EXPECT_EQ(static_cast<unsigned long long>(kEntries - accepted + refusedEnds), StatusNumber("sink:memory", "dropped"));
  EXPECT_EQ(static_cast<unsigned long long>(accepted + 1), StatusNumber("sink:memory", "delivered"));
}

// RillShutdown, as the server calls it once its queue has drained: what a sink without a usable
// spool held in memory is spooled when the spool can be had by then, and sent by the next run;
// a sink that has no spool at all counts it dropped. Nothing stays pending in memory unseen.
TEST_F(IsolationTest, ShutdownSpoolsWhatMemoryHeldOrCountsItDropped) {
  struct Case {
    const char* name;
    const char* spoolLimit;
    bool spoolFreedBeforeShutdown;
    unsigned long long pending;  // after the shutdown
    unsigned long long dropped;
  };
  const Case cases[] = {
      {"spool held by another process until the shutdown", "1", true, 3, 0},
      {"no spool", "0", false, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileA(StatusPath().c_str());
    StreamReceiver receiver;
    ASSERT_TRUE(receiver.Reserve());  // refuses every connection until it listens
    Configure("[destinations]\r\nevents=held\r\n[sink:held]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=" +
              std::to_string(receiver.port()) + "\r\nretry-interval-ms=50\r\nspool-limit-mb=" + c.spoolLimit + "\r\n");
    const std::string spool = folder_ + "\\spool\\held.spool";
    CreateDirectoryA((folder_ + "\\spool").c_str(), nullptr);
    DeleteFileA(spool.c_str());
    HANDLE other = CreateFileA(spool.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, other);
    Load();
    for (const char* payload : {"m1", "m2", "m3"}) ASSERT_EQ(S_OK, library_.Send("events", "d", payload));
    CloseHandle(other);
    if (c.spoolFreedBeforeShutdown) DeleteFileA(spool.c_str());
    const DWORD start = GetTickCount();
    library_.Unload();
    EXPECT_LT(GetTickCount() - start, 5000u) << "the shutdown is bounded";
    EXPECT_EQ(c.pending, StatusNumber("sink:held", "pending"));
    EXPECT_EQ(c.dropped, StatusNumber("sink:held", "dropped"));
    EXPECT_EQ(0ull, StatusNumber("sink:held", "delivered"));
    if (c.pending == 0) continue;
    // The next run sends what the spool kept, in order, before anything newer.
    ASSERT_TRUE(receiver.Listen());
    Load();
    ASSERT_EQ(S_OK, library_.Send("events", "d", "m4"));
    ASSERT_TRUE(receiver.Accept());
    std::vector<std::string> texts;
    for (const std::string& frame : receiver.Read(0, "m4")) texts.push_back(MessageText(frame));
    EXPECT_EQ((std::vector<std::string>{"m1", "m2", "m3", "m4"}), texts);
    library_.Unload();
    EXPECT_EQ(4ull, StatusNumber("sink:held", "delivered"));
    EXPECT_EQ(0ull, StatusNumber("sink:held", "pending"));
  }
}

TEST_F(IsolationTest, NamesOfAnEarlierRunLockOutNoNewNameAndTheStatusStaysBounded) {
  constexpr int kNames = 4100;
  Load();
  for (int i = 0; i < kNames; ++i) {
    ASSERT_EQ(S_OK, library_.Send(("name" + std::to_string(i)).c_str(), "d", "p")) << i;
  }
  library_.Unload();
  Load();
  ASSERT_EQ(S_OK, library_.Send("brand-new", "d", "in the next run"));
  ASSERT_EQ(S_OK, library_.Send("name0", "d", "an old name again"));
  library_.Unload();
  EXPECT_EQ(1u, Lines(ReadAll(folder_ + "\\logs\\brand-new.log")).size());
  EXPECT_EQ(2u, Lines(ReadAll(folder_ + "\\logs\\name0.log")).size());

  // At most 4096 sink sections; the least recently used names are folded, and the figures add up.
  char names[256 * 1024];
  const DWORD length = GetPrivateProfileSectionNamesA(names, sizeof(names), StatusPath().c_str());
  ASSERT_LT(length, sizeof(names) - 2);
  int sinks = 0;
  unsigned long long delivered = 0;
  for (const char* section = names; *section != '\0'; section += strlen(section) + 1) {
    if (strncmp(section, "sink:", 5) != 0) continue;
    ++sinks;
    delivered += StatusNumber(section, "delivered");
  }
  EXPECT_LE(sinks, 4096);
  EXPECT_EQ(static_cast<unsigned long long>(kNames + 2 - sinks), StatusNumber("folded", "names"));
  EXPECT_EQ(static_cast<unsigned long long>(kNames + 2), delivered + StatusNumber("folded", "delivered"));
  EXPECT_EQ("0", Status("unrouted", "refused"));
}

// Two receivers that cannot take a datagram: nobody on the port, and a socket never read.
TEST_F(IsolationTest, UdpNeverHoldsTheCaller) {
  SOCKET flooded = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(flooded, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  int small = 4096;
  setsockopt(flooded, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), sizeof(small));
  int length = sizeof(address);
  getsockname(flooded, reinterpret_cast<sockaddr*>(&address), &length);
  const unsigned short floodedPort = ntohs(address.sin_port);
  SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  address.sin_port = 0;
  ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  const unsigned short absentPort = ntohs(address.sin_port);
  closesocket(probe);

  Configure("[destinations]\r\nabsent=nobody\r\nflooded=full\r\n"
            "[sink:nobody]\r\ntype=udp\r\nhost=127.0.0.1\r\nport=" + std::to_string(absentPort) +
            "\r\nsend-timeout-ms=20000\r\n[sink:full]\r\ntype=udp\r\nhost=127.0.0.1\r\nmax-message=65000\r\nsend-timeout-ms=20000\r\nport=" +
            std::to_string(floodedPort) + "\r\n");
  Load();
  struct Case {
    const char* destination;
    size_t size;
  };
  const Case cases[] = {{"absent", 200}, {"flooded", 60000}};
  constexpr int kEntries = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    const std::string payload = Payload(1, c.size);
    DWORD longest = 0;
    for (int i = 0; i < kEntries; ++i) {
      const DWORD start = GetTickCount();
      (void)library_.Send(c.destination, "d", payload.c_str());  // dropped or sent, never waited for
      if (GetTickCount() - start > longest) longest = GetTickCount() - start;
    }
    // A sink that waited for room would spend send-timeout-ms (20 s) in one call.
    EXPECT_LT(longest, 10000u);
  }
  library_.Unload();
  closesocket(flooded);
  for (const char* sink : {"nobody", "full"}) {
    SCOPED_TRACE(sink);
    EXPECT_EQ(static_cast<unsigned long long>(kEntries),
              StatusNumber(std::string("sink:") + sink, "delivered") + StatusNumber(std::string("sink:") + sink, "dropped"));
  }
}

TEST_F(IsolationTest, RefusedSubmissionsAddUpAcrossRuns) {
  for (ULONG run : {0u, 1u}) {
    Load();
    HMODULE module = GetModuleHandleA(dll_.c_str());
    ASSERT_NE(nullptr, module);
    const auto note = reinterpret_cast<RillNoteRefusedSubmissionsRoutine>(GetProcAddress(module, "RillNoteRefusedSubmissions"));
    ASSERT_NE(nullptr, note);
    // The server reports its running total since it started.
    EXPECT_EQ(S_OK, note(3));
    EXPECT_EQ(S_OK, note(5 + run));
    library_.Unload();
    EXPECT_EQ(run == 0 ? "5" : "11", Status("server", "refused-submissions"));
  }
}

}  // namespace
