/*
 * Reads CPU, memory and temperature figures from system files, reports them and the gate's input
 * states to the cloud and display, and restarts the display program when system memory runs high.
 * Free functions turn file text into numbers, and the reporter's methods pass these on as a value
 * paired with an error, stopping at the first error. CPU load is a difference between two samples,
 * so the last sample is kept under a mutex and replaced by every successful reading. A periodic
 * job sends the resource figures, callers push the indicator states, and the memory check runs as
 * a background task. An enabled but absent printer ends the process once the call for help has
 * gone out.
 */
#include "maintenance/health.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cloud/client.h"
#include "display/display_codes.h"
#include "display/ui.h"
#include "foundation/format.h"
#include "foundation/strings.h"
#include "foundation/timeutil.h"

namespace manless {

using namespace std::chrono_literals;

namespace {

// The periodic job recognises this error by its text, so every path that reports a missing
// connection must return this constant.
constexpr const char* kNoInternet = "no internet connection";
constexpr const char* kPrinterHelpType = "emergency_printerdisconnected";

// Reads to the end of the stream instead of asking for the size first, since files under /proc
// report a size of 0.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", Err(Sprintf("open %s: %s", path, std::strerror(errno)))};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {"", Err(Sprintf("read %s: failed", path))};
  return {buf.str(), std::nullopt};
}

std::string boolText(bool v) { return v ? "true" : "false"; }

}  // namespace

// Sizes in the text are in kB and the results in bytes. With total 8000, free 1000, buffers 200,
// cached 3000 and reclaimable 300 kB, 4500 kB count as not used and 3500 kB as used.
Result<MemoryStat> ParseMeminfo(const std::string& text) {
  uint64_t total = 0, memFree = 0, buffers = 0, cached = 0, reclaimable = 0;
  bool haveTotal = false, haveFree = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    uint64_t kb = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
    // The whole key is compared, so "SwapCached" is not taken for "Cached".
    if (key == "MemTotal") {
      total = kb * 1024;
      haveTotal = true;
    } else if (key == "MemFree") {
      memFree = kb * 1024;
      haveFree = true;
    } else if (key == "Buffers") {
      buffers = kb * 1024;
    } else if (key == "Cached") {
      cached = kb * 1024;
    } else if (key == "SReclaimable") {
      reclaimable = kb * 1024;
    }
  }
  if (!haveTotal || !haveFree) return {{}, Err("meminfo without MemTotal or MemFree")};
  uint64_t notUsed = memFree + buffers + cached + reclaimable;
  // The values are unsigned, so a sum above the total would wrap round to a huge used figure; free
  // memory alone is taken instead.
  if (notUsed > total) notUsed = memFree;
  return {{total, total - notUsed}, std::nullopt};
}

std::vector<CpuTimes> ParseProcStat(const std::string& text) {
  std::vector<CpuTimes> cores;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // "cpu0 user nice system idle iowait irq softirq steal ..."; the "cpu "
    // total line is skipped.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    // Columns missing from a short line stay 0. Later columns are not read: they hold guest time,
    // which the kernel already counts in user and nice.
    uint64_t v[8] = {0};
    for (auto& x : v) fields >> x;
    // Waiting for I/O counts as idle. "cpu0 100 0 50 800 50 0 0 0" gives idle 850 and total 1000,
    // so busy is 150.
    uint64_t idle = v[3] + v[4];
    uint64_t total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    cores.push_back({total - idle, total});
  }
  return cores;
}

// From busy 100 of 1000 to busy 150 of 1200, the load is 50 / 200, or 25 percent. Counters that
// stand still or run backwards give 0 or 100 before the unsigned subtraction could wrap or the
// division meet a zero.
double CpuBusyPercent(const CpuTimes& before, const CpuTimes& after) {
  if (after.busy <= before.busy) return 0;
  if (after.total <= before.total) return 100;
  double p = double(after.busy - before.busy) / double(after.total - before.total) * 100;
  return p > 100 ? 100 : p;
}

// The clock is chosen from deps_, not from the parameter, which has been moved from by then; deps_
// must therefore stay declared before clock_.
HealthReporter::HealthReporter(Deps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : SystemClock()) {
  // The first CPU figure covers the time since the reporter was made.
  auto [text, err] = readFile(deps_.procStat);
  if (!err) lastCpu_ = ParseProcStat(text);
}

// Both the periodic job and the spawned tasks use this object, so they are stopped before its
// members go away.
HealthReporter::~HealthReporter() {
  if (resources_) resources_->Stop();
  tasks_.StopAndWait();
}

// Each call measures the time since the previous successful call by any caller, so an extra caller
// shortens the period the next one sees. A failed read returns before the stored sample is
// touched.
Result<std::vector<double>> HealthReporter::GetCPUUsage() {
  auto [text, err] = readFile(deps_.procStat);
  if (err) return {{}, err};
  std::vector<CpuTimes> now = ParseProcStat(text);
  if (now.empty()) return {{}, Err("no per-core figures in " + deps_.procStat)};
  std::lock_guard<std::mutex> l(cpuMu_);
  std::vector<double> out;
  // A core without an earlier sample, for example after a failed first read, is compared with an
  // empty one.
  for (size_t i = 0; i < now.size(); ++i) out.push_back(CpuBusyPercent(i < lastCpu_.size() ? lastCpu_[i] : CpuTimes{}, now[i]));
  lastCpu_ = std::move(now);
  return {out, std::nullopt};
}

Result<double> HealthReporter::GetCPUUsageAvg() {
  auto [cores, err] = GetCPUUsage();
  if (err) return {0, err};
  double sum = 0;
  for (double c : cores) sum += c;
  // GetCPUUsage returns an error instead of an empty list, so the divisor is at least 1.
  return {sum / double(cores.size()), std::nullopt};
}

Result<MemoryStat> HealthReporter::readMemory() {
  auto [text, err] = readFile(deps_.procMeminfo);
  if (err) return {{}, err};
  return ParseMeminfo(text);
}

Result<double> HealthReporter::GetMemoryUsageAvg() {
  auto [mem, err] = readMemory();
  if (err) return {0, err};
  // Both figures are cut to whole MiB before dividing, so a total below 1 MiB becomes 0 and has to
  // be refused.
  uint64_t usedMiB = mem.used / 1048576, totalMiB = mem.total / 1048576;
  if (totalMiB == 0) return {0, Err("total memory below 1 MiB")};
  return {double(usedMiB) / double(totalMiB) * 100, std::nullopt};
}

Result<double> HealthReporter::GetCPUTemperature() {
  auto [text, err] = readFile(deps_.thermalFile);
  if (err) return {0, err};
  // The line end must go, because the check below rejects anything left after the number.
  std::string value = TrimSpace(text);
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a range error.
  errno = 0;
  char* end = nullptr;
  long long milli = std::strtoll(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno == ERANGE)
    return {0, Err("invalid temperature value: " + LogSafe(value, 64))};
  // The file holds thousandths of a degree: 48250 becomes 48.25.
  return {double(milli) / 1000.0, std::nullopt};
}

Error HealthReporter::sendLog(const std::string& tag, const std::string& message) {
  if (!deps_.cloud) return Err("error send data: no cloud client");
  GateLogRecord record{tag, FormatLocalTime(clock_.WallNow(), false), message};
  if (Error err = deps_.cloud->SendLog(gate().GateID, {record})) return Err("error send data: " + *err);
  return std::nullopt;
}

// Measures before looking at the connection, so a measuring fault is reported even while offline.
// Without a connection check the report is sent anyway, whereas indicatorHandler treats a missing
// check as no network.
Error HealthReporter::sendHardwareResource() {
  auto [cpu, cpuErr] = GetCPUUsageAvg();
  if (cpuErr) return cpuErr;
  auto [memory, memErr] = GetMemoryUsageAvg();
  if (memErr) return memErr;
  auto [temperature, tempErr] = GetCPUTemperature();
  if (tempErr) return tempErr;
  if (deps_.checkInternet && !deps_.checkInternet()) return Err(kNoInternet);
  char message[160];
  std::snprintf(message, sizeof message, "{\"cpu\": %.2f, \"memory\": %.2f, \"temperature\": %.2f}", cpu, memory,
                temperature);
  return sendLog("RESOURCES", message);
}

void HealthReporter::loggerHandlerRoutine() {
  deps_.log->Info("Logger server begin");
  // A second call must not replace the running job.
  if (resources_) return;
  Executor& executor = deps_.executor ? *deps_.executor : ProcessExecutor();
  resources_ = std::make_unique<PeriodicJob>(executor, "health.resources", std::chrono::seconds(10),
                                             [this, lastError = std::string()](std::stop_token) mutable {
                                               // Errors do not stop the reports; a new measuring fault gets one line.
                                               Error err = sendHardwareResource();
                                               std::string text = err.value_or("");
                                               if (!text.empty() && text != kNoInternet && text != lastError)
                                                 deps_.log->Warn("hardware resource report failed: " + LogSafe(text));
                                               // Success stores an empty text, so the same fault is
                                               // logged again if it returns after a recovery.
                                               lastError = text;
                                             });
}

Error HealthReporter::sendIndicatorToBridge(bool loop1, bool loop2, bool limitTop, bool limitButtom, bool network,
                                            bool paymentReader, bool qrReader, bool printer, bool button1,
                                            bool button2) {
  // Nothing is sent without a network, so "network" is true in every message that leaves here.
  if (!network) return Err(kNoInternet);
  std::string message = "{\"loop_1\":" + boolText(loop1) + ",\"loop_2\":" + boolText(loop2) +
                        ",\"payment_reader\":" + boolText(paymentReader) + ",\"qr_reader\":" + boolText(qrReader) +
                        ",\"printer\":" + boolText(printer) + ",\"button_1\":" + boolText(button1) +
                        ",\"button_2\":" + boolText(button2) + ",\"limit_top\":" + boolText(limitTop) +
                        ",\"limit_down\":" + boolText(limitButtom) + ",\"network\":" + boolText(network) + "}";
  return sendLog("INDICATOR", message);
}

void HealthReporter::indicatorHandler(bool loop1, bool loop2, bool emergency, bool ticket, bool limitUp,
                                      bool limitDown) {
  const bool qr = deps_.flag ? deps_.flag->GetQRScannerState() : false;
  const bool emoney = deps_.flag ? deps_.flag->GetEmoneyScannerState() : false;
  const bool printerOn = deps_.flag ? deps_.flag->GetPrinterState() : false;
  // Without a way to look, the printer counts as present: a missing check must
  // not end the process again and again.
  const bool printer = printerOn && (!deps_.printerConnected || deps_.printerConnected());

  // A printer that is switched off in the flags raises no alarm and is reported as false; an
  // enabled one that is missing replaces the normal report with the alarm.
  if (printerOn && !printer) {
    printerDisconnected();
    return;
  }

  const bool network = deps_.checkInternet && deps_.checkInternet();
  if (deps_.ui) {
    (void)deps_.ui->Indicator({.Loop1 = loop1,
                               .Loop2 = loop2,
                               .LimitTop = limitUp,
                               .LimitBottom = limitDown,
                               .Network = network,
                               .PaymentReader = emoney,
                               .QrReader = qr,
                               .Printer = printer,
                               .Button1 = ticket,
                               .Button2 = emergency});
  }
  (void)sendIndicatorToBridge(loop1, loop2, limitUp, limitDown, network, emoney, qr, printer, ticket, emergency);
}

void HealthReporter::printerDisconnected() {
  // Indicator reports overlap; one operator call per disconnection is enough.
  if (printerAlarm_.exchange(true)) return;
  // Clears the flag on every return, so after a failed call for help the next indicator report can
  // try again.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{printerAlarm_};

  // Everything but the printer is set to true, so the printer stands out as the one fault.
  if (deps_.ui) {
    (void)deps_.ui->Indicator({.Loop1 = true,
                               .Loop2 = true,
                               .LimitTop = true,
                               .LimitBottom = true,
                               .Network = true,
                               .PaymentReader = true,
                               .QrReader = true,
                               .Printer = false,
                               .Button1 = true,
                               .Button2 = true});
    (void)deps_.ui->Alert(kAlertPrinterDisconnected);
  }
  deps_.log->Error("printer disconnected");
  HealthGate g = gate();
  Error err = deps_.cloud ? deps_.cloud->AskHelp({
                                .GateID = g.GateID,
                                .Type = kPrinterHelpType,
                                .Title = Sprintf("Printer tidak terhubung pada %s %s", g.Name, g.LocationName),
                                .Message = Sprintf("Segera lakukan pengecekan pada %s %s", g.Name, g.LocationName),
                                .Date = FormatTimeStr(clock_.WallNow()),
                            })
                          : Err("no cloud client");
  // The process keeps running when help could not be requested; ending it here would lose the
  // retry.
  if (err) {
    deps_.log->Errorf("Help sent. ask type: %s", kPrinterHelpType);
    return;
  }
  deps_.log->Infof("Help sent. ask type: %s success", kPrinterHelpType);
  clock_.SleepFor("health.exit_pause", 100ms);
  if (deps_.exitProcess) {
    deps_.exitProcess(1);
  } else {
    // _Exit does not flush the standard streams or run destructors, so buffered output has to be
    // written out first.
    std::fflush(stdout);
    std::_Exit(1);
  }
}

void HealthReporter::StartRestartUI() {
  deps_.log->Info("UI memory check");
  tasks_.Spawn([this](std::stop_token) { restartUI(); });
}

// The lock is held through both waits, so a request arriving meanwhile is dropped, not queued. The
// vehicle check is repeated after each wait because a vehicle may have arrived during it.
void HealthReporter::restartUI() {
  std::unique_lock<std::mutex> lock(restartFEMu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    deps_.log->Warn("another restart UI process is running, skip this");
    return;
  }
  if (vehicleAtLoop1()) return;
  int64_t delay = gate().RestartFeDelay;
  deps_.log->Infof("wait for %d seconds", delay);
  std::stop_token stop = tasks_.Token();
  // A delay of 0 or less skips the wait. An interrupted sleep ends the pass before the display is
  // touched.
  if (delay > 0 && !clock_.SleepFor("health.restart_delay", stop, std::chrono::seconds(delay))) return;
  if (vehicleAtLoop1()) return;
  if (!checkMemoryUsage(kMemoryLimitMiB)) return;
  if (deps_.ui) (void)deps_.ui->RestartUIService();
  deps_.log->Info("wait for 10 seconds");
  if (!clock_.SleepFor("health.restart_settle", stop, 10s)) return;
  if (vehicleAtLoop1()) return;
  deps_.log->Info("set UI to standby");
  if (deps_.ui) (void)deps_.ui->Standby();
}

// Compares whole MiB and needs more than the limit, so usage equal to it does not count. A failed
// reading returns false, so the display is not restarted on an unknown figure.
bool HealthReporter::checkMemoryUsage(int64_t memoryLimit) {
  auto [mem, err] = readMemory();
  if (err) {
    deps_.log->Errorf("Failed to get system memory usage: %v", err);
    return false;
  }
  int64_t used = static_cast<int64_t>(mem.used / 1048576);
  deps_.log->Infof("System used memory: %d MB", used);
  if (used > memoryLimit) {
    deps_.log->Warnf("System memory usage too high: %d MB. Try to restart frontend system", used);
    return true;
  }
  return false;
}

}  // namespace manless
