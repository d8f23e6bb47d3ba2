// Health reporting: CPU load, memory use and board temperature to the cloud
// log every 10 s; the device indicators to the display and the cloud on every
// GPIO indicator report; a disconnected ticket printer raised to an operator
// and followed by a process restart; and a frontend restart after a
// transaction reset when the system's memory use has grown too high.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/periodic_job.h"
#include "foundation/error.h"
#include "foundation/flag.h"
#include "foundation/logger.h"
#include "foundation/task_group.h"

namespace manless {

class ApiClient;
class ApiUI;

// The gate values health reporting reads, copied at each use.
struct HealthGate {
  std::string GateID;
  std::string Name;
  std::string LocationName;
  int64_t RestartFeDelay = 3;  // seconds
};

// Memory figures of /proc/meminfo, in bytes.
struct MemoryStat {
  uint64_t total = 0;
  uint64_t used = 0;  // total - free - buffers - cached (with reclaimable slab)
};
Result<MemoryStat> ParseMeminfo(const std::string& text);

// Per-core jiffies of /proc/stat ("cpuN" lines only).
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
std::vector<CpuTimes> ParseProcStat(const std::string& text);
// Busy share of one core between two readings, 0..100.
double CpuBusyPercent(const CpuTimes& before, const CpuTimes& after);

class HealthReporter {
 public:
  static constexpr int64_t kMemoryLimitMiB = 900;

  struct Deps {
    Logger log;                              // the controller's logger
    Clock* clock = nullptr;                  // SystemClock() when none
    // Runs the periodic report (on its clock, which is `clock`'s in tests);
    // the process's executor when none.
    Executor* executor = nullptr;
    std::shared_ptr<ApiUI> ui;
    std::shared_ptr<ApiClient> cloud;        // SendLog, AskHelp
    Flag* flag = nullptr;                    // feature switches
    std::function<HealthGate()> gate;
    std::function<bool()> checkInternet;     // the connectivity check
    std::function<bool()> vehicleAtLoop1;    // loop1 or loop1CV
    std::function<bool()> printerConnected;  // the printer's connection check
    std::function<void(int)> exitProcess;    // ends the process with the status
    std::string procStat = "/proc/stat";
    std::string procMeminfo = "/proc/meminfo";
    std::string thermalFile = kThermalFile;
  };

  explicit HealthReporter(Deps deps);
  static constexpr const char* kThermalFile = "/sys/class/thermal/thermal_zone0/temp";
  ~HealthReporter();
  HealthReporter(const HealthReporter&) = delete;
  HealthReporter& operator=(const HealthReporter&) = delete;

  // Logs "Logger server begin" and sends the resources every 10 s.
  void loggerHandlerRoutine();
  Error sendHardwareResource();

  Result<std::vector<double>> GetCPUUsage();
  Result<double> GetCPUUsageAvg();
  Result<double> GetMemoryUsageAvg();
  Result<double> GetCPUTemperature();

  // The GPIO indicator callback (input levels, true = active); runs on the
  // caller's task.
  void indicatorHandler(bool loop1, bool loop2, bool emergency, bool ticket, bool limitUp, bool limitDown);
  Error sendIndicatorToBridge(bool loop1, bool loop2, bool limitTop, bool limitButtom, bool network,
                              bool paymentReader, bool qrReader, bool printer, bool button1, bool button2);

  // End of every transaction reset: logs "UI memory check" and runs
  // restartUI on a background task.
  void StartRestartUI();
  void restartUI();
  bool checkMemoryUsage(int64_t memoryLimit);

  bool Idle() const { return tasks_.Idle(); }

 private:
  Result<MemoryStat> readMemory();
  Error sendLog(const std::string& tag, const std::string& message);
  bool vehicleAtLoop1() const { return deps_.vehicleAtLoop1 && deps_.vehicleAtLoop1(); }
  HealthGate gate() const { return deps_.gate ? deps_.gate() : HealthGate{}; }
  void printerDisconnected();

  Deps deps_;
  Clock& clock_;

  std::mutex cpuMu_;
  std::vector<CpuTimes> lastCpu_;

  std::mutex restartFEMu_;  // one frontend restart at a time
  std::atomic<bool> printerAlarm_{false};  // one printer emergency at a time

  std::unique_ptr<PeriodicJob> resources_;  // the report every ten seconds
  TaskGroup tasks_;  // last: its tasks end before the rest goes
};

}  // namespace manless
