/*
 * Checks the small key="value" file that holds the current and offered versions of two components.
 * Parsing is lenient, while writing has one fixed shape that is compared byte for byte. Reading
 * creates a missing file, but an unreadable one is an error that an update must not write over.
 * The last test runs updates from two threads, which have to read, change and write as one step.
 */
#include "maintenance/version_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "maintenance_fixture.h"

namespace manless {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(VersionFile, ParsesKeyValueLines) {
  struct Case {
    std::string text;
    ManlessVersions want;
  };
  // The values are listed as ManlessCurrent, ManlessOta, FeCurrent, FeOta. The cases cover spaces
  // around "=", tabs before keys, commented, unknown and malformed lines, and carriage returns.
  // Only the first "=" splits, so fe_current_version=a=b gives "a=b", and repeated quotes are all
  // stripped from the ends.
  for (const Case& c : std::vector<Case>{
           {"fe_ota_version = \"2.0.1\"", {"", "", "", "2.0.1"}},
           {"manless_current_version=\"1.33.0\"\n\tmanless_ota_version=\"1.34.0\"\n\tfe_current_version=\"2.0.0\"\n"
            "\tfe_ota_version=\"2.0.1\"\n\t",
            {"1.33.0", "1.34.0", "2.0.0", "2.0.1"}},
           {"# fe_ota_version=\"9\"\n\nno equals sign\nunknown=\"x\"\nfe_current_version=a=b\n",
            {"", "", "a=b", ""}},
           {"manless_ota_version=\"\"\"1.0\"\"\"\r\n", {"", "1.0", "", ""}},
           {"", {}},
       }) {
    ManlessVersions v = ParseVersionManless(c.text);
    EXPECT_EQ(v.ManlessCurrent, c.want.ManlessCurrent) << c.text;
    EXPECT_EQ(v.ManlessOta, c.want.ManlessOta) << c.text;
    EXPECT_EQ(v.FeCurrent, c.want.FeCurrent) << c.text;
    EXPECT_EQ(v.FeOta, c.want.FeOta) << c.text;
  }
}

TEST(VersionFile, WritesItsFixedShapeWithMode0644) {
  TempDir dir;
  ASSERT_EQ(WriteVersionManless({"1.33.0-staging", "1.34.0", "2.0.0", "2.0.1"}, dir.path()), std::nullopt);
  std::string path = dir.path() + "/version_manless.txt";
  // Lines after the first start with a tab, and the file ends with a newline and a tab. The parser
  // has to accept this, as the second case above shows.
  EXPECT_EQ(ReadFile(path),
            "manless_current_version=\"1.33.0-staging\"\n\tmanless_ota_version=\"1.34.0\"\n\t"
            "fe_current_version=\"2.0.0\"\n\tfe_ota_version=\"2.0.1\"\n\t");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(testing::Listing(dir.path()), std::vector<std::string>{"version_manless.txt"});
}

TEST(VersionFile, MissingFileIsCreatedEmptyOnFirstRead) {
  TempDir dir;
  auto [v, err] = ReadVersionManless(dir.path());
  EXPECT_EQ(err, std::nullopt);
  // The joined text is empty only if all four fields are.
  EXPECT_EQ(v.ManlessCurrent + v.ManlessOta + v.FeCurrent + v.FeOta, "");
  EXPECT_EQ(ReadFile(dir.path() + "/version_manless.txt"),
            "manless_current_version=\"\"\n\tmanless_ota_version=\"\"\n\tfe_current_version=\"\"\n\t"
            "fe_ota_version=\"\"\n\t");
}

TEST(VersionFile, UnreadableFileIsAnErrorAndUpdateWritesNothing) {
  TempDir dir;
  // A folder where the file should be cannot be read as the file.
  std::filesystem::create_directory(dir.path() + "/version_manless.txt");
  auto [v, err] = ReadVersionManless(dir.path());
  EXPECT_TRUE(err.has_value());
  bool changed = false;
  // The callback must not run after a failed read: it would change empty values, and writing those
  // would lose the stored ones.
  EXPECT_TRUE(UpdateVersionManless([&](ManlessVersions&) { changed = true; }, dir.path()).has_value());
  EXPECT_FALSE(changed);
}

// Each thread changes a field of its own but rewrites the whole file. If reading and writing were
// not one step, one thread could put back an old value of the other's field, and the end would not
// be m49 and f49.
TEST(VersionFile, ConcurrentUpdatesKeepEachOthersValues) {
  TempDir dir;
  ASSERT_EQ(WriteVersionManless({}, dir.path()), std::nullopt);
  std::thread a([&] {
    for (int i = 0; i < 50; ++i)
      (void)UpdateVersionManless([&](ManlessVersions& v) { v.ManlessOta = "m" + std::to_string(i); }, dir.path());
  });
  std::thread b([&] {
    for (int i = 0; i < 50; ++i)
      (void)UpdateVersionManless([&](ManlessVersions& v) { v.FeOta = "f" + std::to_string(i); }, dir.path());
  });
  a.join();
  b.join();
  // Read only after both joins, when no update is running any more.
  auto [v, err] = ReadVersionManless(dir.path());
  EXPECT_EQ(v.ManlessOta, "m49");
  EXPECT_EQ(v.FeOta, "f49");
}

}  // namespace
}  // namespace manless
