/*
 * Creates two named loggers on first use and lets a single set-up call switch on file output and
 * styles for both.
 */
#include "display/log_api.h"

#include <mutex>

#include "foundation/config.h"

namespace manless {

Logger UiLog() {
  // A local static is built once, even if several threads arrive together.
  static const Logger log = LoggerSync::NewSync("UI", false);
  return log;
}

Logger ServerLog() {
  static const Logger log = LoggerSync::NewSync("SERVER", false);
  return log;
}

void InitLogApi() {
  static std::once_flag once;
  std::call_once(once, [] {
    const Globals& g = GlobalValues();
    for (const Logger& log : {UiLog(), ServerLog()}) {
      log->SetWriteFilesEnable(g.GlobalLogPath, g.GlobalGateID);
      log->SetDefaultStyle();
    }
  });
}

}  // namespace manless
