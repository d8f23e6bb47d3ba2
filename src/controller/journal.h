// The controller's own journal for a period, for the logger route: journalctl
// of the service, optionally narrowed to the controller's lines by grep. Both
// run as argument vectors found on PATH (no shell), so a since, until or tag
// text from the request reaches them as one plain argument and can never
// change what runs.
#pragma once

#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/logger.h"

namespace manless {

// The output of `first | second`, both run from PATH with standard input of
// `first` on /dev/null and standard error left to ours. The error names the
// stage that failed: "<command line>: exit status N" (or "signal: N", or why
// it could not start). A `second` exit status listed in `secondOk` counts as
// success (grep ends with 1 when no line matched).
struct PipelineResult {
  std::string output;
  Error err;
  std::vector<std::string> failed;  // argv of the stage that failed, when one did
};
PipelineResult RunPipeline(const std::vector<std::string>& first, const std::vector<std::string>& second,
                           const std::vector<int>& secondOk = {});

// The journal lines asked for: a service's, between two journalctl times.
struct JournalQuery {
  std::string ServiceName{};
  std::string Since{};
  std::string Until{};
  std::string Tag{};  // "all" for every line, else only the controller's
};

// "journalctl --user -u <service> --since <since> --until <until>", its output
// whole for the tag "all", else only the lines holding "CONTROL" (grep -E).
// Logs "<service> | <since> | <until> | <tag>" and, when a command fails,
// "Error Execute command: <command line>".
Result<std::string> GrepJournalCtl(const JournalQuery& query, const Logger& log);

}  // namespace manless
