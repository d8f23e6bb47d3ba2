#include "maintenance/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/format.h"

extern char** environ;

namespace manless {

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

CommandResult RunCommand(const std::vector<std::string>& argv, bool captureOutput) {
  CommandResult result;
  if (argv.empty() || argv[0].empty()) {
    result.err = Err("exec: no command");
    return result;
  }

  int pipeFd[2] = {-1, -1};
  if (captureOutput && pipe2(pipeFd, O_CLOEXEC) != 0) {
    result.err = Err(Sprintf("exec: %s: cannot create pipe: %s", argv[0], std::strerror(errno)));
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (captureOutput) posix_spawn_file_actions_adddup2(&actions, pipeFd[1], STDOUT_FILENO);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (captureOutput) close(pipeFd[1]);
  if (rc != 0) {
    if (captureOutput) close(pipeFd[0]);
    result.err = Err(Sprintf("exec: \"%s\": %s", argv[0], std::strerror(rc)));
    return result;
  }

  if (captureOutput) {
    result.output = ReadToEnd(pipeFd[0]);
    close(pipeFd[0]);
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.err = Err(Sprintf("wait: %s", std::strerror(errno)));
      return result;
    }
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
    if (result.exitStatus != 0) result.err = Err(Sprintf("exit status %d", result.exitStatus));
  } else if (WIFSIGNALED(status)) {
    result.err = Err(Sprintf("signal: %d", WTERMSIG(status)));
  } else {
    result.err = Err("command ended abnormally");
  }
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

}  // namespace manless
