// Where all background work of the gate runs. Nothing else starts a thread:
// every job goes to one of the executor's lanes, and Close ends them all, so
// no thread outlives the executor and nothing is detached.
//
//   - named threads: one per long-lived loop (the GPIO poller, the renewal),
//     named so that `top -H` tells them apart; each gets a stop token;
//   - the pool: a couple of threads for short work that never blocks long;
//   - the blocking lane: device and cloud calls. It grows on demand up to a
//     limit and its idle threads end after a while, so a slow cloud call does
//     not hold up an edge handler and a busy gate creates no thread per job;
//   - timers: "do X, wait N ms, do Y" without a thread of its own. The wait
//     runs on the executor's clock and carries the job's wait name, so a test
//     that advances a ManualClock sees it as it saw the job's own sleep;
//   - serial lanes: jobs that must keep their order run one at a time.
//
// Every job gets the executor's stop token. An exception escaping a job is
// caught and logged; the thread carries on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"

namespace manless {

struct ExecutorLimits {
  int pool = 2;
  int blockingMax = 16;
  // Real time, not the clock's: how long an idle blocking thread stays.
  std::chrono::milliseconds blockingIdle{std::chrono::seconds(30)};
};

class Executor {
 public:
  using Job = std::function<void(std::stop_token)>;

  using Limits = ExecutorLimits;

  // A named thread's handle: the owner may stop it and wait for its end
  // before the executor closes (a component taken down on its own).
  class Thread {
   public:
    // Requests stop, waits until the thread's function has returned and
    // joins the thread, so a component taken down on its own leaves nothing
    // behind until Close.
    void StopAndWait();
    // Requests stop only (from the thread itself, which cannot wait for itself).
    void RequestStop() { stop.request_stop(); }
    bool Done() const;

   private:
    friend class Executor;
    // Joins once, by whichever of StopAndWait and Close comes first.
    void join();
    mutable std::mutex mu;
    std::condition_variable cv;
    std::stop_source stop;
    bool done = false;
    std::mutex joinMu;
    std::thread thread;
    std::atomic<bool> joined{false};
  };

  explicit Executor(Clock& clock = SystemClock(), Limits limits = Limits());
  // Closes.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  Clock& clock() const { return clock_; }
  // Requested by Close.
  std::stop_token StopToken() const { return stop_.get_token(); }

  // Starts `fn` on a thread of its own named `name` (at most 15 characters
  // show). Null once closed or when no thread could be started.
  std::shared_ptr<Thread> StartThread(const std::string& name, Job fn);
  // Short work on the pool. False (and `fn` dropped) once closed.
  bool Post(Job fn);
  // Work that may block on a device or the network.
  bool PostBlocking(Job fn);
  // Runs `fn` on the pool once `d` has passed on the clock; `name` names the
  // wait (a string literal). A timer still pending at Close runs during
  // Close with its token stopped, so a job that finishes what an earlier one
  // started (a relay released) does, and others return at once.
  bool After(Clock::WaitName name, Clock::Duration d, Job fn);
  // A timer as After sets it, which Cancel can take back; 0 when refused.
  using TimerId = uint64_t;
  TimerId Schedule(Clock::WaitName name, Clock::Duration d, Job fn);
  // Removes a timer that has not fired yet; false once it fired (or when
  // the id is unknown). Its job is dropped outside the executor's lock.
  bool Cancel(TimerId id);

  // Refuses new work, requests stop, drops queued jobs, runs pending timers
  // and joins every thread. No job runs after it returns. Idempotent; must
  // not be called from one of the executor's own threads.
  void Close();
  bool Closed() const;

  // Figures for the measurement programs.
  int ThreadsStarted() const;
  int ThreadsAlive() const;
  // Named threads not joined yet: running, or ended since the last start.
  int NamedThreadsHeld() const;

 private:
  struct Lane {
    std::string name;
    int min = 0;
    int max = 1;
    std::chrono::milliseconds idleEnd{0};  // zero: idle threads stay
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> queue;
    int idle = 0;
    int nextId = 0;
    std::map<int, std::thread> threads;
    std::vector<std::thread> ended;  // left by idle threads, joined later
    bool closed = false;
  };
  struct Timer {
    Clock::WaitName name;
    Job fn;
    TimerId id = 0;
  };

  bool push(Lane& lane, Job fn);
  void work(Lane& lane, int id);
  void startWorker(Lane& lane);  // lane.mu held
  void closeLane(Lane& lane);
  void timerLoop();
  void run(const Job& fn, std::stop_token stop) const;
  void counted(int delta);

  Clock& clock_;
  const Limits limits_;
  std::stop_source stop_;

  Lane pool_;
  Lane blocking_;

  std::mutex timersMu_;
  std::condition_variable_any timersCv_;
  std::multimap<Clock::SteadyTime, Timer> timers_;
  bool timersChanged_ = false;
  bool timersClosed_ = false;
  TimerId nextTimerId_ = 1;
  std::thread timerThread_;

  mutable std::mutex threadsMu_;
  std::list<std::shared_ptr<Thread>> named_;
  bool closed_ = false;
  bool closing_ = false;
  int started_ = 0;
  int alive_ = 0;
};

// Jobs that keep their order: each runs after the previous one has ended,
// on the executor's blocking lane, one at a time. Shared by the jobs it
// queues, so it may go before they run.
class SerialLane {
 public:
  explicit SerialLane(Executor& executor) : state_(std::make_shared<State>(executor)) {}
  // False once the executor is closed (the job is dropped).
  bool Post(Executor::Job fn);

 private:
  struct State {
    explicit State(Executor& e) : executor(e) {}
    Executor& executor;
    std::mutex mu;
    std::deque<Executor::Job> jobs;
    bool draining = false;
  };
  static void drain(const std::shared_ptr<State>& state, std::stop_token stop);
  std::shared_ptr<State> state_;
};

// The executor of the process, for code that is not handed one. Closed by
// main before it returns; never freed (late callers find it closed).
Executor& ProcessExecutor();

}  // namespace manless
