// Work of one call that its owner waits for, as it would join a thread of its
// own: queued on the executor's blocking lane, whose threads are reused from
// call to call instead of a new thread per task.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "foundation/executor.h"

namespace manless {

class BlockingJob {
 public:
  // Queues `fn`, which gets the executor's stop token (stopped when the
  // executor closes); null when the executor refuses it.
  static std::shared_ptr<BlockingJob> Post(Executor& executor, std::function<void(std::stop_token)> fn) {
    auto job = std::make_shared<BlockingJob>();
    // Done also when the job is dropped unrun (the executor closed with it
    // queued): a waiter never waits for work that will not happen.
    auto finisher = std::make_shared<Finisher>(job);
    const bool queued = executor.PostBlocking([fn = std::move(fn), finisher](std::stop_token stop) {
      fn(stop);
      finisher->job->finish();
    });
    if (!queued) return nullptr;
    return job;
  }

  // Returns once the job has run (or was dropped).
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return done_; });
  }

 private:
  struct Finisher {
    explicit Finisher(std::shared_ptr<BlockingJob> j) : job(std::move(j)) {}
    ~Finisher() { job->finish(); }
    std::shared_ptr<BlockingJob> job;
  };
  void finish() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace manless
