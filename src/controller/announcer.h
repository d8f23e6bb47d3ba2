// Spoken prompts of the controller: one prompt file, or a plate read out
// letter by letter followed by a prompt, each on a task of its own (the
// prompt player cuts an older prompt off when a newer one starts).
#pragma once

#include <string>

namespace manless {

class Controller;

class Announcer {
 public:
  explicit Announcer(Controller& c) : c_(c) {}

  void playPrompt(const std::string& file);
  void playReadout(const std::string& plate, double confidence, const std::string& file);
  // Spells a plate through runAudio (VSM switch, ambulance and confidence
  // rules); returns when it has been spoken.
  void playLPRSpellingSound(const std::string& lpr, double confidence);

 private:
  Controller& c_;
};

}  // namespace manless
