// Recording stand-ins for the system commands the controller runs ("sudo",
// "systemctl", "journalctl", "mv", "chmod"): small scripts copied into a
// temporary folder that goes first on PATH. Each records its command line in
// order, can be told to fail for a command-line prefix, and "systemctl" keeps
// unit states in files ("start"/"restart" make a unit active). "sudo" runs the
// command it is given (recorded once, as "sudo ..."); "mv" and "chmod" run the
// real programs after recording.
//
//   StandIns standIns;               // this process: PATH and settings set
//   standIns.SetUnitState("frontend.service", "active");
//   standIns.FailWhen("sudo systemctl restart");
//   ... run the code under test ...
//   EXPECT_EQ(standIns.Commands(), (std::vector<std::string>{"sudo systemctl daemon-reload", ...}));
//
// For the real executable: StandIns standIns(false); standIns.Apply(process).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "manless_process.h"
#include "test_files.h"

namespace manless::testing {

class StandIns {
 public:
  // With `applyToThisProcess` the environment of this process is changed
  // (PATH first of all) and restored by the destructor.
  explicit StandIns(bool applyToThisProcess = true);
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  const std::string& Dir() const { return dir_.path(); }  // MANLESS_STANDIN_DIR
  std::string BinDir() const { return dir_.path() + "/bin"; }
  // The variables a child needs: PATH, MANLESS_STANDIN_DIR, MANLESS_STANDIN_ORIG_PATH.
  std::map<std::string, std::string> Env() const;
  void Apply(ManlessProcess& process) const;

  // Recorded command lines (program and arguments joined by blanks), in order.
  std::vector<std::string> Commands() const;
  void ClearCommands();
  // Any command line starting with `prefix` fails with exit status 1.
  void FailWhen(const std::string& prefix);
  void ClearFailures();

  void SetUnitState(const std::string& unit, const std::string& state);
  std::string UnitState(const std::string& unit) const;  // "" when never set
  // "start"/"restart" of the unit fail and leave it as it is.
  void RefuseStart(const std::string& unit);
  // "start"/"restart" succeed but the unit's process ends at once (as when
  // its ExecStart file is missing): it is left "failed".
  void ExitAtStart(const std::string& unit);
  // Undoes RefuseStart and ExitAtStart.
  void AllowStart(const std::string& unit);
  // What the journalctl stand-in prints.
  void SetJournal(const std::string& text);
  // While held, journalctl prints nothing and does not end until released
  // (or killed).
  void HoldJournal(bool held);
  // journalctl prints `bytes` bytes of journal lines (0: journal.txt again).
  void SetJournalFlood(size_t bytes);

 private:
  TempDir dir_;
  bool applied_ = false;
  std::map<std::string, std::pair<bool, std::string>> saved_;  // name -> (was set, value)
};

}  // namespace manless::testing
