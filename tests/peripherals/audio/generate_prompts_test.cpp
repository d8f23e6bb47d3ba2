// The prompt generation script makes every prompt the player names, in the
// one format it plays, and leaves existing files alone on a second run.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "peripherals/audio/mp3_decoder.h"
#include "peripherals/audio/prompts.h"
#include "test_media.h"

namespace manless {
namespace {

namespace fs = std::filesystem;

// Returns what the command printed. A nonzero status from pclose is a non-fatal failure with that
// output attached, so the caller goes on to its own checks.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int rc = pclose(p);
  if (rc != 0) ADD_FAILURE() << cmd << " exited with " << rc << ":\n" << out;
  return out;
}

TEST(GeneratePrompts, MakesEveryPromptAsStereo44kMp3) {
  testing::TempDir dir;
  const std::string target = dir.path() + "/media";
  const std::string script = std::string(MANLESS_SOURCE_DIR) + "/scripts/generate-prompts.sh";
  // The inner quotes keep a path with spaces as one argument, and 2>&1 puts the script's errors
  // into the captured text.
  run("'" + script + "' '" + target + "' 2>&1");

  std::vector<std::string> files;
  for (const char* f : prompts::kAll) files.push_back(f);
  // Letters and digits add 26 + 10 = 36 names to those in kAll.
  for (char c = 'A'; c <= 'Z'; ++c) files.push_back(prompts::LprCharacterFile(c));
  for (char c = '0'; c <= '9'; ++c) files.push_back(prompts::LprCharacterFile(c));
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    ASSERT_EQ(f.rfind("./media/", 0), 0u);
    // Swaps the player's relative prefix for the target: "./media/v2/selamat_datang.mp3" is looked
    // up as target + "/v2/selamat_datang.mp3".
    std::string path = target + "/" + f.substr(std::string("./media/").size());
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "not made: " << path;
    Mp3Decoder d;
    ASSERT_FALSE(d.Open({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}));
    EXPECT_EQ(d.Rate(), 44100);
    EXPECT_EQ(d.Channels(), 2);
    std::vector<int16_t> buf(44100 * 2);
    Error err;
    // Read counts frames, not samples: it asks for 8820 frames (0.2 s) and must get more than
    // 4410.
    EXPECT_GT(d.Read(buf.data(), 44100 / 5, &err), 44100u / 10) << "less than 0.1 s of speech";
  }
  size_t made = 0;
  // Directories add 0, so the subfolders don't disturb the count.
  for (auto& e : fs::recursive_directory_iterator(target)) made += e.is_regular_file();
  EXPECT_EQ(made, files.size()) << "files beside the named prompts";

  // A second run keeps what is there.
  auto stamp = fs::last_write_time(target + "/v2/selamat_datang.mp3");
  // The time stamp has to be taken before this run; comparing it afterwards catches a file
  // rewritten with the same content.
  std::string again = run("'" + script + "' '" + target + "' 2>&1");
  EXPECT_NE(again.find("0 file(s) made"), std::string::npos) << again;
  EXPECT_EQ(fs::last_write_time(target + "/v2/selamat_datang.mp3"), stamp);
}

}  // namespace
}  // namespace manless
