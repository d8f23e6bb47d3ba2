// Background work for code that is not handed an executor: the job runs on
// the process executor's blocking lane (foundation/executor.h), never on a
// thread of its own. A job never takes the process down with an escaped
// exception; it logs and ends.
#pragma once

#include <functional>
#include <string>

namespace manless {

// False when the job could not be queued (the process executor is closed).
bool StartTask(std::function<void()> fn);

}  // namespace manless
