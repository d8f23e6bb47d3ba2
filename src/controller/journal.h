// The controller's own journal for a period, for the logger route: journalctl
// of the service, optionally narrowed to the controller's lines by grep. Both
// run as argument vectors found on PATH (no shell), so a since, until or tag
// text from the request reaches them as one plain argument and can never
// change what runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/logger.h"
#include "maintenance/command.h"

namespace manless {

// The output of `first | second`, both run from PATH with standard input of
// `first` on /dev/null and standard error left to ours. The error names the
// stage that failed: "<command line>: exit status N" (or "signal: N", or why
// it could not start). A `second` exit status listed in `secondOk` counts as
// success (grep ends with 1 when no line matched). Past `bounds` both stages
// (and what they started) are killed and the output read so far is kept,
// with `cut` or `timedOut` set and no error.
struct PipelineResult {
  std::string output;
  Error err;
  std::vector<std::string> failed;  // argv of the stage that failed, when one did
  bool cut = false;
  bool timedOut = false;
};
PipelineResult RunPipeline(const std::vector<std::string>& first, const std::vector<std::string>& second,
                           const std::vector<int>& secondOk = {}, const OutputBounds& bounds = {});

// Journal queries that may run at once; more are answered busy. Each holds a
// worker of the local API for up to its time limit.
inline constexpr int kMaxJournalQueries = 2;

// The journal lines asked for: a service's, between two journalctl times.
struct JournalQuery {
  std::string ServiceName{};
  std::string Since{};
  std::string Until{};
  std::string Tag{};  // "all" for every line, else only the controller's
  // The answer is cut here, with a note at its end; journalctl is stopped.
  size_t MaxOutput = 1024 * 1024;
  // journalctl is stopped after this long and what it wrote is answered, with a note.
  std::chrono::milliseconds Timeout{10000};
};

// "journalctl --user -u <service> --since <since> --until <until>", its output
// whole for the tag "all", else only the lines holding "CONTROL" (grep -E).
// Logs "<service> | <since> | <until> | <tag>" and, when a command fails,
// "Error Execute command: <command line>". With kMaxJournalQueries running
// already it runs nothing and fails with "busy: ...".
Result<std::string> GrepJournalCtl(const JournalQuery& query, const Logger& log);

}  // namespace manless
