/*
 * Checks the logger's line layout, its daily file and its coloured console output by reading back
 * what was written. The fixture gives each test an empty folder and points the console at a
 * temporary file, then restores standard output afterwards. Tests that need neither use plain TEST
 * and only inspect the tag or a composed line.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "foundation/logger.h"
#include "foundation/timeutil.h"

namespace manless {
namespace {

namespace fs = std::filesystem;

class LoggerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and neighbouring tests out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("logger-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Console lines go to a file the test reads (a pipe would fill up).
    consolePath_ = fs::temp_directory_path() / ("logger-console-" + std::to_string(::getpid()));
    consoleFd_ = ::open(consolePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ASSERT_GE(consoleFd_, 0);
    SetConsoleFd(consoleFd_);
  }
  void TearDown() override {
    // The console is switched back before the descriptor is closed, so no logger is left writing
    // to a closed or reused number.
    SetConsoleFd(STDOUT_FILENO);
    ::close(consoleFd_);
    fs::remove(consolePath_);
    fs::remove_all(dir_);
  }
  std::string console() { return slurp(consolePath_); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  fs::path consolePath_;
  int consoleFd_ = -1;
};

// Short names are filled with blanks to seven characters so columns line up; "MICROPHONE", with
// ten, is neither cut nor padded.
TEST(LoggerTag, PaddedToSevenLongerKept) {
  EXPECT_EQ(LoggerSync::NewSync("MAIN", false)->Tag(), "[MAIN   ]");
  EXPECT_EQ(LoggerSync::NewSync("CONTROL", true)->Tag(), "[CONTROL]");
  EXPECT_EQ(LoggerSync::NewSync("MICROPHONE", false)->Tag(), "[MICROPHONE]");
}

TEST(LoggerLine, LayoutOfEveryLevel) {
  auto log = LoggerSync::NewSync("MAIN", false);
  // The level is padded to five characters, hence the blank after INFO and WARN.
  std::regex shape(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[(INFO |WARN |ERROR|FATAL)\] \[MAIN   \]: manless ver1\.33\.0-staging)");
  for (auto level : {LogLevel::Info, LogLevel::Warn, LogLevel::Error, LogLevel::Fatal}) {
    EXPECT_TRUE(std::regex_match(log->ComposeLine(level, "manless ver1.33.0-staging"), shape));
  }
}

TEST_F(LoggerFile, FileAndConsoleForms) {
  auto log = LoggerSync::NewSync("GPIO", false);
  log->SetWriteFilesEnable(dir_.string(), "G 01");
  log->Info("loop 1 detected");
  // Called between the first two messages so the console holds a line from before and after
  // styling.
  log->SetDefaultStyle();
  log->Errorf("too many %s %d", "loop", 1);
  log->Warn("two\nlines");

  std::string expectedName = FormatLocalDate(std::chrono::system_clock::now()) + ":G 01.txt";
  EXPECT_EQ(log->FileName(), expectedName);
  std::string file = slurp(dir_ / expectedName);
  // These are raw strings, so \n is read by the regex and matches a real line break: the message
  // with two lines stays two lines in the file. The colour codes must not appear there.
  std::regex fileShape(
      R"(\[[^\]]+\] \[INFO \] \[GPIO   \]: loop 1 detected\n)"
      R"(\[[^\]]+\] \[ERROR\] \[GPIO   \]: too many loop 1\n)"
      R"(\[[^\]]+\] \[WARN \] \[GPIO   \]: two\nlines\n)");
  EXPECT_TRUE(std::regex_match(file, fileShape)) << file;

  std::string out = console();
  // Before styles are applied the prefix is ESC[m; afterwards the level's codes.
  EXPECT_NE(out.find("\x1b[m["), std::string::npos);
  EXPECT_NE(out.find("\x1b[31m["), std::string::npos);
  // The reset code comes before the line break, so colour does not run on into the next line.
  EXPECT_NE(out.find("too many loop 1\x1b[0m\n"), std::string::npos);
  EXPECT_NE(out.find("\x1b[33m["), std::string::npos);
}

// Two loggers append to one file from eight threads, four per logger. Each line must match in
// full, so interleaved writes cannot go unnoticed.
TEST_F(LoggerFile, SharedFileKeepsLinesWholeAcrossThreadsAndLoggers) {
  auto a = LoggerSync::NewSync("CLIENT", false);
  auto b = LoggerSync::NewSync("SERVER", false);
  a->SetWriteFilesEnable(dir_.string(), "G01");
  b->SetWriteFilesEnable(dir_.string(), "G01");
  ASSERT_EQ(a->FileName(), b->FileName());
  std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto& log = t % 2 ? a : b;
      for (int i = 0; i < 200; ++i) log->Infof("t%d i%d %s", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(dir_ / a->FileName());
  std::regex whole(R"(\[[^\]]+\] \[INFO \] \[(CLIENT |SERVER )\]: t\d i\d+ x{300})");
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  // Eight threads with 200 messages each give 1600 lines; fewer would mean lost writes.
  EXPECT_EQ(lines, 8 * 200);
}

TEST_F(LoggerFile, UncreatableFolderKeepsConsole) {
  auto log = LoggerSync::NewSync("UI", false);
  fs::create_directories(dir_);
  // A regular file stands where a parent folder is needed, so creating "sub" below it fails
  // whatever the user's permissions.
  std::ofstream(dir_ / "file") << "x";
  log->SetWriteFilesEnable((dir_ / "file" / "sub").string(), "G01");
  log->Info("still here");
  std::string out = console();
  EXPECT_NE(out.find("Error creating directory:"), std::string::npos);
  EXPECT_NE(out.find("still here"), std::string::npos);
}

}  // namespace
}  // namespace manless
