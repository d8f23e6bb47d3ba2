#include "controller/announcer.h"

#include "controller/controller.h"
#include "peripherals/audio/lpr_spelling.h"

namespace manless {

void Announcer::PlayLPRSpellingSound(const std::string& lpr, double confidence) {
  LprSpellingRules rules;
  rules.vsmEnabled = c_.state().flag().GetVSMState();
  {
    Transaction& t = c_.state().transaction();
    std::lock_guard<std::mutex> l(t.mu);
    rules.vehicleType = t.VehicleType;
  }
  rules.minConfidence = c_.state().gate()->MinConfidenceLPR;
  manless::PlayLPRSpellingSound(lpr, confidence, rules, c_.parts().runAudio, *c_.log());
}

void Announcer::playPrompt(const std::string& file) {
  c_.tasks().Spawn([this, file] {
    if (c_.parts().runAudio) c_.parts().runAudio(file);
  });
}

void Announcer::playReadout(const std::string& plate, double confidence, const std::string& file) {
  c_.tasks().Spawn([this, plate, confidence, file] {
    PlayLPRSpellingSound(plate, confidence);
    if (c_.parts().runAudio) c_.parts().runAudio(file);
  });
}

}  // namespace manless
