/*
 * Adapts a plain job to the executor's blocking lane, dropping the lane's stop token.
 */
#include "foundation/task.h"

#include "foundation/executor.h"

namespace manless {

bool StartTask(std::function<void()> fn) {
  return ProcessExecutor().PostBlocking([fn = std::move(fn)](std::stop_token) { fn(); });
}

}  // namespace manless
