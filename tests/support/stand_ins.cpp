/*
 * Copies the command scripts into a temporary folder and steers them through small files there: a
 * command log, a list of failing prefixes, unit states and journal settings. The scripts run in
 * other processes, so these files are the only state shared with the test, and a change applies to
 * commands run after it. The environment that leads to the scripts goes either into this process,
 * until the destructor restores it, or through Apply into a child's settings.
 */
#include "stand_ins.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace manless::testing {

namespace fs = std::filesystem;

namespace {

const char* const kScripts[] = {"common.sh", "sudo", "systemctl", "journalctl", "mv", "chmod"};

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file unless told to append. Empty text still creates the file, which is how the
// marker files below are made.
void writeAll(const fs::path& p, const std::string& text, bool append = false) {
  std::ofstream out(p, append ? std::ios::app : std::ios::trunc);
  out << text;
}

}  // namespace

StandIns::StandIns(bool applyToThisProcess) {
  fs::path source = fs::path(MANLESS_SOURCE_DIR) / "tests" / "support" / "stand_ins";
  fs::create_directories(BinDir());
  for (const char* name : kScripts) {
    fs::path to = fs::path(BinDir()) / name;
    fs::copy_file(source / name, to, fs::copy_options::overwrite_existing);
    // Sets mode 0755 whatever the source files have, since the scripts must be executable to be
    // found through PATH.
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  }
  writeAll(fs::path(Dir()) / "commands.log", "");
  if (!applyToThisProcess) return;
  // Env() is evaluated once, before saved_ gets its first entry, so it still reads the untouched
  // PATH.
  for (const auto& [name, value] : Env()) {
    const char* old = std::getenv(name.c_str());
    // The flag tells a variable that was unset from one that was empty, so the destructor can put
    // back either state.
    saved_[name] = {old != nullptr, old ? old : ""};
    setenv(name.c_str(), value.c_str(), 1);
  }
  applied_ = true;
}

StandIns::~StandIns() {
  if (!applied_) return;
  for (const auto& [name, old] : saved_) {
    if (old.first) {
      setenv(name.c_str(), old.second.c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

std::map<std::string, std::string> StandIns::Env() const {
  std::string orig;
  // Once this process has been changed, its PATH already starts with BinDir(). The saved value
  // keeps that folder from being added twice and from appearing in the original path.
  if (auto it = saved_.find("PATH"); it != saved_.end()) {
    orig = it->second.second;
  } else if (const char* p = std::getenv("PATH")) {
    orig = p;
  }
  if (orig.empty()) orig = "/usr/local/bin:/usr/bin:/bin";
  return {{"PATH", BinDir() + ":" + orig}, {"MANLESS_STANDIN_DIR", Dir()}, {"MANLESS_STANDIN_ORIG_PATH", orig}};
}

void StandIns::Apply(ManlessProcess& process) const {
  for (const auto& [name, value] : Env()) process.SetEnv(name, value);
}

std::vector<std::string> StandIns::Commands() const {
  std::vector<std::string> lines;
  std::istringstream in(readAll(fs::path(Dir()) / "commands.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void StandIns::ClearCommands() { writeAll(fs::path(Dir()) / "commands.log", ""); }

// Prefixes add up, one per line, until ClearFailures removes the file.
void StandIns::FailWhen(const std::string& prefix) { writeAll(fs::path(Dir()) / "fail", prefix + "\n", true); }

void StandIns::ClearFailures() {
  std::error_code ec;
  fs::remove(fs::path(Dir()) / "fail", ec);
}

void StandIns::SetUnitState(const std::string& unit, const std::string& state) {
  fs::create_directories(fs::path(Dir()) / "units");
  writeAll(fs::path(Dir()) / "units" / unit, state + "\n");
}

std::string StandIns::UnitState(const std::string& unit) const {
  fs::path p = fs::path(Dir()) / "units" / unit;
  if (!fs::exists(p)) return "";
  // Drops the newline written after the state, so "active\n" reads back as "active".
  std::string s = readAll(p);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void StandIns::RefuseStart(const std::string& unit) {
  fs::create_directories(fs::path(Dir()) / "units");
  // The marker sits beside the state file, for example units/frontend.service.no-start, so the
  // recorded state is not altered.
  writeAll(fs::path(Dir()) / "units" / (unit + ".no-start"), "");
}

void StandIns::ExitAtStart(const std::string& unit) {
  fs::create_directories(fs::path(Dir()) / "units");
  writeAll(fs::path(Dir()) / "units" / (unit + ".exits"), "");
}

void StandIns::AllowStart(const std::string& unit) {
  std::error_code ec;
  fs::remove(fs::path(Dir()) / "units" / (unit + ".no-start"), ec);
  fs::remove(fs::path(Dir()) / "units" / (unit + ".exits"), ec);
}

void StandIns::SetJournal(const std::string& text) { writeAll(fs::path(Dir()) / "journal.txt", text); }

void StandIns::HoldJournal(bool held) {
  const fs::path hold = fs::path(Dir()) / "journal_hold";
  std::error_code ec;
  // The file's existence is the signal; its content is empty.
  if (held) {
    writeAll(hold, "");
  } else {
    fs::remove(hold, ec);
  }
}

void StandIns::SetJournalFlood(size_t bytes) {
  const fs::path flood = fs::path(Dir()) / "journal_flood";
  std::error_code ec;
  // Zero removes the file and does not write "0"; 5000 is stored as the decimal text "5000".
  if (bytes > 0) {
    writeAll(flood, std::to_string(bytes));
  } else {
    fs::remove(flood, ec);
  }
}

}  // namespace manless::testing
