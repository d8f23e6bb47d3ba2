/*
 * Points the fuzz targets' console logs at /dev/null and turns a failed FUZZ_CHECK into a message
 * on stderr and an abort.
 */
#include "fuzz_support.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/logger.h"

namespace manless::fuzz {

void QuietLogs() {
  static const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) SetConsoleFd(devNull);
}

void CheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

}  // namespace manless::fuzz
