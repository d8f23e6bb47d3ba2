/*
 * Maps a small file as shared memory and treats it as a block of 32-bit registers that are read
 * and written atomically. Input changes go into the level word in one step, and outputs are read
 * from the mirrored word. A recorder thread samples one output bit, turns its edges into pulses
 * with a shortest and a longest length, and wakes waiters under a mutex. It keeps only a reference
 * to the bench, so the bench must outlive it.
 */
#include "bench_gpio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace manless::testing {

namespace {
constexpr size_t kBlockSize = 4096;
}

BenchGpio::BenchGpio(const std::string& root) : path_(root + "/dev/gpiomem") {
  std::filesystem::create_directories(root + "/dev");
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot create " + path_ + ": " + std::strerror(errno));
  // The emptied file grows with zero bytes, which is what makes the mirrored outputs start low. It
  // must be sized before use: touching a mapped page beyond the end of the file raises SIGBUS.
  if (::ftruncate(fd, kBlockSize) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot size " + path_ + ": " + std::strerror(err));
  }
  // The mapping stays valid after the descriptor is closed.
  void* p = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  ::close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map " + path_ + ": " + std::strerror(err));
  base_ = static_cast<uint32_t*>(p);
  SetWord(kLevelOffset, 0xFFFFFFFFu);
}

BenchGpio::~BenchGpio() {
  if (base_) ::munmap(base_, kBlockSize);
}

// The offset is in bytes and must be a multiple of 4 within the block: 0x34 is word 13, 0x3C word
// 15.
uint32_t BenchGpio::Word(uint32_t offset) const {
  return __atomic_load_n(&base_[offset / 4], __ATOMIC_ACQUIRE);
}

void BenchGpio::SetWord(uint32_t offset, uint32_t value) {
  __atomic_store_n(&base_[offset / 4], value, __ATOMIC_RELEASE);
}

void BenchGpio::SetInput(int pin, bool active) { SetInputs({{pin, active}}); }

void BenchGpio::SetInputs(const std::vector<std::pair<int, bool>>& pins) {
  uint32_t low = 0, high = 0;
  // Active pins are cleared, the others set: {17, true}, {27, false} clears bit 17 and sets bit
  // 27. A pin listed both ways ends high.
  for (auto [pin, active] : pins) (active ? low : high) |= 1u << pin;
  uint32_t* word = &base_[kLevelOffset / 4];
  uint32_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
  // A failed exchange reloads old, so the retry keeps what another writer changed meanwhile.
  while (!__atomic_compare_exchange_n(word, &old, (old & ~low) | high, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_RELAXED)) {
  }
}

bool BenchGpio::WaitOutput(int pin, bool high, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Output(pin) != high) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The thread is the last member, so the mutex and the list exist before it starts sampling.
PulseRecorder::PulseRecorder(const BenchGpio& bench, int pin)
    : bench_(bench), pin_(pin), thread_([this](std::stop_token st) { sample(st); }) {}

PulseRecorder::~PulseRecorder() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void PulseRecorder::sample(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  // Each sample is bracketed by the times before and after its read: an
  // edge between two samples lies after the first's start and before the
  // second's end. A pulse already running when recording starts counts from
  // here.
  Clock::time_point before = Clock::now();
  bool high = bench_.Output(pin_);
  Clock::time_point after = Clock::now();
  Clock::time_point lastLowBefore = before, firstHighAfter = after, lastHighBefore = before;
  while (!stop.stop_requested()) {
    const Clock::time_point previousBefore = before;
    before = Clock::now();
    const bool now = bench_.Output(pin_);
    after = Clock::now();
    if (now && !high) {
      lastLowBefore = previousBefore;
      firstHighAfter = after;
    }
    if (!now && high) {
      std::lock_guard<std::mutex> lock(mu_);
      // Say samples start at 10 ms (low), 11, 12 and 13 (high) and 14 (low), each taking 0.1 ms.
      // Shortest is 13 - 11.1 = 1.9 ms, longest 14.1 - 10 = 4.1 ms. With a single high sample the
      // first difference is negative, hence the floor of zero.
      pulses_.push_back(Pulse{.shortest = std::max(microseconds(0), duration_cast<microseconds>(lastHighBefore - firstHighAfter)),
                              .longest = duration_cast<microseconds>(after - lastLowBefore),
                              .seenHigh = firstHighAfter});
      cv_.notify_all();
    }
    if (now) lastHighBefore = before;
    high = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<PulseRecorder::Pulse> PulseRecorder::Pulses() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pulses_;
}

bool PulseRecorder::WaitPulses(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pulses_.size() >= n; });
}

}  // namespace manless::testing
