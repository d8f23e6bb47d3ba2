/*
 * Folds the plate to upper case, then walks it once, turning each letter or digit into a file path
 * for the callback; sounds follow one another only if `runAudio` blocks until its sound ends.
 */
#include "peripherals/audio/lpr_spelling.h"

#include <algorithm>

#include "foundation/strings.h"
#include "peripherals/audio/prompts.h"

namespace manless {

void PlayLPRSpellingSound(const std::string& lpr, double confidence, const LprSpellingRules& rules,
                          const std::function<void(const std::string&)>& runAudio, LoggerSync& log) {
  if (!rules.vsmEnabled) return;
  if (rules.vehicleType == "Ambulance") {
    log.Info("Vehicle type is ambulance, skip playing LPR spelling sound");
    return;
  }
  log.Infof("Confidence value %f", confidence);
  // A confidence equal to the minimum is still spelled.
  if (confidence < rules.minConfidence) {
    log.Infof("Confidence value %f less than %f, skip playing LPR spelling sound", confidence, rules.minConfidence);
    return;
  }
  std::string plate = lpr;
  // Only ASCII letters change, so multi-byte characters reach the length check below intact.
  for (char& c : plate)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (plate.empty()) {
    log.Error("Empty LPR. Skip playing LPR spelling sound");
    return;
  }
  int spelled = 0, invalid = 0;
  size_t i = 0;
  while (i < plate.size()) {
    // Tested only while characters remain, so exactly 12 letters end without the warning. The
    // counts are separate: 11 of one kind and 12 of the other can pass, 23 in all.
    if (spelled == kMaxSpelledPlateCharacters || invalid == kMaxSpelledPlateCharacters) {
      log.Warnf("LPR longer than a plate, spelling stopped after %d characters: %s", spelled, LogSafe(lpr, 64));
      return;
    }
    const char c = plate[i];
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      if (runAudio) runAudio(prompts::LprCharacterFile(c));
      ++spelled;
      ++i;
      continue;
    }
    // A character outside ASCII is logged whole, not byte by byte.
    size_t len = 1;
    // Unsigned, since a negative `char` would fail every comparison below. Lead byte 0xC3 gives 2;
    // a stray 0x80 stays 1.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0xF0) len = 4;
    else if (b >= 0xE0) len = 3;
    else if (b >= 0xC0) len = 2;
    len = std::min(len, plate.size() - i);
    log.Errorf("Invalid character in LPR: %s", LogSafe(plate.substr(i, len)));
    ++invalid;
    i += len;
  }
}

}  // namespace manless
