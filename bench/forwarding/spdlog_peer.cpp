// Built header-only from Debian's spdlog and fmt headers, for this benchmark only.
#include "bench/forwarding/spdlog_peer.h"

#include <windows.h>

#include <memory>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/null_sink.h>

namespace {
double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}
}  // namespace

PeerFigures RunSpdlogPeer(int messages, const char* destination, const char* detail, const char* payload) {
  LARGE_INTEGER start, submitted, done;
  {
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto logger = std::make_shared<spdlog::async_logger>(
        "peer", std::make_shared<spdlog::sinks::null_sink_mt>(), pool, spdlog::async_overflow_policy::block);
    QueryPerformanceCounter(&start);
    for (int i = 0; i < messages; ++i) logger->info("{} {} {}", destination, detail, payload);
    QueryPerformanceCounter(&submitted);
    logger.reset();
    pool.reset();  // drains the queue, then joins the logger's thread
  }
  QueryPerformanceCounter(&done);
  return PeerFigures{messages / Seconds(start, done), Seconds(start, submitted) * 1e6 / messages};
}
