/*
 * Checks the reading and rewriting of configuration files, using real files in a folder made and
 * removed around each test. NewConfig yields a record or nothing, while ReadConfig also tells
 * which problems were met and whether the file holds more than the record. UpdateConfig returns an
 * error that is empty on success, so the tests assert false for the good case and then read the
 * file back or look at its mode, owner, links and leftovers. A second fixture builds on the first
 * and sends the logger's console output to a file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/strings.h"

namespace manless {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("config-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The unnamed stream dies at the end of this statement, which flushes and closes the file
    // before its path is handed out. A file already there under that name is emptied first.
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(ConfigFile, ReadsSevenKeysInAnyOrderWithExtrasAndComments) {
  auto path = write("config.yaml",
                    "# gate settings\n"
                    "gate: G 01\nextra: 5\nlocation: 7\nrenew_rate: 3600\n"
                    "timeout: 10\npassword: \"p@ss word\"\nuser_name: gate1\n"
                    "base_url: http://127.0.0.1:9000\n");
  auto c = NewConfig(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->BaseUrl, "http://127.0.0.1:9000");
  EXPECT_EQ(c->UserName, "gate1");
  // The quotes belong to the YAML syntax and must not end up in the value.
  EXPECT_EQ(c->Password, "p@ss word");
  EXPECT_EQ(c->Timeout, 10);
  EXPECT_EQ(c->RenewRate, 3600);
  EXPECT_EQ(c->Location, 7);
  EXPECT_EQ(c->Gate, "G 01");
}

TEST_F(ConfigFile, JsonByEndingAndUnknownEndingYieldsNothing) {
  auto json = write("config.json", R"({"gate":"G2","timeout":5})");
  auto c = NewConfig(json);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Gate, "G2");
  EXPECT_EQ(c->Timeout, 5);
  EXPECT_FALSE(NewConfig(write("config.toml", "gate = 'x'")));
}

TEST_F(ConfigFile, MissingOrUnparsableFileYieldsNoRecord) {
  EXPECT_FALSE(NewConfig((dir_ / "absent.yaml").string()));
  // The bracket opens a list that is never closed, so the text as a whole fails to parse. A value
  // of the wrong type, in contrast, costs only its own field.
  EXPECT_FALSE(NewConfig(write("bad.yaml", "gate: [unclosed\n")));
}

TEST_F(ConfigFile, WrongTypedValueKeepsTheOthers) {
  auto c = NewConfig(write("config.yaml", "gate: G1\ntimeout: soon\nlocation: 3\n"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Gate, "G1");
  EXPECT_EQ(c->Timeout, 0);
  EXPECT_EQ(c->Location, 3);
}

TEST_F(ConfigFile, TextThatIsNotUtf8IsNotTakenSoARewriteCannotChangeIt) {
  // The byte ff cannot occur in UTF-8, so the gate is dropped and reads as empty, while the
  // two-byte letter in the user name is well formed.
  auto c = NewConfig(write("config.yaml", "gate: \"gate-\xff\xff\"\nuser_name: g\xc3\xa9te\nlocation: 3\n"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Gate, "");
  EXPECT_EQ(c->UserName, "g\xc3\xa9te");  // well-formed UTF-8 stays
  EXPECT_EQ(c->Location, 3);
}

TEST(Utf8, WellFormedOnly) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The valid rows use one to four bytes per character. The others are a byte UTF-8 never uses, a
  // lone continuation byte, a sequence cut short, two overlong forms, a surrogate, and a code
  // point just above the highest one, U+10FFFF.
  for (const Case& k : {Case{"plain", true}, {"g\xc3\xa9te", true}, {"\xe2\x82\xac", true}, {"\xf0\x9f\x9a\x97", true},
                        {"\xff", false}, {"\x80", false}, {"\xc3", false}, {"\xc0\xaf", false},
                        {"\xe0\x80\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}}) {
    EXPECT_EQ(IsValidUtf8(k.text), k.valid) << k.text;
  }
}

TEST_F(ConfigFile, UpdateWritesKeysInOrderAndReadsBackEqual) {
  // The values follow the order of the fields in Config. The password holds a colon and a space,
  // which YAML would take for a key and its value if they were written without quotes.
  Config c{"https://cloud.example", "gate1", "secret: with colon", 10, 3600, 7, "G 01"};
  auto path = (dir_ / "config.yaml").string();
  ASSERT_FALSE(UpdateConfig(c, path));
  std::ifstream in(path);
  std::vector<std::string> keys;
  std::string line;
  while (std::getline(in, line)) keys.push_back(line.substr(0, line.find(':')));
  // Taking the text before the first colon of each line gives the keys only while each entry fills
  // one line; a comment or a value spread over several lines would add items here.
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "user_name", "password", "timeout", "renew_rate",
                                            "location", "gate"}));
  auto back = NewConfig(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // With no earlier file to take a mode from, the new one gets 0644.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// Texts the YAML writer must quote or escape to read them back unchanged: a
// carriage return at the end would otherwise become part of a CRLF line end.
TEST_F(ConfigFile, TextsWithControlCharactersReadBackUnchanged) {
  auto path = (dir_ / "config.yaml").string();
  for (const std::string text : {"gate-1\r", "\rgate", "a\rb", "a\nb", "line\n", "tab\tend", "bell\x07",
                                 "del\x7f", " padded ", "# not a comment", "plain"}) {
    // The text goes into user name, password, gate and API key alike, so one field written without
    // care is enough to fail the comparison.
    Config c{"https://cloud.example", text, text, 10, 0, 1, text};
    c.ApiKey = text;
    ASSERT_FALSE(UpdateConfig(c, path));
    auto back = NewConfig(path);
    ASSERT_TRUE(back) << testing::PrintToString(text);
    EXPECT_EQ(*back, c) << testing::PrintToString(text);
  }
}

TEST_F(ConfigFile, UnwritableTargetReportsTheError) {
  Config c{"u", "n", "p", 1, 1, 1, "NEW"};
  Error err = UpdateConfig(c, (dir_ / "missing-folder" / "config.yaml").string());
  ASSERT_TRUE(err);
  // rfind from position 0 can match only at the very start, so this checks the prefix and leaves
  // the rest of the message open.
  EXPECT_EQ(err->rfind("failed to write file: ", 0), 0u) << *err;
}

TEST_F(ConfigFile, UpdateReplacesByRenameNotInPlace) {
  auto path = write("config.yaml", "gate: OLD\n");
  // Keep a second name on the old file: an in-place rewrite would change it too.
  fs::create_hard_link(path, dir_ / "old-link.yaml");
  Config c{"u", "n", "p", 1, 1, 1, "NEW"};
  ASSERT_FALSE(UpdateConfig(c, path));
  EXPECT_EQ(NewConfig(path)->Gate, "NEW");
  // The second name still leads to the old file, because a rename changes only which file the
  // first name leads to.
  EXPECT_EQ(NewConfig((dir_ / "old-link.yaml").string())->Gate, "OLD");
  for (auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(ConfigFile, UpdateKeepsModeAndOwnerOfTheReplacedFile) {
  auto path = write("config.yaml", "gate: OLD\npassword: secret\n");
  // 0600 differs from the 0644 of a newly made file, so the check below cannot pass by chance. A
  // looser mode would also open the password to other users.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // Another owner can only be given by root; the mode is checked either way.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
  }
  ASSERT_FALSE(UpdateConfig(Config{"u", "n", "secret", 1, 1, 1, "NEW"}, path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type from st_mode but keeps the set-id and sticky bits, so none of
  // those may appear either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
  EXPECT_EQ(NewConfig(path)->Gate, "NEW");
}

TEST_F(ConfigFile, UpdateWritesThroughASymbolicLink) {
  fs::create_directories(dir_ / "real");
  auto target = write("real/config.yaml", "gate: OLD\n");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  fs::create_symlink("real/config.yaml", dir_ / "config.yaml");  // relative, as installers make them
  auto link = (dir_ / "config.yaml").string();
  // The update gets the link's path, and the link's relative target counts from the folder of the
  // link, not from the current directory.
  ASSERT_FALSE(UpdateConfig(Config{"u", "n", "p", 1, 1, 1, "NEW"}, link));
  // A rename onto the link's own path would turn it into a plain file and leave the real one at
  // OLD.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(NewConfig(target)->Gate, "NEW");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A temporary file could be left beside the link or beside its target, so both folders are
  // searched.
  for (const auto& dir : {dir_, dir_ / "real"})
    for (auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(ConfigFile, ConcurrentWritersNeverShareATemporaryFile) {
  auto path = write("config.yaml", "gate: OLD\n");
  std::vector<std::thread> writers;
  std::vector<Error> errors(8);
  for (size_t i = 0; i < errors.size(); ++i)
    writers.emplace_back([&, i] {
      // Each thread writes only its own slot of errors, so no lock is needed, and it stops at its
      // first failure. Without failures this makes 8 * 20 = 160 updates of one path.
      for (int round = 0; round < 20 && !errors[i]; ++round)
        errors[i] = UpdateConfig(Config{"u", "n", "p", 1, 1, 1, "G" + std::to_string(i)}, path);
    });
  for (auto& t : writers) t.join();
  // The message is built only when the check fails, so an empty error is not dereferenced.
  for (const auto& e : errors) EXPECT_FALSE(e) << *e;
  auto back = NewConfig(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Gate.front(), 'G');
  EXPECT_EQ(back->Gate.size(), 2u);  // one writer's whole record, not a mix
  for (auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(ConfigFile, RetentionSettingIsReadAndKeptOnUpdate) {
  auto path = write("config.yaml", "gate: G1\nlog_retention_days: 30\n");
  auto c = NewConfig(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->LogRetentionDays);
  EXPECT_EQ(*c->LogRetentionDays, 30);
  ASSERT_FALSE(UpdateConfig(*c, path));
  EXPECT_EQ(NewConfig(path)->LogRetentionDays, 30);
  // Without the key the optional stays empty, which keeps "not set" apart from a 0 written in the
  // file.
  EXPECT_FALSE(NewConfig(write("plain.yaml", "gate: G1\n"))->LogRetentionDays);
}

// Numbers past what their users' clock arithmetic holds are replaced, each
// with its own error, and the record then no longer stands for the file.
TEST_F(ConfigFile, NumbersOutOfRangeAreReplacedAndReported) {
  // One row: the lines added after a fixed gate line and what must be read from them. Fields the
  // text does not mention are expected as 0, or as an empty optional for the retention.
  struct Case {
    std::string text;
    int64_t timeout, renewRate;
    std::optional<int64_t> retention;
    const char* problem;  // nullptr: whole
  };
  // The second row sits exactly on the three upper limits, which are still accepted. Of the two
  // oversized timeouts, 9223372036854775807 fits int64_t and is replaced by 5, while
  // 99999999999999999999 does not fit, cannot be decoded and leaves 0.
  const Case cases[] = {
      {"timeout: 10\nrenew_rate: 3600\nlog_retention_days: 30\n", 10, 3600, 30, nullptr},
      {"timeout: 3600\nrenew_rate: 2592000\nlog_retention_days: 36500\n", 3600, 2592000, 36500, nullptr},
      // 0 or less keeps its documented meaning (the client's minimum, never
      // renewed, the default retention).
      {"timeout: 0\nrenew_rate: 0\nlog_retention_days: 0\n", 0, 0, 0, nullptr},
      {"timeout: -3\nrenew_rate: -1\n", -3, -1, std::nullopt, nullptr},
      {"timeout: 9223372036854775807\n", 5, 0, std::nullopt, "timeout 9223372036854775807 s out of range (at most 3600 s), using 5 s"},
      {"renew_rate: 9223372036854775807\n", 0, 0, std::nullopt,
       "renew_rate 9223372036854775807 s out of range (at most 2592000 s), the token is not renewed"},
      {"log_retention_days: 9223372036854775807\n", 0, 0, 60,
       "log_retention_days 9223372036854775807 out of range (at most 36500), using 60"},
      {"renew_rate: 1h\n", 0, 0, std::nullopt, "yaml: cannot decode renew_rate"},
      {"timeout: 99999999999999999999\n", 0, 0, std::nullopt, "yaml: cannot decode timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = ReadConfig(write("range.yaml", "gate: G1\n" + c.text));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->config.Timeout, c.timeout);
    EXPECT_EQ(read->config.RenewRate, c.renewRate);
    EXPECT_EQ(read->config.LogRetentionDays, c.retention);
    EXPECT_EQ(read->Whole(), c.problem == nullptr);
    if (c.problem) {
      // One bad value must give exactly one problem. The text is compared as a prefix, so a
      // message may go on after the expected part.
      ASSERT_EQ(read->problems.size(), 1u);
      EXPECT_EQ(read->problems[0].rfind(c.problem, 0), 0u) << read->problems[0];
    }
    EXPECT_FALSE(read->hasExtras);
  }
  auto json = ReadConfig(write("range.json", R"({"gate":"G1","renew_rate":9223372036854775807})"));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->config.RenewRate, 0);
  EXPECT_FALSE(json->Whole());
  // All three are valid JSON numbers that int64_t cannot hold: too large, a fraction, and 2^64 -
  // 1. They count as undecodable, so the timeout stays 0 and does not become the 5 used for a
  // number out of range.
  for (const char* number : {"1e30", "2.5", "18446744073709551615"}) {
    SCOPED_TRACE(number);
    auto odd = ReadConfig(write("odd.json", std::string(R"({"gate":"G1","timeout":)") + number + "}"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->config.Timeout, 0);
    EXPECT_FALSE(odd->Whole());
  }
}

TEST_F(ConfigFile, CommentsAndOtherKeysAreExtrasOfTheRecord) {
  EXPECT_FALSE(ReadConfig(write("a.yaml", "gate: G1\nlog_retention_days: 3\n"))->hasExtras);
  EXPECT_TRUE(ReadConfig(write("b.yaml", "# one\ngate: G1\n"))->hasExtras);
  EXPECT_TRUE(ReadConfig(write("c.yaml", "gate: G1   # trailing\n"))->hasExtras);
  EXPECT_TRUE(ReadConfig(write("d.yaml", "gate: G1\nextra: k\n"))->hasExtras);
  // Both keys belong to the record, so an update would not lose them and they are no extras.
  EXPECT_FALSE(ReadConfig(write("g.yaml", "gate: G1\napi_key: k\napi_listen: 127.0.0.1\n"))->hasExtras);
  EXPECT_TRUE(ReadConfig(write("e.json", R"({"gate":"G1","extra":"k"})"))->hasExtras);
  EXPECT_FALSE(ReadConfig(write("f.json", R"({"gate":"G1"})"))->hasExtras);
}

// The CONFIG logger writes to the console only; the test reads it from a file.
class ConfigConsole : public ConfigFile {
 protected:
  void SetUp() override {
    // The base fixture goes first because the console file lies in the folder it makes.
    ConfigFile::SetUp();
    consolePath_ = dir_ / "console.txt";
    // The tests empty this file between cases while it stays open. With O_APPEND the next write
    // starts at the new end, offset 0; without it, it would land at the old offset behind a gap of
    // zero bytes.
    fd_ = ::open(consolePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
    SetConsoleFd(fd_);
  }
  void TearDown() override {
    // The logger goes back to standard output before the descriptor is closed, or a later message
    // would go to a closed number or to whatever file reuses it.
    SetConsoleFd(STDOUT_FILENO);
    ::close(fd_);
    ConfigFile::TearDown();
  }
  std::string console() const {
    std::ifstream in(consolePath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path consolePath_;
  int fd_ = -1;
};

TEST_F(ConfigConsole, EmptyOrCommentOnlyFileSaysSo) {
  // No bytes at all, comments only, and blank lines only: none of these is broken YAML, but none
  // holds a record either.
  for (const char* text : {"", "# only a comment\n\n# and another\n", "\n   \n"}) {
    SCOPED_TRACE(text);
    auto path = write("config.yaml", text);
    ::ftruncate(fd_, 0);
    EXPECT_FALSE(NewConfig(path));
    EXPECT_NE(console().find("[ERROR] [CONFIG ]: Parsing file " + path +
                             " error: the file is empty or holds only comments"),
              std::string::npos)
        << console();
  }
  // A missing file reports the read error alone.
  ::ftruncate(fd_, 0);
  EXPECT_FALSE(NewConfig((dir_ / "absent.yaml").string()));
  EXPECT_NE(console().find("Reading file"), std::string::npos);
  EXPECT_EQ(console().find("empty"), std::string::npos) << console();
}

}  // namespace
}  // namespace manless
