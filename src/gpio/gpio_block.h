// The memory-mapped GPIO register block of a BCM283x-family board, behind one
// small interface with two backends chosen once when the block is opened:
// the real GPIO memory device, and the bench file that stands in for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.h"

namespace manless {

// Byte offsets of the 32-bit registers used here.
inline constexpr uint32_t kGPFSEL0 = 0x00;  // function select, 10 pins per register
inline constexpr uint32_t kGPSET0 = 0x1C;
inline constexpr uint32_t kGPCLR0 = 0x28;
inline constexpr uint32_t kGPLEV0 = 0x34;
// Reserved on the chip; the bench file mirrors the driven output levels here.
inline constexpr uint32_t kBenchOutputWord = 0x3C;
// Pull control of BCM2835/6/7: a global mode register and a clock register.
inline constexpr uint32_t kGPPUD = 0x94;
inline constexpr uint32_t kGPPUDCLK0 = 0x98;
// Pull control of BCM2711: 2 bits per pin, 16 pins per register (REG0..REG3).
inline constexpr uint32_t kGPIO_PUP_PDN_CNTRL_REG0 = 0xE4;
inline constexpr uint32_t kGPIO_PUP_PDN_CNTRL_REG3 = 0xF0;
// Older chips read their unimplemented registers as the ASCII text "gpio".
inline constexpr uint32_t kUnimplementedRegisterMagic = 0x6770696f;

inline constexpr size_t kGpioBlockSize = 4096;
// Pins reachable through the first bank (GPLEV0, GPSET0, GPCLR0).
inline constexpr int kGpioBankPins = 32;

class GpioBlock {
 public:
  virtual ~GpioBlock() = default;

  // 32-bit register access at a byte offset (a multiple of 4 below 4096).
  virtual uint32_t Read(uint32_t offset) = 0;
  virtual void Write(uint32_t offset, uint32_t value) = 0;

  // Drives an output pin (0..31) high through GPSET0 or low through GPCLR0.
  virtual void SetOutput(uint8_t pin, bool high);

  // The input levels of pins 0..31 in one read: bit n is GPIO n, 1 = high.
  uint32_t Levels() { return Read(kGPLEV0); }

  virtual bool IsBench() const { return false; }
};

// Maps the block at `path` (4096 bytes, shared). A regular file selects the
// bench backend, anything else the device. The error text names the path.
std::pair<std::unique_ptr<GpioBlock>, Error> OpenGpioBlock(const std::string& path);

// Which pull-up registers the chip has.
enum class PullFamily { Legacy, Bcm2711 };

// The rule: a device-tree "compatible" entry "brcm,bcm2711" means BCM2711
// registers, an entry naming bcm2835/bcm2836/bcm2837/bcm2710 means the legacy
// sequence. When the list is empty or names neither (file missing, other
// board), GPIO_PUP_PDN_CNTRL_REG3 decides: older chips read it as the
// "gpio" magic, so that value means legacy and any other value BCM2711.
// `compatible` is the raw file content (entries separated by NUL bytes).
PullFamily DetectPullFamily(GpioBlock& block, std::string_view compatible);

// Where the board names its chip, and the register block's device.
inline constexpr const char* kDeviceTreeCompatiblePath = "/proc/device-tree/compatible";
inline constexpr const char* kGpioMemPath = "/dev/gpiomem";

// Raw content of the device tree's "compatible" file at `path`, empty when unreadable.
std::string ReadDeviceTreeCompatible(const std::string& path = kDeviceTreeCompatiblePath);

// Turns on the internal pull-up of one pin (0..31), leaving its mode alone.
void SetPullUp(GpioBlock& block, PullFamily family, uint8_t pin);

// Puts one pin (0..53) in output mode (function select 001).
void SetPinOutputMode(GpioBlock& block, uint8_t pin);

}  // namespace manless
