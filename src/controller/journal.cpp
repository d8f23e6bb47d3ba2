/*
 * Fetches a service's journal lines for a period by running child processes, with limits on time
 * and size. GrepJournalCtl first takes one of a few query slots, then runs journalctl alone or
 * sends it through grep with RunPipeline, and adds a note if the answer is incomplete. RunPipeline
 * links the two processes with pipes, reads the final output, then reaps both or kills them. Pipe
 * ends must be closed in step with the spawning, because a reader sees the end only when no write
 * end remains open. The slot counter is the one state that calls share.
 */
#include "controller/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/format.h"
#include "foundation/strings.h"
#include "maintenance/command.h"

namespace manless {

namespace {

// Closes the descriptors it holds on every way out.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // Marks the list entry as -1 before clearing the caller's variable, since the search needs the
  // number. A stale entry would make the destructor close a descriptor number that may have been
  // reused.
  void Close(int& fd) {
    if (fd < 0) return;
    close(fd);
    std::replace(fds.begin(), fds.end(), fd, -1);
    fd = -1;
  }
};

}  // namespace

PipelineResult RunPipeline(const std::vector<std::string>& first, const std::vector<std::string>& second,
                           const std::vector<int>& secondOk, const OutputBounds& bounds) {
  PipelineResult result;
  if (first.empty() || first[0].empty() || second.empty() || second[0].empty()) {
    result.err = Err("exec: no command");
    return result;
  }
  // Starting at -1 shows which ends exist if the second pipe fails after the first was created.
  int between[2] = {-1, -1};
  int out[2] = {-1, -1};
  Fds fds;
  if (pipe2(between, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    // The message is built before the loop because close may change errno.
    result.err = Err(Sprintf("exec: cannot create pipe: %s", std::strerror(errno)));
    for (int fd : {between[0], between[1], out[0], out[1]})
      if (fd >= 0) close(fd);
    return result;
  }
  fds.fds = {between[0], between[1], out[0], out[1]};

  auto [firstPid, firstErr] = SpawnCommand(first, -1, between[1], 0);
  // While our copy of the write end stays open, the second stage would never see the end of its
  // input.
  fds.Close(between[1]);
  if (firstErr) {
    result.err = firstErr;
    result.failed = first;
    return result;
  }
  auto [secondPid, secondErr] = SpawnCommand(second, between[0], out[1], firstPid);
  fds.Close(between[0]);
  // Likewise, ReadBounded could not reach the end of the output if we kept this write end.
  fds.Close(out[1]);
  if (secondErr) {
    // Nothing reads what the first stage writes: end it.
    KillAndReap(firstPid, {firstPid});
    result.err = secondErr;
    result.failed = second;
    return result;
  }

  BoundedOutput read = ReadBounded(out[0], bounds);
  fds.Close(out[0]);
  result.output = std::move(read.output);
  result.cut = read.cut;
  result.timedOut = read.timedOut;
  // Returns before exit statuses are judged, because stages killed here would otherwise be
  // reported as failures.
  if (result.cut || result.timedOut) {
    // What was read is kept; the rest of the work is not wanted.
    KillAndReap(firstPid, {firstPid, secondPid});
    return result;
  }

  auto [firstCode, firstEnd] = ReapCommand(firstPid);
  auto [secondCode, secondEnd] = ReapCommand(secondPid);
  (void)firstCode;
  // The first stage's failure takes priority. If journalctl fails and grep then ends with 1 for
  // lack of input, the error names journalctl.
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

namespace {

// Journal queries running now; each holds a server worker and may read a lot.
std::atomic<int> runningQueries{0};

// The answer's text with a note when it is not the whole journal.
std::string withNote(std::string text, bool cut, bool timedOut, const JournalQuery& query) {
  if (cut) {
    text += Sprintf("\n[log cut at %d bytes: ask for a shorter period or a tag]\n",
                    static_cast<int64_t>(query.MaxOutput));
  } else if (timedOut) {
    // Rounded up to whole seconds: 1500 ms is reported as 2 s.
    text += Sprintf("\n[log cut: journalctl did not finish within %d s]\n",
                    static_cast<int64_t>(std::chrono::ceil<std::chrono::seconds>(query.Timeout).count()));
  }
  return text;
}

}  // namespace

Result<std::string> GrepJournalCtl(const JournalQuery& query, const Logger& log) {
  // fetch_add returns the earlier count. With a limit of 2, callers seeing 0 and 1 go on; one
  // seeing 2 gives its slot back. Adding before testing keeps two callers from taking the last
  // slot together.
  if (runningQueries.fetch_add(1) >= kMaxJournalQueries) {
    runningQueries.fetch_sub(1);
    log->Warn("log request refused: " + std::to_string(kMaxJournalQueries) + " are running already");
    return {"", Err("busy: other log requests are running, try again later")};
  }
  // Declared after the refusal, which has already returned its slot, so each slot is released once
  // on every later return.
  struct Release {
    ~Release() { runningQueries.fetch_sub(1); }
  } release;

  log->Info(LogSafe(query.ServiceName + " | " + query.Since + " | " + query.Until + " | " + query.Tag));
  const std::vector<std::string> journal = {"journalctl", "--user", "-u", query.ServiceName, "--since", query.Since,
                                            "--until", query.Until};
  const OutputBounds bounds{.timeout = query.Timeout, .maxOutput = query.MaxOutput};
  bool cut = false, timedOut = false;
  std::string text;
  if (query.Tag == "all") {
    BoundedCommandResult r = RunCommandBounded(journal, bounds);
    if (r.result.err) {
      log->Errorf("Error Execute command: %v", LogSafe(CommandLine(journal)));
      return {"", r.result.err};
    }
    cut = r.cut;
    timedOut = r.timedOut;
    text = std::move(r.result.output);
  } else {
    // Only the controller's own lines (its logger tag). No matching line is
    // an empty answer, not a failure.
    const std::vector<std::string> grep = {"grep", "-E", "CONTROL"};
    PipelineResult r = RunPipeline(journal, grep, {1}, bounds);
    if (r.err) {
      // `failed` is empty when no stage was to blame, such as a pipe that could not be created;
      // the journalctl line is logged then.
      log->Errorf("Error Execute command: %v", LogSafe(CommandLine(r.failed.empty() ? journal : r.failed)));
      return {"", r.err};
    }
    cut = r.cut;
    timedOut = r.timedOut;
    text = std::move(r.output);
  }
  if (cut) log->Warnf("log answer cut at %d bytes", static_cast<int64_t>(query.MaxOutput));
  if (timedOut) log->Warn("journalctl stopped: it ran out of time");
  return {withNote(std::move(text), cut, timedOut, query), std::nullopt};
}

}  // namespace manless
