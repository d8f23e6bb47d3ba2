#include "controller/controller.h"

#include "foundation/logger.h"

namespace manless {

void NewController(const Config& config) {
  (void)config;
  auto log = LoggerSync::NewSync("CONTROL", true);
  log->SetWriteFilesEnable(GlobalValues().GlobalLogPath, GlobalValues().GlobalGateID);
  log->SetDefaultStyle();
}

}  // namespace manless
