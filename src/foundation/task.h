// Background work: every long or blocking job runs on a detached task. A task
// never takes the process down with an escaped exception; it logs and ends.
#pragma once

#include <functional>
#include <string>

namespace manless {

// False when no thread could be started (the job is dropped and logged).
bool StartTask(std::function<void()> fn);

}  // namespace manless
