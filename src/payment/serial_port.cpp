/*
 * Opens a terminal device in raw mode at 38400 baud and moves bytes through it. Reads and writes
 * return at once, and waiting is done in poll. WaitReadable polls an eventfd beside the line,
 * which is how Wake can end the wait from another thread. Open must succeed before waiting,
 * reading or writing; both descriptors then stay open until the destructor.
 */
#include "payment/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace manless::paymentreader {

namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

SerialPort::~SerialPort() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Error SerialPort::Open(const std::string& path) {
  if (fd_ >= 0) return Err("serial port already open");
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Err(errnoText("open " + path));

  termios tio{};
  // tcgetattr fails on a descriptor that is no terminal, so a path to a plain file is refused
  // here. The error text is built before close, which may overwrite errno.
  if (::tcgetattr(fd, &tio) != 0) {
    Error err = Err(errnoText(path + ": not a serial line"));
    ::close(fd);
    return err;
  }
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Reads never wait in the driver: every wait is a poll with its own bound.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, B38400) != 0 || ::cfsetospeed(&tio, B38400) != 0 ||
      ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    Error err = Err(errnoText(path + ": cannot set line"));
    ::close(fd);
    return err;
  }
  // Raise DTR and RTS where the line has them; a pseudo-terminal has not.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIS, &lines);

  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    Error err = Err(errnoText("eventfd"));
    ::close(fd);
    return err;
  }
  // The members are set only once every required step has succeeded, so a failed Open leaves
  // IsOpen false and can be tried again.
  fd_ = fd;
  wakeFd_ = wake;
  return {};
}

SerialPort::Ready SerialPort::WaitReadable(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::Hangup;
    if (n == 0) return Ready::TimedOut;
    break;
  }
  // The wake is looked at before the data: with both ready, Woken is returned and the bytes stay
  // in the driver for the next wait. Reading the eventfd sets its counter to zero, so three Wake
  // calls before one wait end one wait, not three.
  if (fds[1].revents & POLLIN) {
    uint64_t v = 0;
    (void)!::read(wakeFd_, &v, sizeof v);
    return Ready::Woken;
  }
  if (fds[0].revents & POLLIN) return Ready::Data;
  return Ready::Hangup;  // POLLHUP, POLLERR or POLLNVAL without data
}

bool SerialPort::InputWithin(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & POLLIN);
  }
}

void SerialPort::Wake() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

Result<size_t> SerialPort::ReadAvailable(uint8_t* buf, size_t max) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, max);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, Err("EOF")};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, {}};
    return {0, Err(errnoText("read"))};
  }
}

Error SerialPort::WriteAll(const uint8_t* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd_, data + done, len - done);
    if (n > 0) {
      // A write may take only part of the data: with len 10 and 4 bytes taken, the next write
      // starts at offset 4 and sends the 6 left.
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, 1000);
      if (r > 0 && (p.revents & POLLOUT)) continue;
      if (r < 0 && errno == EINTR) continue;
      return Err("write: serial line not accepting data");
    }
    return Err(errnoText("write"));
  }
  return {};
}

void SerialPort::FlushInput() {
  if (fd_ >= 0) (void)::tcflush(fd_, TCIFLUSH);
}

}  // namespace manless::paymentreader
