#include "gpio/gpio_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "foundation/format.h"

namespace manless {

// Registers and the bench file are little-endian words; the boards and the
// bench hosts are little-endian too, so words are used as they are.
static_assert(std::endian::native == std::endian::little, "GPIO words are little-endian");

namespace {

// The real GPIO memory: volatile accesses, nothing else.
class DeviceGpioBlock final : public GpioBlock {
 public:
  explicit DeviceGpioBlock(void* base) : base_(static_cast<volatile uint32_t*>(base)) {}
  ~DeviceGpioBlock() override { ::munmap(const_cast<uint32_t*>(base_), kGpioBlockSize); }

  uint32_t Read(uint32_t offset) override { return base_[offset / 4]; }
  void Write(uint32_t offset, uint32_t value) override { base_[offset / 4] = value; }

 private:
  volatile uint32_t* base_;
};

// The bench file: the bench writes GPLEV0 from another process, so every
// access is an atomic word access; driven outputs are mirrored into 0x3C.
class BenchGpioBlock final : public GpioBlock {
 public:
  explicit BenchGpioBlock(void* base) : base_(static_cast<uint32_t*>(base)) {}
  ~BenchGpioBlock() override { ::munmap(base_, kGpioBlockSize); }

  uint32_t Read(uint32_t offset) override {
    return __atomic_load_n(&base_[offset / 4], __ATOMIC_ACQUIRE);
  }
  void Write(uint32_t offset, uint32_t value) override {
    // GPLEV0 belongs to the bench; the mirror word only changes by RMW below.
    if (offset == kGPLEV0 || offset == kBenchOutputWord) return;
    __atomic_store_n(&base_[offset / 4], value, __ATOMIC_RELEASE);
  }
  void SetOutput(uint8_t pin, bool high) override {
    GpioBlock::SetOutput(pin, high);
    uint32_t* mirror = &base_[kBenchOutputWord / 4];
    uint32_t bit = 1u << pin;
    if (high) {
      __atomic_fetch_or(mirror, bit, __ATOMIC_ACQ_REL);
    } else {
      __atomic_fetch_and(mirror, ~bit, __ATOMIC_ACQ_REL);
    }
  }
  bool IsBench() const override { return true; }

 private:
  uint32_t* base_;
};

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

void GpioBlock::SetOutput(uint8_t pin, bool high) {
  if (pin >= kGpioBankPins) return;
  Write(high ? kGPSET0 : kGPCLR0, 1u << pin);
}

std::pair<std::unique_ptr<GpioBlock>, Error> OpenGpioBlock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
  if (fd < 0) return {nullptr, Err(Sprintf("open %s: %s", path, errnoText(errno)))};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return {nullptr, Err(Sprintf("stat %s: %s", path, errnoText(err)))};
  }
  bool bench = S_ISREG(st.st_mode);
  // A short file would fault on the first access past its end.
  if (bench && st.st_size < static_cast<off_t>(kGpioBlockSize)) {
    ::close(fd);
    return {nullptr, Err(Sprintf("mmap %s: file is %d bytes, need %d", path,
                                 static_cast<int64_t>(st.st_size), kGpioBlockSize))};
  }
  void* base = ::mmap(nullptr, kGpioBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  ::close(fd);  // the mapping stays valid without the descriptor
  if (base == MAP_FAILED) return {nullptr, Err(Sprintf("mmap %s: %s", path, errnoText(err)))};
  if (bench) return {std::make_unique<BenchGpioBlock>(base), std::nullopt};
  return {std::make_unique<DeviceGpioBlock>(base), std::nullopt};
}

PullFamily DetectPullFamily(GpioBlock& block, std::string_view compatible) {
  size_t start = 0;
  while (start < compatible.size()) {
    size_t end = compatible.find('\0', start);
    if (end == std::string_view::npos) end = compatible.size();
    std::string_view entry = compatible.substr(start, end - start);
    if (entry == "brcm,bcm2711") return PullFamily::Bcm2711;
    if (entry == "brcm,bcm2835" || entry == "brcm,bcm2836" || entry == "brcm,bcm2837" ||
        entry == "brcm,bcm2710") {
      return PullFamily::Legacy;
    }
    start = end + 1;
  }
  return block.Read(kGPIO_PUP_PDN_CNTRL_REG3) == kUnimplementedRegisterMagic ? PullFamily::Legacy
                                                                            : PullFamily::Bcm2711;
}

std::string ReadDeviceTreeCompatible(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SetPullUp(GpioBlock& block, PullFamily family, uint8_t pin) {
  if (pin >= kGpioBankPins) return;
  if (family == PullFamily::Bcm2711) {
    uint32_t reg = kGPIO_PUP_PDN_CNTRL_REG0 + 4u * (pin / 16u);
    uint32_t shift = 2u * (pin % 16u);
    uint32_t v = block.Read(reg);
    v = (v & ~(3u << shift)) | (1u << shift);  // 01 = pull-up
    block.Write(reg, v);
    return;
  }
  // Legacy sequence: set the mode, clock it into the pin, then release both.
  // The chip needs 150 core cycles of set-up and hold time around the clock;
  // a few microseconds cover that on any core clock.
  constexpr auto kHold = std::chrono::microseconds(5);
  block.Write(kGPPUD, 2);  // 2 = pull-up
  std::this_thread::sleep_for(kHold);
  block.Write(kGPPUDCLK0, 1u << pin);
  std::this_thread::sleep_for(kHold);
  block.Write(kGPPUD, 0);
  block.Write(kGPPUDCLK0, 0);
}

void SetPinOutputMode(GpioBlock& block, uint8_t pin) {
  if (pin > 53) return;
  uint32_t reg = kGPFSEL0 + 4u * (pin / 10u);
  uint32_t shift = 3u * (pin % 10u);
  uint32_t v = block.Read(reg);
  v = (v & ~(7u << shift)) | (1u << shift);
  block.Write(reg, v);
}

}  // namespace manless
