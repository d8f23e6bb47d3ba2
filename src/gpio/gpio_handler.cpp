#include "gpio/gpio_handler.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/bench_env.h"
#include "foundation/config.h"
#include "foundation/format.h"
#include "foundation/task.h"

namespace manless {
namespace {

using namespace std::chrono_literals;

// Input level bits, in the argument order of the indicator callback.
constexpr uint8_t kLevelLoop1 = 1 << 0;
constexpr uint8_t kLevelLoop2 = 1 << 1;
constexpr uint8_t kLevelEmergency = 1 << 2;
constexpr uint8_t kLevelTicket = 1 << 3;
constexpr uint8_t kLevelLimitTop = 1 << 4;
constexpr uint8_t kLevelLimitDown = 1 << 5;

constexpr auto kPollPeriod = 100ms;
constexpr auto kIndicatorPeriod = 5s;
constexpr auto kRepeatWindow = 1s;
constexpr auto kBounceWindow = 500ms;

// Waits on a clock unless a stop is requested first. Built once per loop:
// the condition variable allocates when it is constructed, a wait does not.
class Sleeper {
 public:
  Sleeper(Clock& clock, Clock::WaitName name, std::stop_token stop)
      : clock_(clock), name_(name), stop_(std::move(stop)) {}
  // False when stopped.
  bool Until(Clock::SteadyTime t) {
    std::unique_lock<std::mutex> lock(mu_);
    (void)clock_.WaitUntil(name_, lock, cv_, stop_, t, [] { return false; });
    return !stop_.stop_requested();
  }

 private:
  Clock& clock_;
  const Clock::WaitName name_;
  std::stop_token stop_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// Inputs are pulled up: a pin reading low is an active input.
inline bool pinActive(uint32_t levels, uint8_t pin) { return ((levels >> pin) & 1u) == 0; }

}  // namespace

GpioHandler::GpioHandler(std::shared_ptr<GpioBlock> gpioBlock, Logger logger, const GpioPin& pins,
                         const Pinout& durations, Clock& clock)
    : block(std::move(gpioBlock)),
      log(std::move(logger)),
      clock_(clock),
      pin(pins),
      loop2DebouncingTime(durations.Loop2DebouncingTime),
      relayOpenDuration(durations.RelayOpenDuration),
      relayCloseDuration(durations.RelayCloseDuration) {}

std::pair<std::unique_ptr<GpioHandler>, Error> NewGpioHandler(const Pinout& pinout, const std::string& root) {
  auto [block, err] = OpenGpioBlock(BenchEnv::RootedPath(root, kGpioMemPath));
  if (err) return {nullptr, err};
  return NewGpioHandler(pinout, std::shared_ptr<GpioBlock>(std::move(block)), SystemClock(),
                        BenchEnv::RootedPath(root, kDeviceTreeCompatiblePath));
}

std::pair<std::unique_ptr<GpioHandler>, Error> NewGpioHandler(const Pinout& pinout,
                                                              std::shared_ptr<GpioBlock> block, Clock& clock,
                                                              const std::string& compatiblePath) {
  Logger log = LoggerSync::NewSync("GPIO", false);
  log->SetWriteFilesEnable(GlobalValues().GlobalLogPath, GlobalValues().GlobalGateID);
  log->SetDefaultStyle();
  if (!block) return {nullptr, Err("GPIO block not open")};

  // Every pin must sit in the first bank: one GPLEV0 read serves a poll pass.
  GpioPin pin;
  const std::pair<const char*, int64_t> fields[] = {
      {"Ticket", pinout.Ticket}, {"Loop1", pinout.Loop1}, {"Loop2", pinout.Loop2},
      {"Relay1", pinout.Relay1}, {"Relay2", pinout.Relay2}, {"Relay3", pinout.Relay3},
      {"Relay4", pinout.Relay4}, {"Relay5", pinout.Relay5}, {"Emergency", pinout.Emergency},
      {"LimitUp", pinout.LimitUp}, {"LimitDown", pinout.LimitDown}};
  for (const auto& [name, value] : fields) {
    if (value < 0 || value >= kGpioBankPins) {
      return {nullptr, Err(Sprintf("invalid GPIO pin %s=%d: must be 0..31", name, value))};
    }
  }
  pin.ticketPin = static_cast<uint8_t>(pinout.Ticket);
  pin.loop1Pin = static_cast<uint8_t>(pinout.Loop1);
  pin.loop2Pin = static_cast<uint8_t>(pinout.Loop2);
  pin.relay1Pin = static_cast<uint8_t>(pinout.Relay1);
  pin.relay2Pin = static_cast<uint8_t>(pinout.Relay2);
  pin.relay3Pin = static_cast<uint8_t>(pinout.Relay3);
  pin.relay4Pin = static_cast<uint8_t>(pinout.Relay4);
  pin.relay5Pin = static_cast<uint8_t>(pinout.Relay5);
  pin.emergencyPin = static_cast<uint8_t>(pinout.Emergency);
  pin.limitUp = static_cast<uint8_t>(pinout.LimitUp);
  pin.limitDown = static_cast<uint8_t>(pinout.LimitDown);

  PullFamily family = DetectPullFamily(*block, ReadDeviceTreeCompatible(compatiblePath));
  for (uint8_t p : {pin.emergencyPin, pin.ticketPin, pin.loop1Pin, pin.loop2Pin, pin.limitDown,
                    pin.limitUp}) {
    SetPullUp(*block, family, p);
  }
  // Clear the output latch before switching the mode, so that a relay left
  // high by an earlier run does not click when the pin becomes an output.
  for (uint8_t p : {pin.relay1Pin, pin.relay2Pin, pin.relay3Pin, pin.relay4Pin, pin.relay5Pin}) {
    block->SetOutput(p, false);
    SetPinOutputMode(*block, p);
    block->SetOutput(p, false);
  }
  log->Info("RPI pin begun");
  return {std::unique_ptr<GpioHandler>(new GpioHandler(std::move(block), std::move(log), pin, pinout, clock)),
          std::nullopt};
}

uint8_t GpioHandler::readLevels() const {
  uint32_t lev = block->Levels();
  uint8_t levels = 0;
  if (pinActive(lev, pin.loop1Pin)) levels |= kLevelLoop1;
  if (pinActive(lev, pin.loop2Pin)) levels |= kLevelLoop2;
  if (pinActive(lev, pin.emergencyPin)) levels |= kLevelEmergency;
  if (pinActive(lev, pin.ticketPin)) levels |= kLevelTicket;
  if (pinActive(lev, pin.limitUp)) levels |= kLevelLimitTop;
  if (pinActive(lev, pin.limitDown)) levels |= kLevelLimitDown;
  return levels;
}

bool GpioHandler::GetLimitDownState() const { return pinActive(block->Levels(), pin.limitDown); }
bool GpioHandler::GetLimitUpState() const { return pinActive(block->Levels(), pin.limitUp); }

void GpioHandler::reportIndicator(uint8_t l) {
  if (!onIndicatorHandler) {
    log->Warn("onIndicatorHandler not implemented yet");
    return;
  }
  StartTask([h = onIndicatorHandler, l] {
    h(l & kLevelLoop1, l & kLevelLoop2, l & kLevelEmergency, l & kLevelTicket, l & kLevelLimitTop,
      l & kLevelLimitDown);
  });
}

void GpioHandler::Run() { Run(std::stop_token{}); }

void GpioHandler::Run(std::stop_token stop) {
  // The periodic report rides on the poll loop's own wake-ups, so it needs no
  // thread and lives exactly as long as the loop.
  const bool reporting = static_cast<bool>(onIndicatorHandler);
  if (!reporting) log->Warn("onIndicatorHandler not implemented yet");

  Begin();
  Sleeper sleeper(clock_, "gpio.poll", std::move(stop));
  // A fixed rate: a slow pass does not push every later one back; after a
  // long stall the schedule starts again from now instead of catching up.
  auto next = clock_.Now() + kPollPeriod;
  auto nextReport = clock_.Now() + kIndicatorPeriod;
  while (sleeper.Until(next)) {
    PollOnce();
    const auto now = clock_.Now();
    if (reporting && now >= nextReport) {
      reportIndicator(latestLevels.load());
      nextReport += kIndicatorPeriod;
      if (nextReport <= now) nextReport = now + kIndicatorPeriod;
    }
    next += kPollPeriod;
    if (next <= now) next = now + kPollPeriod;
  }
}

void GpioHandler::Begin() {
  begunAt_ = clock_.Now();
  lastDispatch.fill(begunAt_);
  previous_ = 0;  // every input inactive
  inputsArmed_ = false;
  loop1Armed_ = true;
}

// One line when the first second's filter ends and one when loop 1 takes a
// new edge again: a bench or an operator watching the log knows from then on
// that an edge counts, without timing the filters themselves.
void GpioHandler::logArming(TimePoint now) {
  if (!inputsArmed_) {
    if (now - begunAt_ < kRepeatWindow) return;
    inputsArmed_ = true;
    log->Info("inputs armed");
  }
  if (!loop1Armed_ && now - std::max(lastDispatch[kLoop1Fall], lastDispatch[kLoop1Rise]) >= kRepeatWindow) {
    loop1Armed_ = true;
    log->Info("loop 1 armed");
  }
}

void GpioHandler::PollOnce() {
  uint8_t levels = readLevels();
  value.loop1 = (levels & kLevelLoop1) != 0;
  value.loop2 = (levels & kLevelLoop2) != 0;

  // This pass's edge events replace the last pass's.
  uint8_t fell = levels & ~previous_;  // became active
  uint8_t rose = previous_ & ~levels;  // became inactive
  value.loop1Fall = (fell & kLevelLoop1) != 0;
  value.loop1Rise = (rose & kLevelLoop1) != 0;
  value.loop2Fall = (fell & kLevelLoop2) != 0;
  value.loop2Rise = (rose & kLevelLoop2) != 0;
  value.ticket = (fell & kLevelTicket) != 0;
  value.emergency = (fell & kLevelEmergency) != 0;
  value.limitDownFall = (fell & kLevelLimitDown) != 0;
  value.limitDownRise = (rose & kLevelLimitDown) != 0;
  value.limitTopFall = (fell & kLevelLimitTop) != 0;
  value.limitTopRise = (rose & kLevelLimitTop) != 0;

  const bool changed = levels != previous_;
  if (changed) reportIndicator(levels);
  previous_ = levels;
  latestLevels = levels;

  if (fell != 0 || rose != 0) dispatchPass(clock_.Now());
  if (changed) {
    std::lock_guard<std::mutex> l(inputMu_);
    ++inputChanges_;
    inputCv_.notify_all();
  }
  logArming(clock_.Now());
  passes_.fetch_add(1);
}

bool GpioHandler::WaitInputs(Clock::WaitName name, const std::function<bool()>& pred, Clock::SteadyTime deadline,
                             std::stop_token stop) {
  std::unique_lock<std::mutex> l(inputMu_);
  // The predicate reads pins, not state under this lock: look again at every
  // change the poll loop reports.
  uint64_t seen = inputChanges_;
  for (;;) {
    l.unlock();
    if (pred()) return true;
    l.lock();
    if (stop.stop_requested() || clock_.Now() >= deadline) return false;
    (void)clock_.WaitUntil(name, l, inputCv_, stop, deadline, [&] { return inputChanges_ != seen; });
    seen = inputChanges_;
  }
}

bool GpioHandler::tooSoon(Event since, std::chrono::milliseconds window, TimePoint now) const {
  return now - lastDispatch[since] < window;
}

void GpioHandler::accept(const Handler& handler, Event event, TimePoint now) {
  StartTask(handler);
  lastDispatch[event] = now;
  if (event == kLoop1Fall || event == kLoop1Rise) loop1Armed_ = false;
}

// The dispatch table. Each row runs its tests in order; a dropped event ends
// the pass, so later events of this pass are lost (their levels are already
// stored and will not produce the edge again).
bool GpioHandler::dispatchPass(TimePoint now) {
  if (value.loop1Fall) {
    log->Info("loop 1 detected");
    if (!onLoop1FallHandler) {
      log->Warn("onLoop1Fallhandler not implemented yet");
      return false;
    }
    if (tooSoon(kLoop1Fall, kRepeatWindow, now)) {
      log->Error("too many loop 1 fall detection");
      return false;
    }
    accept(onLoop1FallHandler, kLoop1Fall, now);
  } else if (value.loop1Rise) {
    log->Info("loop 1 released");
    if (!onLoop1RiseHandler) {
      log->Warn("onLoop1Risehandler not implemented yet");
      return false;
    }
    if (tooSoon(kLoop1Rise, kRepeatWindow, now)) {
      log->Error("too many loop 1 rise detection");
      return false;
    }
    accept(onLoop1RiseHandler, kLoop1Rise, now);
  }

  if (value.loop2Fall) {
    log->Info("loop 2 detected");
    if (!onLoop2FallHandler) {
      log->Warn("onLoop2Fallhandler not implemented yet");
      return false;
    }
    if (tooSoon(kLoop2Fall, kRepeatWindow, now)) {
      log->Info("too many loop 2 fall detection");
      return false;
    }
    accept(onLoop2FallHandler, kLoop2Fall, now);
  } else if (value.loop2Rise) {
    auto occupied =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - lastDispatch[kLoop2Fall]);
    if (occupied.count() < loop2DebouncingTime.load()) {
      log->Error("loop 2 anomaly. too fast to release");
      lastDispatch[kLoop2Fall] = now;
      return false;
    }
    log->Info("loop 2 released");
    if (!onLoop2RiseHandler) {
      log->Warn("onLoop2Risehandler not implemented yet");
      return false;
    }
    if (tooSoon(kLoop2Rise, kRepeatWindow, now)) {
      log->Error("too many loop 2 rise detection");
      return false;
    }
    accept(onLoop2RiseHandler, kLoop2Rise, now);
  }

  if (value.ticket) {
    log->Info("ticket button detected");
    if (!onTicketButtonHandler) {
      log->Warn("onTicketButtonHandler not implemented yet");
      return false;
    }
    if (!value.loop1 && !value.loop1CV) {
      log->Error("ticket button detected, but loop 1 not detected");
      return false;
    }
    if (tooSoon(kTicket, kRepeatWindow, now)) {
      log->Error("too many ticket button detection");
      return false;
    }
    accept(onTicketButtonHandler, kTicket, now);
  }

  if (value.emergency) {
    log->Info("emergency button detected");
    if (!onEmergencyButtonHandler) {
      log->Warn("onEmergencyButtonHandler not implemented yet");
      return false;
    }
    if (!value.loop1 && !value.loop1CV) {
      log->Error("emergency button detected, but loop 1 not detected");
      return false;
    }
    if (tooSoon(kEmergency, kRepeatWindow, now)) {
      log->Error("too many emergency button detection");
      return false;
    }
    accept(onEmergencyButtonHandler, kEmergency, now);
  }

  // The lamp follows the arm even when the switch event itself is dropped.
  if (value.limitDownFall) {
    setLedRed();
    log->Info("limit down fall");
    log->Info("barier closed");
    if (!onLimitDownFallHandler) {
      log->Error("onLimitDownFallHandler not implemented yet");
      return false;
    }
    if (tooSoon(kLimitDownRise, kBounceWindow, now)) {
      log->Error("limit down bouncing");
      return false;
    }
    if (tooSoon(kLimitDownFall, kRepeatWindow, now)) {
      log->Error("too many limit down fall detection");
      return false;
    }
    accept(onLimitDownFallHandler, kLimitDownFall, now);
  } else if (value.limitDownRise) {
    setLedRed();
    log->Info("limit down rise");
    log->Info("barier opening");
    if (!onLimitDownRiseHandler) {
      log->Warn("onLimitDownRiseHandler not implemented yet");
      return false;
    }
    if (tooSoon(kLimitDownFall, kBounceWindow, now)) {
      log->Error("limit down bouncing");
      return false;
    }
    if (tooSoon(kLimitDownRise, kRepeatWindow, now)) {
      log->Error("too many limit down rise detection");
      return false;
    }
    accept(onLimitDownRiseHandler, kLimitDownRise, now);
  }

  if (value.limitTopFall) {
    setLedGreen();
    log->Info("limit top fall");
    log->Info("barier opened");
    if (!onLimitTopFallHandler) {
      log->Warn("onLimitTopFallHanlder not implemented yet");
      return false;
    }
    if (tooSoon(kLimitTopRise, kBounceWindow, now)) {
      log->Error("limit top bouncing");
      return false;
    }
    if (tooSoon(kLimitTopFall, kRepeatWindow, now)) {
      log->Error("too many limit top fall detection");
      return false;
    }
    accept(onLimitTopFallHandler, kLimitTopFall, now);
  } else if (value.limitTopRise) {
    setLedGreen();
    log->Info("limit top rise");
    log->Info("barier closing");
    if (!onLimitTopRiseHandler) {
      log->Warn("onLimitTopRiseHanlder not implemented yet");
      return false;
    }
    if (tooSoon(kLimitTopFall, kBounceWindow, now)) {
      log->Error("limit top bouncing");
      return false;
    }
    if (tooSoon(kLimitTopRise, kRepeatWindow, now)) {
      log->Error("too many limit top rise detection");
      return false;
    }
    accept(onLimitTopRiseHandler, kLimitTopRise, now);
  }
  return true;
}

void GpioHandler::OpenGate() { pulse(pin.relay1Pin, relayOpenDuration.load(), "Open gate.", "gpio.open_pulse"); }

void GpioHandler::CloseGate() { pulse(pin.relay2Pin, relayCloseDuration.load(), "Close gate.", "gpio.close_pulse"); }

// The length is taken when the pulse is asked for; the task keeps its own
// references, so it finishes even if the handler goes away.
void GpioHandler::pulse(uint8_t relay, int64_t ms, const char* text, Clock::WaitName wait) {
  StartTask([block = block, log = log, clock = &clock_, relay, ms, text, wait] {
    log->Info(text);
    block->SetOutput(relay, true);
    clock->SleepFor(wait, std::chrono::milliseconds(ms));
    block->SetOutput(relay, false);
  });
}

void GpioHandler::setLedGreen() {
  block->SetOutput(pin.relay4Pin, true);
  log->Info("LED GREEN");
}

void GpioHandler::setLedRed() {
  block->SetOutput(pin.relay4Pin, false);
  log->Info("LED RED");
}

}  // namespace manless
