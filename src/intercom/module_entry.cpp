// The entry point of manless_intercom.so: the one symbol the controller
// looks up after loading it (intercom/intercom_module.h).
#include <exception>

#include "intercom/intercom.h"
#include "intercom/intercom_service.h"

extern "C" __attribute__((visibility("default"))) manless::IntercomService* manless_intercom_create(
    const manless::IntercomModuleArgs& args, std::string& error) {
  using namespace manless;
  // Compiled against foundation headers whose code and process-wide state
  // it takes from the executable: an executable built with other ones (a
  // self-update that changed them) must not use it.
  if (args.abi != kIntercomAbi) {
    error = "built for another executable (interface " + std::string(kIntercomAbi) + ", the executable's " +
            args.abi + ")";
    return nullptr;
  }
  try {
    IntercomOptions opts;
    opts.enabled = args.enabled;
    opts.log = args.log;
    opts.clock = args.clock;
    opts.executor = args.executor;
    opts.audioDevice = args.audioDevice;
    opts.stunUrl = args.stunUrl;
    return new Intercom(args.config, std::move(opts));
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

// Checked at compile time: the function matches the type the loader casts to.
static_assert(std::is_same_v<decltype(&manless_intercom_create), manless::IntercomFactory>);
