/*
 * Runs jobs off the caller's thread: on a thread of their own, on one of two worker lanes that
 * share their queue code, or after a delay. The timer thread posts a due job to the pool and goes
 * back to waiting. SerialLane keeps its jobs in order by having one drain job at a time on the
 * blocking lane. Close first refuses new work, then ends the timers, the lanes and the named
 * threads in that order. threadsMu_ is taken while a lane's lock or timersMu_ is held, so neither
 * of those may be taken under it.
 */
#include "foundation/executor.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <system_error>
#include <utility>

namespace manless {

namespace {

// An exception that left a thread's function would end the process through std::terminate, so it
// is printed and dropped here and the worker goes on to its next job.
void RunCaught(const Executor::Job& fn, std::stop_token stop) {
  try {
    fn(std::move(stop));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "background task ended by exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "background task ended by unknown exception\n");
  }
}

void NameThisThread(const std::string& name) {
  // The kernel keeps 15 characters and refuses longer names outright.
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

void Executor::Thread::StopAndWait() {
  stop.request_stop();
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return done; });
  }
  join();
}

// joinMu lets several callers join one handle: the first does the join, later ones find the thread
// no longer joinable. A call from the thread itself skips the join, which could not succeed, and
// leaves joined false for a later caller.
void Executor::Thread::join() {
  std::lock_guard<std::mutex> l(joinMu);
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
    thread.join();
    joined = true;
  }
}

bool Executor::Thread::Done() const {
  std::lock_guard<std::mutex> l(mu);
  return done;
}

Executor::Executor(Clock& clock, Limits limits) : clock_(clock), limits_(limits) {
  pool_.name = "pool";
  // With min equal to max, a pool worker never passes the size check in work that lets an idle one
  // end. The blocking lane, with min 0, can shrink to no threads.
  pool_.min = pool_.max = limits_.pool > 0 ? limits_.pool : 1;
  blocking_.name = "blocking";
  blocking_.min = 0;
  blocking_.max = limits_.blockingMax > 0 ? limits_.blockingMax : 1;
  blocking_.idleEnd = limits_.blockingIdle;
}

Executor::~Executor() { Close(); }

void Executor::run(const Job& fn, std::stop_token stop) const { RunCaught(fn, std::move(stop)); }

// started_ only grows, while alive_ also falls. The caller must not hold threadsMu_; StartThread
// does hold it and so changes both counts directly.
void Executor::counted(int delta) {
  std::lock_guard<std::mutex> l(threadsMu_);
  if (delta > 0) started_ += delta;
  alive_ += delta;
}

int Executor::ThreadsStarted() const {
  std::lock_guard<std::mutex> l(threadsMu_);
  return started_;
}

// Counts the handles still listed, which includes threads that have ended but were not yet swept
// out by StartThread.
int Executor::NamedThreadsHeld() const {
  std::lock_guard<std::mutex> l(threadsMu_);
  return static_cast<int>(named_.size());
}

int Executor::ThreadsAlive() const {
  std::lock_guard<std::mutex> l(threadsMu_);
  return alive_;
}

bool Executor::Closed() const {
  std::lock_guard<std::mutex> l(threadsMu_);
  return closing_ || closed_;
}

std::shared_ptr<Executor::Thread> Executor::StartThread(const std::string& name, Job fn) {
  auto handle = std::make_shared<Thread>();
  // Threads that have ended are joined here (outside the lock: an ending
  // thread still takes it to count itself out), so that a process starting
  // one per call or per restart does not gather them until Close; those
  // their owners joined just leave the list.
  std::list<std::shared_ptr<Thread>> ended;
  const auto reap = [&] {
    for (auto& h : ended) h->join();
  };
  std::unique_lock<std::mutex> l(threadsMu_);
  for (auto it = named_.begin(); it != named_.end();) {
    // splice moves the node into the other list, so the next position is taken before it.
    auto next = std::next(it);
    if ((*it)->joined.load() || (*it)->Done()) ended.splice(ended.end(), named_, it);
    it = next;
  }
  if (closing_ || closed_) {
    l.unlock();
    reap();
    return nullptr;
  }
  try {
    std::thread t([this, handle, name, fn = std::move(fn)] {
      NameThisThread(name);
      run(fn, handle->stop.get_token());
      {
        std::lock_guard<std::mutex> done(handle->mu);
        handle->done = true;
      }
      // The lambda's own handle keeps the condition variable alive here, even if the owner has
      // seen done and let go.
      handle->cv.notify_all();
      counted(-1);
    });
    {
      std::lock_guard<std::mutex> joining(handle->joinMu);
      handle->thread = std::move(t);
    }
    named_.push_back(handle);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot start thread %s: %s\n", name.c_str(), e.what());
    l.unlock();
    reap();
    return nullptr;
  }
  // threadsMu_ is still held, so a thread that ends at once waits in counted(-1) until it has been
  // counted in.
  ++started_;
  ++alive_;
  l.unlock();
  reap();
  return handle;
}

bool Executor::Post(Job fn) { return push(pool_, std::move(fn)); }

bool Executor::PostBlocking(Job fn) { return push(blocking_, std::move(fn)); }

// Needs lane.mu held, as push does: the new worker blocks on it at the start of work and so cannot
// look itself up or count itself out before it is listed and counted.
void Executor::startWorker(Lane& lane) {
  const int id = lane.nextId++;
  std::thread t([this, &lane, id] {
    NameThisThread(lane.name + "-" + std::to_string(id));
    work(lane, id);
  });
  lane.threads.emplace(id, std::move(t));
  counted(1);
}

bool Executor::push(Lane& lane, Job fn) {
  std::vector<std::thread> reap;
  {
    std::lock_guard<std::mutex> l(lane.mu);
    if (lane.closed) return false;
    lane.queue.push_back(std::move(fn));
    // An idle worker stays in the count until it wakes, so the queue length is compared, not just
    // idle with 0. With 1 idle worker and 1 job already waiting for it, a second push makes 2
    // jobs, 1 < 2, and a thread is started if max allows.
    if (lane.idle < static_cast<int>(lane.queue.size()) && static_cast<int>(lane.threads.size()) < lane.max) {
      try {
        startWorker(lane);
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "cannot start %s thread: %s\n", lane.name.c_str(), e.what());
        // If other workers exist, the job stays queued for one of them.
        if (lane.threads.empty()) {
          // Nobody would ever run it.
          lane.queue.pop_back();
          return false;
        }
      }
    }
    lane.cv.notify_one();
    reap.swap(lane.ended);
  }
  for (auto& t : reap) t.join();
  return true;
}

void Executor::work(Lane& lane, int id) {
  std::unique_lock<std::mutex> l(lane.mu);
  const auto ready = [&] { return lane.closed || !lane.queue.empty(); };
  for (;;) {
    if (lane.queue.empty() && !lane.closed) {
      ++lane.idle;
      bool got = true;
      if (lane.idleEnd.count() > 0) {
        got = lane.cv.wait_for(l, lane.idleEnd, ready);
      } else {
        lane.cv.wait(l, ready);
      }
      --lane.idle;
      // After a time-out the lane is still open, so closeLane has not taken the map and the worker
      // finds its own entry in it.
      if (!got && static_cast<int>(lane.threads.size()) > lane.min) {
        // Idle too long: hand the own handle over to be joined by the next
        // push or by Close, and end.
        auto self = lane.threads.find(id);
        lane.ended.push_back(std::move(self->second));
        lane.threads.erase(self);
        counted(-1);
        return;
      }
    }
    // Jobs still queued at this point are not run; closeLane destroys them.
    if (lane.closed) break;
    if (lane.queue.empty()) continue;
    Job job = std::move(lane.queue.front());
    lane.queue.pop_front();
    // Jobs run without the lock, so they can push to their own lane.
    l.unlock();
    run(job, stop_.get_token());
    job = nullptr;  // its captures go before the lock is taken again
    l.lock();
  }
  counted(-1);
}

// The threads are swapped out under the lock but joined after it, because each worker needs
// lane.mu to see closed and leave. Dropped jobs are destroyed outside it too, as their captures
// may run code of their own.
void Executor::closeLane(Lane& lane) {
  std::map<int, std::thread> threads;
  std::vector<std::thread> ended;
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> l(lane.mu);
    lane.closed = true;
    threads.swap(lane.threads);
    ended.swap(lane.ended);
    dropped.swap(lane.queue);
  }
  lane.cv.notify_all();
  dropped.clear();
  for (auto& [id, t] : threads) t.join();
  for (auto& t : ended) t.join();
}

bool Executor::After(Clock::WaitName name, Clock::Duration d, Job fn) {
  return Schedule(name, d, std::move(fn)) != 0;
}

// Also returns false once timerLoop has taken the job out, so false can mean that it is running or
// has already run.
bool Executor::Cancel(TimerId id) {
  Job dropped;
  {
    std::lock_guard<std::mutex> l(timersMu_);
    auto it = std::find_if(timers_.begin(), timers_.end(), [id](const auto& t) { return t.second.id == id; });
    if (it == timers_.end()) return false;
    dropped = std::move(it->second.fn);
    timers_.erase(it);
    // The timer thread may be waiting for this one: let it look again.
    timersChanged_ = true;
  }
  timersCv_.notify_all();
  return true;
}

// Returns 0 when the timer is refused. The timer thread starts with the first timer; it needs
// timersMu_, held here, before it can look at the map.
Executor::TimerId Executor::Schedule(Clock::WaitName name, Clock::Duration d, Job fn) {
  std::lock_guard<std::mutex> l(timersMu_);
  if (timersClosed_) return 0;
  if (!timerThread_.joinable()) {
    try {
      timerThread_ = std::thread([this] {
        NameThisThread("timers");
        timerLoop();
        counted(-1);
      });
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "cannot start the timer thread: %s\n", e.what());
      return 0;
    }
    counted(1);
  }
  const Clock::SteadyTime deadline = clock_.Now() + d;
  // Only a new earliest deadline has to wake the timer thread. If it waits for 100 ms, a timer at
  // 50 ms wakes it, while one at 100 or 150 ms is found later in its turn.
  const bool first = timers_.empty() || deadline < timers_.begin()->first;
  const TimerId id = nextTimerId_++;
  timers_.emplace(deadline, Timer{name, std::move(fn), id});
  if (first) {
    timersChanged_ = true;
    timersCv_.notify_all();
  }
  return id;
}

void Executor::timerLoop() {
  std::unique_lock<std::mutex> l(timersMu_);
  while (!timersClosed_) {
    if (timers_.empty()) {
      timersCv_.wait(l, [&] { return timersClosed_ || !timers_.empty(); });
      continue;
    }
    auto it = timers_.begin();
    const Clock::SteadyTime deadline = it->first;
    if (clock_.Now() >= deadline) {
      // The job is moved out and its entry erased before unlocking, since Cancel or Schedule may
      // change the map meanwhile.
      Job fn = std::move(it->second.fn);
      timers_.erase(it);
      l.unlock();
      // The pool refuses once Close began: the job still runs, here.
      if (!Post(fn)) run(fn, stop_.get_token());
      fn = nullptr;
      l.lock();
      continue;
    }
    const Clock::WaitName name = it->second.name;
    // Cleared under the lock that wait releases, so a change made from here on is seen by the
    // predicate.
    timersChanged_ = false;
    (void)clock_.WaitUntil(name, l, timersCv_, {}, deadline, [&] { return timersChanged_ || timersClosed_; });
  }
}

// Just the first call does the work; a later one returns at once, even while the first is still
// waiting for threads.
void Executor::Close() {
  {
    std::lock_guard<std::mutex> l(threadsMu_);
    if (closing_ || closed_) return;
    closing_ = true;
    for (auto& handle : named_) handle->stop.request_stop();
  }
  stop_.request_stop();
  // The lanes close before the timers, so a timer that falls due now is refused by the pool and
  // runs on the timer thread, with stop already requested.
  for (Lane* lane : {&pool_, &blocking_}) {
    std::lock_guard<std::mutex> l(lane->mu);
    lane->closed = true;
  }
  pool_.cv.notify_all();
  blocking_.cv.notify_all();

  std::multimap<Clock::SteadyTime, Timer> pending;
  {
    std::lock_guard<std::mutex> l(timersMu_);
    timersClosed_ = true;
  }
  timersCv_.notify_all();
  // Schedule checks timersClosed_ under timersMu_ before it starts the thread, so no new one can
  // appear after this.
  if (timerThread_.joinable()) timerThread_.join();
  {
    std::lock_guard<std::mutex> l(timersMu_);
    pending.swap(timers_);
  }
  // Pending timers run early, on the closing thread, rather than being dropped like queued lane
  // jobs; they can see the stop in their token.
  for (auto& [deadline, timer] : pending) run(timer.fn, stop_.get_token());
  pending.clear();

  closeLane(pool_);
  closeLane(blocking_);

  std::list<std::shared_ptr<Thread>> named;
  {
    std::lock_guard<std::mutex> l(threadsMu_);
    named.swap(named_);
  }
  // Joined without threadsMu_, which an ending thread needs to count itself out.
  for (auto& handle : named) handle->join();

  std::lock_guard<std::mutex> l(threadsMu_);
  closed_ = true;
}

// Only the caller that finds no drain under way posts one; others just add to the queue it is
// working through.
bool SerialLane::Post(Executor::Job fn) {
  {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->jobs.push_back(std::move(fn));
    if (state_->draining) return true;
    state_->draining = true;
  }
  // The job holds the state by shared pointer, so the SerialLane itself may go away before the
  // drain ends.
  if (state_->executor.PostBlocking([state = state_](std::stop_token stop) { drain(state, std::move(stop)); })) {
    return true;
  }
  std::lock_guard<std::mutex> l(state_->mu);
  state_->jobs.clear();
  state_->draining = false;
  return false;
}

void SerialLane::drain(const std::shared_ptr<State>& state, std::stop_token stop) {
  for (;;) {
    Executor::Job next;
    {
      std::lock_guard<std::mutex> l(state->mu);
      // Finding the queue empty and clearing draining happen under one lock, so a job posted just
      // afterwards starts a new drain instead of being left behind.
      if (state->jobs.empty()) {
        state->draining = false;
        return;
      }
      next = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    RunCaught(next, stop);
  }
}

Executor& ProcessExecutor() {
  static Executor* executor = new Executor(SystemClock());  // never freed: late callers find it closed
  return *executor;
}

}  // namespace manless
