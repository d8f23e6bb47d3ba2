/*
 * Runs programs through RunCommand and checks what comes back: the output, the exit status and the
 * error text, which is empty for a success.
 */
#include "maintenance/command.h"

#include <gtest/gtest.h>

#include "stand_ins.h"

namespace manless {
namespace {

using testing::StandIns;

TEST(RunCommand, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  // printf repeats its format for each argument left, so each of the four comes back with a bar
  // behind it. A shell would have expanded $(id) and ended the command at the semicolon.
  CommandResult r = RunCommand({"printf", "%s|", "a b", "$(id)", "x;y", "*"}, true);
  EXPECT_EQ(r.err, std::nullopt);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output, "a b|$(id)|x;y|*|");
}

TEST(RunCommand, FailuresNameTheirCause) {
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  // The cases cover a plain exit code, a shell that kills itself by its own process id, a program
  // that does not exist and an empty argument list.
  for (const Case& c : std::vector<Case>{
           {{"sh", "-c", "exit 3"}, "exit status 3"},
           {{"sh", "-c", "kill -9 $$"}, "signal: 9"},
           {{"no-such-program-manless"}, "exec: \"no-such-program-manless\": No such file or directory"},
           {{}, "exec: no command"},
       }) {
    CommandResult r = RunCommand(c.argv, true);
    EXPECT_EQ(r.err, c.err) << CommandLine(c.argv);
  }
}

TEST(RunCommand, ProgramsComeFromPath) {
  StandIns standIns;
  standIns.SetUnitState("frontend.service", "active");
  CommandResult r = RunCommand({"systemctl", "is-active", "frontend.service"}, true);
  EXPECT_EQ(r.err, std::nullopt);
  EXPECT_EQ(r.output, "active\n");
  EXPECT_EQ(standIns.Commands(), std::vector<std::string>{"systemctl is-active frontend.service"});
}

}  // namespace
}  // namespace manless
