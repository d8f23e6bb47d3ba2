/*
 * Runs external programs without a shell and collects their output and exit status. RunCommand and
 * RunCommandBounded spawn through SpawnCommand, read the pipe with ReadBounded when output is
 * wanted, and end with ReapCommand, or with KillAndReap when a bound was passed. Each spawned
 * child must be waited for exactly once, since an unreaped one stays a zombie and a reaped pid may
 * be reused.
 */
#include "maintenance/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "foundation/format.h"

extern char** environ;

namespace manless {

// Arguments are joined unquoted, so {"a b"} and {"a", "b"} give the same line.
std::string CommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

// A negative `in` reads /dev/null, a negative `out` keeps the caller's standard output. `group`:
// negative stays in the caller's process group, 0 makes a new one whose id is the child's pid, a
// positive value joins that group. The caller must reap the returned pid.
Result<pid_t> SpawnCommand(const std::vector<std::string>& argv, int in, int out, pid_t group) {
  if (argv.empty() || argv[0].empty()) return {-1, Err("exec: no command")};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (group >= 0) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, group);
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno.
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return {-1, Err(Sprintf("exec: \"%s\": %s", argv[0], std::strerror(rc)))};
  return {pid, std::nullopt};
}

std::pair<int, Error> ReapCommand(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {-1, Err(Sprintf("wait: %s", std::strerror(errno)))};
  }
  // A non-zero exit returns its code together with an error; -1 stands for no exit code at all, as
  // after a signal.
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return {code, code == 0 ? Error() : Err(Sprintf("exit status %d", code))};
  }
  if (WIFSIGNALED(status)) return {-1, Err(Sprintf("signal: %d", WTERMSIG(status)))};
  return {-1, Err("command ended abnormally")};
}

namespace {

// Runs argv with its standard output read through a pipe within `bounds`, in
// the process group `group` (see SpawnCommand); past the bounds the group is
// killed.
BoundedCommandResult runCaptured(const std::vector<std::string>& argv, const OutputBounds& bounds, pid_t group) {
  BoundedCommandResult r;
  if (argv.empty() || argv[0].empty()) {
    r.result.err = Err("exec: no command");
    return r;
  }
  int pipeFd[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on its standard
  // output stays open.
  if (pipe2(pipeFd, O_CLOEXEC) != 0) {
    r.result.err = Err(Sprintf("exec: %s: cannot create pipe: %s", argv[0], std::strerror(errno)));
    return r;
  }
  auto [pid, spawnErr] = SpawnCommand(argv, -1, pipeFd[1], group);
  // While this process holds the write end, the read below would never see the end of the output.
  close(pipeFd[1]);
  if (spawnErr) {
    close(pipeFd[0]);
    r.result.err = spawnErr;
    return r;
  }
  BoundedOutput out = ReadBounded(pipeFd[0], bounds);
  close(pipeFd[0]);
  r.result.output = std::move(out.output);
  r.cut = out.cut;
  r.timedOut = out.timedOut;
  if (r.cut || r.timedOut) {
    if (group < 0) ::kill(pid, SIGKILL);  // in our group: only it can be ended
    // Group 0 was turned into the child's own group, whose id is its pid; -1 makes KillAndReap
    // skip the group kill and only reap.
    KillAndReap(group == 0 ? pid : group, {pid});
    return r;
  }
  std::tie(r.result.exitStatus, r.result.err) = ReapCommand(pid);
  return r;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, bool captureOutput) {
  if (captureOutput) return runCaptured(argv, {}, -1).result;
  CommandResult result;
  auto [pid, spawnErr] = SpawnCommand(argv, -1, -1);
  if (spawnErr) {
    result.err = spawnErr;
    return result;
  }
  std::tie(result.exitStatus, result.err) = ReapCommand(pid);
  return result;
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

BoundedOutput ReadBounded(int fd, const OutputBounds& bounds) {
  using Clock = std::chrono::steady_clock;
  BoundedOutput r;
  const bool timed = bounds.timeout.count() > 0;
  const auto deadline = Clock::now() + bounds.timeout;
  char buf[16 * 1024];
  // Room for the whole allowance and a note after it, so a long answer is
  // never copied to grow.
  if (bounds.maxOutput > 0) r.output.reserve(bounds.maxOutput + 256);
  for (;;) {
    if (timed) {
      // Rounded up: 0.4 ms left still polls for 1 ms, where rounding down would report the
      // time-out early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        r.timedOut = true;
        return r;
      }
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60 * 60 * 1000)));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) continue;  // the deadline is checked above
      if (n < 0) return r;
    }
    size_t want = sizeof buf;
    if (bounds.maxOutput > 0) {
      // One byte past the limit tells a cut from an output of exactly the limit.
      want = std::min(want, bounds.maxOutput + 1 - r.output.size());
    }
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return r;
    r.output.append(buf, static_cast<size_t>(n));
    // With a limit of 10 and 10 bytes held, 1 byte is asked for: end of file means complete, a
    // byte makes 11 and sets `cut`.
    if (bounds.maxOutput > 0 && r.output.size() > bounds.maxOutput) {
      r.output.resize(bounds.maxOutput);
      r.cut = true;
      return r;
    }
  }
}

void KillAndReap(pid_t group, const std::vector<pid_t>& pids) {
  // A group of 0 must not reach kill, which would signal the caller's own process group.
  if (group > 0) ::kill(-group, SIGKILL);
  for (pid_t pid : pids) {
    if (pid <= 0) continue;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

BoundedCommandResult RunCommandBounded(const std::vector<std::string>& argv, const OutputBounds& bounds) {
  // A group of its own: a kill reaches whatever the command started too.
  return runCaptured(argv, bounds, 0);
}

}  // namespace manless
