#include "foundation/task.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace manless {

bool StartTask(std::function<void()> fn) {
  try {
    std::thread([fn = std::move(fn)]() {
      try {
        fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "background task ended by exception: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "background task ended by unknown exception\n");
      }
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    // Out of threads: the job is lost, the caller carries on.
    std::fprintf(stderr, "cannot start background task: %s\n", e.what());
    return false;
  }
}

}  // namespace manless
