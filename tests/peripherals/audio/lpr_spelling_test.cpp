/*
 * Checks which character files are requested for a plate and which lines are logged on the way.
 * Playing is a callback, so the first two tests just record file names, while the last passes them
 * to a PromptPlayer that writes to a RecordingSink. That test makes its own short MP3s and changes
 * the working directory, because the prompt names are relative paths.
 */
#include "peripherals/audio/lpr_spelling.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "peripherals/audio/prompt_player.h"
#include "peripherals/audio/prompts.h"
#include "peripherals/audio/recording_sink.h"
#include "test_media.h"

namespace manless {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Spells the expected paths out here instead of calling prompts::LprCharacterFile, so a change in
// the naming shows up as a failure.
std::vector<std::string> chars(const std::string& s) {
  std::vector<std::string> files;
  for (char c : s) files.push_back("./media/lpr-characters/" + std::string(1, c) + ".mp3");
  return files;
}

TEST(LprSpelling, RulesDecideWhatIsSpelled) {
  struct Case {
    const char* name;
    std::string lpr;
    double confidence;
    LprSpellingRules rules;
    std::vector<std::string> played;
    std::vector<std::string> logged;  // every line, in order
  };
  const LprSpellingRules on{true, "Car", 0.8};
  // The limit of twelve counts spelled characters, not input length: "AB 1234 CDEFGH" has 14
  // characters but spells 12 and logs no stop. The ambulance and switched-off cases expect no
  // confidence line, so those rules must be tested before the confidence is logged. The non-ASCII
  // literal is split in two because \x89 followed directly by 1 would be read as one longer hex
  // escape.
  const Case cases[] = {
      {"plate with spaces", "B 1234 XY", 0.9, on, chars("B1234XY"),
       {"Confidence value 0.900000", "Invalid character in LPR:  ", "Invalid character in LPR:  "}},
      {"lower case", "d4x-z", 0.95, on, chars("D4XZ"), {"Confidence value 0.950000", "Invalid character in LPR: -"}},
      {"non-ASCII logged whole", "B\xC3\x89" "1", 0.9, on, chars("B1"),
       {"Confidence value 0.900000", "Invalid character in LPR: \xC3\x89"}},
      {"confidence equal to the minimum", "B1", 0.8, on, chars("B1"), {"Confidence value 0.800000"}},
      {"confidence below the minimum", "B1", 0.79, on, {},
       {"Confidence value 0.790000", "Confidence value 0.790000 less than 0.800000, skip playing LPR spelling sound"}},
      {"ambulance", "B1", 1.0, {true, "Ambulance", 0.1}, {},
       {"Vehicle type is ambulance, skip playing LPR spelling sound"}},
      {"spelling switched off", "B1", 1.0, {false, "Car", 0.1}, {}, {}},
      {"empty plate", "", 0.9, on, {}, {"Confidence value 0.900000", "Empty LPR. Skip playing LPR spelling sound"}},
      {"a plate's length is spelled whole", "AB 1234 CDEFGH", 0.9, on, chars("AB1234CDEFGH"),
       {"Confidence value 0.900000", "Invalid character in LPR:  ", "Invalid character in LPR:  "}},
      {"longer text stops after twelve", "ab1234567890xyz", 0.9, on, chars("AB1234567890"),
       {"Confidence value 0.900000",
        "LPR longer than a plate, spelling stopped after 12 characters: ab1234567890xyz"}},
      {"control characters are escaped", "B\n1", 0.9, on, chars("B1"),
       {"Confidence value 0.900000", "Invalid character in LPR: \\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs("CONTROL");
    std::vector<std::string> played;
    PlayLPRSpellingSound(c.lpr, c.confidence, c.rules, [&](const std::string& f) { played.push_back(f); },
                         *logs.log());
    EXPECT_EQ(played, c.played);
    // Compares the whole log, so an extra line or a changed order fails too.
    EXPECT_EQ(logs.Messages(), c.logged);
  }
}

// A text of nothing but separators is not logged character by character.
TEST(LprSpelling, LongJunkTextLogsAFewLinesOnly) {
  LogCapture logs("CONTROL");
  std::vector<std::string> played;
  // The "B1" at the end must not be reached: skipped characters have a limit of their own, even
  // though nothing has been spelled yet.
  PlayLPRSpellingSound(std::string(100000, '-') + "B1", 0.9, {true, "Car", 0.5},
                       [&](const std::string& f) { played.push_back(f); }, *logs.log());
  EXPECT_TRUE(played.empty());
  EXPECT_EQ(logs.Count("Invalid character in LPR: -"), kMaxSpelledPlateCharacters);
  ASSERT_TRUE(logs.HasPrefix("LPR longer than a plate, spelling stopped after 0 characters: ---"));
  // The text is over 100000 characters long, so this holds only if the log line cuts it short.
  for (const auto& line : logs.Lines()) EXPECT_LT(line.size(), 300u);
}

// The spelling and the prompt after it, through the player, from the working
// directory as on the gate.
TEST(LprSpelling, PlaysEachCharacterThenThePromptInOrder) {
  // Declared before the directory guard, so it is destroyed after it: the old working directory is
  // back before this one is removed.
  testing::TempDir work;
  namespace fs = std::filesystem;
  fs::create_directories(work.path() + "/media/lpr-characters");
  fs::create_directories(work.path() + "/media/v2");
  for (char c : std::string("B1")) {
    std::string made = testing::MakeToneMp3(work.path(), std::string(1, c), 44100, 2, 0.1, 600);
    fs::rename(made, work.path() + "/media/lpr-characters/" + c + ".mp3");
  }
  fs::rename(testing::MakeToneMp3(work.path(), "welcome", 44100, 2, 0.2, 500),
             work.path() + "/media/v2/selamat_datang.mp3");

  // The working directory belongs to the whole process; restoring it in a destructor also covers
  // the early return of a failed ASSERT.
  struct CwdGuard {
    fs::path old = fs::current_path();
    ~CwdGuard() { fs::current_path(old); }
  } cwd;
  fs::current_path(work.path());
  LogCapture logs{"AUDIO"};
  // The player takes ownership below; this raw pointer is for reading the frame count and is used
  // only while the player lives.
  auto* sink = new RecordingSink();
  {
    PromptPlayer player(std::unique_ptr<AudioSink>(sink), logs.log());
    ASSERT_FALSE(player.Initialize(nullptr));
    PlayLPRSpellingSound("B-1", 0.9, {true, "Car", 0.5}, [&](const std::string& f) { player.Run(f); }, *logs.log());
    player.Run(prompts::kSelamatDatang);

    std::vector<std::string> playing;
    // The spelling function and the player write to the same capture, so the other messages are
    // filtered out before the order is compared.
    for (const auto& m : logs.Messages())
      if (m.rfind("Playing ", 0) == 0) playing.push_back(m);
    EXPECT_EQ(playing, (std::vector<std::string>{"Playing ./media/lpr-characters/B.mp3",
                                                 "Playing ./media/lpr-characters/1.mp3",
                                                 "Playing ./media/v2/selamat_datang.mp3"}));
    EXPECT_TRUE(logs.Has("Invalid character in LPR: -"));
    // Three sounds: B, 1 and the welcome prompt. The dash is logged but plays nothing.
    EXPECT_EQ(logs.Count("audio done."), 3);
    // Each one played out: about 0.1 + 0.1 + 0.2 s of sound.
    EXPECT_GE(sink->Frames(), size_t(0.38 * kAudioRate));
  }
}

}  // namespace
}  // namespace manless
