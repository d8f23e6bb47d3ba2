// An in-process USB bus with one scanner on it, for the scanner tests: the
// test decides what opening, claiming and the endpoint check answer, and
// feeds reports (or read errors) that the scanner's reads take in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "peripherals/usb/usb_bus.h"

namespace manless::testing {

// The test thread queues items and the scanner's thread takes them through the nested Device. One
// mutex guards the queue, counters and call log, and one condition variable wakes both the reads
// and the test's waits. The bus must be owned by a shared_ptr before Open hands out a device,
// since shared_from_this throws otherwise.
class FakeScannerBus : public UsbBus, public std::enable_shared_from_this<FakeScannerBus> {
 public:
  // What the next opens answer.
  bool attached = true;
  Error openError;
  Error claimError;
  Error endpointError;

  void Report(std::vector<uint8_t> r) { push(std::move(r)); }
  // Queues two items, press and release, so one key takes two reads.
  void Key(uint8_t code, uint8_t modifier = 0) {
    Report({modifier, 0, code, 0, 0, 0, 0, 0});
    Report({0, 0, 0, 0, 0, 0, 0, 0});  // release
  }
  void ReadError(std::string text) { push(Err(std::move(text))); }

  // True once every fed item was taken and a read waits again.
  bool WaitDrained(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> l(mu_);
    // Both conditions are needed: a read sets waiting_ on entry even with items queued, and an
    // empty queue alone may mean the last item is still being handled.
    return cv_.wait_for(l, timeout, [&] { return items_.empty() && waiting_; });
  }
  // Waits until at least `n` opens were attempted.
  bool WaitOpens(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return opens_ >= n; });
  }
  int Opens() {
    std::lock_guard<std::mutex> l(mu_);
    return opens_;
  }
  int OpenDevices() {
    std::lock_guard<std::mutex> l(mu_);
    return openDevices_;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

  UsbOpenResult Open(uint16_t vid, uint16_t pid, std::optional<uint8_t> in) override {
    std::lock_guard<std::mutex> l(mu_);
    // Counted before the outcome is decided, so refused opens satisfy WaitOpens too.
    ++opens_;
    calls_.push_back("open " + UsbIdText(vid, pid) + (in ? " in " + std::to_string(*in) : ""));
    cv_.notify_all();
    // An error wins over attached; attached being false on its own gives neither device nor error.
    if (openError) return {nullptr, openError};
    if (!attached) return {nullptr, std::nullopt};
    ++openDevices_;
    return {std::make_unique<Device>(shared_from_this()), std::nullopt};
  }
  std::string Name() const override { return "fake"; }

 private:
  using Item = std::variant<std::vector<uint8_t>, Error>;

  class Device final : public UsbDevice {
   public:
    explicit Device(std::shared_ptr<FakeScannerBus> bus) : bus_(std::move(bus)) {}
    ~Device() override { Close(); }
    Error SetAutoDetachKernelDriver(bool on) override { return bus_->call(on ? "detach on" : "detach off", {}); }
    Error SetConfiguration(int n) override { return bus_->call("configuration " + std::to_string(n), {}); }
    Error ClaimInterface(int intf, int alt) override {
      return bus_->call("claim " + std::to_string(intf) + " " + std::to_string(alt), bus_->claimError);
    }
    Error CheckEndpoint(uint8_t address) override {
      return bus_->call("endpoint " + std::to_string(address), bus_->endpointError);
    }
    Error Write(uint8_t, std::span<const uint8_t>, std::chrono::milliseconds) override { return Err("not an OUT device"); }
    Error Read(uint8_t, std::vector<uint8_t>& data, size_t maxLength, std::chrono::milliseconds,
               std::stop_token stop) override {
      return bus_->read(data, maxLength, stop);
    }
    void Close() override {
      // The destructor closes as well, so without this flag an explicit Close would lower the open
      // count twice.
      if (closed_) return;
      closed_ = true;
      bus_->closed();
    }

   private:
    // Shared ownership keeps the bus alive for as long as a device can call it.
    std::shared_ptr<FakeScannerBus> bus_;
    bool closed_ = false;
  };

  void push(Item item) {
    std::lock_guard<std::mutex> l(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  // Logs the call even when the answer is an error, so failed steps appear in Calls() too.
  Error call(std::string what, const Error& answer) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(what));
    return answer;
  }
  void closed() {
    std::lock_guard<std::mutex> l(mu_);
    --openDevices_;
    calls_.push_back("close");
    cv_.notify_all();
  }
  // The caller's timeout is dropped before this point: the wait ends with an item or a stop. On a
  // stop or an error item, data stays empty.
  Error read(std::vector<uint8_t>& data, size_t maxLength, std::stop_token stop) {
    data.clear();
    std::unique_lock<std::mutex> l(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(l, stop, [&] { return !items_.empty(); });
    waiting_ = false;
    // Checked before the queue is touched, so an item that arrived along with the stop stays for
    // the next read.
    if (stop.stop_requested()) return Err(kUsbStoppedError);
    Item item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    if (auto* e = std::get_if<Error>(&item)) return *e;
    data = std::get<std::vector<uint8_t>>(item);
    // An oversized report is cut to the limit, not refused.
    if (data.size() > maxLength) data.resize(maxLength);
    return {};
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> items_;
  bool waiting_ = false;
  int opens_ = 0;
  int openDevices_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace manless::testing
