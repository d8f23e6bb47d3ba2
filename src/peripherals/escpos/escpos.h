// ESC/POS job builder for the USB thermal printer: commands and text are
// collected in memory and sent in one transfer, with the device open only for
// that transfer. It sends no initialise command of its own, so the caller sets
// every mode it relies on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/format.h"
#include "peripherals/usb/usb_bus.h"

namespace manless::escpos {

// Longest QR content whose length still fits the 16-bit store-data length.
inline constexpr size_t kMaxQrContent = 65532;

class Writer {
 public:
  Writer(uint16_t vid, uint16_t pid, int cfgNum, int intfNum, int intfAlt,
         std::shared_ptr<UsbBus> bus = DefaultUsbBus());

  void SetUpsideDown(bool active);  // ESC { n
  void SetBold(bool active);        // ESC E n
  // "left", "center" or "right" (exactly so); anything else appends nothing.
  void SetAlign(std::string_view align);  // ESC a n
  void SetLeftMargin(double inch);        // GS L nL nH, 1/180 inch units
  void SetAreaWidth(double inch);         // GS W nL nH, 1/180 inch units
  void SetCharCode(uint8_t code);         // ESC t n

  // Text in IBM code page 437. A text that code page cannot hold (or that is
  // not UTF-8) appends nothing at all and returns the conversion error.
  Error Text(std::string_view a);
  Error Textln(std::string_view a);
  template <typename... A>
  Error Textf(std::string_view format, A&&... values) {
    return Text(Sprintf(format, std::forward<A>(values)...));
  }
  void NewLine();

  // QR symbol (model 2, error correction H) of `content` taken as raw bytes,
  // `size` dots per module. Content longer than kMaxQrContent appends nothing.
  void Qr(std::string_view content, uint8_t size);
  void Print(uint8_t feed);  // ESC d n: print and feed n lines
  void Cut();                // ESC m: partial cut

  const std::vector<uint8_t>& Done() const { return buffer_; }
  // Sends `data` to the printer in one OUT transfer to endpoint 1, which may
  // take at most the write time limit (kUsbWriteTimeLimit unless set).
  Error WriteRaw(std::span<const uint8_t> data);
  void SetWriteTimeLimit(std::chrono::milliseconds limit) { writeLimit_ = limit; }

  bool UpsideDown() const { return upsideDown_; }

 private:
  void append(std::initializer_list<uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes); }

  std::vector<uint8_t> buffer_;
  uint16_t vid_;
  uint16_t pid_;
  int cfgNum_;
  int intfNum_;
  int intfAlt_;
  bool upsideDown_ = false;
  std::chrono::milliseconds writeLimit_ = kUsbWriteTimeLimit;
  std::shared_ptr<UsbBus> bus_;
};

Writer NewWriter(uint16_t vid, uint16_t pid, int cfgNum, int intfNum, int intfAlt,
                 std::shared_ptr<UsbBus> bus = DefaultUsbBus());

// UTF-8 to code page 437 with a converter of its own; the error text on
// failure.
Error ToCodePage437(std::string_view utf8, std::string& out);

}  // namespace manless::escpos
