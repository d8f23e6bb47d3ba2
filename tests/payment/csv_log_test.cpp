// Settlement and failed-transaction files in temporary folders, including
// the faults that must not lose a row: a full disk, a failed rename.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "payment/csv_log.h"
#include "test_files.h"

namespace manless {
namespace {

namespace fs = std::filesystem;
using manless::testing::LogCapture;
using manless::testing::TempDir;

// A missing file reads as an empty string, just like an empty file, so a test that cares about the
// difference must check that the file exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The stream is a temporary, so the text is flushed and the file
// closed when the statement ends.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sorted because the order of directory_iterator is unspecified. Comparing the whole list shows up
// temporary copies that a rewrite left behind.
std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The settlement contains a comma and so needs quotes in the file, and the empty QR field checks
// that a column without a value is kept.
GateOutData row(const std::string& trx) {
  return {"G1", trx, "0500aa,bb", "BCA FLAZZ Card", "6032984012345678", "B 1234 XY", "2026-01-02 03:04:05",
          "", "15000", "0", "15000"};
}

const std::string kHeader = "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,"
                            "AmountTotal\n";
// The line that row(trx) must become, spelled out by hand and not built with CsvRecord, so an
// error in the writer cannot hide on both sides. Change it together with row().
std::string rowText(const std::string& trx) {
  return "G1," + trx + ",\"0500aa,bb\",BCA FLAZZ Card,6032984012345678,B 1234 XY,2026-01-02 03:04:05,,15000,0,15000\n";
}

// Holds the size limit of files this process writes, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // SIGXFSZ ends the process by default. With the signal ignored, a write beyond the limit fails
    // with an error instead, which is what the code under test has to handle. It is ignored before
    // the limit is lowered.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undone in reverse order, so the low limit is never in force together with the default signal
  // action. The limit holds for the whole process, so an instance should live no longer than the
  // write it is meant for.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int);
};

TEST(CsvRecord, QuotesOnlyWhatNeedsIt) {
  // Pairs of a field and its text in the file. A comma, quote, line break, leading blank or the
  // field \. brings quotes, and a quote inside is doubled. Empty fields and trailing blanks stay
  // bare.
  const std::pair<std::string, std::string> table[] = {
      {"plain", "plain"},          {"", ""},
      {"a,b", "\"a,b\""},          {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},      {"\ttab", "\"\ttab\""},
      {"trail ", "trail "},        {"\\.", "\"\\.\""},
  };
  for (const auto& [field, text] : table) EXPECT_EQ(CsvRecord({field}), text + "\n") << field;
  EXPECT_EQ(CsvRecord({"a", "", "b,c"}), "a,,\"b,c\"\n");
}

TEST(CsvParse, ReadsWhatTheWriterWrites) {
  const std::vector<std::vector<std::string>> records = {
      {"h1", "h2", "h3"}, {"a,b", "say \"hi\"", "two\r\nlines"}, {"", " lead", "x"}};
  // The records hold commas, quotes, a line break, an empty field and a leading space, so reading
  // them back covers the quoting in both directions.
  std::string text;
  for (const auto& r : records) text += CsvRecord(r);
  // The blank lines added at the end must not become rows, so three records are still expected.
  auto [rows, err] = ParseCsv(text + "\n\n");
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].fields, records[0]);
  // CRLF inside a quoted field reads as LF, as everywhere in the file.
  EXPECT_EQ(rows[1].fields, (std::vector<std::string>{"a,b", "say \"hi\"", "two\nlines"}));
  EXPECT_EQ(rows[2].fields, records[2]);
  // begin and end are byte offsets into the raw text, with end just past the row's newline. The
  // row before this one lost a CR on reading, so offsets counted on the decoded text would be off
  // here.
  EXPECT_EQ(text.substr(rows[2].begin, rows[2].end - rows[2].begin), CsvRecord(records[2]));
}

TEST(CsvParse, RejectsMalformedFiles) {
  // The first record sets the width, so c,d,e is refused after a,b. The others are a quote that is
  // never closed, a quote inside a bare field, and text after a closing quote, which gets the same
  // message as the unclosed one.
  const std::pair<const char*, const char*> table[] = {
      {"a,b\nc,d,e\n", "wrong number of fields"},
      {"a,b\n\"c,d\n", "extraneous or missing \" in quoted-field"},
      {"a,b\nc\"x,d\n", "bare \" in non-quoted-field"},
      {"a,b\n\"c\"x,d\n", "extraneous or missing \" in quoted-field"},
  };
  for (const auto& [text, what] : table) {
    auto [rows, err] = ParseCsv(text);
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err->find(what), std::string::npos) << *err;
  }
}

// The order of the members matters: the service is built from the path and the log, and the path
// from the folder, so each must be declared before its user.
class FailedTransactionFile : public ::testing::Test {
 protected:
  TempDir dir_;
  LogCapture log_{"CONTROL"};
  std::string path_ = dir_.path() + "/log_failed_transaction.csv";
  LogCSVService svc_{path_, log_.log()};
};

TEST_F(FailedTransactionFile, HeaderOnceThenRowsAppended) {
  EXPECT_TRUE(log_.Has("LogCSVService initialized with file path: " + path_));
  ASSERT_FALSE(svc_.WriteData(row("T1")));
  ASSERT_FALSE(svc_.WriteData(row("T2")));
  EXPECT_EQ(readAll(path_), kHeader + rowText("T1") + rowText("T2"));
  // The log shows the settlement without the quotes it has in the file.
  EXPECT_TRUE(log_.HasPrefix("LogCSVService save data success: G1,T1,0500aa,bb,"));
}

TEST_F(FailedTransactionFile, RemoveLastRowKeepsTheRest) {
  ASSERT_FALSE(svc_.SaveData(row("T1")));
  ASSERT_FALSE(svc_.SaveData(row("T2")));
  ::chmod(path_.c_str(), 0640);
  ASSERT_FALSE(svc_.RemoveLastData());
  EXPECT_EQ(readAll(path_), kHeader + rowText("T1"));
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The row is removed by putting a new file in place of the old one, so the mode has to be
  // carried over to the copy.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(folderEntries(dir_.path()), std::vector<std::string>{"log_failed_transaction.csv"});

  ASSERT_FALSE(svc_.RemoveLastData());
  EXPECT_EQ(readAll(path_), kHeader);
  // The header does not count as a record: with no rows left the call reports an error and leaves
  // the header standing.
  EXPECT_EQ(svc_.RemoveLastData(), "no records found");
  EXPECT_EQ(readAll(path_), kHeader);
}

TEST_F(FailedTransactionFile, RemoveLastRowErrors) {
  // A missing file gives the system's error, while an empty one gives "no records found", so a
  // caller can tell the two apart.
  auto missing = svc_.RemoveLastData();
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("No such file or directory"), std::string::npos) << *missing;

  writeFile(path_, "");
  EXPECT_EQ(svc_.RemoveLastData(), "no records found");

  // A file the companion service or a person broke is left as it is.
  const std::string broken = kHeader + "G1,\"unterminated\n";
  writeFile(path_, broken);
  EXPECT_TRUE(svc_.RemoveLastData());
  EXPECT_EQ(readAll(path_), broken);
}

TEST_F(FailedTransactionFile, FailedReplacementLosesNoPendingExit) {
  for (const char* trx : {"T1", "T2", "T3"}) ASSERT_FALSE(svc_.SaveData(row(trx)));
  const std::string before = readAll(path_);

  // Stands in for the final step of the replacement. By then the shorter copy has been written, so
  // the test also checks that it is deleted again and that the old file is untouched.
  svc_.SetRenameForTest([](const char*, const char*) {
    errno = EIO;
    return -1;
  });
  auto err = svc_.RemoveLastData();
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("rename"), std::string::npos) << *err;
  EXPECT_EQ(readAll(path_), before);
  EXPECT_EQ(folderEntries(dir_.path()), std::vector<std::string>{"log_failed_transaction.csv"});

  {
    // The disk fills while the shorter copy is written.
    FileSizeLimit full(64);
    // The real rename is back, so the failure comes from writing. The header alone takes 99 bytes,
    // so a copy limited to 64 cannot be completed.
    svc_.SetRenameForTest(::rename);
    EXPECT_TRUE(svc_.RemoveLastData());
  }
  EXPECT_EQ(readAll(path_), before);
  EXPECT_EQ(folderEntries(dir_.path()), std::vector<std::string>{"log_failed_transaction.csv"});
}

TEST_F(FailedTransactionFile, WriteFailureIsReportedAndLeavesNoHalfRow) {
  ASSERT_FALSE(svc_.SaveData(row("T1")));
  const std::string before = readAll(path_);
  {
    // Room for part of the row only.
    FileSizeLimit full(before.size() + 20);
    // The limit lets 20 bytes through, up to G1,T2,"0500aa,bb",BC, and then the write fails. Those
    // bytes must be taken off again, or the row of T3 would be joined to half a row.
    auto err = svc_.SaveData(row("T2"));
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("write"), std::string::npos) << *err;
  }
  EXPECT_EQ(readAll(path_), before);
  ASSERT_FALSE(svc_.SaveData(row("T3")));
  EXPECT_EQ(readAll(path_), before + rowText("T3"));

  LogCSVService full("/dev/full", log_.log());
  EXPECT_TRUE(full.WriteData(row("T4")));
  EXPECT_TRUE(log_.HasPrefix("LogCSVService save data error: write /dev/full: No space left on device"));
}

TEST_F(FailedTransactionFile, EmptyFileGetsItsHeader) {
  // Each case brings the file into an empty state in its own way, and the same checks follow.
  struct Case {
    const char* name;
    std::function<void()> before;
  } cases[] = {
      // Emptied by the companion service, or made by someone else.
      {"existing empty file", [&] { writeFile(path_, ""); }},
      // The first write of a new file failed: the file stays, empty.
      {"failed first write",
       [&] {
         // The case before leaves rows in the file, so it is removed to make this a first write.
         // The 20 bytes allowed are too few even for the header.
         fs::remove(path_);
         FileSizeLimit full(20);
         ASSERT_TRUE(svc_.SaveData(row("T0")));
         ASSERT_TRUE(fs::exists(path_));
         ASSERT_EQ(readAll(path_), "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // The file exists but is empty, so the header must depend on the content and not on whether
    // the file had to be created.
    ASSERT_FALSE(svc_.SaveData(row("T1")));
    ASSERT_FALSE(svc_.SaveData(row("T2")));
    EXPECT_EQ(readAll(path_), kHeader + rowText("T1") + rowText("T2"));
    // So the pending row can be removed again once its exit is reported.
    ASSERT_FALSE(svc_.RemoveLastData());
    EXPECT_EQ(readAll(path_), kHeader + rowText("T1"));
  }
  // The settlement files alike.
  const std::string folder = dir_.path() + "/log_deduct/";
  fs::create_directories(folder);
  writeFile(folder + "d.csv", "");
  ASSERT_FALSE(SaveSettlementData({"T1", "", "", "", "", "", "", "", "05", ""}, folder, "d.csv", log_.log()));
  // rfind with position 0 tests for a prefix: it gives 0 only if the file starts with the header.
  EXPECT_EQ(readAll(folder + "d.csv").rfind("TrxID,TicketId,", 0), 0u);
}

TEST_F(FailedTransactionFile, RemovalKeepsOwnerGroupAndMode) {
  ASSERT_FALSE(svc_.SaveData(row("T1")));
  ASSERT_FALSE(svc_.SaveData(row("T2")));
  // Another group of this process's when it has one (the gate user's group
  // on the board), else its own.
  gid_t group = ::getegid();
  gid_t groups[64];
  // With more than 64 groups getgroups returns -1, the loop does not run and the process's own
  // group is used.
  const int n = ::getgroups(64, groups);
  for (int i = 0; i < n; ++i) {
    if (groups[i] != group) {
      group = groups[i];
      break;
    }
  }
  // As root the file is handed to another user, as the companion's file is
  // on the board.
  const bool root = ::geteuid() == 0;
  // Only a privileged process may give a file to another user, so without root the owner stays the
  // same and the group is what can differ.
  const uid_t owner = root ? 1000 : ::geteuid();
  if (root) group = 1000;
  ASSERT_EQ(::chown(path_.c_str(), owner, group), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(path_.c_str(), 0664), 0);
  ASSERT_FALSE(svc_.RemoveLastData());
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The replacement is a new file that would otherwise belong to the process that wrote it, and
  // another user of the file could lose access.
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  EXPECT_EQ(readAll(path_), kHeader + rowText("T1"));
}

TEST_F(FailedTransactionFile, RowOfOneExitIsFoundAndRemovedWhereverItIs) {
  for (const char* trx : {"T1", "T2", "T3"}) ASSERT_FALSE(svc_.SaveData(row(trx)));
  auto [found, err] = svc_.HasData("T2", "0500aa,bb");
  ASSERT_FALSE(err);
  EXPECT_TRUE(found);
  // Both the transaction and the settlement must match. The same T2 with another settlement is not
  // found, and that is no error.
  auto [other, err2] = svc_.HasData("T2", "0500ff");
  ASSERT_FALSE(err2);
  EXPECT_FALSE(other);
  ASSERT_FALSE(svc_.RemoveData("T2", "0500aa,bb"));
  // T2 stood between two others, so this shows that a row is cut from the middle with its
  // neighbours kept in order.
  EXPECT_EQ(readAll(path_), kHeader + rowText("T1") + rowText("T3"));
  EXPECT_EQ(svc_.RemoveData("T2", "0500aa,bb"), "no records found");
}

TEST_F(FailedTransactionFile, LeftoversOfAnInterruptedRewriteGoAtStart) {
  ASSERT_FALSE(svc_.SaveData(row("T1")));
  // A leftover has the file's own name followed by a dot and a suffix. The unrelated other.csv
  // must survive the cleanup.
  writeFile(path_ + ".Ab12Cd", kHeader);
  writeFile(dir_.path() + "/other.csv", "x");
  LogCSVService again(path_, log_.log());
  again.RemoveLeftovers();
  EXPECT_EQ(folderEntries(dir_.path()), (std::vector<std::string>{"log_failed_transaction.csv", "other.csv"}));
  EXPECT_EQ(readAll(path_), kHeader + rowText("T1"));
}

SettlementData settlement(const std::string& trx, const std::string& settlementText) {
  return {trx, "6032984012345678", "2026-01-02 03:04:05", "BCA FLAZZ Card", "6032984012345678",
          "15000", "0", "15000", settlementText, "2026-01-02:G1.csv"};
}

TEST(SettlementFile, CreatedWithFolderAndHeaderThenAppended) {
  TempDir dir;
  LogCapture log("CONTROL");
  const std::string folder = dir.path() + "/log_deduct/";
  ASSERT_FALSE(SaveSettlementData(settlement("T1", "05aa,bb"), folder, "2026-01-02:G1.csv", log.log()));
  ASSERT_FALSE(SaveSettlementData(settlement("T2", "05cc"), folder, "2026-01-02:G1.csv", log.log()));
  EXPECT_EQ(readAll(folder + "2026-01-02:G1.csv"),
            "TrxID,TicketId,Date,CardName,CardNumber,AmountRate,AmountFine,AmountTotal,Settlement,CodeIdentifier\n"
            "T1,6032984012345678,2026-01-02 03:04:05,BCA FLAZZ Card,6032984012345678,15000,0,15000,\"05aa,bb\","
            "2026-01-02:G1.csv\n"
            "T2,6032984012345678,2026-01-02 03:04:05,BCA FLAZZ Card,6032984012345678,15000,0,15000,05cc,"
            "2026-01-02:G1.csv\n");
  // The log line shows the fields as they are, unquoted.
  EXPECT_TRUE(log.Has("save csv file:T1,6032984012345678,2026-01-02 03:04:05,BCA FLAZZ Card,6032984012345678,15000,0,"
                      "15000,05aa,bb,2026-01-02:G1.csv"));
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The folder is made with 0755 less the umask: a umask of 022 gives 0755, one of 027 gives 0750.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] {
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }());
}

TEST(SettlementFile, RowThatDidNotReachTheDiskIsAnError) {
  LogCapture log("CONTROL");
  // Every write to /dev/full fails as on a full disk.
  auto err = SaveSettlementData(settlement("T1", "05"), "/dev/", "full", log.log());
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("No space left on device"), std::string::npos) << *err;

  TempDir dir;
  writeFile(dir.path() + "/blocker", "x");  // a file where the folder should be
  // Creating the folder fails because a plain file is in the way, and the caller must get that as
  // an error.
  EXPECT_TRUE(SaveSettlementData(settlement("T1", "05"), dir.path() + "/blocker/", "a.csv", log.log()));
}

TEST(SaveFileCsv, WritesTheBufferCreatingItsFolder) {
  TempDir dir;
  LogCapture log("CONTROL");
  const std::string out = dir.path() + "/sub/dir/out.csv";
  ASSERT_FALSE(SaveFileCsv({'a', ',', 'b', '\n'}, out, log.log()));
  EXPECT_EQ(readAll(out), "a,b\n");
  EXPECT_TRUE(log.Has("Directory created: " + dir.path() + "/sub/dir"));
  EXPECT_TRUE(log.Has("Output saved to " + out));
  // A second call replaces the content, so nothing of the longer first text may remain after the
  // c.
  ASSERT_FALSE(SaveFileCsv({'c'}, out, log.log()));
  EXPECT_EQ(readAll(out), "c");
}

}  // namespace
}  // namespace manless
