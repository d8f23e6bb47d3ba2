#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/config.h"

namespace manless {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("config-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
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
  EXPECT_FALSE(NewConfig(write("bad.yaml", "gate: [unclosed\n")));
}

TEST_F(ConfigFile, WrongTypedValueKeepsTheOthers) {
  auto c = NewConfig(write("config.yaml", "gate: G1\ntimeout: soon\nlocation: 3\n"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Gate, "G1");
  EXPECT_EQ(c->Timeout, 0);
  EXPECT_EQ(c->Location, 3);
}

TEST_F(ConfigFile, UpdateWritesKeysInOrderAndReadsBackEqual) {
  Config c{"https://cloud.example", "gate1", "secret: with colon", 10, 3600, 7, "G 01"};
  auto path = (dir_ / "config.yaml").string();
  ASSERT_FALSE(UpdateConfig(c, path));
  std::ifstream in(path);
  std::vector<std::string> keys;
  std::string line;
  while (std::getline(in, line)) keys.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "user_name", "password", "timeout", "renew_rate",
                                            "location", "gate"}));
  auto back = NewConfig(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(ConfigFile, UnwritableTargetReportsTheError) {
  Config c{"u", "n", "p", 1, 1, 1, "NEW"};
  Error err = UpdateConfig(c, (dir_ / "missing-folder" / "config.yaml").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("failed to write file: ", 0), 0u) << *err;
}

TEST_F(ConfigFile, UpdateReplacesByRenameNotInPlace) {
  auto path = write("config.yaml", "gate: OLD\n");
  // Keep a second name on the old file: an in-place rewrite would change it too.
  fs::create_hard_link(path, dir_ / "old-link.yaml");
  Config c{"u", "n", "p", 1, 1, 1, "NEW"};
  ASSERT_FALSE(UpdateConfig(c, path));
  EXPECT_EQ(NewConfig(path)->Gate, "NEW");
  EXPECT_EQ(NewConfig((dir_ / "old-link.yaml").string())->Gate, "OLD");
  for (auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace manless
