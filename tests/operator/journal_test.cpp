// The journal extraction behind the logger route: journalctl (and grep) run
// as argument vectors, so request texts reach them as plain arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "controller/journal.h"
#include "stand_ins.h"
#include "test_files.h"

namespace manless::testing {
namespace {

namespace fs = std::filesystem;

// Two CONTROL lines around a SERVER line, so filtering has to drop one from the middle and keep
// the order of the others.
const std::string kJournal =
    "Mar 01 07:00:00 gate manless[1]: 2025/03/01 07:00:00 [INFO] CONTROL: reset control.\n"
    "Mar 01 07:00:01 gate manless[1]: 2025/03/01 07:00:01 [INFO] SERVER: get logger: {}\n"
    "Mar 01 07:00:02 gate manless[1]: 2025/03/01 07:00:02 [WARN] CONTROL: loop 1 bouncing detected\n";

// Reads in binary, so NUL bytes and line ends arrive unchanged. A file that cannot be opened gives
// an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Journal : public ::testing::Test {
 protected:
  StandIns standIns;  // journalctl of this process is the recording stand-in
  LogCapture log{"CONTROL"};
};

struct TagCase {
  std::string tag;
  std::string want;
};

TEST_F(Journal, AllIsTheWholeJournalAnyOtherTagTheControllersLines) {
  standIns.SetJournal(kJournal);
  const TagCase cases[] = {
      {"all", kJournal},
      {"CONTROL",
       "Mar 01 07:00:00 gate manless[1]: 2025/03/01 07:00:00 [INFO] CONTROL: reset control.\n"
       "Mar 01 07:00:02 gate manless[1]: 2025/03/01 07:00:02 [WARN] CONTROL: loop 1 bouncing detected\n"},
      // The tag selects filtering, not the pattern: the request never becomes a grep pattern.
      {"SERVER",
       "Mar 01 07:00:00 gate manless[1]: 2025/03/01 07:00:00 [INFO] CONTROL: reset control.\n"
       "Mar 01 07:00:02 gate manless[1]: 2025/03/01 07:00:02 [WARN] CONTROL: loop 1 bouncing detected\n"},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.tag);
    auto [text, err] = GrepJournalCtl(
        {.ServiceName = "manless.service", .Since = "2025-03-01 07:00", .Until = "2025-03-01 08:00", .Tag = c.tag},
        log.log());
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(text, c.want);
  }
  // The recorded command is joined with spaces, so a time such as "2025-03-01 07:00" looks like
  // two arguments here. The test with ArgvJournal checks the real split.
  EXPECT_EQ(standIns.Commands().front(),
            "journalctl --user -u manless.service --since 2025-03-01 07:00 --until 2025-03-01 08:00");
  EXPECT_TRUE(log.Has("manless.service | 2025-03-01 07:00 | 2025-03-01 08:00 | all"));
}

// grep exits with status 1 when no line matches. That must not be taken for a failure, which would
// turn a quiet period into an error.
TEST_F(Journal, NoControllerLineIsAnEmptyAnswerNotAFailure) {
  standIns.SetJournal("Mar 01 07:00:01 gate manless[1]: [INFO] SERVER: ping\n");
  auto [text, err] =
      GrepJournalCtl({.ServiceName = "manless.service", .Since = "a", .Until = "b", .Tag = "x"}, log.log());
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(text, "");
}

TEST_F(Journal, FailingCommandIsReportedWithItsCommandLine) {
  standIns.SetJournal(kJournal);
  standIns.FailWhen("journalctl");
  // Run once without and once with the grep stage: the failure of journalctl must come through
  // even when it is not the last command in the pipeline.
  for (const std::string tag : {"all", "CONTROL"}) {
    SCOPED_TRACE(tag);
    auto [text, err] = GrepJournalCtl(
        {.ServiceName = "manless.service", .Since = "2025-03-01 07:00", .Until = "2025-03-01 08:00", .Tag = tag},
        log.log());
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "exit status 1");
    EXPECT_EQ(text, "");
  }
  EXPECT_EQ(log.Count("Error Execute command: journalctl --user -u manless.service --since 2025-03-01 07:00 "
                      "--until 2025-03-01 08:00"),
            2);
}

TEST_F(Journal, PipelineStageThatCannotStartIsAnError) {
  PipelineResult r = RunPipeline({"journalctl"}, {"manless-no-such-program"});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->find("manless-no-such-program"), std::string::npos) << *r.err;
  // Only the stage that could not start is named, whether it is the second, as here, or the first,
  // as below.
  EXPECT_EQ(r.failed, std::vector<std::string>{"manless-no-such-program"});

  r = RunPipeline({"manless-no-such-program"}, {"cat"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.failed, std::vector<std::string>{"manless-no-such-program"});
}

// ---- bounds: the route holds a worker of the local API ----

JournalQuery boundedQuery(const std::string& tag) {
  return {.ServiceName = "manless.service", .Since = "a", .Until = "b", .Tag = tag};
}

TEST_F(Journal, LongJournalIsCutWithANoteAndJournalctlStopped) {
  standIns.SetJournalFlood(8 * 1024 * 1024);
  for (const std::string tag : {"all", "CONTROL"}) {
    SCOPED_TRACE(tag);
    JournalQuery q = boundedQuery(tag);
    // 64 KiB is 65536 bytes, far below the 8 MiB offered, so both the plain and the filtered
    // answer run into the limit.
    q.MaxOutput = 64 * 1024;
    auto [text, err] = GrepJournalCtl(q, log.log());
    ASSERT_FALSE(err) << err;
    const std::string note = "\n[log cut at 65536 bytes: ask for a shorter period or a tag]\n";
    // The note comes on top of the limit. The cut is made at the exact byte, even within a line,
    // and keeps the start of the period rather than its end.
    ASSERT_EQ(text.size(), q.MaxOutput + note.size());
    EXPECT_EQ(text.substr(q.MaxOutput), note);
    EXPECT_EQ(text.substr(0, 20), "Mar 01 07:00:00 gate");
  }
  EXPECT_EQ(log.Count("log answer cut at 65536 bytes"), 2);
}

TEST_F(Journal, JournalThatTakesTooLongIsStoppedWithANote) {
  standIns.HoldJournal(true);  // never ends by itself
  for (const std::string tag : {"all", "CONTROL"}) {
    SCOPED_TRACE(tag);
    JournalQuery q = boundedQuery(tag);
    // The note names whole seconds, and 300 ms appears there as 1 s, not 0. Running out of time is
    // not an error: the caller gets what was read so far, here nothing, plus the note.
    q.Timeout = std::chrono::milliseconds(300);
    auto [text, err] = GrepJournalCtl(q, log.log());
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(text, "\n[log cut: journalctl did not finish within 1 s]\n");
  }
  EXPECT_EQ(log.Count("journalctl stopped: it ran out of time"), 2);
}

// Fills the query slots with commands that do not end, then checks that one more is refused
// without waiting and without starting a journalctl.
TEST_F(Journal, QueriesPastTheLimitAreAnsweredBusyAtOnce) {
  standIns.HoldJournal(true);
  std::vector<std::thread> running;
  // Sized before the threads start, so each writes its own element and the vector never moves
  // under them.
  std::vector<Result<std::string>> results(kMaxJournalQueries);
  for (int i = 0; i < kMaxJournalQueries; ++i) {
    // i is captured by value, as the loop changes it while the threads run.
    running.emplace_back([&, i] { results[static_cast<size_t>(i)] = GrepJournalCtl(boundedQuery("all"), log.log()); });
  }
  // Both are inside journalctl, which does not end while held.
  ASSERT_TRUE(WaitUntil([&] { return standIns.Commands().size() == static_cast<size_t>(kMaxJournalQueries); },
                        std::chrono::seconds(10)));
  auto [text, err] = GrepJournalCtl(boundedQuery("all"), log.log());
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "busy: other log requests are running, try again later");
  EXPECT_EQ(standIns.Commands().size(), static_cast<size_t>(kMaxJournalQueries)) << "a third journalctl ran";

  // The new text is set before the hold is lifted, so the commands released next find it.
  standIns.SetJournal("CONTROL: done\n");
  standIns.HoldJournal(false);
  // The results may be read only once the threads that write them have ended.
  for (auto& t : running) t.join();
  for (const auto& r : results) {
    EXPECT_FALSE(r.err) << r.err;
    EXPECT_EQ(r.value, "CONTROL: done\n");
  }
  // The slots are free again.
  EXPECT_EQ(GrepJournalCtl(boundedQuery("all"), log.log()).value, "CONTROL: done\n");
}

// A journalctl that writes each argument it got, NUL-terminated, so a test
// sees how the texts were split into arguments.
class ArgvJournal {
 public:
  // Arguments are separated by NUL because they may contain line breaks themselves. The final
  // CONTROL line gives the plain and the filtered query the same output. Each run overwrites the
  // file, so Argv() shows the latest call.
  ArgvJournal() {
    const std::string script = dir_.path() + "/journalctl";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" << argvFile()
                          << "\"\necho 'CONTROL: line'\n";
    ::chmod(script.c_str(), 0755);
    const char* old = std::getenv("PATH");
    // Copied at once, as the pointer from getenv may no longer be valid after setenv.
    oldPath_ = old ? old : "";
    // Placed in front, so this script is found before a journalctl further along the path.
    setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  ~ArgvJournal() { setenv("PATH", oldPath_.c_str(), 1); }
  std::string argvFile() const { return dir_.path() + "/argv"; }
  // Cuts at each NUL: for "a", NUL, "bc", NUL it takes "a" at index 1, moves start to 2 and takes
  // "bc" at index 4. Empty arguments are kept, and text without a closing NUL is dropped.
  std::vector<std::string> Argv() const {
    std::vector<std::string> out;
    const std::string all = readAll(argvFile());
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] != '\0') continue;
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
    return out;
  }

 private:
  TempDir dir_;
  std::string oldPath_;
};

TEST_F(Journal, HostileTextsReachJournalctlAsSingleArguments) {
  ArgvJournal journal;
  // This file would appear if a shell ran one of the touch commands below.
  const std::string marker = journal.argvFile() + ".pwned";
  // Quotes, command substitution, backticks, a line break, an option-like text and a pipe. Each
  // must stay the single value after --since, and with " 2" added the one after --until.
  const std::string hostile[] = {
      "2025-03-01 07:00'; touch " + marker + "; echo '",
      "2025-03-01 $(touch " + marker + ")",
      "`touch " + marker + "`",
      "2025-03-01\ntouch " + marker,
      "-D /etc --since=yesterday",
      "\" | touch " + marker + " #",
  };
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text);
    for (const std::string tag : {"all", "CONTROL"}) {
      auto [out, err] = GrepJournalCtl(
          {.ServiceName = "manless.service", .Since = text, .Until = text + " 2", .Tag = tag}, log.log());
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(out, "CONTROL: line\n");
      EXPECT_EQ(journal.Argv(), (std::vector<std::string>{"--user", "-u", "manless.service", "--since", text,
                                                          "--until", text + " 2"}));
    }
  }
  EXPECT_FALSE(fs::exists(marker));
  // A line break in a text cannot start a log line of its own.
  for (const std::string& line : log.Lines()) EXPECT_NE(line.rfind("touch", 0), 0u) << line;
}

}  // namespace
}  // namespace manless::testing
