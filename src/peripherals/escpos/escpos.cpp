/*
 * Builds a print job as a byte buffer and sends bytes to the printer over USB. Commands and
 * converted text are appended in call order, so a mode has to be set before the text it is meant
 * for. WriteRaw sends the span it is given, not the buffer, so the caller passes Done(). Nothing
 * empties the buffer after sending, which makes one Writer good for one job.
 */
#include "peripherals/escpos/escpos.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace manless::escpos {
namespace {

// Inches to the printer's 1/180-inch motion units, truncated; only the low
// 16 bits go on the wire.
uint16_t inchToUnits(double inch) { return static_cast<uint16_t>(static_cast<int64_t>(inch * 180.0)); }

constexpr uint8_t kOutEndpoint = 0x01;

}  // namespace

// `out` is emptied first and filled only on success, so a failed conversion never hands back part
// of the text.
Error ToCodePage437(std::string_view utf8, std::string& out) {
  out.clear();
  iconv_t cd = ::iconv_open("CP437", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return Err(Sprintf("encoding: %s", std::strerror(errno)));
  // Code page 437 is one byte per character: never longer than the UTF-8 text.
  std::string result(utf8.size(), '\0');
  // iconv's interface wants a non-const input pointer. The call moves `in` and `outPtr` forward
  // and counts both lengths down, which the code below relies on.
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* outPtr = result.data();
  size_t outLeft = result.size();
  Error err;
  if (::iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
    // iconv stops in front of the character it cannot convert, so the bytes used up give its
    // zero-based position: of "AB€" (5 bytes) 3 remain, and the message names byte 2.
    if (errno == EILSEQ)
      err = Err(Sprintf("encoding: character not in code page 437 at byte %d",
                        static_cast<int>(utf8.size() - inLeft)));
    else if (errno == EINVAL)
      err = Err("encoding: incomplete UTF-8 sequence at end of text");
    else
      err = Err(Sprintf("encoding: %s", std::strerror(errno)));
  } else if (::iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
    err = Err(Sprintf("encoding: %s", std::strerror(errno)));
  }
  ::iconv_close(cd);
  // Checked only after iconv_close, so the converter is released on failure too.
  if (err) return err;
  // `outLeft` is the unused tail. "é" takes 2 bytes in UTF-8 and 1 in the code page, so the 2
  // reserved bytes shrink to 1.
  result.resize(result.size() - outLeft);
  out = std::move(result);
  return {};
}

Writer::Writer(uint16_t vid, uint16_t pid, int cfgNum, int intfNum, int intfAlt, std::shared_ptr<UsbBus> bus)
    : vid_(vid), pid_(pid), cfgNum_(cfgNum), intfNum_(intfNum), intfAlt_(intfAlt), bus_(std::move(bus)) {}

Writer NewWriter(uint16_t vid, uint16_t pid, int cfgNum, int intfNum, int intfAlt, std::shared_ptr<UsbBus> bus) {
  return Writer(vid, pid, cfgNum, intfNum, intfAlt, std::move(bus));
}

void Writer::SetUpsideDown(bool active) {
  upsideDown_ = active;
  append({0x1B, 0x7B, static_cast<uint8_t>(active ? 1 : 0)});
}

void Writer::SetBold(bool active) { append({0x1B, 0x45, static_cast<uint8_t>(active ? 1 : 0)}); }

void Writer::SetAlign(std::string_view align) {
  if (align == "left") append({0x1B, 0x61, 0x00});
  else if (align == "center") append({0x1B, 0x61, 0x01});
  else if (align == "right") append({0x1B, 0x61, 0x02});
}

void Writer::SetLeftMargin(double inch) {
  uint16_t n = inchToUnits(inch);
  // Low byte first: 2 inches are 360 units, 0x0168, sent as 68 01.
  append({0x1D, 0x4C, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)});
}

void Writer::SetAreaWidth(double inch) {
  uint16_t n = inchToUnits(inch);
  append({0x1D, 0x57, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)});
}

void Writer::SetCharCode(uint8_t code) { append({0x1B, 0x74, code}); }

Error Writer::Text(std::string_view a) {
  std::string encoded;
  if (auto e = ToCodePage437(a, encoded)) return e;
  buffer_.insert(buffer_.end(), encoded.begin(), encoded.end());
  return {};
}

Error Writer::Textln(std::string_view a) {
  // A failed conversion returns before the line feed, so the line leaves no blank line behind.
  if (auto e = Text(a)) return e;
  NewLine();
  return {};
}

void Writer::NewLine() { append({0x0A}); }

void Writer::Qr(std::string_view content, uint8_t size) {
  // A longer content would wrap the length and make the printer swallow the
  // rest of the job as symbol data.
  if (content.size() > kMaxQrContent) return;
  // The length also counts the three bytes 31 50 30 in front of the content. 300 bytes of content
  // give 303, 0x012F, sent as 2F 01; the longest allowed content gives 65535.
  const size_t storeLen = content.size() + 3;
  append({0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00});  // model 2
  append({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, size});        // module size
  append({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x33});        // error correction H
  append({0x1D, 0x28, 0x6B, static_cast<uint8_t>(storeLen & 0xFF), static_cast<uint8_t>((storeLen >> 8) & 0xFF),
          0x31, 0x50, 0x30});  // store data
  buffer_.insert(buffer_.end(), content.begin(), content.end());
  // Prints what the store command left in the printer, so it has to come last.
  append({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});  // print symbol
}

void Writer::Print(uint8_t feed) { append({0x1B, 0x64, feed}); }

void Writer::Cut() { append({0x1B, 0x6D}); }

Error Writer::WriteRaw(std::span<const uint8_t> data) {
  if (!bus_) return Err("usb: no bus");
  UsbOpenResult opened = bus_->Open(vid_, pid_);
  if (opened.err) return opened.err;
  if (!opened.device) return Err(Sprintf("device %s:%s not found", UsbIdText(vid_, pid_).substr(0, 4),
                                         UsbIdText(vid_, pid_).substr(5, 4)));
  UsbDevice& dev = *opened.device;
  // A kernel printer driver may hold the interface; failing to detach it is
  // not fatal, the claim below tells.
  (void)dev.SetAutoDetachKernelDriver(true);
  // Each step needs the one before it. The first error skips the rest and is the one returned,
  // while Close below runs either way.
  Error err = dev.SetConfiguration(cfgNum_);
  if (!err) err = dev.ClaimInterface(intfNum_, intfAlt_);
  if (!err) err = dev.CheckEndpoint(kOutEndpoint);
  if (!err) err = dev.Write(kOutEndpoint, data, writeLimit_);
  dev.Close();  // interface, device and context, in that order
  return err;
}

}  // namespace manless::escpos
