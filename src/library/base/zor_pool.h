// A small pool of worker threads for the coders' parallel loops.
#ifndef ZOR_POOL_H
#define ZOR_POOL_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <pthread.h>

#include <vector>

namespace zor {

// The number of threads a `threads` option value asks for: 0 means every
// core the process may run on, any other value itself.
int pool_threads(int requested);

// The most threads a `threads` option may ask for.
constexpr int kPoolMaxThreads = 1024;

// Runs parallel-for loops on its threads plus the calling one. A pool of one
// thread starts none and runs every loop in the caller, in index order.
class Pool {
 public:
  explicit Pool(int nthreads);
  ~Pool();
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  int size() const { return nthreads_; }
  // Calls fn(index, worker) once for each index in [0, count); worker is in
  // [0, size()) and no two calls with the same worker overlap, so per-worker
  // buffers need no lock. Returns when every call has returned.
  void run(size_t count, const std::function<void(size_t, int)> &fn);

 private:
  struct Start {
    Pool *pool;
    int worker;
  };
  static void *entry(void *arg);
  void work(int worker);
  void drain(int worker);

  int nthreads_;
  std::vector<Start> starts_;
  std::vector<pthread_t> threads_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(size_t, int)> *fn_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
  size_t finished_ = 0;
  unsigned generation_ = 0;
  int busy_ = 0;
  bool stop_ = false;
};

}  // namespace zor

#endif
