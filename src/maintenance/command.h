// System commands ("sudo", "systemctl", "mv", "chmod", "journalctl") run as an
// argument vector found on PATH, never through a shell: no argument can change
// what runs. Standard input is /dev/null, so nothing waits for a keyboard.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace manless {

struct CommandResult {
  int exitStatus = -1;  // -1 when it did not start or ended by a signal
  std::string output;   // standard output, when captured
  Error err;            // none only for exit status 0
};

// Runs argv[0] (looked up on PATH) with the other elements as arguments and
// waits for it. Standard error goes to the controller's own; standard output
// too unless `captureOutput`. The error reads "exit status N", "signal: N" or
// the reason it could not start.
CommandResult RunCommand(const std::vector<std::string>& argv, bool captureOutput = false);

// Starts argv (looked up on PATH) with `in` and `out` as its standard input
// and output (-1: /dev/null for input, ours for output). `group` -1 keeps it
// in our process group, 0 gives it one of its own, another value puts it in
// that group, so that one kill ends a whole pipeline and what it started.
// Descriptors meant for it must be close-on-exec in the parent, or another
// child keeps a pipe's end open and its reader never sees end of file.
Result<pid_t> SpawnCommand(const std::vector<std::string>& argv, int in, int out, pid_t group = -1);
// Waits for the child: its exit status (-1 when it ended by a signal or could
// not be waited for) and, unless it is 0, the error RunCommand gives.
std::pair<int, Error> ReapCommand(pid_t pid);

// The vector joined by blanks, for log lines.
std::string CommandLine(const std::vector<std::string>& argv);

// Everything `fd` yields until end of file or a read error (a child's output).
std::string ReadToEnd(int fd);

// Limits on what is read from a child: past either, reading stops.
struct OutputBounds {
  std::chrono::milliseconds timeout{0};  // 0: no time limit
  size_t maxOutput = 0;                  // 0: no size limit
};
struct BoundedOutput {
  std::string output;     // at most maxOutput bytes
  bool cut = false;       // more was there than maxOutput
  bool timedOut = false;  // the time ran out before end of file
};
// What `fd` yields until end of file, a read error, `bounds.maxOutput` bytes
// or `bounds.timeout` (one deadline for the whole read).
BoundedOutput ReadBounded(int fd, const OutputBounds& bounds);

// Ends a process group started for a command (SIGKILL) and reaps `pids`.
void KillAndReap(pid_t group, const std::vector<pid_t>& pids);

// RunCommand with a bounded read of its standard output: the command runs in
// a process group of its own, which is killed when the output is cut or the
// time runs out; that is no error, the flags say so.
struct BoundedCommandResult {
  CommandResult result;
  bool cut = false;
  bool timedOut = false;
};
BoundedCommandResult RunCommandBounded(const std::vector<std::string>& argv, const OutputBounds& bounds);

}  // namespace manless
