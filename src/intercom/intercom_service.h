// What the controller uses of the intercom, and the entry point of the
// module that holds it. The intercom's libraries (GStreamer, PortAudio, Opus,
// libnice) live only in manless_intercom.so, which the controller loads the
// first time the feature is on (intercom/intercom_module.h): a gate without
// an intercom never maps them. This header stays free of them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/executor.h"
#include "foundation/logger.h"
#include "intercom/intercom_abi.h"
#include "intercom/intercom_config.h"

namespace manless {

class IntercomService {
 public:
  virtual ~IntercomService() = default;
  // Start-up stage 28: microphone set-up and the audio engine when the
  // feature is on; failures are logged and start-up goes on.
  virtual void StartAtBoot() = 0;
  // The signalling route's callback: base64 offer -> base64 answer.
  virtual Result<std::string> intercomEventHandler(const std::string& offerBase64) = 0;
  // "ongoing" while a call exists, else empty.
  virtual std::string CallStatus() const = 0;
};

// What the module's intercom is made from.
struct IntercomModuleArgs {
  // The fingerprint of the headers the caller was built with (the
  // foundation's and this one): the module, which runs on the executable's
  // foundation code, makes nothing for an executable whose differ.
  std::string abi = kIntercomAbi;
  IntercomConfig config;
  std::function<bool()> enabled;  // the intercom feature switch
  Logger log;                     // the call's lines ("CONTROL")
  Clock* clock = nullptr;         // SystemClock() when empty
  Executor* executor = nullptr;   // ProcessExecutor() when empty
  std::string audioDevice = "default";
  std::optional<std::string> stunUrl;  // unset: the built-in server
};

// The module's one exported function (kIntercomFactorySymbol): a new
// intercom owned by the caller, or null with the reason in `error`.
using IntercomFactory = IntercomService* (*)(const IntercomModuleArgs& args, std::string& error);
inline constexpr const char* kIntercomFactorySymbol = "manless_intercom_create";
// The module's file name, next to the executable.
inline constexpr const char* kIntercomModuleFile = "manless_intercom.so";

}  // namespace manless
