// Process entry: read config.yaml, set the process-wide values, log the
// banner and hand over to the controller's start-up, which serves the local
// API for the life of the process.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "controller/controller.h"
#include "foundation/config.h"
#include "foundation/executor.h"
#include "foundation/log_retention.h"
#include "foundation/logger.h"
#include "foundation/version.h"

int main() {
  using namespace manless;
  ::umask(022);

  auto config = NewConfig("config.yaml");
  if (!config) {
    // Without the gate id and the cloud login there is nothing to run.
    std::fprintf(stderr, "manless: cannot start without a readable config.yaml in the working directory\n");
    return 2;
  }

  Globals& g = GlobalValues();
  g.GlobalGateID = config->Gate;
  g.GlobalLogPath = "./log_files";
  g.GlobalSTILogPath = "./log_STI";
  std::error_code ec;
  std::filesystem::create_directories(g.GlobalLogPath, ec);
  std::filesystem::create_directories(g.GlobalSTILogPath, ec);

  auto log = LoggerSync::NewSync("MAIN", false);
  log->SetWriteFilesEnable(g.GlobalLogPath, g.GlobalGateID);
  log->Info(std::string("manless ver") + kVersion);
  log->Info(std::string("change log: ") + kChangeLog);
  log->Info(std::string(95, '-'));

  // Old daily log files go at start and once a day, for the life of the process.
  auto retention = StartLogRetention({g.GlobalLogPath, g.GlobalSTILogPath},
                                     config->LogRetentionDays.value_or(kDefaultLogRetentionDays), log);

  NewController(*config);
  // Stops every loop and joins every thread before the statics go.
  ProcessExecutor().Close();
  return 0;
}
