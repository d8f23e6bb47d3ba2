// The register block: backend choice, the bench mirror word, pull-up
// sequences of both chip families and the family rule.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "bench_gpio.h"
#include "gpio/gpio_block.h"

namespace manless::testing {
namespace {

// Records every write; reads return what was written (or a preset).
class RecordingBlock : public GpioBlock {
 public:
  // An offset that was neither preset nor written reads as 0, because the map creates its entry on
  // first access. Reads leave no trace in writes, so the order checks below see stores only.
  uint32_t Read(uint32_t offset) override { return regs[offset]; }
  void Write(uint32_t offset, uint32_t value) override {
    writes.emplace_back(offset, value);
    regs[offset] = value;
  }
  std::map<uint32_t, uint32_t> regs;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
};

// Gives each test a fresh directory and removes it afterwards, so files made by one test can't
// decide which backend or error another one sees.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/manless-gpioblk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // With an error code, a failed cleanup doesn't throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

using GpioBlockTest = TempRoot;

TEST_F(GpioBlockTest, RegularFileIsTheBenchAndMirrorsOutputs) {
  BenchGpio bench(root_);
  bench.SetWord(BenchGpio::kOutputOffset, 1u << 31);  // someone else's bit stays
  auto [block, err] = OpenGpioBlock(bench.Path());
  ASSERT_FALSE(err) << *err;
  EXPECT_TRUE(block->IsBench());

  block->SetOutput(5, true);
  // The set word keeps just the last mask written, so the state of the pins has to be read from
  // the mirror word, where bits 31 and 5 are now both set.
  EXPECT_EQ(bench.Word(0x1C), 1u << 5);  // GPSET0
  EXPECT_EQ(bench.Outputs(), (1u << 31) | (1u << 5));
  block->SetOutput(7, true);
  block->SetOutput(5, false);
  EXPECT_EQ(bench.Word(0x28), 1u << 5);  // GPCLR0
  EXPECT_EQ(bench.Outputs(), (1u << 31) | (1u << 7));

  bench.SetInput(3, true);
  // Inputs are active low: making pin 3 active clears its bit and leaves the others high,
  // 0xFFFFFFF7.
  EXPECT_EQ(block->Levels(), ~(1u << 3));
  // On the bench, the levels and the mirror word can't be overwritten through Write; both stores
  // of 0 must leave the words as they were.
  block->Write(kGPLEV0, 0);
  block->Write(kBenchOutputWord, 0);
  EXPECT_EQ(bench.Levels(), ~(1u << 3)) << "GPLEV0 written on the bench";
  EXPECT_EQ(bench.Outputs(), (1u << 31) | (1u << 7));
}

TEST_F(GpioBlockTest, CharacterDeviceIsTheDevice) {
  // /dev/zero maps like a device: the device backend, no mirror.
  auto [block, err] = OpenGpioBlock("/dev/zero");
  ASSERT_FALSE(err) << *err;
  EXPECT_FALSE(block->IsBench());
  EXPECT_EQ(block->Read(kGPLEV0), 0u);
  block->Write(kGPFSEL0, 0x12345678);
  // A mapping of /dev/zero starts as zeros and keeps what is stored, so the value reads back.
  EXPECT_EQ(block->Read(kGPFSEL0), 0x12345678u);
}

TEST_F(GpioBlockTest, OpenErrorsNameThePath) {
  std::string missing = root_ + "/dev/gpiomem";
  auto [b1, e1] = OpenGpioBlock(missing);
  EXPECT_EQ(b1, nullptr);
  ASSERT_TRUE(e1);
  EXPECT_EQ(*e1, "open " + missing + ": No such file or directory");

  std::filesystem::create_directories(root_ + "/dev");
  { std::ofstream(missing) << "short"; }
  // The path now exists but holds five bytes. Opening must still fail, and only the path in the
  // message is pinned, not its wording.
  auto [b2, e2] = OpenGpioBlock(missing);
  EXPECT_EQ(b2, nullptr);
  ASSERT_TRUE(e2);
  EXPECT_NE(e2->find(missing), std::string::npos) << *e2;
}

TEST(GpioPull, LegacySequenceClocksOnePin) {
  RecordingBlock b;
  SetPullUp(b, PullFamily::Legacy, 17);
  std::vector<std::pair<uint32_t, uint32_t>> want = {
      {kGPPUD, 2}, {kGPPUDCLK0, 1u << 17}, {kGPPUD, 0}, {kGPPUDCLK0, 0}};
  // Comparing the whole vector fixes the order too: pull value, clock on for bit 17 alone, then
  // both registers back to 0.
  EXPECT_EQ(b.writes, want);
}

TEST(GpioPull, Bcm2711SetsTwoBitsAndKeepsTheRest) {
  RecordingBlock b;
  b.regs[0xE4] = 0xFFFFFFFFu;
  // Every two-bit field starts as 10, so setting the new 01 without clearing first would give 11.
  // The right result is 0x6AAAAAA6.
  b.regs[0xE8] = 0xAAAAAAAAu;
  SetPullUp(b, PullFamily::Bcm2711, 3);   // REG0, bits 6-7
  SetPullUp(b, PullFamily::Bcm2711, 17);  // REG1, bits 2-3
  SetPullUp(b, PullFamily::Bcm2711, 31);  // REG1, bits 30-31
  EXPECT_EQ(b.regs[0xE4], (0xFFFFFFFFu & ~(3u << 6)) | (1u << 6));
  EXPECT_EQ(b.regs[0xE8], (0xAAAAAAAAu & ~(3u << 2) & ~(3u << 30)) | (1u << 2) | (1u << 30));
  for (auto [off, v] : b.writes) {
    EXPECT_TRUE(off >= 0xE4 && off <= 0xF0) << std::hex << off;
  }
}

TEST(GpioPull, OutputModeSetsOneFunctionField) {
  RecordingBlock b;
  b.regs[0x04] = 0xFFFFFFFFu;
  SetPinOutputMode(b, 19);  // GPFSEL1, bits 27-29
  // Ten pins share a register at three bits each, so pin 19 has shift 9 * 3 = 27. Its field goes
  // from 111 to 001, giving 0xCFFFFFFF.
  EXPECT_EQ(b.regs[0x04], (0xFFFFFFFFu & ~(7u << 27)) | (1u << 27));
  SetPinOutputMode(b, 5);  // GPFSEL0, bits 15-17
  EXPECT_EQ(b.regs[0x00], 1u << 15);
}

struct FamilyCase {
  // Entries each end in a NUL, so the cases with text need the s suffix to keep the bytes after
  // the first one.
  std::string compatible;
  uint32_t reg3;
  PullFamily want;
};

class GpioFamily : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(GpioFamily, Rule) {
  RecordingBlock b;
  b.regs[kGPIO_PUP_PDN_CNTRL_REG3] = GetParam().reg3;
  EXPECT_EQ(DetectPullFamily(b, GetParam().compatible), GetParam().want);
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(
    Cases, GpioFamily,
    ::testing::Values(
        // The device tree wins over the register.
        FamilyCase{"raspberrypi,4-model-b\0brcm,bcm2711\0"s, kUnimplementedRegisterMagic, PullFamily::Bcm2711},
        FamilyCase{"raspberrypi,3-model-b\0brcm,bcm2837\0"s, 0, PullFamily::Legacy},
        FamilyCase{"raspberrypi,model-zero-w\0brcm,bcm2835\0"s, 0, PullFamily::Legacy},
        FamilyCase{"raspberrypi,2-model-b\0brcm,bcm2836\0"s, 0, PullFamily::Legacy},
        // No device tree, or a board it does not name: the register decides.
        FamilyCase{"", kUnimplementedRegisterMagic, PullFamily::Legacy},
        FamilyCase{"", 0x55555555u, PullFamily::Bcm2711},
        FamilyCase{"vendor,board\0"s, 0, PullFamily::Bcm2711},
        // Only whole entries count.
        FamilyCase{"brcm,bcm2711-like\0"s, kUnimplementedRegisterMagic, PullFamily::Legacy}));

TEST_F(GpioBlockTest, DeviceTreeIsReadUnderTheRoot) {
  const std::string path = root_ + kDeviceTreeCompatiblePath;
  EXPECT_EQ(ReadDeviceTreeCompatible(path), "");
  std::filesystem::create_directories(root_ + "/proc/device-tree");
  std::string content = "raspberrypi,4-model-b\0brcm,bcm2711\0"s;
  { std::ofstream(root_ + "/proc/device-tree/compatible", std::ios::binary) << content; }
  // The missing file gave an empty string above; now the content must come back whole, embedded
  // NULs included.
  EXPECT_EQ(ReadDeviceTreeCompatible(path), content);
}

}  // namespace
}  // namespace manless::testing
