// The loggers of the peer-facing components: "UI" (display client) and
// "SERVER" (local API). The third sibling, "CLIENT", belongs to the cloud
// client (ClientLog/InitClientLog there). They exist from their first use;
// InitLogApi turns on their file output and console colours once the gate id
// and the log folder are known.
#pragma once

#include "foundation/logger.h"

namespace manless {

Logger UiLog();
Logger ServerLog();

// File output into GlobalLogPath under GlobalGateID, and the default styles,
// for "UI" and "SERVER". Only the first call has an effect (a second would
// repeat the style codes and open the log file twice).
void InitLogApi();

}  // namespace manless
