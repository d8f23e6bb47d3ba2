// System commands ("sudo", "systemctl", "mv", "chmod", "journalctl") run as an
// argument vector found on PATH, never through a shell: no argument can change
// what runs. Standard input is /dev/null, so nothing waits for a keyboard.
#pragma once

#include <string>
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

// The vector joined by blanks, for log lines.
std::string CommandLine(const std::vector<std::string>& argv);

// Everything `fd` yields until end of file or a read error (a child's output).
std::string ReadToEnd(int fd);

}  // namespace manless
