// The card reader's serial line: a plain termios file descriptor (38400 8N1,
// raw, non-blocking). Works the same on a USB serial adapter and on the
// pseudo-terminal of the bench; modem-line ioctls are tried and never required.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace manless::paymentreader {

class SerialPort {
 public:
  // What a wait for input saw.
  enum class Ready { Data, Woken, Hangup, TimedOut };

  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens `path` without becoming its controlling terminal and sets the line.
  Error Open(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }

  // Waits until input is there, the line hangs up, Wake() is called or
  // `timeout` passes (negative = no limit).
  Ready WaitReadable(std::chrono::milliseconds timeout);
  // Ends a WaitReadable in progress (or the next one), from any thread.
  void Wake();
  // True when input arrives within `timeout` (Wake() is not looked at).
  bool InputWithin(std::chrono::milliseconds timeout);

  // Reads what is there, up to `max` bytes, without blocking. Returns the
  // count (0 when nothing is waiting) or an error; end of file is an error.
  Result<size_t> ReadAvailable(uint8_t* buf, size_t max);
  // Writes all of `data` (waiting for room when the driver's buffer is full).
  Error WriteAll(const uint8_t* data, size_t len);
  // Drops whatever input the driver holds.
  void FlushInput();

 private:
  int fd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends WaitReadable
};

}  // namespace manless::paymentreader
