// Figures of the poll loop, printed rather than asserted: the time from a
// GPLEV0 change to the handler running. Also checks that idle poll passes
// allocate nothing (counted on the poll thread only).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "gpio_fixture.h"

// The counting allocator pairs malloc with free; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::thread::id> countedThread{};
std::atomic<long> countedAllocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (countedThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    countedAllocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace manless::testing {
namespace {

using GpioPerf = GpioFixture;

TEST_F(GpioPerf, IdlePollPassesAllocateNothing) {
  Create();
  RegisterHandlers();
  std::atomic<bool> registered{false};
  GpioHandler* h = gpio_.get();
  runner_ = std::jthread([h, &registered](std::stop_token st) {
    countedThread = std::this_thread::get_id();
    registered = true;
    h->Run(st);
  });
  while (!registered) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);  // past the set-up of the loop
  long before = countedAllocations.load();
  std::this_thread::sleep_for(1s);  // about ten idle passes
  long after = countedAllocations.load();
  Stop();
  countedThread = std::thread::id{};
  EXPECT_EQ(after - before, 0) << "allocations during idle poll passes";
}

TEST_F(GpioPerf, EdgeToHandlerLatency) {
  Create();
  RegisterHandlers();
  Start();
  PastStartWindows();

  // Eight different events in turn, 150 ms apart: each event repeats only
  // every 1.2 s and each limit release comes 600 ms after its closure, so
  // no filter drops any of them.
  struct Edge {
    int pin;
    bool active;
    const char* handler;
  };
  const Edge cycle[] = {{kLoop1, true, "loop1Fall"},    {kLoop2, true, "loop2Fall"},
                        {kLimitDown, true, "limitDownFall"}, {kLimitUp, true, "limitTopFall"},
                        {kLoop1, false, "loop1Rise"},   {kLoop2, false, "loop2Rise"},
                        {kLimitDown, false, "limitDownRise"}, {kLimitUp, false, "limitTopRise"}};
  constexpr int kEdges = 32;
  std::vector<double> ms;
  std::map<std::string, int> seen;
  auto next = Clock::now();
  for (int i = 0; i < kEdges; ++i) {
    const Edge& e = cycle[i % 8];
    std::this_thread::sleep_until(next);
    next += 150ms;
    auto t0 = Clock::now();
    bench_->SetInput(e.pin, e.active);
    int n = ++seen[e.handler];
    ASSERT_TRUE(calls_->WaitCount(e.handler, n)) << e.handler << " #" << n << "\n" << log_->Dump();
    Clock::time_point hit;
    {
      std::lock_guard<std::mutex> lock(calls_->mu);
      for (auto it = calls_->order.rbegin(); it != calls_->order.rend(); ++it) {
        if (it->first == e.handler) {
          hit = it->second;
          break;
        }
      }
    }
    ms.push_back(std::chrono::duration<double, std::milli>(hit - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("GPLEV0 change to handler start over %d edges: min %.2f ms, median %.2f ms, max %.2f ms\n",
              kEdges, ms.front(), ms[ms.size() / 2], ms.back());
  RecordProperty("latency_min_ms", std::to_string(ms.front()));
  RecordProperty("latency_median_ms", std::to_string(ms[ms.size() / 2]));
  RecordProperty("latency_max_ms", std::to_string(ms.back()));
}

}  // namespace
}  // namespace manless::testing
