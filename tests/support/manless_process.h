// Starts the real build/manless on the bench in a temporary working folder
// (config.yaml, MANLESS_ROOT with the GPIO register file, USB bench folder,
// ALSA null device) and reads its console lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace manless::testing {

struct BenchConfig {
  std::string baseUrl;
  std::string userName = "gate-user";
  std::string password = "gate-secret";
  int timeout = 3;
  int renewRate = 0;
  int location = 7;
  std::string gate = "G01";
  std::string apiKey;     // written when set
  std::string apiListen;  // written when set
};

// The folder of the spoken prompt set (the build's media/, else the project's
// media/), or empty when none was generated.
std::string MediaDir();
// The sanitizer report among a process's console lines (UBSan writes to
// standard error), from its first line to the end; empty when there is none.
std::string ConsoleSanitizerReport(const std::vector<std::string>& lines);

class StandIns;

class ManlessProcess {
 public:
  // A fresh temporary folder, removed again at the end; or `base`, emptied
  // first and kept afterwards (the bench runner).
  ManlessProcess();
  explicit ManlessProcess(const std::filesystem::path& base);
  ~ManlessProcess();
  ManlessProcess(const ManlessProcess&) = delete;
  ManlessProcess& operator=(const ManlessProcess&) = delete;

  const std::filesystem::path& WorkDir() const { return work_; }
  const std::filesystem::path& Root() const { return root_; }      // MANLESS_ROOT
  const std::filesystem::path& UsbDir() const { return usb_; }     // MANLESS_USB_BENCH
  const std::filesystem::path& ConsoleFile() const { return console_; }
  pid_t Pid() const { return pid_; }
  std::filesystem::path GpioFile() const { return root_ / "dev" / "gpiomem"; }

  void WriteConfig(const BenchConfig& config);
  // Extra or replaced environment for the child (empty value = set empty).
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  void UnsetEnv(const std::string& name) { unset_.push_back(name); }

  // Runs `binary` instead of the build's own executable, behind the words of
  // `prefix` (an emulator and its options, e.g. another architecture's build
  // under qemu-user). Call before Start.
  void SetCommand(std::string binary, std::vector<std::string> prefix = {}) {
    binary_ = std::move(binary);
    prefix_ = std::move(prefix);
  }

  void Start();
  bool Running();
  // Exit status once the process ended within the time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  void Kill();

  // Console output with colour sequences removed, one entry per line.
  std::vector<std::string> Lines() const;
  // Waits for a line containing `text` (after the first `from` lines); returns
  // its index or -1 on time-out.
  int WaitForLine(const std::string& text, std::chrono::milliseconds timeout, int from = 0) const;
  // Index of the first line containing `text`, or -1.
  int FindLine(const std::string& text, int from = 0) const;
  // All lines as one text, for failure messages.
  std::string Dump() const;
  // The recording stand-ins for sudo, systemctl, journalctl, mv and chmod
  // that go first on the controller's PATH: a test never runs the machine's
  // own service commands.
  StandIns& SystemCommands() { return *standIns_; }
  // Reports a sanitizer build of the controller wrote (empty when none); a
  // report fails the test when the process object goes.
  std::string SanitizerReports() const;

 private:
  std::filesystem::path work_, root_, usb_, console_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> unset_;
  std::string binary_ = MANLESS_BINARY;
  std::vector<std::string> prefix_;
  void prepare(const std::filesystem::path& base);

  std::unique_ptr<StandIns> standIns_;
  bool keep_ = false;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A loopback port for a server that starts later, in another process: the
// port stays bound here (not listening) for the life of the object, so no
// other test, under ctest -j, can be handed it in the meantime, while a
// server binding 127.0.0.1 on it with SO_REUSEADDR (the local API does)
// still can. Picking a "free" port and closing it again would race.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Removes ESC[...m sequences.
std::string StripAnsi(const std::string& s);

}  // namespace manless::testing
