/*
 * Checks the exact bytes a receipt printer job is made of and how the job is sent. A Writer
 * collects commands in a buffer that Done() exposes, and WriteRaw passes such a buffer to the USB
 * bus. The tests call the writer's methods and compare the buffer, or, with the folder-backed
 * bench bus, read back the file that the job became. The last test uses the libusb bus and skips
 * itself where libusb does not work.
 */
#include "peripherals/escpos/escpos.h"

#include <gtest/gtest.h>

#include <functional>

#include "bench_dir.h"

namespace manless::testing {
namespace {

using escpos::NewWriter;
using escpos::Writer;

// The default ids serve tests that only look at the buffer: no device folder is needed until
// WriteRaw is called.
Writer benchWriter(const BenchDir& dir, uint16_t vid = 0x04b8, uint16_t pid = 0x0e15) {
  return NewWriter(vid, pid, 1, 0, 0, NewBenchUsbBus(dir.Path()));
}

// The wanted bytes are the entire buffer after one call on a new writer, so an empty list means
// that the call must append nothing.
struct CommandCase {
  std::string name;
  std::function<void(Writer&)> apply;
  std::vector<uint8_t> want;
};

TEST(EscposWriter, CommandsAppendTheirBytes) {
  BenchDir dir;
  // Margin and width are given in inches, turned into units of 1/180 inch, cut to a whole number
  // and sent low byte first. So 2.75591 * 180 = 496.06 becomes 496 = 0x01F0, sent as F0 01, and
  // 0.0099 * 180 = 1.78 becomes 1. Alignment names match in lower case only.
  const std::vector<CommandCase> cases = {
      {"upside down on", [](Writer& w) { w.SetUpsideDown(true); }, {0x1B, 0x7B, 0x01}},
      {"upside down off", [](Writer& w) { w.SetUpsideDown(false); }, {0x1B, 0x7B, 0x00}},
      {"bold on", [](Writer& w) { w.SetBold(true); }, {0x1B, 0x45, 0x01}},
      {"bold off", [](Writer& w) { w.SetBold(false); }, {0x1B, 0x45, 0x00}},
      {"align left", [](Writer& w) { w.SetAlign("left"); }, {0x1B, 0x61, 0x00}},
      {"align center", [](Writer& w) { w.SetAlign("center"); }, {0x1B, 0x61, 0x01}},
      {"align right", [](Writer& w) { w.SetAlign("right"); }, {0x1B, 0x61, 0x02}},
      {"align CENTER", [](Writer& w) { w.SetAlign("CENTER"); }, {}},
      {"align Left", [](Writer& w) { w.SetAlign("Left"); }, {}},
      {"align middle", [](Writer& w) { w.SetAlign("middle"); }, {}},
      {"align empty", [](Writer& w) { w.SetAlign(""); }, {}},
      {"margin 6 mm", [](Writer& w) { w.SetLeftMargin(0.23622); }, {0x1D, 0x4C, 0x2A, 0x00}},
      {"width 70 mm", [](Writer& w) { w.SetAreaWidth(2.75591); }, {0x1D, 0x57, 0xF0, 0x01}},
      // 400 in = 72000 units = 0x11940: only the low 16 bits are sent.
      {"width wraps", [](Writer& w) { w.SetAreaWidth(400.0); }, {0x1D, 0x57, 0x40, 0x19}},
      {"margin truncates", [](Writer& w) { w.SetLeftMargin(0.0099); }, {0x1D, 0x4C, 0x01, 0x00}},
      {"char code", [](Writer& w) { w.SetCharCode(0x10); }, {0x1B, 0x74, 0x10}},
      {"print and feed", [](Writer& w) { w.Print(5); }, {0x1B, 0x64, 0x05}},
      {"cut", [](Writer& w) { w.Cut(); }, {0x1B, 0x6D}},
      {"new line", [](Writer& w) { w.NewLine(); }, {0x0A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w = benchWriter(dir);
    c.apply(w);
    EXPECT_EQ(w.Done(), c.want);
  }
}

TEST(EscposWriter, StartsEmptyAndRecordsUpsideDown) {
  BenchDir dir;
  Writer w = benchWriter(dir);
  EXPECT_TRUE(w.Done().empty());
  EXPECT_FALSE(w.UpsideDown());
  w.SetUpsideDown(true);
  EXPECT_TRUE(w.UpsideDown());
}

TEST(EscposWriter, QrOfTwentyBytes) {
  BenchDir dir;
  Writer w = benchWriter(dir);
  const std::string content = "TKT-20240501-0000042";  // 20 bytes
  ASSERT_EQ(content.size(), 20u);
  w.Qr(content, 8);
  Bytes want;
  // The two bytes after 1D 28 6B count what follows, low byte first. For the stored data that is 3
  // fixed bytes plus 20 of content, 23 = 0x17. The size argument 8 is the last byte of the second
  // command.
  want.Hex({0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00})
      .Hex({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x08})
      .Hex({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x33})
      .Hex({0x1D, 0x28, 0x6B, 0x17, 0x00, 0x31, 0x50, 0x30})
      .Str(content)
      .Hex({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});
  EXPECT_EQ(w.Done(), want.Get());
}

TEST(EscposWriter, QrContentIsNotConverted) {
  BenchDir dir;
  Writer w = benchWriter(dir);
  w.Qr("\xC3\xA9\xE2\x82\xAC", 5);  // "é€" as UTF-8, 5 bytes
  const auto& b = w.Done();
  // Store-data header: length 5 + 3, then the UTF-8 bytes untouched.
  const std::vector<uint8_t> store = {0x1D, 0x28, 0x6B, 0x08, 0x00, 0x31, 0x50, 0x30, 0xC3, 0xA9, 0xE2, 0x82, 0xAC};
  // The first three commands take 9 + 8 + 8 = 25 bytes, so the store-data command begins at offset
  // 25.
  ASSERT_GE(b.size(), 25u + store.size());
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 25, b.begin() + 25 + store.size()), store);
}

TEST(EscposWriter, QrLengthAtTheSixteenBitLimit) {
  BenchDir dir;
  Writer w = benchWriter(dir);
  w.Qr(std::string(escpos::kMaxQrContent, 'x'), 5);
  const auto& b = w.Done();
  // The length field follows the three opening bytes of the command at offset 25, which puts it at
  // 28 and 29. Both bytes at FF mean 65535, or 65532 bytes of content plus 3.
  ASSERT_GT(b.size(), 29u);
  EXPECT_EQ(b[28], 0xFF);  // pL
  EXPECT_EQ(b[29], 0xFF);  // pH
  Writer over = benchWriter(dir);
  // One byte more would make the length 65536, whose low 16 bits are 0. Qr then appends nothing at
  // all, not even the commands that set up the code.
  over.Qr(std::string(escpos::kMaxQrContent + 1, 'x'), 5);
  EXPECT_TRUE(over.Done().empty()) << "a wrapped length would corrupt the rest of the job";
}

struct Cp437Case {
  std::string utf8;
  std::vector<uint8_t> want;
};

TEST(EscposWriter, TextIsCodePage437) {
  BenchDir dir;
  // Each character becomes one byte, however many bytes it has in UTF-8. The last literal is split
  // because C is a hex digit and would otherwise be read as part of the escape.
  const std::vector<Cp437Case> cases = {
      {"Plat B 1234", {'P', 'l', 'a', 't', ' ', 'B', ' ', '1', '2', '3', '4'}},
      {"\xC3\xA9", {0x82}},            // é
      {"\xC3\x87", {0x80}},            // Ç
      {"\xC3\xBC", {0x81}},            // ü
      {"\xC3\xB1", {0xA4}},            // ñ
      {"\xC2\xA3", {0x9C}},            // £
      {"\xC2\xB0", {0xF8}},            // °
      {"\xC2\xBD", {0xAB}},            // ½
      {"\xC3\x9F", {0xE1}},            // ß
      {"\xCE\xB1", {0xE0}},            // α
      {"\xE2\x94\x80", {0xC4}},        // ─
      {"\xE2\x96\x88", {0xDB}},        // █
      {"25\xC2\xB0" "C", {'2', '5', 0xF8, 'C'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    Writer w = benchWriter(dir);
    EXPECT_FALSE(w.Text(c.utf8).has_value());
    EXPECT_EQ(w.Done(), c.want);
  }
}

TEST(EscposWriter, TextOutsideCodePage437AppendsNothing) {
  BenchDir dir;
  // Some entries begin with text that could be converted, which shows that the whole string is
  // checked before a byte is appended.
  const std::vector<std::string> bad = {
      "Harga \xE2\x82\xAC" "5",  // € is not in code page 437
      "\xE4\xB8\xAD",            // a CJK character
      "abc\xFF",                 // not UTF-8
      "abc\xC3",                 // cut-off sequence
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    Writer w = benchWriter(dir);
    // Gives the buffer some content first, so the check below also proves that a refused text
    // leaves earlier commands in place.
    w.SetBold(true);
    EXPECT_TRUE(w.Text(text).has_value());
    EXPECT_TRUE(w.Textln(text).has_value());
    EXPECT_TRUE(w.Textf("Plat : %s\n", text).has_value());
    EXPECT_EQ(w.Done(), (std::vector<uint8_t>{0x1B, 0x45, 0x01})) << "no partial text and no line feed";
    // The writer is still usable afterwards.
    EXPECT_FALSE(w.Textln("ok").has_value());
    EXPECT_EQ(w.Done(), (std::vector<uint8_t>{0x1B, 0x45, 0x01, 'o', 'k', 0x0A}));
  }
}

TEST(EscposWriter, TextlnAndTextfLineFeeds) {
  BenchDir dir;
  Writer w = benchWriter(dir);
  EXPECT_FALSE(w.Textln("A").has_value());
  EXPECT_FALSE(w.Textf("ID : %s\n", "T1").has_value());
  EXPECT_FALSE(w.Textf("%s-%d", "x", 7).has_value());
  EXPECT_FALSE(w.Textln("").has_value());
  // Textf adds no line feed of its own, so the empty Textln is what ends the x-7 line.
  EXPECT_EQ(w.Done(), Bytes().Str("A\nID : T1\nx-7\n").Get());
}

TEST(EscposWriter, WriteRawWithoutDeviceNamesTheIds) {
  BenchDir dir;
  struct Ids {
    uint16_t vid, pid;
    std::string want;
  };
  // Ids appear in the message as four lower-case hex digits with leading zeros, so 0x04B8 reads
  // 04b8 and 1 reads 0001.
  for (const Ids& c : std::vector<Ids>{{0x0a5f, 0x00d3, "device 0a5f:00d3 not found"},
                                       {0x04B8, 0x0E15, "device 04b8:0e15 not found"},
                                       {0x0000, 0x0001, "device 0000:0001 not found"}}) {
    Writer w = benchWriter(dir, c.vid, c.pid);
    w.Cut();
    auto err = w.WriteRaw(w.Done());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, c.want);
  }
}

TEST(EscposWriter, WriteRawSendsTheWholeJobAsOneFile) {
  BenchDir dir;
  // The bench bus finds a device by a folder named after its two ids, so this stands for plugging
  // the printer in.
  dir.AddDevice("04b8:0e15");
  Writer w = benchWriter(dir);
  w.SetAlign("center");
  ASSERT_FALSE(w.Textln("TIKET").has_value());
  w.Cut();
  ASSERT_FALSE(w.WriteRaw(w.Done()).has_value());
  // Exactly one file means that the job went out in a single transfer and was not split by
  // command.
  EXPECT_EQ(dir.Files("04b8:0e15"), (std::vector<std::string>{"ep01-0001.bin"}));
  EXPECT_EQ(ReadBytes(dir.Device("04b8:0e15") + "/ep01-0001.bin"),
            Bytes().Hex({0x1B, 0x61, 0x01}).Str("TIKET\n").Hex({0x1B, 0x6D}).Get());
}

TEST(EscposWriter, LibusbWithoutDeviceReportsNotFound) {
  // Ids no real device uses; the board under test may have no USB at all.
  Writer w = NewWriter(0xfffe, 0xfffd, 1, 0, 0, NewLibusbBus());
  auto err = w.WriteRaw(w.Done());
  ASSERT_TRUE(err.has_value());
  // Any other error means that libusb itself could not be used on this machine, which says nothing
  // about the writer, so the test is skipped and not failed.
  if (*err != "device fffe:fffd not found") GTEST_SKIP() << "libusb unavailable here: " << *err;
  // A second round trips the same way: nothing was left open by the first.
  EXPECT_EQ(w.WriteRaw(w.Done()).value_or(""), "device fffe:fffd not found");
}

}  // namespace
}  // namespace manless::testing
