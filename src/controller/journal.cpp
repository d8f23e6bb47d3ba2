#include "controller/journal.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/format.h"
#include "foundation/strings.h"
#include "maintenance/command.h"

extern char** environ;

namespace manless {

namespace {

// Closes the descriptors it holds on every way out.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void Close(int& fd) {
    if (fd < 0) return;
    close(fd);
    std::replace(fds.begin(), fds.end(), fd, -1);
    fd = -1;
  }
};

// Starts argv with `in` and `out` as standard input and output (-1: /dev/null
// for input, ours for output). The pipes are close-on-exec, so neither child
// keeps another end open (which would hold the reader back from end of file).
Result<pid_t> spawn(const std::vector<std::string>& argv, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, Err(Sprintf("exec: \"%s\": %s", argv[0], std::strerror(rc)))};
  return {pid, std::nullopt};
}

// Waits for the child; its exit status, or -1 with the reason.
std::pair<int, Error> reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {-1, Err(Sprintf("wait: %s", std::strerror(errno)))};
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return {code, code == 0 ? Error() : Err(Sprintf("exit status %d", code))};
  }
  if (WIFSIGNALED(status)) return {-1, Err(Sprintf("signal: %d", WTERMSIG(status)))};
  return {-1, Err("command ended abnormally")};
}

}  // namespace

PipelineResult RunPipeline(const std::vector<std::string>& first, const std::vector<std::string>& second,
                           const std::vector<int>& secondOk) {
  PipelineResult result;
  if (first.empty() || first[0].empty() || second.empty() || second[0].empty()) {
    result.err = Err("exec: no command");
    return result;
  }
  int between[2] = {-1, -1};
  int out[2] = {-1, -1};
  Fds fds;
  if (pipe2(between, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    result.err = Err(Sprintf("exec: cannot create pipe: %s", std::strerror(errno)));
    for (int fd : {between[0], between[1], out[0], out[1]})
      if (fd >= 0) close(fd);
    return result;
  }
  fds.fds = {between[0], between[1], out[0], out[1]};

  auto [firstPid, firstErr] = spawn(first, -1, between[1]);
  fds.Close(between[1]);
  if (firstErr) {
    result.err = firstErr;
    result.failed = first;
    return result;
  }
  auto [secondPid, secondErr] = spawn(second, between[0], out[1]);
  fds.Close(between[0]);
  fds.Close(out[1]);
  if (secondErr) {
    // The first stage sees a closed pipe and ends; it must still be reaped.
    (void)reap(firstPid);
    result.err = secondErr;
    result.failed = second;
    return result;
  }

  result.output = ReadToEnd(out[0]);

  auto [firstCode, firstEnd] = reap(firstPid);
  auto [secondCode, secondEnd] = reap(secondPid);
  (void)firstCode;
  if (firstEnd) {
    result.err = firstEnd;
    result.failed = first;
  } else if (secondEnd && std::find(secondOk.begin(), secondOk.end(), secondCode) == secondOk.end()) {
    result.err = secondEnd;
    result.failed = second;
  }
  if (result.err) result.output.clear();
  return result;
}

Result<std::string> GrepJournalCtl(const JournalQuery& query, const Logger& log) {
  log->Info(LogSafe(query.ServiceName + " | " + query.Since + " | " + query.Until + " | " + query.Tag));
  const std::vector<std::string> journal = {"journalctl", "--user", "-u", query.ServiceName, "--since", query.Since,
                                            "--until", query.Until};
  if (query.Tag == "all") {
    CommandResult r = RunCommand(journal, true);
    if (r.err) {
      log->Errorf("Error Execute command: %v", LogSafe(CommandLine(journal)));
      return {"", r.err};
    }
    return {std::move(r.output), std::nullopt};
  }
  // Only the controller's own lines (its logger tag). No matching line is an
  // empty answer, not a failure.
  const std::vector<std::string> grep = {"grep", "-E", "CONTROL"};
  PipelineResult r = RunPipeline(journal, grep, {1});
  if (r.err) {
    log->Errorf("Error Execute command: %v", LogSafe(CommandLine(r.failed.empty() ? journal : r.failed)));
    return {"", r.err};
  }
  return {std::move(r.output), std::nullopt};
}

}  // namespace manless
