#include "core/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

namespace Sprell {
namespace {

// Named so that tools (top -H, gdb, tests counting threads) can tell the renderer's workers
// from the threads of the interpreter and of other libraries.
constexpr const char* kWorkerName = "q5-render";

}  // namespace

ThreadPool::ThreadPool(unsigned count) {
    workers.reserve(count);
    try {
        for (unsigned i = 0; i < count; ++i) {
            workers.emplace_back([this] { worker_loop(); });
            pthread_setname_np(workers.back().native_handle(), kWorkerName);
        }
    } catch (...) {
        // Never leave running workers behind a failed constructor.
        stop_and_join();
        throw;
    }
}

ThreadPool::~ThreadPool() {
    stop_and_join();
}

void ThreadPool::stop_and_join() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    task_cv.notify_all();
    for (std::thread& worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void ThreadPool::run(int n, const std::function<void(int)>& fn,
                     const std::function<void()>& on_wait, std::chrono::milliseconds interval) {
    if (n <= 0) {
        return;
    }
    std::atomic<int> next_index{0};
    std::exception_ptr first_error;
    std::mutex error_mutex;
    const auto keep_first_error = [&] {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) {
            first_error = std::current_exception();
        }
    };
    // One task per worker at most: queue traffic scales with workers, not with n.
    auto task = [&] {
        for (int i = next_index.fetch_add(1); i < n; i = next_index.fetch_add(1)) {
            try {
                fn(i);
            } catch (...) {
                keep_first_error();
            }
        }
    };
    {
        std::lock_guard<std::mutex> lock(mutex);
        const int k = std::min(static_cast<int>(workers.size()), n);
        for (int i = 0; i < k; ++i) {
            tasks.emplace_back(task);
        }
    }
    task_cv.notify_all();
    {
        // The tasks refer to this frame, so nothing may leave it before the pool is idle.
        const auto idle = [this] { return active == 0 && tasks.empty(); };
        std::unique_lock<std::mutex> lock(mutex);
        while (!idle()) {
            if (!on_wait) {
                idle_cv.wait(lock, idle);
            } else if (!idle_cv.wait_for(lock, interval, idle)) {
                lock.unlock();
                try {
                    on_wait();
                } catch (...) {
                    keep_first_error();
                }
                lock.lock();
            }
        }
    }
    if (first_error) {
        std::rethrow_exception(first_error);
    }
}

void ThreadPool::worker_loop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        if (tasks.empty()) {
            if (stop) {
                return;
            }
            task_cv.wait(lock);
            continue;
        }
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        ++active;
        lock.unlock();
        task();
        lock.lock();
        --active;
        if (active == 0 && tasks.empty()) {
            idle_cv.notify_all();
        }
        // The task is destroyed here, under the lock, as the loop iteration ends.
    }
}

}  // namespace Sprell
