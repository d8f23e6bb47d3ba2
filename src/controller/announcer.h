// Spoken prompts of the controller: one prompt file, or a plate read out
// letter by letter followed by a prompt, each on a task of its own (the
// prompt player cuts an older prompt off when a newer one starts).
#pragma once

#include <functional>
#include <string>

#include "controller/flow_context.h"
#include "controller/flow_ports.h"
#include "controller/gate_state.h"

namespace manless {

class Announcer : public Prompts {
 public:
  explicit Announcer(FlowContext& ctx) : ctx_(ctx) {}

  void playPrompt(const std::string& file) override;
  // The read-out takes seconds: each letter and the closing prompt are
  // spoken only while `cycle` is current, so a vehicle that left takes its
  // read-out with it instead of talking over the next one.
  void playReadout(const Cycle& cycle, const std::string& plate, double confidence, const std::string& file) override;
  // Spells a plate through `runAudio` (VSM switch, ambulance and confidence
  // rules); returns when it has been spoken.
  void playLPRSpellingSound(const std::string& lpr, double confidence,
                            const std::function<void(const std::string&)>& runAudio);

 private:
  FlowContext& ctx_;
};

}  // namespace manless
