// The intercom as the controller holds it: the module (manless_intercom.so)
// is loaded on first use with the feature on, so a gate without an intercom
// maps none of its libraries. A missing or unloadable module is logged at
// ERROR with the loader's reason and the gate runs without an intercom.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "intercom/intercom_service.h"

namespace manless {

class IntercomModule : public IntercomService, public std::enable_shared_from_this<IntercomModule> {
 public:
  // `path`: the module's file; nothing is loaded yet. Make it with
  // std::make_shared (the start-up job holds it).
  IntercomModule(IntercomModuleArgs args, std::string path);
  // Tests end it; the module's intercom goes with it (the module stays
  // mapped: GStreamer cannot be unloaded).
  ~IntercomModule() override;

  // With the feature on: loads the module and starts the audio engine on the
  // executor's blocking lane, so the local API does not wait for either.
  void StartAtBoot() override;
  // The same, but the job first runs `before` (which waits for the local API
  // to serve): loading GStreamer takes the dynamic loader's lock and both
  // cores for a while. A call arriving meanwhile waits for the start.
  void StartAtBootAfter(std::function<void()> before);
  // Waits for a start-up still running, then hands the offer on; "intercom
  // disabled" while the feature is off.
  Result<std::string> intercomEventHandler(const std::string& offerBase64) override;
  std::string CallStatus() const override;

  // The module's intercom once loaded, else null.
  std::shared_ptr<IntercomService> Loaded() const;
  // Returns once a start-up job has finished (tests).
  void WaitStarted();

 private:
  bool enabled() const { return args_.enabled && args_.enabled(); }
  std::shared_ptr<IntercomService> load();

  IntercomModuleArgs args_;
  const std::string path_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool starting_ = false;
  bool tried_ = false;
  std::string loadError_;
  std::shared_ptr<IntercomService> impl_;
};

// <folder of the running executable>/manless_intercom.so; empty when the
// executable's path cannot be read.
std::string DefaultIntercomModulePath();

}  // namespace manless
