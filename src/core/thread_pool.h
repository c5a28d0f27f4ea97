// A fixed set of worker threads that runs parallel loops over an index range.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Sprell {

class ThreadPool {
  public:
    explicit ThreadPool(unsigned count);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Calls fn(i) for every i in 0..n-1 on the workers and returns once the pool is idle.
    // The first exception a call throws is rethrown here after the other indices have run.
    // While it waits, the calling thread calls `on_wait` about every `interval`, so that it can
    // notice what only it can see (a pending signal, say) and tell the work to end early.
    void run(int n, const std::function<void(int)>& fn, const std::function<void()>& on_wait = {},
             std::chrono::milliseconds interval = std::chrono::milliseconds(50));

    unsigned worker_count() const { return static_cast<unsigned>(workers.size()); }

  private:
    void worker_loop();
    void stop_and_join();

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> tasks;
    std::mutex mutex;
    std::condition_variable task_cv;
    std::condition_variable idle_cv;
    int active = 0;
    bool stop = false;
};

}  // namespace Sprell
