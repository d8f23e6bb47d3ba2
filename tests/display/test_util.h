// Helpers for the display tests (log capture comes from test support).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "foundation/logger.h"
#include "test_files.h"

namespace manless::testing {

// Keeps the test output readable: console lines of the loggers go nowhere.
inline void QuietConsole() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  SetConsoleFd(fd);
}

}  // namespace manless::testing
