// Closes the process executor once this program's tests have run, as main
// does on the way out: the named threads of engines that ran on it (and
// have ended) are joined rather than left for the process's end.
#include <gtest/gtest.h>

#include "foundation/executor.h"

namespace manless::testing {
namespace {

class ProcessExecutorEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { ProcessExecutor().Close(); }
};

[[maybe_unused]] ::testing::Environment* const kProcessExecutorEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProcessExecutorEnvironment);

}  // namespace
}  // namespace manless::testing
