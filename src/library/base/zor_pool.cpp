#include "zor_pool.h"

#include <pthread.h>
#include <sched.h>

#include <thread>

#include <algorithm>

namespace zor {

int pool_threads(int requested) {
  if (requested > 0) {
    return requested;
  }
  // The affinity mask, where the scheduler has one, is what the process may
  // really use; the hardware count can exceed it in containers.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) {
      return n;
    }
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Pool::Pool(int nthreads) : nthreads_(std::max(1, nthreads)) {
  // Built without exceptions, a std::thread that cannot start would end the
  // process; threads that cannot start leave the loops to the others.
  threads_.reserve(static_cast<size_t>(nthreads_ - 1));
  for (int w = 1; w < nthreads_; ++w) {
    starts_.push_back({this, w});
  }
  for (int w = 1; w < nthreads_; ++w) {
    pthread_t t;
    if (pthread_create(&t, nullptr, &Pool::entry, &starts_[w - 1]) != 0) {
      break;
    }
    threads_.push_back(t);
  }
  nthreads_ = static_cast<int>(threads_.size()) + 1;
}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (pthread_t t : threads_) {
    pthread_join(t, nullptr);
  }
}

// Takes indices one at a time until none is left. Called with the lock held.
void Pool::drain(int worker) {
  while (next_ < count_) {
    const size_t i = next_++;
    mutex_.unlock();
    (*fn_)(i, worker);
    mutex_.lock();
    ++finished_;
  }
}

void *Pool::entry(void *arg) {
  const Start *s = static_cast<const Start *>(arg);
  s->pool->work(s->worker);
  return nullptr;
}

void Pool::work(int worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Loops started before this thread got here are still its to join: a
  // thread that began at the current generation would sit out the pool's
  // first loop, which for a single-tile encode is its only one.
  unsigned seen = 0;
  for (;;) {
    start_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) {
      return;
    }
    seen = generation_;
    ++busy_;
    drain(worker);
    --busy_;
    if (finished_ == count_ && busy_ == 0) {
      done_.notify_all();
    }
  }
}

void Pool::run(size_t count, const std::function<void(size_t, int)> &fn) {
  if (nthreads_ == 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      fn(i, 0);
    }
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  fn_ = &fn;
  count_ = count;
  next_ = 0;
  finished_ = 0;
  ++generation_;
  start_.notify_all();
  drain(0);
  // Workers still inside this loop must leave it before fn goes out of scope.
  done_.wait(lock, [&] { return finished_ == count_ && busy_ == 0; });
  fn_ = nullptr;
  count_ = 0;
}

}  // namespace zor
