// The gate's GPIO: polls the loop, limit-switch and button inputs every
// 100 ms, turns level changes into filtered edge events that start the
// controller's handlers on background tasks, and drives the barrier relays
// and the signal lamp.
#pragma once

#include <array>
#include <condition_variable>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/gate_params.h"
#include "foundation/logger.h"
#include "gpio/gpio_block.h"

namespace manless {

// BCM GPIO numbers of the gate's wiring (0..31).
struct GpioPin {
  uint8_t ticketPin = 0;
  uint8_t loop1Pin = 0;
  uint8_t loop2Pin = 0;
  uint8_t relay1Pin = 0;
  uint8_t relay2Pin = 0;
  uint8_t relay3Pin = 0;
  uint8_t relay4Pin = 0;
  uint8_t relay5Pin = 0;
  uint8_t emergencyPin = 0;
  uint8_t limitUp = 0;
  uint8_t limitDown = 0;
};

// Latched input state. Read by other threads without a lock: each flag has a
// single writer (the poller, or the local API for the CV flags).
struct GpioValue {
  std::atomic<bool> loop1{false};  // physical loop levels, true = occupied
  std::atomic<bool> loop1CV{false};  // computer-vision loop states
  std::atomic<bool> loop1Fall{false};
  std::atomic<bool> loop1Rise{false};
  std::atomic<bool> loop2{false};
  std::atomic<bool> loop2CV{false};
  std::atomic<bool> loop2Fall{false};
  std::atomic<bool> loop2Rise{false};
  std::atomic<bool> limitDownFall{false};
  std::atomic<bool> limitDownRise{false};
  std::atomic<bool> limitTopFall{false};
  std::atomic<bool> limitTopRise{false};
  std::atomic<bool> ticket{false};  // press events of this pass
  std::atomic<bool> emergency{false};
};

class GpioHandler {
 public:
  using Handler = std::function<void()>;
  // Input levels, true = active.
  using IndicatorHandler = std::function<void(bool loop1, bool loop2, bool emergency, bool ticket,
                                              bool limitTop, bool limitDown)>;

  GpioHandler(const GpioHandler&) = delete;
  GpioHandler& operator=(const GpioHandler&) = delete;

  // Callback registration; all of them before Run starts.
  void OnEmergencyButtonState(Handler h) { onEmergencyButtonHandler = std::move(h); }
  void OnTicketButtonState(Handler h) { onTicketButtonHandler = std::move(h); }
  void OnLoop1FallState(Handler h) { onLoop1FallHandler = std::move(h); }
  void OnLoop1RiseState(Handler h) { onLoop1RiseHandler = std::move(h); }
  void OnLoop2FallState(Handler h) { onLoop2FallHandler = std::move(h); }
  void OnLoop2RiseState(Handler h) { onLoop2RiseHandler = std::move(h); }
  void OnLimitDownFallState(Handler h) { onLimitDownFallHandler = std::move(h); }
  void OnLimitDownRiseState(Handler h) { onLimitDownRiseHandler = std::move(h); }
  void OnLimitTopFallState(Handler h) { onLimitTopFallHandler = std::move(h); }
  void OnLimitTopRiseState(Handler h) { onLimitTopRiseHandler = std::move(h); }
  void OnIndicatorState(IndicatorHandler h) { onIndicatorHandler = std::move(h); }

  // The poll loop; never returns. Run it once, on its own task.
  void Run();
  // The same loop, ended (within one pass) when `stop` is requested. Passes
  // come every 100 ms on the handler's clock, at a fixed rate.
  void Run(std::stop_token stop);

  // Driving the handler by hand (tests on a manual clock): Begin starts the
  // loop's state as Run does (the first second accepts no event), PollOnce
  // runs one pass at the clock's current time.
  void Begin();
  void PollOnce();
  // Poll passes run so far.
  uint64_t Passes() const { return passes_.load(); }

  // Waits until `pred` holds: checked now and after every poll pass that saw
  // an input change. False when `deadline` passes on the handler's clock or
  // `stop` is requested first. `name` names the wait on the clock.
  bool WaitInputs(Clock::WaitName name, const std::function<bool()>& pred, Clock::SteadyTime deadline,
                  std::stop_token stop);

  // Relay pulses on their own tasks ("gpio.open_pulse", "gpio.close_pulse"
  // on the clock); both return at once.
  void OpenGate();
  void CloseGate();
  // Signal lamp on relay 4.
  void setLedGreen();
  void setLedRed();

  bool GetLoop1State() const { return value.loop1 || value.loop1CV; }
  bool GetLoop2State() const { return value.loop2 || value.loop2CV; }
  // Read from the pin now, true = switch made.
  bool GetLimitDownState() const;
  bool GetLimitUpState() const;

  void SetLoop1CvState(bool state) { value.loop1CV = state; }
  void SetLoop2CvState(bool state) { value.loop2CV = state; }
  // Tunables in ms; the next use takes the new value.
  void SetLoop2DebouncingTime(int64_t ms) { loop2DebouncingTime = ms; }
  void SetRelayOpenDuration(int64_t ms) { relayOpenDuration = ms; }
  void SetRelayCloseDuration(int64_t ms) { relayCloseDuration = ms; }

 private:
  friend std::pair<std::unique_ptr<GpioHandler>, Error> NewGpioHandler(const Pinout& pinout,
                                                                       std::shared_ptr<GpioBlock> block,
                                                                       Clock& clock,
                                                                       const std::string& compatiblePath);
  GpioHandler(std::shared_ptr<GpioBlock> gpioBlock, Logger logger, const GpioPin& pins,
              const Pinout& durations, Clock& clock);

  using TimePoint = Clock::SteadyTime;
  enum Event {
    kLoop1Fall, kLoop1Rise, kLoop2Fall, kLoop2Rise, kTicket,
    kEmergency, kLimitDownFall, kLimitDownRise, kLimitTopFall, kLimitTopRise, kEventCount
  };

  uint8_t readLevels() const;  // one GPLEV0 read, bit per input (kLevel*)
  void reportIndicator(uint8_t levels);  // on a new task
  void accept(const Handler& handler, Event event, TimePoint now);
  bool tooSoon(Event since, std::chrono::milliseconds window, TimePoint now) const;
  void logArming(TimePoint now);
  // False when an event was dropped, which ends the pass.
  bool dispatchPass(TimePoint now);
  void pulse(uint8_t pin, int64_t ms, const char* text, Clock::WaitName wait);

  std::shared_ptr<GpioBlock> block;
  Logger log;
  Clock& clock_;
  GpioPin pin;
  GpioValue value;

  Handler onEmergencyButtonHandler;
  Handler onTicketButtonHandler;
  Handler onLoop1FallHandler;
  Handler onLoop1RiseHandler;
  Handler onLoop2FallHandler;
  Handler onLoop2RiseHandler;
  Handler onLimitDownFallHandler;
  Handler onLimitDownRiseHandler;
  Handler onLimitTopFallHandler;
  Handler onLimitTopRiseHandler;
  IndicatorHandler onIndicatorHandler;

  std::atomic<int64_t> loop2DebouncingTime;
  std::atomic<int64_t> relayOpenDuration;
  std::atomic<int64_t> relayCloseDuration;

  // Latest input levels for the periodic indicator report (kLevel* bits).
  std::atomic<uint8_t> latestLevels{0};
  // Owned by the poll loop alone.
  std::array<TimePoint, kEventCount> lastDispatch{};
  uint8_t previous_ = 0;  // levels of the last pass
  TimePoint begunAt_{};
  bool inputsArmed_ = false;  // the first second's filter has ended
  bool loop1Armed_ = true;     // loop 1's repeat filter has ended
  std::atomic<uint64_t> passes_{0};

  // Woken after every pass that saw an input change (WaitInputs).
  std::mutex inputMu_;
  std::condition_variable_any inputCv_;
  uint64_t inputChanges_ = 0;
};

// Opens <root>/dev/gpiomem, sets the input pull-ups (the chip named by
// <root>/proc/device-tree/compatible), puts the relay pins in output mode
// driven low and logs "RPI pin begun". On error (block not openable, pin
// outside 0..31) returns no handler and the error text.
std::pair<std::unique_ptr<GpioHandler>, Error> NewGpioHandler(const Pinout& pinout, const std::string& root);
// The same on a block opened by the caller (the "GPIO" logger is set up here);
// `compatiblePath` is the device tree's "compatible" file.
std::pair<std::unique_ptr<GpioHandler>, Error> NewGpioHandler(
    const Pinout& pinout, std::shared_ptr<GpioBlock> block, Clock& clock = SystemClock(),
    const std::string& compatiblePath = kDeviceTreeCompatiblePath);

}  // namespace manless
