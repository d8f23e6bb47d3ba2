// Idle poll passes allocate nothing: the loop runs ten times a second for the
// life of the process. Allocations are counted on the poll loop's thread only.
#include <atomic>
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

using GpioAlloc = GpioFixture;

TEST_F(GpioAlloc, IdlePollPassesAllocateNothing) {
  bench_->SetInputs({{kLoop1, true}, {kLimitDown, true}});  // a vehicle waits at a closed gate
  Create();
  RegisterHandlers();
  Start([] { countedThread = std::this_thread::get_id(); });
  // The first second's passes see the start levels, set the loop up and arm
  // the inputs (one log line, once).
  for (int i = 0; i < 12; ++i) RunPass();
  const long before = countedAllocations.load();
  for (int i = 0; i < 10; ++i) RunPass();
  const long after = countedAllocations.load();
  Stop();
  countedThread = std::thread::id{};
  EXPECT_EQ(after - before, 0) << "allocations during idle poll passes";
}

}  // namespace
}  // namespace manless::testing
