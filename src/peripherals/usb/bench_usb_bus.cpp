// The USB bus of the bench: a folder DIR/vvvv:pppp per attached device. OUT
// transfers become numbered files ep<NN>-<NNNN>.bin, IN endpoints are named
// pipes ep<NN>-in carrying 8-byte reports, and an optional latency_ms file
// slows every OUT transfer down.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "foundation/format.h"
#include "foundation/strings.h"
#include "peripherals/usb/usb_bus.h"

namespace manless {
namespace {

constexpr size_t kReportSize = 8;  // HID boot-keyboard report

std::string twoDigits(int n) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", n);
  return b;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFifo(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

Error sysErr(const std::string& what) { return Err(Sprintf("usb bench: %s: %s", what, std::strerror(errno))); }

// Highest NNNN among the files "<prefix>NNNN.bin" already in `dir`, 0 if none.
int highestNumber(const std::string& dir, const std::string& prefix) {
  int highest = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - 4, 4, ".bin") != 0) continue;
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    highest = std::max(highest, std::stoi(digits));
  }
  ::closedir(d);
  return highest;
}

// Delay of every OUT transfer in ms; absent or unreadable means none.
long long latencyMs(const std::string& dir) {
  std::ifstream in(dir + "/latency_ms");
  if (!in) return 0;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text = TrimSpace(text);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) return 0;
  return std::stoll(text);
}

Error writeAll(int fd, std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysErr("write");
    off += static_cast<size_t>(n);
  }
  return {};
}

std::atomic<unsigned> tempSeq{0};

class BenchDevice final : public UsbDevice {
 public:
  BenchDevice(std::string dir, std::string id) : dir_(std::move(dir)), id_(std::move(id)) {}
  ~BenchDevice() override { Close(); }

  Error SetAutoDetachKernelDriver(bool) override { return attached(); }
  Error SetConfiguration(int) override { return attached(); }
  Error ClaimInterface(int, int) override { return attached(); }

  Error CheckEndpoint(uint8_t address) override {
    if (auto e = attached()) return e;
    if ((address & 0x80) && !isFifo(pipePath(address)))
      return Err(Sprintf("usb bench: device %s has no pipe %s", id_, pipeName(address)));
    return {};
  }

  // Opens the pipe of an IN endpoint now, so that a report written before the
  // first Read is not lost and a missing pipe shows at once.
  Error OpenPipe(uint8_t address) {
    if (fds_.count(address)) return {};
    if (auto e = CheckEndpoint(address)) return e;
    // Non-blocking open: a pipe with no writer yet must not hang the caller.
    int fd = ::open(pipePath(address).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return sysErr("open " + pipeName(address));
    fds_[address] = fd;
    return {};
  }

  Error Write(uint8_t address, std::span<const uint8_t> data, std::chrono::milliseconds timeout) override {
    if (address & 0x80) return Err("usb bench: not an OUT endpoint");
    if (auto e = attached()) return e;
    // A device slower than the caller's limit is a device that hangs: the
    // transfer gives up at the limit and nothing reaches the paper.
    const std::chrono::milliseconds delay(latencyMs(dir_));
    if (timeout.count() > 0 && delay >= timeout) {
      std::this_thread::sleep_for(timeout);
      return Err(kUsbTimeoutError);
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (auto e = attached()) return e;  // unplugged while the transfer was pending

    // The job is written under a hidden name and linked into place, so an
    // observer never sees half a job and an existing job is never overwritten.
    std::string prefix = "ep" + twoDigits(address & 0x0F) + "-";
    std::string tmp = Sprintf("%s/.%stmp-%d-%d", dir_, prefix, static_cast<int>(::getpid()),
                              static_cast<int>(tempSeq.fetch_add(1)));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return sysErr("create job file");
    Error err = writeAll(fd, data);
    if (::close(fd) != 0 && !err) err = sysErr("close job file");
    if (err) {
      ::unlink(tmp.c_str());
      return err;
    }
    int n = highestNumber(dir_, prefix) + 1;
    for (;; ++n) {
      char num[16];
      std::snprintf(num, sizeof num, "%04d", n);
      std::string target = dir_ + "/" + prefix + num + ".bin";
      if (::link(tmp.c_str(), target.c_str()) == 0) break;
      if (errno == EEXIST) continue;  // another writer took this number
      err = sysErr("link job file");
      break;
    }
    ::unlink(tmp.c_str());
    return err;
  }

  Error Read(uint8_t address, std::vector<uint8_t>& data, size_t maxLength, std::chrono::milliseconds timeout,
             std::stop_token stop) override {
    data.clear();
    if (!(address & 0x80)) return Err("usb bench: not an IN endpoint");
    if (maxLength < kReportSize)
      return Err(Sprintf("usb bench: buffer of %d bytes is shorter than a report", static_cast<int>(maxLength)));
    if (auto e = OpenPipe(address)) return e;
    int fd = fds_[address];
    std::vector<uint8_t>& pending = pending_[address];

    // A stop request from another thread wakes the poll through the wake fd.
    if (auto e = openWake()) return e;
    drainWake();
    std::stop_callback onStop(stop, [this] {
      const uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
    });

    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending.size() < kReportSize) {
      if (stop.stop_requested()) return Err(kUsbStoppedError);  // a partial report stays pending
      int waitMs = -1;
      if (timeout.count() > 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Err(kUsbTimeoutError);
        waitMs = static_cast<int>(left.count());
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int r = ::poll(p, 2, waitMs);
      if (r < 0) {
        if (errno == EINTR) continue;
        return sysErr("poll " + pipeName(address));
      }
      if (r == 0) return Err(kUsbTimeoutError);  // a partial report stays pending
      if (p[0].revents == 0) continue;            // woken for the stop check above
      uint8_t buf[kReportSize];
      ssize_t n = ::read(fd, buf, kReportSize - pending.size());
      if (n > 0) {
        pending.insert(pending.end(), buf, buf + n);
        continue;
      }
      if (n == 0) return Err(Sprintf("usb bench: end of file on %s", pipeName(address)));
      if (errno == EAGAIN || errno == EINTR) continue;
      return sysErr("read " + pipeName(address));
    }
    data.assign(pending.begin(), pending.end());
    pending.clear();
    return {};
  }

  void Close() override {
    for (auto& [addr, fd] : fds_) ::close(fd);
    fds_.clear();
    pending_.clear();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
  }

 private:
  Error openWake() {
    if (wakeFd_ >= 0) return {};
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) return sysErr("eventfd");
    return {};
  }
  void drainWake() {
    uint64_t count;
    while (::read(wakeFd_, &count, sizeof count) > 0) {
    }
  }

  Error attached() const {
    if (isDir(dir_)) return {};
    return Err(Sprintf("usb bench: device %s not attached", id_));
  }
  static std::string pipeName(uint8_t address) { return "ep" + twoDigits(address & 0x0F) + "-in"; }
  std::string pipePath(uint8_t address) const { return dir_ + "/" + pipeName(address); }

  std::string dir_;
  std::string id_;
  std::map<uint8_t, int> fds_;
  std::map<uint8_t, std::vector<uint8_t>> pending_;
  int wakeFd_ = -1;  // woken by a stop request during Read
};

class BenchBus final : public UsbBus {
 public:
  explicit BenchBus(std::string dir) : dir_(std::move(dir)) {
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  }

  UsbOpenResult Open(uint16_t vid, uint16_t pid, std::optional<uint8_t> inEndpoint) override {
    std::string id = UsbIdText(vid, pid);
    std::string path = dir_ + "/" + id;
    if (!isDir(path)) return {nullptr, std::nullopt};  // not attached
    auto dev = std::make_unique<BenchDevice>(path, id);
    if (inEndpoint) {
      if (auto e = dev->OpenPipe(*inEndpoint | 0x80)) return {nullptr, e};
    }
    return {std::move(dev), std::nullopt};
  }

  std::string Name() const override { return "bench"; }

 private:
  std::string dir_;
};

}  // namespace

std::shared_ptr<UsbBus> NewBenchUsbBus(std::string dir) { return std::make_shared<BenchBus>(std::move(dir)); }

}  // namespace manless
